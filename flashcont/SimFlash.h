// A serial flash kept in an image file, block 0 first, with NOR semantics:
// a write can only clear bits, an erase sets a block to 0xFF.
#ifndef SIMFLASH_H
#define SIMFLASH_H

#include "FlashIface.h"

#include <cstdio>

class SimFlash : public FlashIface {
public:
    // Opens the image at `path`. A missing file is created (all zero bytes,
    // like a flash that was never erased) when `create` is set and the
    // geometry is non-zero. A file whose size does not match a non-zero
    // geometry is not used: every operation then fails.
    SimFlash(const char* path, bool create, unsigned int numBlocks, unsigned int blockSize);
    ~SimFlash() override;

    bool SetGeometry(unsigned int numBlocks, unsigned int blockSize);
    bool IsUsable() const { return m_file != nullptr; }

    bool ReadBytes(unsigned int address, void* buffer) override;
    bool WriteBytes(unsigned int address, const void* buffer) override;
    bool EraseBlock(unsigned int blockIndex) override;
    bool EraseWholeFlash() override;
    bool IsBlockChecksumOK(unsigned int blockIndex) override;

private:
    bool CheckOrGetLock();
    bool RangeOK(unsigned int address, unsigned int numBytes) const;
    unsigned long long ImageBytes() const { return (unsigned long long)m_numBlocks * m_blockSize; }

    FILE* m_file;
    unsigned int m_numBlocks;
    unsigned int m_blockSize;
    // Held from the first operation until destruction, so that two jobs on
    // one image (in this or another process) run one after the other, as
    // jobs on a real device do under the USB lock.
    bool m_locked;
};

// Development check of a SimFlash image: erase, then three write/read-back
// checks on the first 64 KiB, printed to standard output. argv[1] is the
// image path. Returns 0, or -1 on a wrong argument count.
int SimFlashTest(int argc, const char* const argv[]);

#endif
