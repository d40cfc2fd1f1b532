// Serial-flash text commands against a simulated NOR serial flash.
#include "ConnectionSimFixture.h"

#include <cstring>

using usbsim::SerialFlashModel;

TEST_F(SerialFlashSimTest, CommandsAndDataAsTheFirmwareSeesThem)
{
    // 3 bytes at 0x100: one command for a whole word, the pad byte 0xFF
    // leaves the next flash byte as it was.
    cells()[0x103] = 0x5A;
    const unsigned char three[] = {0x11, 0x22, 0x33};
    ASSERT_TRUE(connection->SerialFlashWrite(lock, 0x100, 3, three, 0));
    EXPECT_EQ(commands(), std::vector<std::string>{"sfusbwrite=100,4"});
    const auto sizes = writeSizes(0x0A);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], 4u);
    const auto& f = cells();
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 0x100, f.begin() + 0x104),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x5A}));

    // 3 bytes at 0x101: the even range 0x100..0x103, bytes 1 to 3 of it.
    unsigned char back[3] = {};
    ASSERT_TRUE(connection->SerialFlashRead(lock, 0x101, 3, back, 0));
    EXPECT_EQ(commands().back(), "sfusbread=100,4");
    EXPECT_EQ(0, memcmp(back, "\x22\x33\x5A", 3));

    // 0x18000 bytes at 0: a full 64 KiB command (count 0) and the rest.
    const auto data = randomBytes(0x18000, 1);
    ASSERT_TRUE(connection->SerialFlashEraseBlocks(lock, 0, 2, 0));
    const size_t before = commands().size();
    ASSERT_TRUE(connection->SerialFlashWrite(lock, 0, 0x18000, data.data(), 0));
    const auto sent = commands();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + before, sent.end()),
              (std::vector<std::string>{"sfusbwrite=0,0", "sfusbwrite=10000,8000"}));
    EXPECT_EQ(0, memcmp(cells().data(), data.data(), data.size()));
}

TEST_F(SerialFlashSimTest, RefusedRangesCauseNoTraffic)
{
    const uint64_t calls = bus.calls();
    unsigned char byte = 0;
    EXPECT_FALSE(connection->SerialFlashWrite(lock, 0x101, 2, &byte, 5)) << "odd address";
    EXPECT_FALSE(connection->SerialFlashWrite(lock, 0x7FFFFE, 4, &byte, 5)) << "past the end";
    EXPECT_FALSE(connection->SerialFlashWrite(lock, 0xFFFFFFFE, 4, &byte, 5)) << "wraps around";
    EXPECT_FALSE(connection->SerialFlashRead(lock, 0x7FFFFF, 2, &byte, 5)) << "past the end";
    EXPECT_FALSE(connection->SerialFlashEraseBlocks(lock, 120, 10, 5));
    EXPECT_FALSE(connection->SerialFlashEraseBlocks(lock, 1, 0xFFFFFFFF, 5)) << "wraps around";
    EXPECT_EQ(bus.calls(), calls);
    EXPECT_TRUE(commands().empty());
}

TEST_F(SerialFlashSimTest, RandomMegabyteRoundTripsByteExact)
{
    const unsigned base = 0x230000;
    const auto data = randomBytes(0x100000, 7);
    ASSERT_TRUE(connection->SerialFlashEraseBlocks(lock, base / 0x10000, 16, 5));
    ASSERT_TRUE(connection->SerialFlashWrite(lock, base, 0x100000, data.data(), 5));
    std::vector<unsigned char> back(data.size());
    ASSERT_TRUE(connection->SerialFlashRead(lock, base, 0x100000, back.data(), 5));
    EXPECT_TRUE(back == data);
    EXPECT_EQ(flash->programmedOverData(), 0u);
    EXPECT_EQ(headset->mode(), usbsim::Mode::HID);
}

