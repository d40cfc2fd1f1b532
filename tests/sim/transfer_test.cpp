// Transfers: packet model, time-outs, claim rules, fault injection on
// open/claim/unplug, transcript and strict mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "simtest.h"

using namespace usbsim;

namespace {

// Echoes what arrives on bulk OUT 0x0A back on bulk IN 0x8A after `delay` ms.
class Echo : public InterfaceHandler {
public:
    // With zlp true, a reply that fills its last 64-byte packet is followed by an empty packet
    // that ends the host's read. With false, a read asking for more goes on waiting until its
    // time-out.
    explicit Echo(uint32_t delay = 0, bool zlp = true) : delay_(delay), zlp_(zlp) {}
    Reply out(Device &dev, uint8_t ep, const std::vector<uint8_t> &data) override
    {
        if (ep != 0x0A)
            return Reply::Pass;
        // The reply is only queued here and the write returns at once; the delay runs on the bus
        // clock, so it is the later read that waits.
        dev.sendIn(0x8A, data, delay_, zlp_);
        return Reply::Ack;
    }

private:
    uint32_t delay_;
    bool zlp_;
};

// bus must stay declared before dev, because members are initialised in that order and dev's
// initialiser calls bus.add().
struct Speaker : ::testing::Test {
    simtest::KindBus bus;
    Device &dev = bus.add(hidBulkHeadset());
    // Null tells TearDown that nothing is left to close; a test that closes the handle itself has
    // to set this back to null.
    usb_dev_handle *h = nullptr;
    void SetUp() override
    {
        dev.addHandler(Mode::HID, 0, std::make_shared<Echo>(100));
        h = simtest::openClaimed(dev, 0);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        if (h)
            simtest::closeReleased(h, 0);
    }
    // Returns what usb_bulk_write returns, the byte count or a negative errno, so callers compare
    // it with n.
    int write(size_t n)
    {
        std::vector<char> b(n, 'x');
        return usb_bulk_write(h, 0x0A, b.data(), static_cast<int>(n), 5000);
    }
};

} // namespace

TEST_F(Speaker, ReadsEndAtShortPacketsAndFullLength)
{
    char buf[256];
    // 64 bytes then a ZLP: a 64-byte read takes the data, the next one the ZLP.
    ASSERT_EQ(write(64), 64);
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 5000), 64);
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 5000), 0);
    // A larger read swallows both.
    ASSERT_EQ(write(64), 64);
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 200, 5000), 64);
    // 100 bytes = 64 + 36: one read.
    ASSERT_EQ(write(100), 100);
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 200, 5000), 100);
    // A packet larger than the space left overflows.
    ASSERT_EQ(write(100), 100);
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 10, 5000), -EOVERFLOW);
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 5000), 36) << "the overflowing packet is lost, the next one stays";
    // Reads of exactly the pending size end at full length; the rest stays.
    ASSERT_EQ(write(130), 130);
    // 130 bytes lie pending as packets of 64, 64 and 2. The first read is full after two packets
    // and stops there; the 2-byte packet then ends the second read as a short one.
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 128, 5000), 128);
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 128, 5000), 2);
}

TEST_F(Speaker, ReadsWaitForTheDeviceOrTimeOutOnTheBusClock)
{
    char buf[64];
    const uint64_t t0 = bus.nowMs();
    // Nothing is pending, so the read uses up its whole time-out. The clock is virtual, which is
    // why exactly 250 ms can be expected.
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 250), -ETIMEDOUT);
    EXPECT_EQ(bus.nowMs() - t0, 250u);
    ASSERT_EQ(write(10), 10);
    const uint64_t t1 = bus.nowMs();
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 5000), 10);
    EXPECT_EQ(bus.nowMs() - t1, 100u) << "the answer comes when the device sends it";
    // Partial data and then the time-out returns the partial count.
    dev.addHandler(Mode::HID, 0, std::make_shared<Echo>(0, false));
    ASSERT_EQ(write(64), 64);
    // The 64 bytes are one full packet with no ZLP after it, so the 74-byte read waits for more
    // until its 300 ms are over. It then reports the 64 bytes it has, not -ETIMEDOUT.
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 64 + 10, 300), 64);
}

