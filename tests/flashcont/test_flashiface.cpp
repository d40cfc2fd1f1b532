// Flash access: the byte buffer, the plain-function layer and the image-file
// flash.
#include "FlashIface.h"
#include "SimFlash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests flash access from the bottom up: bounds and byte order of FlXBuffer, the plain functions
// over it, then SimFlash on a real image file. The SimFlash tests each take their own TempFile,
// whose path joins a tag with the process ID, so parallel runs don't share an image. Buffers carry
// the data in both directions, and their size sets the length of a transfer.
std::string TempPath(const char* tag)
{
    return std::string("/tmp/simflash_") + tag + "_" + std::to_string(getpid()) + ".img";
}

// Unlinks on construction as well, so a file left by an aborted run can't make a test start with
// an existing image.
struct TempFile {
    std::string path;
    explicit TempFile(const char* tag) : path(TempPath(tag)) { unlink(path.c_str()); }
    ~TempFile() { unlink(path.c_str()); }
};

} // namespace

TEST(FlXBuffer, FieldsStayInside)
{
    FlXBuffer b(8);
    for (unsigned int i = 0; i < 8; ++i)
        b.GetData()[i] = (unsigned char)(0x10 + i);
    // Multi-byte fields are big-endian, and a read that doesn't fit entirely returns 0 instead of
    // a partial value.
    struct {
        unsigned int pos;
        unsigned int u32, u16, u8;
    } cases[] = {
        {0, 0x10111213, 0x1011, 0x10},
        {4, 0x14151617, 0x1415, 0x14},
        {5, 0, 0x1516, 0x15},      // n - 3: a 32-bit field would reach past the end
        {7, 0, 0, 0x17},
        {8, 0, 0, 0},
        {0xFFFFFFFE, 0, 0, 0},     // position + width wraps in 32 bits
        {0xFFFFFFFF, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b.ReadUInt32(c.pos), c.u32) << c.pos;
        EXPECT_EQ(b.ReadUInt16(c.pos), c.u16) << c.pos;
        EXPECT_EQ(b.ReadUInt8(c.pos), c.u8) << c.pos;
    }
    // Needs bytes 5 to 8 of an 8-byte buffer, so nothing is written, not even the three bytes that
    // would fit; the read at 4 below shows them unchanged.
    b.WriteUInt32(5, 0xAABBCCDD);
    b.WriteUInt16(0xFFFFFFFF, 0xAAAA);
    b.WriteByteRepeated(4, 0xEE, 0xFFFFFFFE); // wraps: nothing
    b.WriteByteRepeated(0, 0xEE, 0);
    EXPECT_EQ(b.ReadUInt32(4), 0x14151617u);
    b.WriteUInt32(4, 0xAABBCCDD);
    b.WriteUInt16(0, 0x0102);
    b.WriteByteRepeated(2, 0x77, 2);
    EXPECT_EQ(b.ReadUInt32(0), 0x01027777u);
    EXPECT_EQ(b.ReadUInt32(4), 0xAABBCCDDu);
}

TEST(FlXBuffer, HandleLayerToleratesNull)
{
    EXPECT_EQ(FlXBuffer_GetNumBytes(nullptr), 0u);
    EXPECT_EQ(FlXBuffer_ReadUInt32(nullptr, 0), 0u);
    FlXBuffer_WriteUInt32(nullptr, 0, 1);
    FlXBuffer_WriteByteRepeated(nullptr, 0, 1, 1);
    EXPECT_FALSE(Flash_ReadBytes(nullptr, 0, nullptr));
    EXPECT_FALSE(Flash_EraseBlock(nullptr, 0));
    EXPECT_FALSE(Flash_IsBlockChecksumOK(nullptr, 0));
    void* b = FlXBuffer_alloc(4);
    FlXBuffer_WriteUInt32(b, 0, 0xCAFEF00D);
    // The bytes are CA FE F0 0D, so the 16-bit field at offset 2 is the low half.
    EXPECT_EQ(FlXBuffer_ReadUInt16(b, 2), 0xF00Du);
    EXPECT_EQ(FlXBuffer_GetNumBytes(b), 4u);
    EXPECT_FALSE(Flash_ReadBytes(nullptr, 0, b));
    FlXBuffer_free(b);
}

