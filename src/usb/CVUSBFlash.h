// The serial flash of an attached bulk-family device, reached through the
// serial-flash text commands of its USB connection, with a read cache of
// whole 64 KiB blocks. Holds the process-wide USB lock from its first
// operation until it is deleted, so it lives for one job only.
#ifndef CVUSBFLASH_H
#define CVUSBFLASH_H

#include "FlashIface.h"
#include "usbapi.h"

#include <memory>

class CVUSBConnection;

class CVUSBFlash : public FlashIface {
public:
    explicit CVUSBFlash(CVUSBConnection* connection);
    ~CVUSBFlash() override;
    CVUSBFlash(const CVUSBFlash&) = delete;
    CVUSBFlash& operator=(const CVUSBFlash&) = delete;

    bool ReadBytes(unsigned int address, void* buffer) override;
    bool WriteBytes(unsigned int address, const void* buffer) override;
    bool EraseBlock(unsigned int blockIndex) override;
    bool EraseWholeFlash() override;
    // The flash keeps no block checksums to test: true whenever there is a
    // connection.
    bool IsBlockChecksumOK(unsigned int blockIndex) override;

    bool CheckOrGetUSBApiLock();

private:
    void DropBlocks(unsigned int address, unsigned int numBytes);

    CVUSBConnection* m_connection;
    std::unique_ptr<std::unique_ptr<unsigned char[]>[]> m_blocks;
    unsigned int m_numBlocks;
    unsigned int m_blockSize;
    UsbApiLock* m_lock = nullptr;
};

#endif
