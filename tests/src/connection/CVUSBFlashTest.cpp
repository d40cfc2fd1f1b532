// The flash interface of a connection over the serial-flash text commands:
// block read cache, writes and erases that drop it, refused ranges.
#include "usb/CVUSBFlash.h"
#include "ConnectionSimFixture.h"

#include <algorithm>

namespace {

class USBFlashTest : public SerialFlashSimTest {
protected:
    void SetUp() override
    {
        SerialFlashSimTest::SetUp();
        UsbApiFreeLock(lock); // the flash object takes the USB lock itself
        lock = nullptr;
    }
    size_t reads() const
    {
        const auto c = flash->commands();
        return std::count_if(c.begin(), c.end(), [](const std::string& s) { return s.rfind("sfusbread=", 0) == 0; });
    }
};

} // namespace

TEST_F(USBFlashTest, ReadsWholeBlocksOnceAndForgetsWhatItChanges)
{
    std::unique_ptr<FlashIface> iface(connection->GetSerialFlashIface());
    ASSERT_TRUE(iface);
    ASSERT_TRUE(iface->EraseBlock(1));
    ASSERT_TRUE(iface->EraseBlock(2));
    FlXBuffer data(5);
    memcpy(data.GetData(), "\x01\x02\x03\x04\x05", 5);
    cells()[0x20003] = 0x77; // written before, the byte after the range
    ASSERT_TRUE(iface->WriteBytes(0x1FFFE, &data));
    EXPECT_EQ(cells()[0x20003], 0x77) << "the pad byte of an odd length leaves the next byte alone";

    FlXBuffer back(6);
    ASSERT_TRUE(iface->ReadBytes(0x1FFFE, &back));
    EXPECT_EQ(0, memcmp(back.GetData(), "\x01\x02\x03\x04\x05\x77", 6));
    EXPECT_EQ(reads(), 2u) << "blocks 1 and 2, whole";
    ASSERT_TRUE(iface->ReadBytes(0x10000, &back));
    EXPECT_EQ(reads(), 2u) << "from the cache";

    ASSERT_TRUE(iface->EraseBlock(2));
    ASSERT_TRUE(iface->ReadBytes(0x1FFFE, &back));
    EXPECT_EQ(0, memcmp(back.GetData(), "\x01\x02\xFF\xFF\xFF\xFF", 6));
    EXPECT_EQ(reads(), 3u) << "only the erased block is read again";

    const size_t commands = flash->commands().size();
    EXPECT_FALSE(iface->EraseBlock(128));
    EXPECT_FALSE(iface->ReadBytes(0x7FFFFE, &back));
    EXPECT_FALSE(iface->WriteBytes(0xFFFFFFFE, &data));
    EXPECT_EQ(flash->commands().size(), commands);
    EXPECT_TRUE(iface->IsBlockChecksumOK(5));
}
