/*
 * Walks the chunks of a WAV once, checks the format and builds a fresh buffer from the first "fmt
 * " and "data" chunks. The caller's buffer is just read until the new one is complete, so a false
 * return leaves it untouched. Input under 12 bytes or without "RIFF" returns true as it is, so
 * true alone does not mean the data is WAV.
 */
#include "sync/AudioEncoder.h"

#include <cstring>
#include <new>

namespace {

typedef unsigned long long u64;

unsigned int Le32(const unsigned char* p)
{
    return (unsigned int)p[0] | ((unsigned int)p[1] << 8) | ((unsigned int)p[2] << 16) | ((unsigned int)p[3] << 24);
}

unsigned int Le16(const unsigned char* p)
{
    return (unsigned int)p[0] | ((unsigned int)p[1] << 8);
}

void PutLe32(unsigned char* p, unsigned int v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

struct Chunk {
    bool found = false;
    u64 offset = 0; // of the chunk header
    u64 size = 0;   // of the content
};

} // namespace

bool AudioEncoder::Encode(unsigned char** data, unsigned int* numBytes, unsigned int bitsPerSample,
                          unsigned int channels, unsigned int numRates, const unsigned int* rates)
{
    if (!data || !*data || !numBytes || (numRates > 0 && !rates))
        return false;
    const unsigned char* in = *data;
    const u64 length = *numBytes;
    if (length < 12 || memcmp(in, "RIFF", 4) != 0)
        return true; // not WAV: passes unchanged

    // Sums in 64 bits: sizes near 4 GiB must not wrap into small numbers.
    const u64 riffEnd = (u64)Le32(in + 4) + 8;
    // Bytes after the declared RIFF end are not searched for chunks; a declared end beyond the
    // data is cut to the real length.
    const u64 usable = riffEnd < length ? riffEnd : length;
    if (memcmp(in + 8, "WAVE", 4) != 0)
        return false;

    Chunk fmt, samples;
    u64 offset = 12;
    while (offset + 8 <= usable && !(fmt.found && samples.found)) {
        const u64 size = Le32(in + offset + 4);
        if (offset + 8 + size > length)
            return false; // declared larger than the data holds
        Chunk* wanted = nullptr;
        if (memcmp(in + offset, "fmt ", 4) == 0)
            wanted = &fmt;
        else if (memcmp(in + offset, "data", 4) == 0)
            wanted = &samples;
        // The first chunk of a kind wins; later ones are skipped. The walk stops once both are
        // found, in either order.
        if (wanted && !wanted->found) {
            wanted->found = true;
            wanted->offset = offset;
            wanted->size = size;
        }
        // Chunks of odd size are followed by one pad byte.
        offset += 8 + size + (size & 1);
    }
    if (!fmt.found || !samples.found || fmt.size < 16)
        return false;

    const unsigned char* f = in + fmt.offset + 8;
    const unsigned int formatTag = Le16(f);
    const unsigned int numChannels = Le16(f + 2);
    const unsigned int sampleRate = Le32(f + 4);
    const unsigned int byteRate = Le32(f + 8);
    const unsigned int blockAlign = Le16(f + 12);
    const unsigned int bits = Le16(f + 14);
    bool rateOK = false;
    for (unsigned int i = 0; i < numRates; ++i)
        rateOK = rateOK || rates[i] == sampleRate;
    // For 16-bit mono at 16000 Hz the byte rate must be 32000 and the block alignment 2. An empty
    // rate list refuses all WAV input.
    if (formatTag != 1 || numChannels != channels || bits != bitsPerSample || !rateOK
        || (u64)byteRate != (u64)channels * sampleRate * bitsPerSample / 8
        || (u64)blockAlign != (u64)channels * bitsPerSample / 8)
        return false;

    const u64 outLength = kCanonicalHeaderBytes + samples.size;
    if (outLength > 0xFFFFFFFFull)
        return false;
    unsigned char* out = new (std::nothrow) unsigned char[(size_t)outLength];
    if (!out)
        return false;
    memcpy(out, "RIFF", 4);
    // 36 is the header without its first 8 bytes: 1000 bytes of samples give a RIFF size of 1036
    // and 1044 bytes in all.
    PutLe32(out + 4, (unsigned int)(samples.size + 36));
    memcpy(out + 8, "WAVE", 4);
    memcpy(out + 12, "fmt ", 4);
    PutLe32(out + 16, 16);
    memcpy(out + 20, f, 16);
    // Starts at the chunk header, so the "data" tag and its size come along with the samples.
    memcpy(out + 36, in + samples.offset, (size_t)(8 + samples.size));

    delete[] * data;
    *data = out;
    *numBytes = (unsigned int)outLength;
    return true;
}
