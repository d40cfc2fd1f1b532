// The serial flash behind the bulk channels: text commands, accept and
// completion answers, NOR writes, reads in transfers the host can take,
// host misuse, faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "simtest.h"

using namespace usbsim;

namespace {

struct SerialFlashTest : ::testing::Test {
    simtest::KindBus bus;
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
    // One reply transfer, read as the host reads it: its length plus the zero.
    std::string response(int timeout = 500)
    {
        char b[5] = {};
        const int n = usb_bulk_read(h, 0x86, b, 5, timeout);
        return n == 5 ? std::string(b) : "<" + std::to_string(n) + ">";
    }
    // Data of a read command in the host library's 1022-byte transfers.
    std::vector<uint8_t> read(uint32_t addr, uint32_t n, std::vector<int> *transfers = nullptr)
    {
        char cmd[64];
        snprintf(cmd, sizeof cmd, "sfusbread=%x,%x\r", addr, n);
        command(cmd);
        const size_t wanted = n ? n : 0x10000;
        std::vector<uint8_t> got;
        char b[1022];
        int r = 0;
        while (got.size() < wanted && (r = usb_bulk_read(h, 0x8A, b, sizeof b, 500)) > 0) {
            got.insert(got.end(), b, b + r);
            if (transfers)
                transfers->push_back(r);
        }
        if (transfers && got.size() < wanted)
            transfers->push_back(r); // the failed read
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
    EXPECT_EQ(model->commands(), (std::vector<std::string>{"sfusbwrite=100,4", "sfusbread=100,4", "sfusbread=104,2"}));
}

TEST_F(SerialFlashTest, WholeBlockReadFitsTheHostsTransfers)
{
    // The host library reads 1022 bytes per transfer: a longer device
    // transfer would overflow it and lose the rest of the block.
    auto &f = model->flash(dev);
    for (uint32_t i = 0; i < 0x10000; ++i)
        f[0x40000 + i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    std::vector<int> transfers;
    const std::vector<uint8_t> got = read(0x40000, 0, &transfers); // 0 stands for 64 KiB
    ASSERT_EQ(got.size(), 0x10000u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), f.begin() + 0x40000));
    for (int n : transfers)
        EXPECT_TRUE(n > 0 && n <= 1022) << n;
    EXPECT_EQ(transfers.size(), 65u) << "64 full transfers and the rest";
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
    EXPECT_EQ(model->programmedOverData(), 1u) << "0x0F over 0xF0 lost bits";
    const uint64_t t0 = bus.nowMs();
    response();
    response();
    command("sferase=20000,40\r");
    EXPECT_EQ(response(), "I_OK");
    EXPECT_EQ(response(), "C_OK");
    EXPECT_LE(bus.nowMs() - t0, 200u);
    EXPECT_EQ(model->flash(dev)[0x20000], 0xFF);
    EXPECT_TRUE(dev.store().get("flash.bin").size() < 0x20000) << "kept without its erased tail";
}

TEST_F(SerialFlashTest, CommandsArriveAsAByteStream)
{
    // The firmware reads its channel byte by byte up to the '\r'.
    command("sfusb");
    command("write=0,2\r");
    EXPECT_EQ(response(), "I_OK");
    ASSERT_EQ(usb_bulk_write(h, 0x0A, "\x01\x02", 2, 5000), 2);
    EXPECT_EQ(response(), "C_OK");
    EXPECT_EQ(model->commands(), std::vector<std::string>{"sfusbwrite=0,2"});
}

TEST_F(SerialFlashTest, HostMisuseIsAViolation)
{
    bus.setStrict(true);
    command("sfusbwrite=101,3\r"); // odd
    ASSERT_EQ(usb_bulk_write(h, 0x0A, "\x01\x02\x03", 3, 5000), 3);
    command("sfusbread=7ffffe,4\r"); // past the end
    command("sferase=1000,40\r");    // not a block start
    command("sferase=0,0,0\r");      // malformed
    command("sfusbwrite=0,4\r");
    ASSERT_EQ(usb_bulk_write(h, 0x0A, "\x01\x02\x03\x04\x05\x06", 6, 5000), 6); // more than announced
    // Bytes that are no flash command, and data with no write open, are
    // dropped without a word, as the firmware does.
    command("AT+SOMETHING\r");
    ASSERT_EQ(usb_bulk_write(h, 0x0A, "\x01\x02", 2, 5000), 2);
    const auto v = bus.violations();
    ASSERT_EQ(v.size(), 5u);
    EXPECT_NE(v[0].find("odd"), std::string::npos);
    EXPECT_NE(v[1].find("outside"), std::string::npos);
    EXPECT_NE(v[2].find("bad erase"), std::string::npos);
    EXPECT_NE(v[3].find("unknown"), std::string::npos);
    EXPECT_NE(v[4].find("more data"), std::string::npos);
    EXPECT_EQ(model->flash(dev)[4], 0xFF) << "nothing beyond the write's range";
}

TEST_F(SerialFlashTest, FullEraseTakesItsTimeAndFaults)
{
    command("sferase=0,0\r");
    EXPECT_EQ(response(), "I_OK");
    EXPECT_EQ(response(500), "<-110>");
    bus.sleepMs(45000);
    EXPECT_EQ(response(), "C_OK");

    model->faults().dropAccepts = 1;
    model->faults().dropCompletions = 1;
    model->faults().extraReadBytes = 3;
    EXPECT_EQ(read(0, 10).size(), 13u) << "more than asked";
    EXPECT_EQ(response(), "<-110>");
    model->faults().stallCommands = 1;
    EXPECT_EQ(usb_bulk_write(h, 0x06, "sferase=0,0\r", 12, 200), -EPIPE);

    model->faults().extraReadBytes = 0;
    model->faults().joinReplies = true;
    command("sferase=10000,40\r");
    char both[10] = {};
    EXPECT_EQ(usb_bulk_read(h, 0x86, both, sizeof both, 500), 10) << "I_OK and C_OK in one transfer";
}

// A read cut off is accepted and then sends neither data nor its
// completion; the count goes down with each cut read, and the reads after
// it are whole again.
TEST_F(SerialFlashTest, ReadsCutOff)
{
    model->faults().cutReads = 2;
    for (int cut = 0; cut < 2; ++cut) {
        EXPECT_EQ(read(0, 8).size(), 0u);
        EXPECT_EQ(response(), "I_OK");
        EXPECT_EQ(response(), "<-110>") << "no completion";
    }
    EXPECT_EQ(model->faults().cutReads, 0);
    EXPECT_EQ(read(0, 8), std::vector<uint8_t>(8, 0xFF));
    EXPECT_EQ(response(), "I_OK");
    EXPECT_EQ(response(), "C_OK");
}
