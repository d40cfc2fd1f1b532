// Mode switches of the USB connection: ids and caches across a switch out of
// HID and back, refused switches, and a device that does not come back.
#include "usb/CVUSBConnection.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kSerial = "Corvane_00025B0A1B2D";
constexpr unsigned kMspKey = 0x2273;

Bytes read(CVUSBConnection& connection, unsigned key)
{
    unsigned length = 0;
    std::unique_ptr<unsigned char[]> bytes(connection.ReadPSKeyBytes(key, &length));
    return bytes ? Bytes(bytes.get(), bytes.get() + length) : Bytes();
}

// A bulk-family headset in HID mode with its PS store, and its connection.
struct SwitchRig {
    usbsim::Bus bus;
    usbsim::Device& headset;
    CVUSBConnection connection;

    SwitchRig()
        : headset(bus.add(usbsim::hidBulkHeadset(0x41, kSerial))),
          connection(nullptr, nullptr, nullptr, 0x1F6F, 0x41, kSerial, headset.portPath())
    {
        UsbClockSet(bus.usbClock());
        bus.setStrict(true, [](const std::string& v) { ADD_FAILURE() << "host misuse: " << v; });
        headset.model<usbsim::BccmdModel>()->setKey(headset, kMspKey, {0x0004, 0x2310, 0x0000});
    }
    ~SwitchRig()
    {
        EXPECT_EQ(0, bus.openHandles());
        UsbClockSet(nullptr);
    }
};

} // namespace

TEST(ConnectionSwitchTest, OutOfHidAndBackKeepsTheProductIdAndDropsTheCaches)
{
    SwitchRig rig;
    CVUSBConnection& c = rig.connection;
    const Bytes stale = {0x00, 0x09, 0x99, 0x99, 0x00, 0x00};
    c.cachePskeyBytes(kMspKey, stale.data(), stale.size());

    ASSERT_TRUE(c.SwitchOutOfHID());
    EXPECT_EQ(rig.headset.mode(), usbsim::Mode::HCI);
    EXPECT_EQ(c.GetPID(true), 0x8000);
    EXPECT_EQ(c.GetVID(), 0x1F6F);
    EXPECT_EQ(c.GetProductPID(), 0x41);
    EXPECT_EQ(c.GetPID(false), 0x41) << "the product id survives the switch";

    // The cache was dropped: the read goes to the device and gets its value.
    uint64_t calls = rig.bus.calls();
    EXPECT_EQ(read(c, kMspKey), (Bytes{0x00, 0x04, 0x23, 0x10, 0x00, 0x00}));
    EXPECT_GT(rig.bus.calls(), calls);
    calls = rig.bus.calls();
    read(c, kMspKey);
    EXPECT_EQ(rig.bus.calls(), calls) << "and is cached again";
    EXPECT_FALSE(c.SwitchOutOfHID()) << "already in HCI mode";

    c.cachePskeyBytes(kMspKey, stale.data(), stale.size());
    ASSERT_TRUE(c.SwitchBackToHID());
    EXPECT_EQ(rig.headset.mode(), usbsim::Mode::HID);
    EXPECT_EQ(c.GetPID(true), 0x41);
    EXPECT_EQ(c.GetProductPID(), 0x41);
    const unsigned char* cached = nullptr;
    unsigned long length = 0;
    EXPECT_FALSE(c.cachedPskeyBytes(kMspKey, &cached, &length));
    EXPECT_FALSE(c.SwitchBackToHID()) << "already in HID mode";
}

TEST(ConnectionSwitchTest, DeviceThatDropsOffAfterTheSwitchEndsTheWaitWithinItsBound)
{
    // How many bus calls the library's own switch makes, on an equal rig.
    uint64_t switchCalls;
    {
        SwitchRig probe;
        ASSERT_EQ(UsbApiSwitchOutOfHID(kSerial, nullptr), e_usbapi_ok);
        switchCalls = probe.bus.calls();
    }
    SwitchRig rig;
    // Seen in HCI form by the switch, gone for good right after it.
    rig.headset.faults().unplugAtCall = switchCalls + 1;
    const uint64_t start = rig.bus.nowMs();
    EXPECT_FALSE(rig.connection.SwitchOutOfHID());
    const uint64_t waited = rig.bus.nowMs() - start;
    EXPECT_FALSE(rig.headset.present());
    EXPECT_GE(waited, CVUSBConnection::kSwitchReturnWaitMs);
    EXPECT_LT(waited, CVUSBConnection::kSwitchReturnWaitMs + 3000) << "the switch itself takes up to two seconds";
    // Paced polls, not a spin: about one rescan per pause.
    EXPECT_LE(rig.bus.count("usb_find_devices"),
              size_t(100 + CVUSBConnection::kSwitchReturnWaitMs / CVUSBConnection::kSwitchPollMs));
    EXPECT_EQ(rig.connection.GetPID(true), 0x41) << "ids stay as they were";
}
