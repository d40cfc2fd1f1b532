// Serial-flash update mode: command reports, status reports with their
// zero-length packets, pipelining, partition data and checksum, files, faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "simtest.h"

using namespace usbsim;

namespace {

// Plain bitwise CRC-32 in reflected form, lowest bit first. The caller gives the start register
// and the result isn't inverted, which lets the checksum test start from any value.
uint32_t reflectedCrc(uint32_t reg, const std::vector<uint8_t> &bytes)
{
    for (uint8_t b : bytes) {
        reg ^= b;
        for (int k = 0; k < 8; ++k)
            reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return reg;
}

// One status report as the host sees it. If the read fails, only result is set and status stays
// 0xFF, which can't be taken for success (0).
struct Report {
    int result;
    uint8_t cmd = 0, status = 0xFF, seq = 0, count = 0;
    std::vector<uint8_t> data;
};

// Starts in update mode with interface 0 claimed. TearDown() releases the handle while bus still
// exists, since members are destroyed only after it.
struct HidsfuTest : ::testing::Test {
    simtest::KindBus bus;
    std::vector<std::string> violations;
    Device &dev = bus.add(hidBulkHeadset(), Mode::HIDSFU);
    std::shared_ptr<HidsfuModel> model = dev.model<HidsfuModel>();
    usb_dev_handle *h = nullptr;

    void SetUp() override
    {
        ASSERT_NE(model, nullptr);
        bus.setStrict(true, [this](const std::string &v) { violations.push_back(v); });
        h = simtest::openClaimed(dev, 0);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { simtest::closeReleased(h, 0); }

    // Builds one full-size report: head (report id 1, command, parameters), data right behind it,
    // then zeros. Together they must fit in 1023 bytes. Returns the bytes sent or a negative
    // errno; the command's outcome comes only with status().
    int send(std::vector<uint8_t> head, const std::vector<uint8_t> &data = {}, int timeout = 5000)
    {
        std::vector<uint8_t> r(1023, 0);
        std::copy(head.begin(), head.end(), r.begin());
        std::copy(data.begin(), data.end(), r.begin() + static_cast<long>(head.size()));
        return usb_interrupt_write(h, 0x02, reinterpret_cast<char *>(r.data()), 1023, timeout);
    }
    // Command 3 carries the length high byte first: 1018 is 0x03FA and goes out as 03 FA.
    int write(const std::vector<uint8_t> &data)
    {
        return send({1, 3, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())}, data);
    }
    // 64 bytes, then the zero-length packet, as the host reads them.
    Report status(int timeout = 120000)
    {
        char b[64];
        Report r;
        r.result = usb_interrupt_read(h, 0x81, b, 64, timeout);
        if (r.result != 64)
            return r;
        char z[64];
        // Must be read here, or the next call would receive this empty packet in place of its
        // report.
        EXPECT_EQ(usb_interrupt_read(h, 0x81, z, 64, 5000), 0) << "zero-length packet";
        r.cmd = static_cast<uint8_t>(b[1]);
        r.status = static_cast<uint8_t>(b[2]);
        r.seq = static_cast<uint8_t>(b[3]);
        r.count = static_cast<uint8_t>(b[4]);
        // 5 header bytes leave 59 for data. The count comes from the device and may claim more,
        // such as 200, so the copy is limited while count keeps the raw value.
        r.data.assign(b + 5, b + 5 + std::min<int>(r.count, 59));
        return r;
    }
    // The checksum runs over the data with the bytes of each pair swapped; an odd last byte stays
    // where it is.
    std::vector<uint8_t> verifyBytes(const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> swapped = data;
        for (size_t i = 0; i + 1 < swapped.size(); i += 2)
            std::swap(swapped[i], swapped[i + 1]);
        const uint32_t c = hidsfuChecksum(swapped);
        // The low 16-bit word goes first, each word high byte first: 0x779EC8D3 would be sent as
        // C8 D3 77 9E.
        return {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 24),
                static_cast<uint8_t>(c >> 16)};
    }
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

} // namespace

TEST(HidsfuChecksum, KnownValuesAndTheCrcProperty)
{
    EXPECT_EQ(hidsfuChecksum({}), 0xFFFFFFFFu);
    const std::string digits = "123456789";
    EXPECT_EQ(hidsfuChecksum(std::vector<uint8_t>(digits.begin(), digits.end())), 0x779EC8D3u);
    for (size_t n : {1u, 100u}) {
        std::vector<uint8_t> data = bytes(n, 7);
        // The checksum is the start value from which a CRC over four 0xFF bytes and then the data
        // ends at 0. For empty data that is 0xFFFFFFFF, because the four bytes cancel it.
        std::vector<uint8_t> fed{0xFF, 0xFF, 0xFF, 0xFF};
        fed.insert(fed.end(), data.begin(), data.end());
        EXPECT_EQ(reflectedCrc(hidsfuChecksum(data), fed), 0u);
    }
}

TEST_F(HidsfuTest, PartitionWriteSignatureAndVerify)
{
    // One byte more than the 1018 sent in the first write, so the data takes two writes and ends
    // in an unpaired byte for the checksum.
    const std::vector<uint8_t> data = bytes(1019);
    const uint64_t t0 = bus.nowMs();
    ASSERT_EQ(send({1, 2, 0}), 1023);
    Report r = status();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.cmd, 2);
    EXPECT_EQ(bus.nowMs() - t0, 2500u) << "the erase takes its time";
    // One command may stay unanswered while the next is sent.
    ASSERT_EQ(write(std::vector<uint8_t>(data.begin(), data.begin() + 1018)), 1023);
    ASSERT_EQ(write(std::vector<uint8_t>(data.begin() + 1018, data.end())), 1023);
    EXPECT_EQ(status().status, 0);
    EXPECT_EQ(status().status, 0);
    const std::vector<uint8_t> v = verifyBytes(data);
    ASSERT_EQ(send({1, 4, 0, 4}, v), 1023);
    EXPECT_EQ(status().status, 0);
    ASSERT_EQ(send({1, 5, 2, 4}, v), 1023);
    EXPECT_EQ(status().status, 0);
    // The partition must hold the two writes joined, without the zero padding of their reports.
    EXPECT_EQ(dev.store().get(HidsfuModel::partitionName(0)), data);
    // A wrong checksum fails verification.
    std::vector<uint8_t> bad = v;
    bad[0] ^= 1;
    ASSERT_EQ(send({1, 5, 2, 4}, bad), 1023);
    EXPECT_EQ(status().status, 3);
    EXPECT_TRUE(violations.empty());
}