TEST_F(Speaker, EndpointsAndTransferTypesAreChecked)
{
    char buf[64] = {};
    EXPECT_EQ(usb_bulk_write(h, 0x02, buf, 4, 100), -EINVAL) << "no such endpoint";
    EXPECT_EQ(usb_interrupt_read(h, 0x86, buf, 64, 100), -EINVAL) << "interrupt transfer on a bulk endpoint";
    // Reads set the direction bit themselves, so 0x01 becomes 0x81. That endpoint exists and has
    // nothing to send, hence a time-out and not -EINVAL.
    EXPECT_EQ(usb_interrupt_read(h, 0x01, buf, 64, 100), -ETIMEDOUT) << "endpoint 1 read is 0x81";
}

TEST_F(Speaker, ClaimRules)
{
    usb_dev_handle *other = usb_open(simtest::byFile(dev.fileName()));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(usb_claim_interface(other, 0), -EBUSY);
    EXPECT_EQ(usb_claim_interface(other, 1), -ENOENT);
    // A handle can release only what it claimed itself; h's claim on interface 0 does not count
    // for the other handle.
    EXPECT_EQ(usb_release_interface(other, 0), -ENOENT);
    EXPECT_EQ(usb_claim_interface(h, 0), 0) << "claiming again on the same handle is fine";
    // The repeated claim on h is not counted a second time.
    EXPECT_EQ(bus.claimedInterfaces(), 1);
    usb_close(other);
    EXPECT_EQ(bus.openHandles(), 1);
}

TEST_F(Speaker, InjectedOpenClaimAndConfigurationFailures)
{
    // Each of these counts is used up by one failing call, so with 1 the first attempt fails and
    // the next one goes through.
    dev.faults().openFailures = 1;
    dev.faults().claimFailures = 1;
    dev.faults().setConfigurationFailures = 1;
    struct usb_device *d = simtest::byFile(dev.fileName());
    errno = 0;
    EXPECT_EQ(usb_open(d), nullptr);
    EXPECT_EQ(errno, EACCES);
    usb_dev_handle *second = usb_open(d);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(usb_set_configuration(second, 1), -EIO);
    EXPECT_EQ(usb_set_configuration(second, 1), 0);
    // The injected failure is spent by now; configuration 2 is refused for its own sake.
    EXPECT_EQ(usb_set_configuration(second, 2), -EINVAL);
    // h has to let go of interface 0 first. Otherwise the -EBUSY below could come from its claim
    // instead of the injected fault, and the second attempt would fail too.
    usb_release_interface(h, 0);
    EXPECT_EQ(usb_claim_interface(second, 0), -EBUSY);
    EXPECT_EQ(usb_claim_interface(second, 0), 0);
    simtest::closeReleased(second, 0);
}

TEST_F(Speaker, UnplugAtACallMakesTheHandleStale)
{
    // unplugAtCall is a call number counted over the whole bus: calls() + 1 is the write below,
    // calls() + 2 the read.
    dev.faults().unplugAtCall = bus.calls() + 2;
    ASSERT_EQ(write(10), 10);
    char buf[64];
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 5000), -ENXIO);
    EXPECT_FALSE(dev.present());
    EXPECT_EQ(usb_release_interface(h, 0), -ENXIO);
    // Closing works on a stale handle although releasing the interface does not.
    EXPECT_EQ(usb_close(h), 0);
    h = nullptr;
    dev.replug();
    EXPECT_EQ(dev.mode(), Mode::HID);
}

TEST_F(Speaker, UnplugMidReadEndsTheRead)
{
    dev.faults().unplugAtCall = 0;
    dev.faults().replugAfterMs = 1000;
    char buf[64];
    // Nothing pending; the unplug is injected at the read itself.
    dev.faults().unplugAtCall = bus.calls() + 1;
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 5000), -ENXIO);
    // The replug time counts from the unplug, so the device is still away after 999 ms and back
    // after 1000.
    bus.sleepMs(999);
    EXPECT_FALSE(dev.present());
    bus.sleepMs(1);
    EXPECT_TRUE(dev.present());
}

