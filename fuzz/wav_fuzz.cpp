// WAV data from outside (downloads, packages, the description's folder): the
// audio check must never read outside its input, must leave whatever it
// refuses (or does not recognise as RIFF) untouched, and whatever it accepts
// must come out canonical and stay the same when checked again.
#include "sync/AudioEncoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const unsigned int kRates[2] = {16000, 8000};

unsigned int Le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned int)p[3] << 24);
}

unsigned int Le16(const unsigned char* p)
{
    return p[0] | (p[1] << 8);
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // An exact-size copy: a read past its end is a sanitizer report.
    unsigned char* buffer = new unsigned char[size ? size : 1];
    if (size)
        std::memcpy(buffer, data, size);
    unsigned int n = (unsigned int)size;
    const bool riff = size >= 12 && std::memcmp(data, "RIFF", 4) == 0;
    const bool ok = AudioEncoder::Encode(&buffer, &n, 16, 1, 2, kRates);

    if (!ok || !riff) {
        Check(n == size && (size == 0 || std::memcmp(buffer, data, size) == 0));
    } else {
        Check(n >= 44);
        Check(std::memcmp(buffer, "RIFF", 4) == 0 && Le32(buffer + 4) == n - 8);
        Check(std::memcmp(buffer + 8, "WAVEfmt ", 8) == 0 && Le32(buffer + 16) == 16);
        const unsigned int rate = Le32(buffer + 24);
        Check(Le16(buffer + 20) == 1 && Le16(buffer + 22) == 1 && (rate == 16000 || rate == 8000));
        Check(Le32(buffer + 28) == rate * 2 && Le16(buffer + 32) == 2 && Le16(buffer + 34) == 16);
        Check(std::memcmp(buffer + 36, "data", 4) == 0 && Le32(buffer + 40) == n - 44);
        // Canonical output is a fixed point.
        unsigned char* again = new unsigned char[n];
        std::memcpy(again, buffer, n);
        unsigned int m = n;
        Check(AudioEncoder::Encode(&again, &m, 16, 1, 2, kRates));
        Check(m == n && std::memcmp(again, buffer, n) == 0);
        delete[] again;
    }
    delete[] buffer;
    return 0;
}