TEST_F(HidsfuTest, ThirdOutstandingCommandIsRefusedAndReported)
{
    ASSERT_EQ(send({1, 2, 1}), 1023);
    ASSERT_EQ(write(bytes(10)), 1023);
    EXPECT_EQ(write(bytes(10)), -ETIMEDOUT) << "the OUT endpoint NAKs while two are unanswered";
    EXPECT_EQ(violations.size(), 1u);
    // The two accepted commands are still answered, in the order they were sent.
    EXPECT_EQ(status().cmd, 2);
    EXPECT_EQ(status().cmd, 3);
}

TEST_F(HidsfuTest, QueueDepthOneTakesTheNextCommandWhenTheLastIsDone)
{
    model->options().queueDepth = 1;
    ASSERT_EQ(send({1, 2, 0}), 1023);
    // Taken after the erase was sent, so the 2500 ms below are the time the write itself was held
    // up, well within its 5000 ms timeout.
    const uint64_t t0 = bus.nowMs();
    EXPECT_EQ(write(bytes(10)), 1023) << "taken once the erase is worked off, its answer still unread";
    EXPECT_EQ(bus.nowMs() - t0, 2500u);
    EXPECT_EQ(status().cmd, 2);
    EXPECT_EQ(status().cmd, 3);
    EXPECT_TRUE(violations.empty());

    model->faults().stopTakingAtWrite = 2;
    EXPECT_EQ(write(bytes(10)), 1023);
    EXPECT_EQ(status().status, 0);
    EXPECT_EQ(write(bytes(10)), -ETIMEDOUT) << "a device that stops taking commands";
    EXPECT_EQ(write(bytes(10)), -ETIMEDOUT);
}

TEST_F(HidsfuTest, WritesRefusedWhilePartitionsMounted)
{
    // The key lives in another model of the same device, and a value other than 0 makes the erase
    // fail. Setting it back to 0 is enough; no new enumeration is needed.
    dev.model<BccmdModel>()->setKey(dev, 0x25E6, {0x1000, 0x0000, 0x1001});
    ASSERT_EQ(send({1, 2, 0}), 1023);
    EXPECT_EQ(status().status, 3);
    dev.model<BccmdModel>()->setKey(dev, 0x25E6, {0});
    ASSERT_EQ(send({1, 2, 0}), 1023);
    EXPECT_EQ(status().status, 0);
    ASSERT_EQ(send({1, 2, 2}), 1023);
    EXPECT_EQ(status().status, 3) << "no partition 2";
}

