// The device layer on a simulated bus: the switch out of HID mode, forced
// switch, transfers with their guards, rescans.
#include "sim_fixture.h"

#include <cstring>

namespace {

const char kSerial[] = "Corvane_00025B0A1B2C";

using Bytes = std::vector<uint8_t>;

// forceToHCI searches the library's current bus list, as its callers leave it.
int forceToHciAfterRescan(const char *location)
{
    device_init();
    device_rescan_usb(1);
    return forceToHCI(location);
}

// The switch command with its terminating zero, nine bytes in all; the zero is sent too.
Bytes switchText() { return Bytes{ 'A', 'T', '+', 'C', 'V', 'D', 'F', 'U', 0 }; }

} // namespace

// The way out of HID mode depends on the endpoints and the mode, so each row names the call
// expected and the exact bytes it must carry.
TEST_F(SimBusTest, HidToHciByEndpointSetWithExactBytes)
{
    Bytes report = switchText();
    // The control report has a fixed 35 bytes: the nine of the text, then 26 zeros.
    report.resize(35, 0);
    Bytes sfuCommand(1023, 0);
    sfuCommand[0] = 0x01;
    sfuCommand[1] = 0x01;

    const struct {
        const char *name;
        usbsim::Personality personality;
        usbsim::Mode mode;
        const char *call;
        Bytes bytes;
    } table[] = {
        { "interrupt OUT 0x02: serial-flash mode command", usbsim::hidBulkHeadset(0x41, kSerial),
          usbsim::Mode::HIDSFU, "usb_interrupt_write", sfuCommand },
        { "bulk OUT 0x06: the text and its zero byte", usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::HID,
          "usb_bulk_write", switchText() },
        { "otherwise a 35-byte SET_REPORT", usbsim::hidReportsHeadset(0x13, kSerial), usbsim::Mode::HID,
          "usb_control_msg", report },
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        auto &headset = bus.add(row.personality, row.mode);
        bus.clearTranscript();
        EXPECT_EQ(1, forceToHciAfterRescan(kSerial));
        EXPECT_EQ(usbsim::Mode::HCI, headset.mode());
        auto sent = calls(row.call);
        ASSERT_FALSE(sent.empty());
        // The first call of that kind is the switch command; later ones may belong to other steps.
        EXPECT_EQ(row.bytes, sent.front().data);
        bus.remove(headset);
    }
}

// The HCI interface may show class 0xFF or 0xE0, and the search after the switch has to accept
// both within its polling time.
TEST_F(SimBusTest, ForceToHciFindsEitherHciInterfaceClass)
{
    for (uint8_t cls : { 0xFF, 0xE0 }) {
        auto personality = usbsim::hidReportsHeadset(0x13, kSerial);
        personality.hciInterfaceClass = cls;
        auto &headset = bus.add(personality);
        uint64_t t0 = bus.nowMs();
        EXPECT_EQ(1, forceToHciAfterRescan(kSerial)) << "class " << int(cls);
        EXPECT_LE(bus.nowMs() - t0, 1500u + 3750u);
        bus.remove(headset);
    }
}

// With the switch ignored, the wait runs its full course: 1500 ms, then 16 polls 250 ms apart, the
// last at 3750, so 5250 ms in total and below 5500.
TEST_F(SimBusTest, ForceToHciGivesUpAfterSixteenPolls)
{
    auto &headset = bus.add(usbsim::hidReportsHeadset(0x13, kSerial));
    headset.faults().ignoreSwitch = true;
    device_init();
    device_rescan_usb(1);
    // Cleared after the first rescan, so that the count below holds just the rescans done by
    // forceToHCI.
    bus.clearTranscript();
    EXPECT_EQ(0, forceToHCI(kSerial));
    // 1.5 s for the device to leave, then polls at 0, 250, ..., 3750 ms.
    EXPECT_GE(elapsed(), 1500u + 3750u);
    EXPECT_LT(elapsed(), 1500u + 4000u);
    EXPECT_EQ(1u + 16u, calls("usb_init").size()) << "the rescan after the switch, then 16 polls";
}

