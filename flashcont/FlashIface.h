// Abstract access to a serial flash and the byte buffer every transfer uses.
#ifndef FLASHIFACE_H
#define FLASHIFACE_H

#include "FlashIface_c.h"

// A sized byte buffer with big-endian field access. Accessors never reach
// outside the buffer: reads past the end give 0, writes past the end do
// nothing.
class FlXBuffer {
public:
    // The bytes are not cleared.
    explicit FlXBuffer(unsigned int numBytes);
    ~FlXBuffer();
    FlXBuffer(const FlXBuffer&) = delete;
    FlXBuffer& operator=(const FlXBuffer&) = delete;

    unsigned int ReadUInt32(unsigned int position) const;
    unsigned int ReadUInt16(unsigned int position) const;
    unsigned int ReadUInt8(unsigned int position) const;
    void WriteUInt32(unsigned int position, unsigned int value);
    void WriteUInt16(unsigned int position, unsigned int value);
    void WriteByteRepeated(unsigned int position, unsigned char byte, unsigned int count);

    unsigned int GetNumBytes() const { return m_numBytes; }
    unsigned char* GetData() { return m_data; }
    const unsigned char* GetData() const { return m_data; }

    // Whether [position, position + width) lies inside the buffer, without
    // 32-bit wrap-around.
    bool Contains(unsigned int position, unsigned int width) const
    {
        return width <= m_numBytes && position <= m_numBytes - width;
    }

private:
    unsigned int m_numBytes;
    unsigned char* m_data;
};

// One serial flash: reads, NOR-style programming (bits can only be cleared)
// and block erases. `buffer` is always an FlXBuffer; it travels untyped so
// that the plain-function layer can pass it on. A transfer of zero bytes
// succeeds without touching the flash.
class FlashIface {
public:
    virtual ~FlashIface() {}
    virtual bool ReadBytes(unsigned int address, void* buffer) = 0;
    virtual bool WriteBytes(unsigned int address, const void* buffer) = 0;
    virtual bool EraseBlock(unsigned int blockIndex) = 0;
    virtual bool EraseWholeFlash() = 0;
    virtual bool IsBlockChecksumOK(unsigned int blockIndex) = 0;
};

// Whether [address, address + numBytes) lies inside a flash of flashBytes
// bytes; written so that no sum can wrap.
inline bool FlashRangeInside(unsigned int address, unsigned int numBytes, unsigned long long flashBytes)
{
    return (unsigned long long)numBytes <= flashBytes
        && (unsigned long long)address <= flashBytes - numBytes;
}

#endif
