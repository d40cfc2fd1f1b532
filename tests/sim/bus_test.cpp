// Bus list, descriptors per mode, locations and serial numbers as the Linux
// libusb 0.1 compatibility library presents them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "simtest.h"

using namespace usbsim;
using simtest::byFile;
using simtest::listed;
using simtest::rescan;

namespace {

// One row of the descriptor table: a personality started in one mode, with the product id and
// interfaces the library must then report. Rows are matched by position, so the interfaces must
// stand in the order of the configuration's interface array.
struct Shape {
    const char *what;
    Personality personality;
    Mode mode;
    uint16_t product;
    // per interface: number, class, subclass, protocol, alternate settings, endpoints (addr|attr<<8) of alt 0
    struct Iface {
        // alts is only a count. The class triple and endpoints are checked for alternate setting 0
        // alone.
        int number, cls, sub, proto, alts;
        // The transfer type sits above the address, in descriptor order: 0x381 is interrupt (3) on
        // 0x81, 0x286 is bulk (2) on 0x86.
        std::vector<int> endpoints;
    };
    std::vector<Iface> interfaces;
};

} // namespace

TEST(Bus, DescriptorSetsPerModeMatchWhatTheHostTellsApart)
{
    const std::vector<Shape> shapes = {
        {"HID report family", hidReportsHeadset(0x03), Mode::HID, 0x03, {{0, 3, 0, 0, 1, {0x381}}}},
        {"HID bulk family", hidBulkHeadset(0x41), Mode::HID, 0x41,
         {{0, 3, 0, 0, 1, {0x381, 0x286, 0x206, 0x28A, 0x20A}}}},
        {"dongle", dongle(), Mode::HID, 0x33,
         {{0, 1, 1, 0, 1, {}}, {1, 1, 2, 0, 2, {}}, {2, 1, 2, 0, 2, {}}, {3, 1, 2, 0, 2, {}}, {4, 3, 0, 0, 1, {0x381}}}},
        {"HIDSFU", hidBulkHeadset(0x41), Mode::HIDSFU, 0x13, {{0, 3, 0, 0, 1, {0x381, 0x302}}}},
        {"HCI", hidReportsHeadset(0x03), Mode::HCI, 0x8000,
         {{0, 0xFF, 1, 1, 1, {0x381, 0x282, 0x202}}, {1, 0xE0, 1, 1, 6, {0x183, 0x103}}, {2, 0xFE, 1, 1, 1, {}}}},
        {"DFU", hidReportsHeadset(0x03), Mode::DFU, 0x8000, {{0, 0xFE, 1, 2, 1, {}}}},
    };
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.what);
        // A fresh bus for each row leaves exactly one device in the list, so listed()[0] is the
        // row's own device.
        simtest::KindBus bus;
        bus.add(s.personality, s.mode);
        rescan();
        ASSERT_EQ(listed().size(), 1u);
        struct usb_device *d = listed()[0];
        EXPECT_EQ(d->descriptor.idVendor, 0x1F6F);
        EXPECT_EQ(d->descriptor.idProduct, s.product);
        ASSERT_EQ(d->descriptor.bNumConfigurations, 1);
        const usb_config_descriptor &c = d->config[0];
        EXPECT_EQ(c.bConfigurationValue, 1);
        // Fatal, because the loop below indexes both arrays with the same i. A failed ASSERT also
        // ends the whole test, so later rows don't run.
        ASSERT_EQ(c.bNumInterfaces, s.interfaces.size());
        for (size_t i = 0; i < s.interfaces.size(); ++i) {
            const usb_interface &in = c.interface[i];
            const Shape::Iface &want = s.interfaces[i];
            ASSERT_EQ(in.num_altsetting, want.alts);
            const usb_interface_descriptor &a = in.altsetting[0];
            EXPECT_EQ(a.bInterfaceNumber, want.number);
            EXPECT_EQ(a.bInterfaceClass, want.cls);
            EXPECT_EQ(a.bInterfaceSubClass, want.sub);
            EXPECT_EQ(a.bInterfaceProtocol, want.proto);
            // Comparing whole vectors checks the number, order and type of the endpoints at once.
            // The shift binds tighter than the OR: address 0x82 with attributes 2 gives 0x82 |
            // 0x200 = 0x282.
            std::vector<int> eps;
            for (int e = 0; e < a.bNumEndpoints; ++e)
                eps.push_back(a.endpoint[e].bEndpointAddress | (a.endpoint[e].bmAttributes & 3) << 8);
            EXPECT_EQ(eps, want.endpoints);
            // Class 0xFE marks the DFU interfaces, in HCI as well as in DFU mode. The length is
            // asserted first because extra[1] is read next.
            if (want.cls == 0xFE) {
                ASSERT_EQ(a.extralen, 7); // DFU functional descriptor
                EXPECT_EQ(a.extra[1], 0x21);
            }
        }
    }
}

