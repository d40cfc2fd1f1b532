// Flash doubles for the container store's tests and benchmark: an in-memory
// NOR flash, a counting decorator and a faulty flash (power cuts, a lost
// program, read errors).
#ifndef TESTFLASH_H
#define TESTFLASH_H

#include "FlashIface.h"

#include <cstring>
#include <vector>

// NOR flash in memory. In strict mode a program that would need a 0 -> 1
// transition (a missing erase) fails and changes nothing.
class RamFlash : public FlashIface {
public:
    RamFlash(unsigned int numBlocks = 128, unsigned int blockSize = 0x10000, unsigned char fill = 0xFF)
        : m_blocks(numBlocks), m_blockSize(blockSize), m_bytes((size_t)numBlocks * blockSize, fill)
    {
    }
    bool strict = false;
    std::vector<unsigned char>& Bytes() { return m_bytes; }
    unsigned int BlockSize() const { return m_blockSize; }
    unsigned int NumBlocks() const { return m_blocks; }

    bool ReadBytes(unsigned int address, void* buffer) override
    {
        FlXBuffer* b = static_cast<FlXBuffer*>(buffer);
        if (!FlashRangeInside(address, b->GetNumBytes(), m_bytes.size()))
            return false;
        if (b->GetNumBytes())
            memcpy(b->GetData(), m_bytes.data() + address, b->GetNumBytes());
        return true;
    }
    bool WriteBytes(unsigned int address, const void* buffer) override
    {
        const FlXBuffer* b = static_cast<const FlXBuffer*>(buffer);
        unsigned int n = b->GetNumBytes();
        if (!FlashRangeInside(address, n, m_bytes.size()))
            return false;
        if (strict)
            for (unsigned int i = 0; i < n; ++i)
                if (b->GetData()[i] & ~m_bytes[address + i])
                    return false;
        for (unsigned int i = 0; i < n; ++i)
            m_bytes[address + i] &= b->GetData()[i];
        return true;
    }
    bool EraseBlock(unsigned int block) override
    {
        if (block >= m_blocks)
            return false;
        memset(m_bytes.data() + (size_t)block * m_blockSize, 0xFF, m_blockSize);
        return true;
    }
    bool EraseWholeFlash() override
    {
        for (unsigned int b = 0; b < m_blocks; ++b)
            EraseBlock(b);
        return true;
    }
    bool IsBlockChecksumOK(unsigned int block) override { return block < m_blocks; }

private:
    unsigned int m_blocks;
    unsigned int m_blockSize;
    std::vector<unsigned char> m_bytes;
};

// Counts what passes through: erases per block, bytes programmed and read.
class CountingFlash : public FlashIface {
public:
    CountingFlash(FlashIface& inner, unsigned int numBlocks) : erasesPerBlock(numBlocks, 0), m_inner(inner) {}
    std::vector<unsigned int> erasesPerBlock;
    unsigned long long bytesProgrammed = 0;
    unsigned long long bytesRead = 0;
    unsigned int programs = 0;

    unsigned int TotalErases() const
    {
        unsigned int n = 0;
        for (unsigned int e : erasesPerBlock)
            n += e;
        return n;
    }
    void Clear()
    {
        std::fill(erasesPerBlock.begin(), erasesPerBlock.end(), 0);
        bytesProgrammed = bytesRead = 0;
        programs = 0;
    }

    bool ReadBytes(unsigned int address, void* buffer) override
    {
        bytesRead += static_cast<FlXBuffer*>(buffer)->GetNumBytes();
        return m_inner.ReadBytes(address, buffer);
    }
    bool WriteBytes(unsigned int address, const void* buffer) override
    {
        bytesProgrammed += static_cast<const FlXBuffer*>(buffer)->GetNumBytes();
        ++programs;
        return m_inner.WriteBytes(address, buffer);
    }
    bool EraseBlock(unsigned int block) override
    {
        if (block < erasesPerBlock.size())
            ++erasesPerBlock[block];
        return m_inner.EraseBlock(block);
    }
    bool EraseWholeFlash() override { return m_inner.EraseWholeFlash(); }
    bool IsBlockChecksumOK(unsigned int block) override { return m_inner.IsBlockChecksumOK(block); }

private:
    FlashIface& m_inner;
};

// Loses power after `budget` erases and programs: every later one fails and
// changes nothing. Reads keep working (the store is read back after the cut).
// A negative budget never cuts. `loseProgram` makes one program report done
// without storing anything. `failReadsAt` makes reads that cover an address
// fail (a USB hiccup), when set; with `readFailuresLeft` set, only that many
// of them fail and later reads work again. `readsFailed` counts them.
class PowerCutFlash : public FlashIface {
public:
    explicit PowerCutFlash(FlashIface& inner) : m_inner(inner) {}
    long long budget = -1;
    unsigned long long changes = 0;
    bool cut = false;
    long long failReadsAt = -1;
    long long readFailuresLeft = -1;
    unsigned long long readsFailed = 0;
    // Programs so far; the one numbered `loseProgram` (from 0) is lost.
    unsigned long long programs = 0;
    long long loseProgram = -1;

    bool ReadBytes(unsigned int address, void* buffer) override
    {
        unsigned int n = static_cast<FlXBuffer*>(buffer)->GetNumBytes();
        if (failReadsAt >= 0 && (long long)address <= failReadsAt && failReadsAt < (long long)address + n
            && readFailuresLeft != 0) {
            if (readFailuresLeft > 0)
                --readFailuresLeft;
            ++readsFailed;
            return false;
        }
        return m_inner.ReadBytes(address, buffer);
    }
    bool WriteBytes(unsigned int address, const void* buffer) override
    {
        if (!Spend())
            return false;
        if ((long long)programs++ == loseProgram)
            return true; // reported done, nothing stored
        return m_inner.WriteBytes(address, buffer);
    }
    bool EraseBlock(unsigned int block) override { return Spend() && m_inner.EraseBlock(block); }
    bool EraseWholeFlash() override { return Spend() && m_inner.EraseWholeFlash(); }
    bool IsBlockChecksumOK(unsigned int block) override { return m_inner.IsBlockChecksumOK(block); }

private:
    bool Spend()
    {
        if (budget >= 0 && (long long)changes >= budget)
            cut = true;
        if (cut)
            return false;
        ++changes;
        return true;
    }
    FlashIface& m_inner;
};

#endif
