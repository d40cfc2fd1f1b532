// Mode transitions with their leave and return delays, and the switch faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "simtest.h"

using namespace usbsim;

namespace {

// Sends a mode-switch text the way the host does for this device.
enum class Via { SetReport, Bulk };

// Opens, sends and closes in one go, so callers hold no handle while the device changes mode. The
// ASSERT leaves only this helper; after a failed open the calling test continues.
void sendText(Device &dev, const char *text, Via via, int iface = 0)
{
    usb_dev_handle *h = simtest::openClaimed(dev, iface);
    ASSERT_NE(h, nullptr);
    if (via == Via::SetReport) {
        // The report is always sent at its full 35 bytes. Zero filling ends the text and clears
        // the rest, and the text may have at most 34 characters.
        char report[35] = {};
        strcpy(report, text);
        EXPECT_EQ(usb_control_msg(h, 0x21, 0x09, 0x0200, iface, report, 35, 5000), 35);
    } else {
        // The terminating zero is part of the bulk command: "AT+CVDFU" goes out as 9 bytes, and
        // the same 8 characters alone do not switch the device.
        const int n = static_cast<int>(strlen(text) + 1);
        EXPECT_EQ(usb_bulk_write(h, 0x06, text, n, 5000), n);
    }
    simtest::closeReleased(h, iface);
}

// Mode seen at each of the given times after now.
std::vector<Mode> modesAt(Bus &bus, Device &dev, std::vector<uint32_t> times)
{
    std::vector<Mode> out;
    const uint64_t t0 = bus.nowMs();
    for (uint32_t t : times) {
        // Sleeps up to an absolute time, so delays don't add up: {49, 50, 549, 550} sleeps 49, 1,
        // 499 and 1 ms. The times must be in ascending order, as one already past would wrap to a
        // huge unsigned sleep.
        bus.sleepMs(static_cast<uint32_t>(t0 + t - bus.nowMs()));
        out.push_back(dev.mode());
    }
    return out;
}

} // namespace