TEST(Bus, ListChangesOnlyOnRescanAndFollowsEnumerations)
{
    simtest::KindBus bus;
    Device &headset = bus.add(hidReportsHeadset());
    EXPECT_EQ(usb_get_busses(), nullptr); // nothing before the first usb_find_busses
    usb_init();
    // Both find calls return the number of changes since the last call, not a total: one new bus,
    // then none, then one new device.
    EXPECT_EQ(usb_find_busses(), 1);
    EXPECT_EQ(usb_find_busses(), 0);
    EXPECT_EQ(usb_find_devices(), 1);
    usb_bus *head = usb_get_busses();
    ASSERT_EQ(listed().size(), 1u);
    // Kept across rescans to compare addresses. It is last used before the rescan that drops the
    // device, as the structure goes with it.
    struct usb_device *hid = listed()[0];

    bus.add(hidReportsHeadset(0x23, "Corvane_00025B0A1B2F"));
    EXPECT_EQ(listed().size(), 1u) << "a new device shows only after a rescan";
    // One change, although two devices are now listed.
    EXPECT_EQ(usb_find_devices(), 1);
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_EQ(listed()[0], hid) << "an unchanged device keeps its structure";

    headset.unplug();
    ASSERT_EQ(listed()[0], hid) << "a vanished device stays listed until the rescan";
    // Cleared so that the ENXIO below can only come from this usb_open.
    errno = 0;
    EXPECT_EQ(usb_open(hid), nullptr);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(usb_find_devices(), 1);
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0]->descriptor.idProduct, 0x23);
    EXPECT_EQ(usb_get_busses(), head) << "the bus list head stays when only devices change";
}

TEST(Bus, FileNamesAreStablePerPortOrDeviceNumbers)
{
    {
        simtest::KindBus bus;
        Device &a = bus.add(hidReportsHeadset());
        Device &b = bus.add(hidReportsHeadset(0x03, "Corvane_00025B0A1B30"));
        EXPECT_EQ(a.fileName(), "1-1");
        EXPECT_EQ(b.fileName(), "1-2");
        // A mode change enumerates the device anew on the same port, so the name stays while the
        // product id behind it changes.
        a.setMode(Mode::HCI);
        EXPECT_EQ(a.fileName(), "1-1");
        ASSERT_NE(byFile("1-1"), nullptr);
        EXPECT_EQ(byFile("1-1")->descriptor.idProduct, 0x8000);
        a.unplug();
        EXPECT_EQ(a.fileName(), "");
    }
    {
        simtest::KindBus bus;
        // Set before the device is added, so that its first enumeration already follows this
        // naming.
        bus.setFileNames(FileNames::DeviceNumber);
        Device &a = bus.add(hidReportsHeadset());
        const std::string first = a.fileName();
        EXPECT_EQ(first.size(), 3u);
        a.setMode(Mode::HCI);
        EXPECT_NE(a.fileName(), first) << "a re-enumeration gets a new device number";
        ASSERT_NE(byFile(a.fileName()), nullptr);
        // A host that remembers the old name finds nothing after a mode switch and must look the
        // device up again.
        EXPECT_EQ(byFile(first), nullptr);
    }
}

