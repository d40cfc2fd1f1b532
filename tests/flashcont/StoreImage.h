// Builds container-store images byte by byte for the tests, independently of
// the store's own writer: header, slots and checksum log are poked in place.
#ifndef STOREIMAGE_H
#define STOREIMAGE_H

#include <cstring>
#include <string>
#include <vector>

inline unsigned short BitwiseCrcX25(const unsigned char* p, size_t n, unsigned short crc = 0xFFFF)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (unsigned short)((crc >> 1) ^ 0x8408) : (unsigned short)(crc >> 1);
    }
    return crc;
}
inline unsigned short CrcX25(const unsigned char* p, size_t n)
{
    return (unsigned short)(BitwiseCrcX25(p, n) ^ 0xFFFF);
}

struct StoreImage {
    std::vector<unsigned char> bytes;
    unsigned int slots = 0;

    explicit StoreImage(size_t flashBytes = 0x800000, unsigned char fill = 0xFF) : bytes(flashBytes, fill) {}

    void Put32(unsigned int at, unsigned int v)
    {
        bytes[at] = (unsigned char)(v >> 24);
        bytes[at + 1] = (unsigned char)(v >> 16);
        bytes[at + 2] = (unsigned char)(v >> 8);
        bytes[at + 3] = (unsigned char)v;
    }
    void Put16(unsigned int at, unsigned int v)
    {
        bytes[at] = (unsigned char)(v >> 8);
        bytes[at + 1] = (unsigned char)v;
    }
    unsigned int Get16(unsigned int at) const { return (bytes[at] << 8) | bytes[at + 1]; }
    unsigned int TableEnd() const { return 256 + slots * 256 + 256; }
    unsigned int LogTop() const { return TableEnd() - 2; }

    // An empty store with n slots: header, 0xFF everywhere, 0x0000 on top of the log.
    void Format(unsigned int n, unsigned int blockSize = 0x10000, unsigned int numBlocks = 128)
    {
        slots = n;
        memset(bytes.data(), 0xFF, n * 256 + 768);
        Put32(0, 1);
        Put32(4, 1);
        Put32(8, blockSize);
        Put32(12, numBlocks);
        Put32(16, 256);
        Put32(20, n * 256 + 256);
        Put32(24, n * 256 + 512);
        Put32(28, 256);
        FixHeaderCrc();
        Put16(LogTop(), 0x0000);
    }
    void FixHeaderCrc() { Put16(254, CrcX25(bytes.data(), 254)); }

    void Slot(unsigned int i, unsigned int status, unsigned int id, unsigned int start, unsigned int length,
              const std::string& name = "", unsigned int maj = 1, unsigned int min = 0)
    {
        unsigned int at = 256 + i * 256;
        memset(bytes.data() + at, 0, 256);
        Put16(at, status);
        Put32(at + 2, id);
        Put32(at + 6, maj);
        Put32(at + 10, min);
        Put32(at + 14, start);
        Put32(at + 18, length);
        memcpy(bytes.data() + at + 22, name.data(), name.size() < 64 ? name.size() : 64);
    }
    // CRC over the used slots (up to the first status that is neither 0 nor 1).
    unsigned short TableCrc() const
    {
        unsigned int end = 256;
        while (end < TableEnd()) {
            unsigned int s = Get16(end);
            if (s != 0 && s != 1)
                break;
            end += 256;
        }
        return CrcX25(bytes.data() + 256, end - 256);
    }
    // Appends a word to the log (below the lowest written word).
    void Log(unsigned int word)
    {
        unsigned int at = LogTop();
        while (Get16(at) != 0xFFFF)
            at -= 2;
        Put16(at, word);
    }
};

#endif