TEST_F(Speaker, UnplugAtATimeThenReplug)
{
    dev.faults().replugAfterMs = 500;
    dev.unplugAfter(1500);
    char buf[64];
    // The unplug comes 1500 ms into a read that could wait 5000. The read must end at that moment,
    // or the 499 ms step below would no longer fall before the replug.
    EXPECT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 5000), -ENXIO);
    EXPECT_FALSE(dev.present());
    bus.sleepMs(499);
    EXPECT_FALSE(dev.present());
    bus.sleepMs(1);
    EXPECT_EQ(dev.mode(), Mode::HID);
}

TEST_F(Speaker, TranscriptRecordsEveryCallWithItsBytes)
{
    // Drops the calls SetUp made, so that the write is record 0 and the read record 1.
    bus.clearTranscript();
    ASSERT_EQ(write(3), 3);
    char buf[64];
    ASSERT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 5000), 3);
    auto t = bus.transcript();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].call, "usb_bulk_write");
    EXPECT_EQ(t[0].device, "speaker");
    EXPECT_EQ(t[0].data, std::vector<uint8_t>({'x', 'x', 'x'}));
    EXPECT_EQ(t[0].result, 3);
    EXPECT_EQ(t[1].call, "usb_bulk_read");
    EXPECT_EQ(t[1].result, 3);
    EXPECT_NE(bus.transcriptText().find("ep=0x8A"), std::string::npos);
    EXPECT_EQ(bus.count("usb_bulk_write"), 1u);
}

// A long run keeps only the newest calls in the transcript, all counted.
TEST_F(Speaker, ABoundedTranscriptKeepsTheNewestCalls)
{
    bus.setTranscriptLimit(100);
    char buf[64];
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(write(3), 3);
        ASSERT_EQ(usb_bulk_read(h, 0x8A, buf, 64, 5000), 3);
    }
    const auto t = bus.transcript();
    // The limit is a lower bound once enough calls were made; up to twice as many records may be
    // held.
    EXPECT_GE(t.size(), 100u);
    EXPECT_LE(t.size(), 200u);
    EXPECT_EQ(t.back().seq, bus.calls());
    // Sequence numbers have no gaps: with 1003 calls and 150 records kept, the oldest is number
    // 854.
    EXPECT_EQ(t.front().seq, bus.calls() - t.size() + 1);
    EXPECT_EQ(t.back().call, "usb_bulk_read");
    EXPECT_GE(bus.calls(), 1000u);
}

TEST(Strict, HostMisuseIsReported)
{
    // Declared outside the bus's scope because the last report arrives while the bus is being
    // destroyed.
    std::vector<std::string> seen;
    {
        simtest::KindBus bus;
        bus.setStrict(true, [&](const std::string &v) { seen.push_back(v); });
        Device &dev = bus.add(hidBulkHeadset());
        // Interface -1 opens the handle without claiming anything.
        usb_dev_handle *h = simtest::openClaimed(dev, -1);
        ASSERT_NE(h, nullptr);
        char buf[64] = {};
        usb_bulk_write(h, 0x0A, buf, 10, 100); // interface 0 not claimed
        // 0x21 is a class request addressed to an interface, here index 0, so it needs the claim
        // just as the bulk write does.
        usb_control_msg(h, 0x21, 0x09, 0x0200, 0, buf, 35, 100);
        usb_close(h);
        usb_close(h);
        usb_bulk_write(h, 0x0A, buf, 10, 100);
        usb_dev_handle *r = simtest::openClaimed(dev, 0);
        usb_reset(r);
        usb_bulk_write(r, 0x0A, buf, 10, 100);
        bus.sleepMs(1000);
        usb_dev_handle *leaked = usb_open(simtest::byFile("1-1"));
        (void)leaked; // never closed: reported when the bus goes
        // Five so far: two transfers without a claim, the second close, the write after it and the
        // write after the reset. The leaked handle makes the sixth when the scope ends.
        EXPECT_EQ(bus.violations().size(), 5u);
        usb_close(r);
    }
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_NE(seen[0].find("not claimed"), std::string::npos);
    EXPECT_NE(seen[1].find("not claimed"), std::string::npos);
    EXPECT_NE(seen[2].find("closed twice"), std::string::npos);
    EXPECT_NE(seen[3].find("after usb_close"), std::string::npos);
    EXPECT_NE(seen[4].find("after usb_reset"), std::string::npos);
    EXPECT_NE(seen[5].find("never closed"), std::string::npos);
}