TEST(Bus, SerialNumberIsTheSameInEveryModeAndReadLikeTheLibraryDoes)
{
    simtest::KindBus bus;
    Device &dev = bus.add(hidReportsHeadset(0x03, "Corvane_00025b0a1b2c"));
    for (Mode m : {Mode::HID, Mode::HCI, Mode::DFU, Mode::HIDSFU}) {
        SCOPED_TRACE(modeName(m));
        dev.setMode(m);
        // Looked up again in each round, since setMode enumerates the device anew.
        struct usb_device *d = byFile(dev.fileName());
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->descriptor.iSerialNumber, 3);
        usb_dev_handle *h = usb_open(d);
        ASSERT_NE(h, nullptr);
        char buf[64];
        // The result leaves out the terminator: 8 characters of "Corvane_" and 12 hex digits make
        // 20.
        EXPECT_EQ(usb_get_string_simple(h, d->descriptor.iSerialNumber, buf, sizeof buf), 20);
        EXPECT_STREQ(buf, "Corvane_00025b0a1b2c");
        EXPECT_EQ(usb_get_string_simple(h, 3, buf, 9), 8) << "at most buflen-1 characters";
        EXPECT_STREQ(buf, "Corvane_");
        // USB keeps the language table at string index 0, so it can't be read as text.
        EXPECT_LT(usb_get_string_simple(h, 0, buf, sizeof buf), 0);
        usb_close(h);
    }

    // Unreadable in DFU mode only; no serial at all.
    dev.faults().serialStallInDfu = true;
    // The loop ended in HIDSFU mode, so this is a real switch, made with the fault already set.
    dev.setMode(Mode::DFU);
    usb_dev_handle *h = usb_open(byFile(dev.fileName()));
    char buf[64];
    EXPECT_EQ(usb_get_string_simple(h, 3, buf, sizeof buf), -EPIPE);
    usb_close(h);

    Device &plain = bus.add(hidReportsHeadset(0x03, ""));
    // Index 0 is how a USB descriptor says that there is no such string.
    EXPECT_EQ(byFile(plain.fileName())->descriptor.iSerialNumber, 0);
}

TEST(Bus, NextSerialTakesEffectAtTheNextEnumeration)
{
    simtest::KindBus bus;
    Device &dev = bus.add(hidReportsHeadset(0x03, "Corvane_FF"));
    bus.settle();
    dev.setNextSerial("Corvane_00025B0A1B2C"); // what a PS-store model does on a serial key write
    EXPECT_EQ(dev.serial(), "Corvane_FF");
    // The mode change is the enumeration that puts the pending serial in place; until then
    // serial() gives the old one.
    dev.setMode(Mode::HCI);
    EXPECT_EQ(dev.serial(), "Corvane_00025B0A1B2C");
}

TEST(Bus, FindFailuresAreInjected)
{
    simtest::KindBus bus;
    bus.add(hidReportsHeadset());
    // Two calls fail and the third works. It still counts the device as new, as the failed calls
    // listed nothing.
    bus.faults().findDevicesFailures = 2;
    usb_init();
    usb_find_busses();
    EXPECT_EQ(usb_find_devices(), -EIO);
    EXPECT_EQ(usb_find_devices(), -EIO);
    EXPECT_EQ(usb_find_devices(), 1);
}

TEST(Bus, ForeignDevicesAreListedButNeverSwitch)
{
    simtest::KindBus bus;
    Device &other = bus.add(foreignDevice(0x046D, 0xC52B));
    usb_dev_handle *h = simtest::openClaimed(other, 0);
    ASSERT_NE(h, nullptr);
    char report[35] = "AT+CVDFU";
    // A HID SET_REPORT for an output report, which this device stalls.
    EXPECT_EQ(usb_control_msg(h, 0x21, 0x09, 0x0200, 0, report, 35, 5000), -EPIPE);
    // Leaves time for a delayed switch to show before the mode is checked.
    bus.sleepMs(2000);
    EXPECT_EQ(other.mode(), Mode::HID);
    simtest::closeReleased(h, 0);
}