TEST_F(SerialFlashSimTest, OddLengthsAndBlockEdges)
{
    ASSERT_TRUE(connection->SerialFlashEraseAll(lock, 0));
    std::vector<uint8_t> expected(SerialFlashModel::kSize, 0xFF);
    struct Case {
        unsigned address, length;
    };
    // Ranges that end on, cross or start at 64 KiB block edges, with odd
    // and even lengths, up to the last byte of the flash.
    const Case cases[] = {{0xFFFE, 2}, {0x1FFFE, 5}, {0x2FFF0, 0x10011}, {0x50000, 0x10000},
                          {0x6FFFC, 0x20007}, {0x7FFFFC, 3}, {0x7FFFE0, 16}, {0x90010, 1}};
    unsigned seed = 100;
    for (const Case& c : cases) {
        const auto data = randomBytes(c.length, seed++);
        ASSERT_TRUE(connection->SerialFlashWrite(lock, c.address, c.length, data.data(), 0))
            << std::hex << c.address << " " << c.length;
        memcpy(expected.data() + c.address, data.data(), c.length);
    }
    EXPECT_TRUE(cells() == expected) << "a write touched bytes outside its range";
    for (const Case& c : cases) {
        // Read back from odd and even starts around each range.
        for (unsigned shift : {0u, 1u}) {
            const unsigned address = c.address + shift;
            const unsigned length = c.length - shift;
            if (length == 0)
                continue;
            std::vector<unsigned char> back(length);
            ASSERT_TRUE(connection->SerialFlashRead(lock, address, length, back.data(), 0))
                << std::hex << address << " " << length;
            EXPECT_EQ(0, memcmp(back.data(), expected.data() + address, length)) << std::hex << address;
        }
    }
}

TEST_F(SerialFlashSimTest, WriteWithoutEraseIsCaughtByReadBack)
{
    ASSERT_TRUE(connection->SerialFlashEraseBlocks(lock, 3, 1, 0));
    const auto first = randomBytes(4096, 1);
    const auto second = randomBytes(4096, 2);
    ASSERT_TRUE(connection->SerialFlashWrite(lock, 0x30000, 4096, first.data(), 0));
    // NOR flash: programming only clears bits, the device does not notice.
    ASSERT_TRUE(connection->SerialFlashWrite(lock, 0x30000, 4096, second.data(), 0));
    std::vector<unsigned char> back(4096);
    ASSERT_TRUE(connection->SerialFlashRead(lock, 0x30000, 4096, back.data(), 0));
    EXPECT_FALSE(back == second);
    for (size_t i = 0; i < back.size(); ++i)
        ASSERT_EQ(back[i], first[i] & second[i]);
    EXPECT_GT(flash->programmedOverData(), 0u);
}

TEST_F(SerialFlashSimTest, MissingCompletionOfAWriteIsAFailureAndRetried)
{
    ASSERT_TRUE(connection->SerialFlashEraseBlocks(lock, 0, 1, 0));
    const auto data = randomBytes(0x400, 3);

    flash->faults().dropCompletions = 1;
    EXPECT_FALSE(connection->SerialFlashWrite(lock, 0, 0x400, data.data(), 0)) << "no C_OK, no retries";

    // With a retry: the device is fetched again in HID mode (the bulk
    // channels exist only there) and the whole range is written again.
    flash->faults().dropCompletions = 1;
    const size_t before = commands().size();
    EXPECT_TRUE(connection->SerialFlashWrite(lock, 0, 0x400, data.data(), 1));
    EXPECT_EQ(commands().size() - before, 2u);
    EXPECT_EQ(headset->mode(), usbsim::Mode::HID);
    EXPECT_EQ(0, memcmp(cells().data(), data.data(), data.size()));
}

