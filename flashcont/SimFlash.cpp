#include "SimFlash.h"

#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

SimFlash::SimFlash(const char* path, bool create, unsigned int numBlocks, unsigned int blockSize)
    : m_file(nullptr), m_numBlocks(numBlocks), m_blockSize(blockSize), m_locked(false)
{
    if (!path)
        return;
    FILE* probe = fopen(path, "rb");
    if (probe) {
        fclose(probe);
    } else {
        if (!create || numBlocks == 0 || blockSize == 0)
            return;
        FILE* f = fopen(path, "wb");
        if (!f)
            return;
        std::vector<unsigned char> zeros(blockSize, 0);
        bool ok = true;
        for (unsigned int b = 0; b < numBlocks && ok; ++b)
            ok = fwrite(zeros.data(), 1, blockSize, f) == blockSize;
        if (fclose(f) != 0 || !ok)
            return;
    }
    m_file = fopen(path, "rb+");
    if (m_file && numBlocks != 0 && blockSize != 0) {
        struct stat st;
        if (fstat(fileno(m_file), &st) != 0 || (unsigned long long)st.st_size != ImageBytes()) {
            fclose(m_file);
            m_file = nullptr;
        }
    }
}

SimFlash::~SimFlash()
{
    if (m_file)
        fclose(m_file); // closing the descriptor releases the lock
}

bool SimFlash::SetGeometry(unsigned int numBlocks, unsigned int blockSize)
{
    if (!m_file)
        return false;
    struct stat st;
    if (fstat(fileno(m_file), &st) == 0
        && (unsigned long long)st.st_size == (unsigned long long)numBlocks * blockSize) {
        m_numBlocks = numBlocks;
        m_blockSize = blockSize;
        return true;
    }
    fclose(m_file);
    m_file = nullptr;
    return false;
}

bool SimFlash::CheckOrGetLock()
{
    if (!m_file)
        return false;
    if (!m_locked)
        m_locked = flock(fileno(m_file), LOCK_EX) == 0;
    return m_locked;
}

bool SimFlash::RangeOK(unsigned int address, unsigned int numBytes) const
{
    if (m_numBlocks == 0 || m_blockSize == 0)
        return true; // no geometry: the file's end is the only limit
    return FlashRangeInside(address, numBytes, ImageBytes());
}

bool SimFlash::ReadBytes(unsigned int address, void* buffer)
{
    FlXBuffer* buf = static_cast<FlXBuffer*>(buffer);
    if (!buf || !CheckOrGetLock())
        return false;
    unsigned int n = buf->GetNumBytes();
    if (!RangeOK(address, n))
        return false;
    if (n == 0)
        return true;
    if (fseeko(m_file, (off_t)address, SEEK_SET) != 0)
        return false;
    return fread(buf->GetData(), 1, n, m_file) == n;
}

bool SimFlash::WriteBytes(unsigned int address, const void* buffer)
{
    const FlXBuffer* buf = static_cast<const FlXBuffer*>(buffer);
    if (!buf || !CheckOrGetLock())
        return false;
    unsigned int n = buf->GetNumBytes();
    if (!RangeOK(address, n))
        return false;
    if (n == 0)
        return true;
    std::vector<unsigned char> current(n);
    if (fseeko(m_file, (off_t)address, SEEK_SET) != 0 || fread(current.data(), 1, n, m_file) != n)
        return false;
    const unsigned char* data = buf->GetData();
    for (unsigned int i = 0; i < n; ++i)
        current[i] &= data[i];
    if (fseeko(m_file, (off_t)address, SEEK_SET) != 0)
        return false;
    bool ok = fwrite(current.data(), 1, n, m_file) == n;
    return fflush(m_file) == 0 && ok;
}

bool SimFlash::EraseBlock(unsigned int blockIndex)
{
    if (!CheckOrGetLock() || m_numBlocks == 0 || m_blockSize == 0 || blockIndex >= m_numBlocks)
        return false;
    std::vector<unsigned char> ones(m_blockSize, 0xFF);
    if (fseeko(m_file, (off_t)blockIndex * m_blockSize, SEEK_SET) != 0)
        return false;
    bool ok = fwrite(ones.data(), 1, m_blockSize, m_file) == m_blockSize;
    return fflush(m_file) == 0 && ok;
}

bool SimFlash::EraseWholeFlash()
{
    if (!m_file || m_numBlocks == 0)
        return false;
    for (unsigned int b = 0; b < m_numBlocks; ++b)
        if (!EraseBlock(b))
            return false;
    return true;
}

bool SimFlash::IsBlockChecksumOK(unsigned int blockIndex)
{
    return m_file && m_numBlocks != 0 && m_blockSize != 0 && blockIndex < m_numBlocks;
}

static bool WriteAndCompare(FlashIface& flash, const FlXBuffer& pattern, const unsigned char* expected)
{
    FlXBuffer back(pattern.GetNumBytes());
    return flash.WriteBytes(0, &pattern) && flash.ReadBytes(0, &back)
        && memcmp(back.GetData(), expected, pattern.GetNumBytes()) == 0;
}

int SimFlashTest(int argc, const char* const argv[])
{
    printf("SimFlash test\n");
    if (argc != 2) {
        printf("usage: SimFlash filename\n");
        return -1;
    }
    SimFlash flash(argv[1], true, 128, 0x10000);
    for (unsigned int b = 0; b < 128; ++b)
        flash.EraseBlock(b);

    const unsigned int n = 0x10000;
    FlXBuffer ramp(n), zeros(n), ones(n);
    for (unsigned int i = 0; i < n; ++i)
        ramp.GetData()[i] = (unsigned char)i;
    zeros.WriteByteRepeated(0, 0x00, n);
    ones.WriteByteRepeated(0, 0xFF, n);

    printf("write test 1 %s\n", WriteAndCompare(flash, ramp, ramp.GetData()) ? "OK" : "failure");
    printf("write test 2 %s\n", WriteAndCompare(flash, zeros, zeros.GetData()) ? "OK" : "failure");
    printf("write test 3 %s\n", WriteAndCompare(flash, ones, zeros.GetData()) ? "OK" : "failure");
    return 0;
}