TEST_F(SimBusTest, AutoSwitchedHeadsetFoundByHidSearchIsSwitchedAndNotReturned)
{
    auto &headset = bus.add(usbsim::hidReportsHeadset(0x03, kSerial));
    device_init();
    device_rescan_usb(1);
    // Null although the headset is there: the handle would belong to a device that has just left
    // HID mode, so the caller has to search again.
    EXPECT_EQ(nullptr, find_device(3, 3, 0, 0, kSerial));
    // Back as soon as the device has left and returned (50 + 500 ms), at most 1.5 s.
    EXPECT_GE(elapsed(), 550u);
    EXPECT_LT(elapsed(), 600u);
    EXPECT_EQ(usbsim::Mode::HCI, headset.mode());
    // One enumeration from being added and one from the return in HCI mode.
    EXPECT_EQ(2, headset.enumerations());
}

TEST_F(SimBusTest, TransfersKeepToTheHandlesEndpoints)
{
    bus.add(usbsim::hidReportsHeadset(0x13, kSerial));
    device_init();
    device_rescan_usb(1);
    device *d = find_device(3, 3, 0, 0, kSerial);
    ASSERT_NE(nullptr, d);

    bus.clearTranscript();
    // Eight characters and the terminating zero fill the nine bytes.
    const char nine[9] = "12345678";
    // The return value is the padded length, not the nine bytes passed in.
    EXPECT_EQ(35, device_hid_set_report(d, 0, nine, sizeof nine));
    Bytes sent = calls("usb_control_msg").back().data;
    ASSERT_EQ(35u, sent.size());
    EXPECT_EQ(0, std::memcmp(nine, sent.data(), 9));
    EXPECT_EQ(Bytes(26, 0), Bytes(sent.begin() + 9, sent.end()));
    char forty[40] = "a report longer than the 35-byte one";
    // Padding is a minimum and not a limit: a report over 35 bytes goes out at its own length.
    EXPECT_EQ(40, device_hid_set_report(d, 0, forty, sizeof forty));
    EXPECT_EQ(40u, calls("usb_control_msg").back().data.size());

    char buffer[64];
    EXPECT_EQ(-1, device_bulk_write(d, 0x86, buffer, 8, 100)) << "0x86 is an IN endpoint";
    EXPECT_EQ(-1, device_bulk_write(d, 0x06, buffer, 8, 100)) << "this family has no bulk endpoints";
    EXPECT_EQ(-1, device_bulk_read(d, 0x06, buffer, 8, 100));
    // Reports failure as 0, unlike the transfer calls around it, which return -1.
    EXPECT_EQ(0, device_send_command_to_bulk_endpoint(d, "AT+CVDFU", 0x06));
    // The refusals must come before the bus is reached, so no bulk call may be in the transcript.
    EXPECT_EQ(0u, calls("usb_bulk_write").size());
    EXPECT_EQ(0u, calls("usb_bulk_read").size());
    EXPECT_EQ(-1, device_control_write(nullptr, 0, 0, nullptr, 0));
    device_close(d);
}

TEST_F(SimBusTest, RescanRetriesFailedDeviceSearches)
{
    bus.add(usbsim::hidBulkHeadset(0x41, kSerial));
    bus.faults().findDevicesFailures = 3;
    bus.clearTranscript();
    EXPECT_EQ(2, UsbApiIsHeadsetAttached(kSerial, nullptr, nullptr));
    // Three failed searches and the one that succeeds.
    EXPECT_EQ(4u, calls("usb_find_devices").size());

    bus.faults().findDevicesFailures = 20; // more than the 11 passes
    EXPECT_EQ(2, UsbApiIsHeadsetAttached(kSerial, nullptr, nullptr)) << "the old bus list still holds it";
}
