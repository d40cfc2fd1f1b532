// ".xuv" texts come from the user's disk: converting one must never read
// outside the text, and the image it gives must have exactly two bytes per
// 15-character record, whose header checksum can then be checked safely
// whatever its length.
#include "config/XuvImage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    unsigned char* image = nullptr;
    unsigned long length = 0;
    const bool converted = CreateXuvBin(data, size, image, length);
    if (converted != (size % 15 == 0) || (!converted && image))
        std::abort();
    if (!converted)
        return 0;
    std::unique_ptr<unsigned char[]> owned(image);
    if (length != 2 * (size / 15))
        std::abort();
    // Each byte is two hex digits of its record: the value they spell.
    for (unsigned long r = 0; r < length / 2; ++r) {
        const uint8_t* digits = data + 15 * r + 10;
        for (int b = 0; b < 2; ++b) {
            char text[3] = {static_cast<char>(digits[2 * b]), static_cast<char>(digits[2 * b + 1]), 0};
            const bool hex = std::strspn(text, "0123456789abcdefABCDEF") == 2;
            if (hex && image[2 * r + b] != std::strtoul(text, nullptr, 16))
                std::abort();
        }
    }
    const bool matches = XuvBinChecksumMatches(image, length);
    if (length < kXuvHeaderBytes) {
        if (matches)
            std::abort();
        return 0;
    }
    unsigned char checksum[4];
    if (!XuvChecksumBytes(image + kXuvHeaderBytes, length - kXuvHeaderBytes, checksum) ||
        matches != (std::memcmp(checksum, image + kXuvChecksumOffset, 4) == 0))
        std::abort();
    return 0;
}