TEST(Switch, HidToHciLeavesAndReturnsOnTime)
{
    struct Case {
        const char *what;
        Personality p;
        Via via;
        int iface;
    } cases[] = {
        {"report family by SET_REPORT", hidReportsHeadset(0x03), Via::SetReport, 0},
        {"bulk family by bulk text", hidBulkHeadset(0x41), Via::Bulk, 0},
        {"dongle by SET_REPORT on interface 4", dongle(), Via::SetReport, 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        simtest::KindBus bus;
        Device &dev = bus.add(c.p);
        sendText(dev, "AT+CVDFU", c.via, c.iface);
        // Probes both sides of each edge: the device leaves at 50 ms and is back 500 ms later, at
        // 550.
        EXPECT_EQ(modesAt(bus, dev, {49, 50, 549, 550}),
                  (std::vector<Mode>{Mode::HID, Mode::None, Mode::None, Mode::HCI}));
        // One enumeration from being added and one from the return in HCI mode.
        EXPECT_EQ(dev.enumerations(), 2);
    }
}

TEST(Switch, OtherTextsAndFamiliesDoNotSwitch)
{
    simtest::KindBus bus;
    Device &reports = bus.add(hidReportsHeadset(0x03));
    sendText(reports, "AT+CVSF_DFU", Via::SetReport); // only the bulk family has serial-flash mode
    sendText(reports, "AT+HELLO", Via::SetReport);
    // Well beyond the 550 ms a real switch takes, so a late one would show.
    bus.sleepMs(2000);
    EXPECT_EQ(reports.mode(), Mode::HID);
    // The mode alone would not reveal a device that left and came back in HID mode; the count
    // does.
    EXPECT_EQ(reports.enumerations(), 1);

    Device &speaker = bus.add(hidBulkHeadset(0x41));
    usb_dev_handle *h = simtest::openClaimed(speaker, 0);
    EXPECT_EQ(usb_bulk_write(h, 0x06, "AT+CVDFU", 8, 5000), 8); // without its zero byte: not the command
    simtest::closeReleased(h, 0);
    bus.sleepMs(2000);
    EXPECT_EQ(speaker.mode(), Mode::HID);
}

TEST(Switch, SerialFlashModeRoundTrip)
{
    simtest::KindBus bus;
    Device &dev = bus.add(hidBulkHeadset(0x41));
    sendText(dev, "AT+CVSF_DFU", Via::Bulk);
    bus.sleepMs(600);
    ASSERT_EQ(dev.mode(), Mode::HIDSFU);
    EXPECT_EQ(simtest::byFile(dev.fileName())->descriptor.idProduct, 0x13);
    // The order is needed: target 1 returns to HID mode, from which the text command can enter
    // serial-flash mode again for the second round. Target 0 ends in HCI mode, so it comes last.
    for (uint8_t target : {1, 0}) {
        usb_dev_handle *h = simtest::openClaimed(dev, 0);
        std::vector<char> report(1023, 0);
        report[0] = 1;
        report[1] = 1;
        // Byte 2 picks the mode to return to: 1 for HID, 0 for HCI.
        report[2] = static_cast<char>(target);
        EXPECT_EQ(usb_interrupt_write(h, 0x02, report.data(), 1023, 5000), 1023);
        simtest::closeReleased(h, 0);
        bus.sleepMs(600);
        EXPECT_EQ(dev.mode(), target == 1 ? Mode::HID : Mode::HCI);
        if (target == 1) {
            sendText(dev, "AT+CVSF_DFU", Via::Bulk);
            bus.sleepMs(600);
        }
    }
}

TEST(Switch, ResetLeavesAtOnceAndReturnsByTheResetRule)
{
    struct Case {
        Mode from;
        bool firmwareValid;
        Mode back;
    } cases[] = {
        {Mode::HCI, true, Mode::HID},
        {Mode::HCI, false, Mode::DFU},
        {Mode::DFU, true, Mode::HID},
        {Mode::DFU, false, Mode::DFU},
        {Mode::HID, true, Mode::HID},
        {Mode::HIDSFU, true, Mode::HID},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(modeName(c.from)) + (c.firmwareValid ? " valid" : " invalid"));
        simtest::KindBus bus;
        Device &dev = bus.add(hidBulkHeadset(), c.from);
        // Set before the reset because it decides the return mode: from HCI, valid firmware comes
        // back as HID and invalid firmware as DFU.
        dev.setFirmwareValid(c.firmwareValid);
        usb_dev_handle *h = simtest::openClaimed(dev, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(usb_reset(h), 0);
        EXPECT_EQ(dev.mode(), Mode::None) << "gone at once";
        char buf[8];
        EXPECT_EQ(usb_control_msg(h, 0xA1, 3, 0, 0, buf, 6, 5000), -ENXIO) << "the handle is stale";
        // After a reset the device is back at 300 ms, sooner than the 550 ms of a switch by text.
        EXPECT_EQ(modesAt(bus, dev, {299, 300}), (std::vector<Mode>{Mode::None, c.back}));
        usb_close(h);
    }
}

TEST(Switch, FaultsIgnoredSlowWrongModeLingerAndNeverBack)
{
    {
        simtest::KindBus bus;
        Device &dev = bus.add(hidReportsHeadset());
        dev.faults().ignoreSwitch = true;
        sendText(dev, "AT+CVDFU", Via::SetReport);
        EXPECT_EQ(modesAt(bus, dev, {10000}), std::vector<Mode>{Mode::HID});
    }
    {
        simtest::KindBus bus;
        Device &dev = bus.add(hidReportsHeadset());
        // The two delays add up: gone at 6000 ms and back at 6000 + 11000 = 17000, in DFU mode
        // because returnMode overrides the usual HCI.
        dev.personality().timing.leaveMs = 6000;
        dev.personality().timing.returnMs = 11000;
        dev.faults().returnMode = Mode::DFU;
        sendText(dev, "AT+CVDFU", Via::SetReport);
        EXPECT_EQ(modesAt(bus, dev, {5999, 6000, 16999, 17000}),
                  (std::vector<Mode>{Mode::HID, Mode::None, Mode::None, Mode::DFU}));
    }
    {
        simtest::KindBus bus;
        Device &dev = bus.add(hidReportsHeadset(), Mode::HCI);
        dev.faults().lingerAfterResetMs = 700;
        usb_dev_handle *h = simtest::openClaimed(dev, 0);
        usb_reset(h);
        usb_close(h);
        // The device stays visible in its old mode for 700 ms after the reset, and the 300 ms
        // return time counts from there, which gives 1000.
        EXPECT_EQ(modesAt(bus, dev, {699, 700, 1000}), (std::vector<Mode>{Mode::HCI, Mode::None, Mode::HID}));
    }
    {
        simtest::KindBus bus;
        Device &dev = bus.add(hidReportsHeadset());
        dev.faults().neverReturn = true;
        sendText(dev, "AT+CVDFU", Via::SetReport);
        EXPECT_EQ(modesAt(bus, dev, {600000}), std::vector<Mode>{Mode::None});
    }
    {
        simtest::KindBus bus;
        Device &dev = bus.add(hidReportsHeadset(), Mode::DFU);
        dev.setFirmwareValid(true);
        // The first two resets come back in DFU mode although the firmware is valid; the third
        // follows the normal rule and gives HID.
        dev.faults().stickyDfuResets = 2;
        std::vector<Mode> after;
        for (int i = 0; i < 3; ++i) {
            // Each round needs a new handle, since the reset makes the previous one stale.
            usb_dev_handle *h = simtest::openClaimed(dev, 0);
            usb_reset(h);
            usb_close(h);
            bus.sleepMs(300);
            after.push_back(dev.mode());
        }
        EXPECT_EQ(after, (std::vector<Mode>{Mode::DFU, Mode::DFU, Mode::HID}));
    }
}

TEST(Switch, ReplugBootsInDfuWhenTheFirmwareIsInvalid)
{
    simtest::KindBus bus;
    Device &dev = bus.add(hidReportsHeadset());
    dev.unplug();
    EXPECT_FALSE(dev.present());
    dev.replug();
    EXPECT_EQ(dev.mode(), Mode::HID);
    dev.setFirmwareValid(false);
    // Called without an unplug first: replugging a device that is still present also boots it
    // again, now with the invalid firmware.
    dev.replug();
    EXPECT_EQ(dev.mode(), Mode::DFU);
}

TEST(Switch, DeviceWaitsCostNoRealTime)
{
    simtest::KindBus bus;
    const auto real0 = std::chrono::steady_clock::now();
    const uint64_t t0 = bus.nowMs();
    bus.sleepMs(330000);
    const UsbClock *seam = bus.usbClock(); // what UsbClockSet receives
    seam->sleep_ms(seam->ctx, 1000);
    // 330000 ms slept through the bus and 1000 through the clock interface add up to 331000, so
    // both move the same virtual clock.
    EXPECT_EQ(seam->now_ms(seam->ctx) - t0, 331000u);
    EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(2));
}
