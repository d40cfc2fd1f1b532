/*
 * Converts partition images between their text, byte and header forms and computes the checksum
 * that ties header and data together. Both checks end in XuvChecksumBytes: a ".xuvbin" brings its
 * expected bytes in its own header, a ".xuvdata" gets them from the caller, who can read them with
 * ParseXuvCrc32Sum. BuildXuvDataHeader puts such bytes where a ".xuvbin" has them. The functions
 * keep no state.
 */
#include "config/XuvImage.h"

#include "config/ADK2SerialFlash.h"
#include "base/CVUtils.h"

#include <climits>
#include <cstring>
#include <vector>

namespace {

const unsigned long kXuvRecordChars = 15;
const char kXuvDataMagic[] = "sf_rfd1u";

}  // namespace

unsigned char ascii_to_hex(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return 0;
}

wxString BytesToAsciiHexString(const unsigned char* bytes, unsigned long length) {
    static const char digits[] = "0123456789abcdef";
    if (bytes == nullptr || length == 0) return wxString();
    std::string text;
    text.reserve(length * 2);
    for (unsigned long i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return wxString::FromAscii(text.c_str());
}

bool CreateXuvBin(const unsigned char* xuv, unsigned long length, unsigned char*& image,
                  unsigned long& imageLength) {
    // Length 0 with non-null text passes and gives a zero-length array, which still has to be
    // deleted.
    if (xuv == nullptr || length % kXuvRecordChars != 0) return false;
    unsigned long records = length / kXuvRecordChars;
    image = new unsigned char[records * 2];
    imageLength = records * 2;
    for (unsigned long r = 0; r < records; ++r) {
        const unsigned char* word = xuv + r * kXuvRecordChars + 10;
        // The characters "1A2B" become the bytes 1A and 2B, so two records, 30 characters, give 4
        // bytes.
        image[2 * r] = static_cast<unsigned char>(ascii_to_hex(word[0]) << 4 | ascii_to_hex(word[1]));
        image[2 * r + 1] = static_cast<unsigned char>(ascii_to_hex(word[2]) << 4 | ascii_to_hex(word[3]));
    }
    return true;
}

bool XuvChecksumBytes(const unsigned char* data, unsigned long length, unsigned char checksum[4]) {
    if (data == nullptr && length != 0) return false;
    if (length > UINT_MAX) return false;
    // The device checks its words byte-swapped; swap a copy, not the
    // caller's data.
    std::vector<unsigned char> swapped(data, data + length);
    CVUtils_SwapBytesInPlace(swapped.data(), swapped.size());
    unsigned int crc = ADK2SerialFlash::ComputeCRC(swapped.data(), static_cast<unsigned int>(length));
    // A CRC of 0x11223344 is stored as 33 44 11 22.
    checksum[0] = static_cast<unsigned char>(crc >> 8);
    checksum[1] = static_cast<unsigned char>(crc);
    checksum[2] = static_cast<unsigned char>(crc >> 24);
    checksum[3] = static_cast<unsigned char>(crc >> 16);
    return true;
}

bool XuvDataChecksumMatches(const unsigned char* data, unsigned long length, const unsigned char checksum[4]) {
    unsigned char computed[4];
    return checksum != nullptr && XuvChecksumBytes(data, length, computed) &&
           std::memcmp(computed, checksum, 4) == 0;
}

bool XuvBinChecksumMatches(const unsigned char* image, unsigned long length) {
    // The length must be tested before the subtraction below, which would wrap to a huge value for
    // a short image.
    if (image == nullptr || length < kXuvHeaderBytes) return false;
    return XuvDataChecksumMatches(image + kXuvHeaderBytes, length - kXuvHeaderBytes,
                                  image + kXuvChecksumOffset);
}

bool ParseXuvCrc32Sum(const char* text, unsigned char checksum[4]) {
    // Characters after the eighth are ignored and no prefix is skipped: "0x123456" reads as 00 12
    // 34 56.
    if (text == nullptr || std::strlen(text) < 8) return false;
    for (int i = 0; i < 4; ++i)
        checksum[i] = static_cast<unsigned char>(ascii_to_hex(text[2 * i]) << 4 | ascii_to_hex(text[2 * i + 1]));
    return true;
}

void BuildXuvDataHeader(const unsigned char checksum[4], unsigned char header[kXuvHeaderBytes]) {
    std::memset(header, 0, kXuvHeaderBytes);
    // Eight characters are copied, without the terminating zero. The memset has to come first, as
    // it would wipe both fields.
    std::memcpy(header, kXuvDataMagic, 8);
    std::memcpy(header + kXuvChecksumOffset, checksum, 4);
}