TEST(SimFlash, CreatesZeroImageAndRefusesBadFiles)
{
    TempFile f("create");
    {
        // With the second argument false a missing file isn't created, and the object stays
        // unusable.
        SimFlash missing(f.path.c_str(), false, 128, 0x10000);
        EXPECT_FALSE(missing.IsUsable());
        FlXBuffer b(4);
        EXPECT_FALSE(missing.ReadBytes(0, &b));
    }
    {
        SimFlash flash(f.path.c_str(), true, 128, 0x10000);
        ASSERT_TRUE(flash.IsUsable());
        struct stat st;
        ASSERT_EQ(stat(f.path.c_str(), &st), 0);
        // 128 blocks of 0x10000 bytes.
        EXPECT_EQ(st.st_size, 0x800000);
        FlXBuffer b(0x10000);
        // Start of block 127, the last one. A new image reads as zeros, not as erased 0xFF, so a
        // block has to be erased before data can be programmed.
        ASSERT_TRUE(flash.ReadBytes(0x7F0000, &b));
        for (unsigned int i = 0; i < b.GetNumBytes(); ++i)
            ASSERT_EQ(b.GetData()[i], 0) << i;
    }
    // 64 blocks need 0x400000 bytes but the file has 0x800000. An existing file of another size is
    // refused even when creation is allowed.
    SimFlash wrongSize(f.path.c_str(), true, 64, 0x10000);
    EXPECT_FALSE(wrongSize.IsUsable());
    SimFlash again(f.path.c_str(), false, 128, 0x10000);
    EXPECT_TRUE(again.IsUsable());
    // 100 blocks don't match the file's size either, and the failed call leaves a previously
    // usable object unusable.
    EXPECT_FALSE(again.SetGeometry(100, 0x10000));
    EXPECT_FALSE(again.IsUsable());
}

TEST(SimFlash, BehavesLikeNor)
{
    TempFile f("nor");
    SimFlash flash(f.path.c_str(), true, 128, 0x10000);
    FlXBuffer one(1), back(1);
    one.GetData()[0] = 0xF0;
    // The new image is all zeros and programming only clears bits, so without this erase 0xF0
    // would read back as 0x00.
    ASSERT_TRUE(flash.EraseBlock(3));
    ASSERT_TRUE(flash.WriteBytes(0x30000, &one));
    one.GetData()[0] = 0x0F;
    ASSERT_TRUE(flash.WriteBytes(0x30000, &one));
    ASSERT_TRUE(flash.ReadBytes(0x30000, &back));
    // 0xF0 & 0x0F is 0x00: the second program can't set bits again, only the erase below can.
    EXPECT_EQ(back.GetData()[0], 0x00);
    ASSERT_TRUE(flash.EraseBlock(3));
    ASSERT_TRUE(flash.WriteBytes(0x30000, &one));
    ASSERT_TRUE(flash.ReadBytes(0x30000, &back));
    EXPECT_EQ(back.GetData()[0], 0x0F);
    EXPECT_FALSE(flash.EraseBlock(128));
    EXPECT_TRUE(flash.IsBlockChecksumOK(127));
    EXPECT_FALSE(flash.IsBlockChecksumOK(128));
}

// Reads and writes must accept the same ranges: the end may touch the flash size but not pass it,
// and an empty transfer still needs a start no higher than the top.
TEST(SimFlash, RangesNeverWrap)
{
    TempFile f("ranges");
    SimFlash flash(f.path.c_str(), true, 128, 0x10000);
    struct {
        unsigned int address, n;
        bool ok;
    } cases[] = {
        {0x800000 - 16, 16, true},   // ends exactly at the top
        {0x800000 - 15, 16, false},  // one byte further
        {0x800000, 0, true},         // empty transfer at the top
        {0, 0, true},
        {0xFFFFFFF0, 0x20, false},   // address + n wraps to 0x10
        {0x900000, 0, false},
    };
    for (const auto& c : cases) {
        FlXBuffer b(c.n);
        // Programming 0xFF clears no bits, so the accepted writes leave the image as it was.
        b.WriteByteRepeated(0, 0xFF, c.n);
        EXPECT_EQ(flash.ReadBytes(c.address, &b), c.ok) << std::hex << c.address << "+" << c.n;
        EXPECT_EQ(flash.WriteBytes(c.address, &b), c.ok) << std::hex << c.address << "+" << c.n;
    }
}

TEST(SimFlash, DevelopmentTestRoutine)
{
    TempFile f("devtest");
    // Only the program name is given, so the routine prints its usage and returns -1.
    const char* noArgs[] = {"SimFlash"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(SimFlashTest(1, noArgs), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SimFlash test\nusage: SimFlash filename\n");
    // TempFile has removed the path, so the routine has to create the image itself before its
    // three write tests.
    const char* args[] = {"SimFlash", f.path.c_str()};
    testing::internal::CaptureStdout();
    EXPECT_EQ(SimFlashTest(2, args), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SimFlash test\nwrite test 1 OK\nwrite test 2 OK\nwrite test 3 OK\n");
}
