/*
 * Implements the bounds-checked big-endian buffer and a C-callable layer over it and the flash
 * interface. C code holds both objects as void pointers, which the plain functions cast back
 * before forwarding to the methods. Null handles give 0, false or no action, so a missing buffer
 * looks like one of zero bytes.
 */
#include "FlashIface.h"

#include <cstring>
#include <new>

// Size 0 still allocates one byte, while m_numBytes stays 0 and so field accesses are rejected.
FlXBuffer::FlXBuffer(unsigned int numBytes)
    : m_numBytes(numBytes), m_data(new unsigned char[numBytes ? numBytes : 1])
{
}

FlXBuffer::~FlXBuffer()
{
    delete[] m_data;
}

// Bytes 12 34 56 78 give 0x12345678. A field that fits only partly counts as outside: in 16 bytes,
// position 13 gives 0, which callers cannot tell from a stored zero.
unsigned int FlXBuffer::ReadUInt32(unsigned int position) const
{
    if (!Contains(position, 4))
        return 0;
    const unsigned char* p = m_data + position;
    // The casts precede the shifts because a byte promotes to int, where 0x80 or more shifted by
    // 24 would reach the sign bit.
    return ((unsigned int)p[0] << 24) | ((unsigned int)p[1] << 16) | ((unsigned int)p[2] << 8) | p[3];
}

unsigned int FlXBuffer::ReadUInt16(unsigned int position) const
{
    if (!Contains(position, 2))
        return 0;
    return ((unsigned int)m_data[position] << 8) | m_data[position + 1];
}

unsigned int FlXBuffer::ReadUInt8(unsigned int position) const
{
    if (!Contains(position, 1))
        return 0;
    return m_data[position];
}

// Stores all four bytes or none, so a field at the buffer's end is never half written.
void FlXBuffer::WriteUInt32(unsigned int position, unsigned int value)
{
    if (!Contains(position, 4))
        return;
    unsigned char* p = m_data + position;
    p[0] = (unsigned char)(value >> 24);
    p[1] = (unsigned char)(value >> 16);
    p[2] = (unsigned char)(value >> 8);
    p[3] = (unsigned char)value;
}

void FlXBuffer::WriteUInt16(unsigned int position, unsigned int value)
{
    if (!Contains(position, 2))
        return;
    m_data[position] = (unsigned char)(value >> 8);
    m_data[position + 1] = (unsigned char)value;
}

void FlXBuffer::WriteByteRepeated(unsigned int position, unsigned char byte, unsigned int count)
{
    // The run is checked as a whole and not clipped: 8 bytes at position 12 of 16 write nothing.
    if (count == 0 || !Contains(position, count))
        return;
    memset(m_data + position, byte, count);
}

// ---- plain-function layer ----

extern "C" {

// The caller owns the handle and must return it through FlXBuffer_free, which restores the type so
// that the destructor runs.
void* FlXBuffer_alloc(unsigned int numBytes)
{
    return new (std::nothrow) FlXBuffer(numBytes);
}

void FlXBuffer_free(void* buffer)
{
    delete static_cast<FlXBuffer*>(buffer);
}

unsigned int FlXBuffer_GetNumBytes(const void* buffer)
{
    return buffer ? static_cast<const FlXBuffer*>(buffer)->GetNumBytes() : 0;
}

unsigned int FlXBuffer_ReadUInt32(const void* buffer, unsigned int position)
{
    return buffer ? static_cast<const FlXBuffer*>(buffer)->ReadUInt32(position) : 0;
}

unsigned int FlXBuffer_ReadUInt16(const void* buffer, unsigned int position)
{
    return buffer ? static_cast<const FlXBuffer*>(buffer)->ReadUInt16(position) : 0;
}

unsigned int FlXBuffer_ReadUInt8(const void* buffer, unsigned int position)
{
    return buffer ? static_cast<const FlXBuffer*>(buffer)->ReadUInt8(position) : 0;
}

void FlXBuffer_WriteUInt32(void* buffer, unsigned int position, unsigned int value)
{
    if (buffer)
        static_cast<FlXBuffer*>(buffer)->WriteUInt32(position, value);
}

void FlXBuffer_WriteUInt16(void* buffer, unsigned int position, unsigned int value)
{
    if (buffer)
        static_cast<FlXBuffer*>(buffer)->WriteUInt16(position, value);
}

void FlXBuffer_WriteByteRepeated(void* buffer, unsigned int position, unsigned char byte, unsigned int count)
{
    if (buffer)
        static_cast<FlXBuffer*>(buffer)->WriteByteRepeated(position, byte, count);
}

// iface must have been converted to void* from a FlashIface pointer, as the cast back cannot
// adjust a derived object's address. The state machines record false as a read error.
bool Flash_ReadBytes(void* iface, unsigned int address, void* buffer)
{
    return iface && buffer && static_cast<FlashIface*>(iface)->ReadBytes(address, buffer);
}

bool Flash_WriteBytes(void* iface, unsigned int address, const void* buffer)
{
    return iface && buffer && static_cast<FlashIface*>(iface)->WriteBytes(address, buffer);
}

// Takes a block number, not a byte address as the transfers do.
bool Flash_EraseBlock(void* iface, unsigned int blockIndex)
{
    return iface && static_cast<FlashIface*>(iface)->EraseBlock(blockIndex);
}

bool Flash_IsBlockChecksumOK(void* iface, unsigned int blockIndex)
{
    return iface && static_cast<FlashIface*>(iface)->IsBlockChecksumOK(blockIndex);
}

} // extern "C"