TEST_F(HidsfuTest, ReadFileInPartsOf59Bytes)
{
    const std::vector<uint8_t> content = bytes(130);
    // The store keeps such files under the prefix "sffile.", while the command sends the bare name
    // with its terminating zero.
    dev.store().set("sffile.sf_version.dat", content);
    const char name[] = "sf_version.dat";
    ASSERT_EQ(send({1, 6}, std::vector<uint8_t>(name, name + sizeof name)), 1023);
    std::vector<uint8_t> got;
    std::vector<int> seqs, states;
    for (;;) {
        Report r = status(5000);
        ASSERT_EQ(r.result, 64);
        seqs.push_back(r.seq);
        states.push_back(r.status);
        got.insert(got.end(), r.data.begin(), r.data.end());
        // Status 1 means that more parts follow and 0 marks the last one: 130 bytes arrive as 59,
        // 59 and 12.
        if (r.status != 1)
            break;
    }
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(states, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(got, content);

    const char missing[] = "partition1.config";
    ASSERT_EQ(send({1, 6}, std::vector<uint8_t>(missing, missing + sizeof missing)), 1023);
    EXPECT_EQ(status(5000).status, 2);
}

TEST_F(HidsfuTest, ReportFaults)
{
    dev.store().set("sffile.f", bytes(100));
    const std::vector<uint8_t> f{'f', 0};
    // Faults stay on until replaced, so the steps of this test reset them with a fresh
    // HidsfuFaults.
    model->faults().sequenceSkip = true;
    model->faults().countByte = 200;
    ASSERT_EQ(send({1, 6}, f), 1023);
    // 100 bytes make two reports, 59 and 41. Declarators are initialised from left to right, so a
    // is the first.
    Report a = status(5000), b = status(5000);
    EXPECT_EQ(a.seq, 0);
    EXPECT_EQ(b.seq, 2);
    EXPECT_EQ(a.count, 200);
    model->faults() = HidsfuFaults{};

    model->faults().noZlp = true;
    ASSERT_EQ(send({1, 2, 0}), 1023);
    char buf[64];
    // Read directly, because status() would fail the test over the absent packet.
    EXPECT_EQ(usb_interrupt_read(h, 0x81, buf, 64, 5000), 64);
    EXPECT_EQ(usb_interrupt_read(h, 0x81, buf, 64, 5000), -ETIMEDOUT);
    model->faults() = HidsfuFaults{};

    // The erase takes 2500 ms, so answers with status 1 come at 1000 and 2000 ms, before the final
    // 0.
    model->faults().busyKeepAliveMs = 1000;
    ASSERT_EQ(send({1, 2, 0}), 1023);
    EXPECT_EQ(status().status, 1);
    EXPECT_EQ(status().status, 1);
    EXPECT_EQ(status().status, 0);
    model->faults() = HidsfuFaults{};

    model->faults().ackFailAtWrite = 2;
    ASSERT_EQ(write(bytes(10)), 1023);
    EXPECT_EQ(status().status, 0);
    ASSERT_EQ(write(bytes(10)), 1023);
    EXPECT_EQ(status().status, 3);

    model->faults() = HidsfuFaults{};
    model->faults().signatureRefused = true;
    ASSERT_EQ(send({1, 4, 0, 4}), 1023);
    EXPECT_EQ(status().status, 3);

    // Comes last, since it leaves a command that is never answered.
    model->faults().eraseNeverAnswers = true;
    ASSERT_EQ(send({1, 2, 0}), 1023);
    EXPECT_EQ(usb_interrupt_read(h, 0x81, buf, 64, 330000), -ETIMEDOUT);
}

TEST_F(HidsfuTest, IgnoredSwitchKeepsTheDeviceInThisMode)
{
    model->faults().switchIgnored = true;
    // The report is accepted even though the switch is ignored, so a host can tell only by looking
    // at the mode afterwards.
    EXPECT_EQ(send({1, 1, 1}), 1023);
    bus.sleepMs(2000);
    EXPECT_EQ(dev.mode(), Mode::HIDSFU);
    model->faults().switchIgnored = false;
    EXPECT_EQ(send({1, 1, 1}), 1023);
    bus.sleepMs(2000);
    EXPECT_EQ(dev.mode(), Mode::HID);
}

TEST_F(HidsfuTest, ReportsMustBe1023Bytes)
{
    char small[64] = {1, 2, 0};
    // The transfer itself succeeds with 64 bytes; the wrong size shows only as a recorded
    // violation.
    EXPECT_EQ(usb_interrupt_write(h, 0x02, small, 64, 5000), 64);
    EXPECT_EQ(violations.size(), 1u);
}