TEST_F(SerialFlashSimTest, BlockEraseRetryResumesAtTheFailedBlock)
{
    flash->faults().failEraseAtBlock = 5;
    ASSERT_TRUE(connection->SerialFlashEraseBlocks(lock, 0, 8, 1));
    std::vector<std::string> expected;
    for (unsigned b : {0u, 1u, 2u, 3u, 4u, 5u, 5u, 6u, 7u}) {
        char text[32];
        snprintf(text, sizeof text, "sferase=%x,40", b * 0x10000);
        expected.push_back(text);
    }
    EXPECT_EQ(commands(), expected);
    EXPECT_EQ(headset->mode(), usbsim::Mode::HID);

    flash->faults().failEraseAtBlock = 2;
    EXPECT_FALSE(connection->SerialFlashEraseBlocks(lock, 0, 4, 0));
}

TEST_F(SerialFlashSimTest, ReadFailsWhenTheDeviceSendsMoreThanAsked)
{
    flash->faults().extraReadBytes = 2;
    std::vector<unsigned char> back(0x100, 0xEE);
    EXPECT_FALSE(connection->SerialFlashRead(lock, 0, 0x100, back.data(), 0));
}

TEST_F(SerialFlashSimTest, MissingAcceptDelaysADataCommandButNotAnErase)
{
    ASSERT_TRUE(connection->SerialFlashEraseBlocks(lock, 0, 1, 0));
    const auto data = randomBytes(64, 4);
    flash->faults().dropAccepts = 1;
    const uint64_t start = bus.nowMs();
    EXPECT_TRUE(connection->SerialFlashWrite(lock, 0, 64, data.data(), 0));
    // 11 accept reads (0.5 s, then 2 s each when nothing comes) and 5.5 s of pauses.
    EXPECT_GE(bus.nowMs() - start, 5500u);
    EXPECT_EQ(0, memcmp(cells().data(), data.data(), data.size()));

    flash->faults().dropAccepts = 1;
    EXPECT_FALSE(connection->SerialFlashEraseBlocks(lock, 1, 1, 0)) << "an erase needs its accept";
}

TEST_F(SerialFlashSimTest, RepliesJoinedInOneTransferLoseTheCompletion)
{
    // The host reads each reply as one transfer of five bytes; a device
    // that joins I_OK and C_OK loses the second one.
    flash->faults().joinReplies = true;
    EXPECT_FALSE(connection->SerialFlashEraseBlocks(lock, 0, 1, 0));
}

TEST_F(SerialFlashSimTest, WholeFlashEraseCostsDeviceTimeOnly)
{
    cells().assign(SerialFlashModel::kSize, 0x00);
    const uint64_t start = bus.nowMs();
    ASSERT_TRUE(connection->SerialFlashEraseAll(lock, 0));
    EXPECT_GE(bus.nowMs() - start, 60000u) << "the host waits a minute before it asks";
    EXPECT_EQ(commands(), std::vector<std::string>{"sferase=0,0"});
    EXPECT_TRUE(cells() == std::vector<uint8_t>(SerialFlashModel::kSize, 0xFF));
}

TEST_F(SerialFlashSimTest, CommandsBringADeviceInHciModeBackAndKeepItsIds)
{
    UsbApiFreeLock(lock); // the switch takes the USB lock itself
    ASSERT_TRUE(connection->SwitchOutOfHID());
    ASSERT_EQ(connection->GetPID(true), 0x8000);
    lock = UsbApiCreateLock("test");

    // The bulk channels exist only in HID mode: the library resets the
    // device back, as a switch to HID does, and the ids follow.
    const auto data = randomBytes(0x100, 5);
    ASSERT_TRUE(connection->SerialFlashWrite(lock, 0x7FFF00, 0x100, data.data(), 0));
    EXPECT_EQ(headset->mode(), usbsim::Mode::HID);
    EXPECT_EQ(connection->GetPID(true), 0x41);
    EXPECT_EQ(connection->GetProductPID(), 0x41);
    EXPECT_EQ(0, memcmp(cells().data() + 0x7FFF00, data.data(), data.size()));
}
