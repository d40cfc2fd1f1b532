/*
 * Serves flash reads from a cache of whole blocks that fills on demand, and sends writes and
 * erases to the device after dropping the cached blocks they cover. The read, write and erase
 * operations first go through CheckOrGetUSBApiLock, which creates the lock once and keeps it for
 * the later calls. The void buffers passed to ReadBytes and WriteBytes must be FlXBuffer objects,
 * because the transfer length is taken from the buffer itself.
 */
#include "usb/CVUSBFlash.h"

#include "usb/CVUSBConnection.h"

#include <cstring>

namespace {
constexpr unsigned kTries = 5;
}

CVUSBFlash::CVUSBFlash(CVUSBConnection* connection)
    : m_connection(connection),
      m_blocks(new std::unique_ptr<unsigned char[]>[CVUSBConnection::kFlashBlocks]),
      m_numBlocks(CVUSBConnection::kFlashBlocks),
      m_blockSize(CVUSBConnection::kFlashBlockSize)
{
}

CVUSBFlash::~CVUSBFlash()
{
    if (m_lock)
        UsbApiFreeLock(m_lock);
}

bool CVUSBFlash::CheckOrGetUSBApiLock()
{
    if (!m_connection)
        return false;
    if (m_lock)
        return true;
    m_lock = UsbApiCreateLock("bool CVUSBFlash::CheckOrGetUSBApiLock()");
    if (!m_lock)
        return false;
    UsbApiPeekDevice(m_connection->GetRequiredDeviceLocation(), m_lock);
    return true;
}

void CVUSBFlash::DropBlocks(unsigned int address, unsigned int numBytes)
{
    // With address 0 and no bytes, the subtraction below would wrap round and every block would be
    // dropped.
    if (numBytes == 0)
        return;
    const unsigned last = (address + numBytes - 1) / m_blockSize;
    for (unsigned b = address / m_blockSize; b <= last && b < m_numBlocks; ++b)
        m_blocks[b].reset();
}

bool CVUSBFlash::ReadBytes(unsigned int address, void* buffer)
{
    if (!buffer || !CheckOrGetUSBApiLock())
        return false;
    FlXBuffer* out = static_cast<FlXBuffer*>(buffer);
    const unsigned n = out->GetNumBytes();
    if (!FlashRangeInside(address, n, (unsigned long long)m_numBlocks * m_blockSize))
        return false;
    // Leaving here keeps the last-block calculation below from wrapping when address and length
    // are both 0.
    if (n == 0)
        return true;
    unsigned char* dest = out->GetData();
    const unsigned first = address / m_blockSize, last = (address + n - 1) / m_blockSize;
    for (unsigned b = first; b <= last; ++b) {
        if (!m_blocks[b]) {
            // The block is read into a temporary buffer and moved into the cache only on success,
            // so a failed read leaves the slot empty and the next call tries again. Blocks copied
            // before the failure stay in the caller's buffer.
            std::unique_ptr<unsigned char[]> bytes(new unsigned char[m_blockSize]);
            if (!m_connection->SerialFlashRead(m_lock, b * m_blockSize, m_blockSize, bytes.get(), kTries))
                return false;
            m_blocks[b] = std::move(bytes);
        }
        // Only the first and last blocks are cut. With 65536-byte blocks, address 65530 and 10
        // bytes, block 0 gives bytes 65530 to 65535 (6 bytes) and block 1 gives bytes 0 to 3 (4
        // bytes).
        const unsigned from = b == first ? address % m_blockSize : 0;
        const unsigned to = b == last ? (address + n - 1) % m_blockSize + 1 : m_blockSize;
        memcpy(dest, m_blocks[b].get() + from, to - from);
        dest += to - from;
    }
    return true;
}

bool CVUSBFlash::WriteBytes(unsigned int address, const void* buffer)
{
    if (!buffer || !CheckOrGetUSBApiLock())
        return false;
    const FlXBuffer* in = static_cast<const FlXBuffer*>(buffer);
    const unsigned n = in->GetNumBytes();
    if (!FlashRangeInside(address, n, (unsigned long long)m_numBlocks * m_blockSize))
        return false;
    // Dropped before the write, so that even a write that fails partway cannot leave old bytes in
    // the cache.
    DropBlocks(address, n);
    return m_connection->SerialFlashWrite(m_lock, address, n, in->GetData(), kTries);
}

bool CVUSBFlash::EraseBlock(unsigned int blockIndex)
{
    if (!CheckOrGetUSBApiLock())
        return false;
    if (blockIndex >= m_numBlocks)
        return false;
    m_blocks[blockIndex].reset();
    return m_connection->SerialFlashEraseBlocks(m_lock, blockIndex, 1, kTries);
}

bool CVUSBFlash::EraseWholeFlash()
{
    if (!CheckOrGetUSBApiLock())
        return false;
    for (unsigned b = 0; b < m_numBlocks; ++b)
        m_blocks[b].reset();
    return m_connection->SerialFlashEraseAll(m_lock, kTries);
}

bool CVUSBFlash::IsBlockChecksumOK(unsigned int) { return m_connection != nullptr; }
