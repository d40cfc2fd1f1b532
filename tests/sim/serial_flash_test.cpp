// The serial flash behind the bulk channels: text commands, accept and
// completion answers, NOR writes, reads, faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "simtest.h"

using namespace usbsim;

namespace {

struct SerialFlashTest : ::testing::Test {
    Bus bus;
    Device &dev = bus.add(hidBulkHeadset());
    std::shared_ptr<SerialFlashModel> model = dev.model<SerialFlashModel>();
    usb_dev_handle *h = nullptr;
    void SetUp() override
    {
        ASSERT_NE(model, nullptr);
        h = simtest::openClaimed(dev, 0);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { simtest::closeReleased(h, 0); }
    void command(const std::string &text)
    {
        ASSERT_EQ(usb_bulk_write(h, 0x06, text.data(), static_cast<int>(text.size()), 200),
                  static_cast<int>(text.size()));
    }
    std::string response(int timeout = 500)
    {
        char b[5] = {};
        const int n = usb_bulk_read(h, 0x86, b, 5, timeout);
        return n == 5 ? std::string(b) : "<" + std::to_string(n) + ">";
    }
    std::vector<uint8_t> read(uint32_t addr, uint32_t n)
    {
        char cmd[64];
        snprintf(cmd, sizeof cmd, "sfusbread=%x,%x\r", addr, n);
        command(cmd);
        std::vector<uint8_t> got;
        std::vector<char> b(0x10000);
        int r;
        while (got.size() < n && (r = usb_bulk_read(h, 0x8A, b.data(), 1022, 500)) > 0)
            got.insert(got.end(), b.begin(), b.begin() + r);
        return got;
    }
};

} // namespace

TEST_F(SerialFlashTest, WriteThenReadBackWithAcceptAndCompletion)
{
    command("sfusbwrite=100,4\r");
    EXPECT_EQ(response(), "I_OK");
    const char data[4] = {0x12, 0x34, 0x56, 0x00};
    ASSERT_EQ(usb_bulk_write(h, 0x0A, data, 4, 5000), 4);
    EXPECT_EQ(response(), "C_OK");
    EXPECT_EQ(read(0x100, 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x00}));
    EXPECT_EQ(response(), "I_OK");
    EXPECT_EQ(response(), "C_OK");
    EXPECT_EQ(read(0x104, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << "erased flash reads 0xFF";
}

TEST_F(SerialFlashTest, NorWritesOnlyClearBitsUntilErased)
{
    auto &f = model->flash(dev);
    f[0x20000] = 0xF0;
    command("sfusbwrite=20000,2\r");
    const char data[2] = {0x0F, static_cast<char>(0xAA)};
    ASSERT_EQ(usb_bulk_write(h, 0x0A, data, 2, 5000), 2);
    EXPECT_EQ(model->flash(dev)[0x20000], 0x00);
    EXPECT_EQ(model->flash(dev)[0x20001], 0xAA);
    const uint64_t t0 = bus.nowMs();
    response();
    response();
    command("sferase=20000,40\r");
    EXPECT_EQ(response(), "I_OK");
    EXPECT_EQ(response(), "C_OK");
    EXPECT_LE(bus.nowMs() - t0, 60u);
    EXPECT_EQ(model->flash(dev)[0x20000], 0xFF);
    EXPECT_TRUE(dev.store().get("flash.bin").size() < 0x20000) << "kept without its erased tail";
}

TEST_F(SerialFlashTest, FullEraseTakesItsTimeAndFaults)
{
    command("sferase=0,0\r");
    EXPECT_EQ(response(), "I_OK");
    EXPECT_EQ(response(500), "<-110>");
    bus.sleepMs(20000);
    EXPECT_EQ(response(), "C_OK");

    model->faults().noAccept = 1;
    model->faults().noCompletion = 1;
    model->faults().extraReadBytes = 3;
    EXPECT_EQ(read(0, 10).size(), 13u) << "more than asked";
    EXPECT_EQ(response(), "<-110>");
    model->faults().stallCommands = 1;
    EXPECT_EQ(usb_bulk_write(h, 0x06, "sferase=0,0\r", 12, 200), -EPIPE);
}
