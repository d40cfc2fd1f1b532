// Which devices the library accepts and how it reads their descriptors.
#include "device_libusb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A usb_device of libusb 0.1 built by hand: one configuration with the given
// interfaces (one alternate setting each).
struct FakeDevice {
    // The device points into this object: dev.config to config, config.interface to interfaces,
    // and those to alts. A copy would still point into the source, so use a FakeDevice where it
    // was built.
    explicit FakeDevice(int vid, int pid, std::vector<usb_interface_descriptor> alts = {})
        : alts(std::move(alts))
    {
        // Zeroing first gives the fields not set below, links to other devices included, a defined
        // value.
        std::memset(&dev, 0, sizeof dev);
        std::strcpy(dev.filename, "001");
        dev.descriptor.idVendor = static_cast<uint16_t>(vid);
        dev.descriptor.idProduct = static_cast<uint16_t>(pid);
        dev.descriptor.bNumConfigurations = 1;
        // this->alts is the member; the plain name would be the parameter, which has already been
        // moved from. The vector must not grow afterwards, since its elements' addresses are kept.
        for (auto &alt : this->alts)
            interfaces.push_back(usb_interface{ &alt, 1 });
        std::memset(&config, 0, sizeof config);
        config.bNumInterfaces = static_cast<uint8_t>(interfaces.size());
        // Taken after the loop, because push_back may move the array.
        config.interface = interfaces.data();
        dev.config = &config;
    }
    std::vector<usb_interface_descriptor> alts;
    std::vector<usb_interface> interfaces;
    usb_config_descriptor config;
    // libusb 0.1 also has a function named usb_device, so the struct keyword is needed to name the
    // type.
    struct usb_device dev;
};

// Makes a descriptor with three chosen fields and the rest zero, so bAlternateSetting is 0 and no
// endpoints are listed.
usb_interface_descriptor alt(int number, int cls, int subclass)
{
    usb_interface_descriptor d;
    std::memset(&d, 0, sizeof d);
    d.bInterfaceNumber = static_cast<uint8_t>(number);
    d.bInterfaceClass = static_cast<uint8_t>(cls);
    d.bInterfaceSubClass = static_cast<uint8_t>(subclass);
    return d;
}

} // namespace

TEST(DeviceFilter, AcceptsTheMakersProductIdsOnly)
{
    // The refused rows include gaps inside the range (0x42, 0x45), neighbours of accepted ids
    // (0x3F, 0x55, 0x7FFF, 0x8001) and accepted product ids under another vendor.
    const struct {
        int vid, pid, accepted;
    } table[] = {
        { 0x1F6F, 0x8000, 1 }, { 0x1F6F, 0x03, 1 }, { 0x1F6F, 0x13, 1 }, { 0x1F6F, 0x23, 1 },
        { 0x1F6F, 0x33, 1 },   { 0x1F6F, 0x40, 1 }, { 0x1F6F, 0x41, 1 }, { 0x1F6F, 0x43, 1 },
        { 0x1F6F, 0x44, 1 },   { 0x1F6F, 0x47, 1 }, { 0x1F6F, 0x48, 1 }, { 0x1F6F, 0x4B, 1 },
        { 0x1F6F, 0x4C, 1 },   { 0x1F6F, 0x4F, 1 }, { 0x1F6F, 0x50, 1 }, { 0x1F6F, 0x53, 1 },
        { 0x1F6F, 0x54, 1 },   { 0x1F6F, 0x42, 0 }, { 0x1F6F, 0x45, 0 }, { 0x1F6F, 0x3F, 0 },
        { 0x1F6F, 0x55, 0 },   { 0x1F6F, 0x00, 0 }, { 0x1F6F, 0x7FFF, 0 }, { 0x1F6F, 0x8001, 0 },
        { 0x1F6F, 0xFFFF, 0 }, { 0x0A12, 0x0001, 0 }, { 0x0A12, 0x8000, 0 }, { 0x1F6E, 0x03, 0 },
    };
    for (const auto &row : table) {
        FakeDevice fake(row.vid, row.pid);
        // Filled with 7 so that the -1 expected below must have been written by the filter, for
        // refused devices as well.
        filter_result result = { 7, 7, 7, 7 };
        EXPECT_EQ(row.accepted, UsbCorvaneDeviceFilter(&fake.dev, nullptr, &result))
            << std::hex << row.vid << ":" << row.pid;
        EXPECT_EQ(-1, result.configuration) << "the filter never asks the walker to open a device";
    }
}

TEST(DeviceFilter, HidReportProductTables)
{
    // These ids are in both tables; 0x33 below is in the first one alone.
    for (int pid : { 0x03, 0x23, 0x40, 0x43, 0x47, 0x4B, 0x4F, 0x53 }) {
        EXPECT_TRUE(IsHIDreportsPID(pid)) << pid;
        EXPECT_TRUE(IsHIDreportsPIDAutoswitch(pid)) << pid;
    }
    EXPECT_TRUE(IsHIDreportsPID(0x33));
    EXPECT_FALSE(IsHIDreportsPIDAutoswitch(0x33)) << "the dongle is never switched on the library's own accord";
    for (int pid : { 0x13, 0x41, 0x44, 0x8000 }) {
        EXPECT_FALSE(IsHIDreportsPID(pid)) << pid;
        EXPECT_FALSE(IsHIDreportsPIDAutoswitch(pid)) << pid;
    }
}

// The product table against the rule the device layer was written to: ids
// 0x8000, 0x03, 0x13, 0x23, 0x33 and those of 0x40..0x54 whose bit is set in
// 0x19999B (bit n for 0x40 + n); nothing else in the whole 16-bit range.
TEST(ProductTable, HoldsExactlyTheAcceptedIdsWithOneRecoveryIdPerLine)
{
    auto acceptedByRule = [](int pid) {
        if (pid == 0x8000 || pid == 0x03 || pid == 0x13 || pid == 0x23 || pid == 0x33)
            return true;
        // The range test comes first and keeps the shift between 0 and 20; a negative shift would
        // be undefined. For example, 0x43 tests bit 3, which is set, and 0x42 tests bit 2, which
        // is clear.
        return pid >= 0x40 && pid <= 0x54 && ((0x19999Bu >> (pid - 0x40)) & 1u);
    };
    for (int pid = 0; pid <= 0xFFFF; pid++) {
        const UsbApiProduct *product = UsbApiFindProduct(pid);
        // ASSERT stops at the first wrong id, where EXPECT could report thousands from this loop.
        ASSERT_EQ(acceptedByRule(pid), product != nullptr) << std::hex << pid;
        if (product) {
            EXPECT_EQ(pid, product->productId);
        }
    }
    // Each HID-switched product line of 0x40..0x54 shows the next id in recovery.
    for (int pid : { 0x40, 0x43, 0x47, 0x4B, 0x4F, 0x53 }) {
        // Guards the pointer used on the next line; the loop above has already found pid itself in
        // the table.
        ASSERT_NE(nullptr, UsbApiFindProduct(pid + 1));
        EXPECT_EQ(UsbApiFindProduct(pid)->family, UsbApiFindProduct(pid + 1)->family) << std::hex << pid;
        EXPECT_TRUE(UsbApiProductHasFlags(pid + 1, USBAPI_PRODUCT_RECOVERY)) << std::hex << pid;
        EXPECT_FALSE(UsbApiProductHasFlags(pid, USBAPI_PRODUCT_RECOVERY)) << std::hex << pid;
    }
    // Compared with exactly 1 over the whole range, so ids missing from the table must not report
    // the flag either.
    for (int pid = 0; pid <= 0xFFFF; pid++)
        EXPECT_EQ(pid == 0x44 || pid == 0x8000, UsbApiProductHasFlags(pid, USBAPI_PRODUCT_DFU_ID) == 1)
            << std::hex << pid;
    EXPECT_TRUE(UsbApiProductHasFlags(0x33, USBAPI_PRODUCT_DONGLE));
    EXPECT_TRUE(UsbApiProductHasFlags(0x8000, USBAPI_PRODUCT_HCI_OR_DFU));
    // An empty set of flags is met by any product, so this result depends on the lookup alone.
    EXPECT_FALSE(UsbApiProductHasFlags(0x8001, 0)) << "no flags asked: the id must still be in the table";
}

TEST(SerialNumberForm, CorvanePrefixAndExactlyTwelveHexDigits)
{
    // The prefix is case-sensitive while the hex digits may be of either case. Eleven or thirteen
    // digits fail, as does a space or G among them, and null is answered with 0.
    const struct {
        const char *text;
        int serial;
    } table[] = {
        { "Corvane_0123456789AB", 1 },  { "Corvane_abcdefABCDEF", 1 }, { "Corvane_000000000000", 1 },
        { "Corvane_0123456789A", 0 },   { "Corvane_0123456789ABC", 0 }, { "corvane_0123456789AB", 0 },
        { "CORVANE_0123456789AB", 0 },  { "Corvane_0123456789AG", 0 },  { "Corvane_FF", 0 },
        { "Corvane_", 0 },              { "", 0 },                      { nullptr, 0 },
        { "Corvane_01234 6789AB", 0 },  { "XCorvane_0123456789AB", 0 },
    };
    for (const auto &row : table)
        EXPECT_EQ(row.serial, isPotentiallySerialNumber(row.text)) << (row.text ? row.text : "(null)");
}

TEST(DescriptorTests, DfuFormIsOneInterfaceZeroOfClassFESubclass1)
{
    // For 0x8000 whatever is not the DFU form counts as HCI, even a lone interface with the wrong
    // subclass or number. Product 0x0003 can be in DFU form but is not HCI, and another vendor's
    // device is neither.
    const struct {
        int vid, pid;
        std::vector<usb_interface_descriptor> alts;
        int dfu, hci;
    } table[] = {
        { 0x1F6F, 0x8000, { alt(0, 0xFE, 1) }, 1, 0 },
        { 0x1F6F, 0x8000, { alt(0, 0xE0, 1), alt(1, 0xE0, 1), alt(2, 0xFE, 1) }, 0, 1 }, // HCI with DFU runtime
        { 0x1F6F, 0x8000, { alt(0, 0xFE, 2) }, 0, 1 },
        { 0x1F6F, 0x8000, { alt(1, 0xFE, 1) }, 0, 1 },
        { 0x1F6F, 0x0003, { alt(0, 0xFE, 1) }, 1, 0 },
        { 0x1F6F, 0x0003, { alt(0, 0x03, 0) }, 0, 0 },
        { 0x0A12, 0x8000, { alt(0, 0xFE, 1) }, 0, 0 },
    };
    for (const auto &row : table) {
        FakeDevice fake(row.vid, row.pid, row.alts);
        EXPECT_EQ(row.dfu, device_is_dfu_raw(&fake.dev));
        EXPECT_EQ(row.hci, device_is_hci_raw(&fake.dev));
    }
}

// Every alternate setting in descriptor order; descriptor arrays a device
// leaves out (no interfaces, no alternate settings) are stepped over.
TEST(DescriptorTests, AltsettingWalkVisitsEverySettingInOrderAndSkipsHoles)
{
    usb_interface_descriptor first[2] = { alt(0, 0x03, 0), alt(0, 0x03, 1) };
    usb_interface_descriptor last[1] = { alt(4, 0xFE, 1) };
    // The first interface has two settings, the second claims one but has no array, and the third
    // has an array but a count of zero.
    usb_interface interfacesOfConfig0[3] = { { first, 2 }, { nullptr, 1 }, { first, 0 } };
    usb_interface interfacesOfConfig2[1] = { { last, 1 } };
    usb_config_descriptor configs[3];
    std::memset(configs, 0, sizeof configs);
    configs[0].bNumInterfaces = 3;
    configs[0].interface = interfacesOfConfig0;
    configs[1].bNumInterfaces = 2; // interface array missing
    configs[2].bNumInterfaces = 1;
    configs[2].interface = interfacesOfConfig2;
    FakeDevice fake(0x1F6F, 0x03);
    fake.dev.descriptor.bNumConfigurations = 3;
    // Replaces the configuration built by FakeDevice; the count set above must match the length of
    // this array.
    fake.dev.config = configs;

    struct Step {
        int c, i, a;
        const usb_interface_descriptor *alt;
        // Compares descriptor addresses, so the walk has to hand out the device's own descriptors
        // and not copies.
        bool operator==(const Step &o) const { return c == o.c && i == o.i && a == o.a && alt == o.alt; }
    };
    std::vector<Step> seen;
    altsetting_walk w;
    // There is no step expression because altsetting_walk_next both advances and reports whether a
    // setting was found; the fields of w are valid after it returns nonzero.
    for (altsetting_walk_begin(&w, &fake.dev); altsetting_walk_next(&w);)
        seen.push_back({ w.configuration, w.interface, w.altsetting, w.alt });
    // Positions are array indexes and not descriptor numbers: the last setting has
    // bInterfaceNumber 4 but is reported as interface 0 of configuration 2. Skipped holes still
    // count in the index.
    EXPECT_TRUE((std::vector<Step>{ { 0, 0, 0, &first[0] }, { 0, 0, 1, &first[1] }, { 2, 0, 0, &last[0] } }) == seen);
    EXPECT_EQ(nullptr, w.alt);
    EXPECT_EQ(0, altsetting_walk_next(&w)) << "stays at the end";

    // The descriptor still claims three configurations, so the walk has to check the pointer and
    // not trust the count.
    fake.dev.config = nullptr;
    altsetting_walk_begin(&w, &fake.dev);
    EXPECT_EQ(0, altsetting_walk_next(&w));
    altsetting_walk_begin(&w, nullptr);
    EXPECT_EQ(0, altsetting_walk_next(&w));
}

TEST(LocationMatch, FileNameAndMissingLocationNeedNoSerialRead)
{
    // The fake's file name is 001, and a null location stands for any device.
    FakeDevice fake(0x1F6F, 0x03);
    EXPECT_TRUE(matches_device_location(nullptr, &fake.dev));
    EXPECT_TRUE(matches_device_location("001", &fake.dev));
    EXPECT_FALSE(matches_device_location("002", &fake.dev));
    // Not serial-shaped: compared with the file name only (no open of the device).
    EXPECT_FALSE(matches_device_location("corvane_0123456789AB", &fake.dev));
    // Eleven digits are one short of the serial form, so this too is compared as a file name.
    EXPECT_FALSE(matches_device_location("Corvane_0123456789A", &fake.dev));
    // Without a device nothing matches, even a location that would fit.
    EXPECT_FALSE(matches_device_location("001", nullptr));
}
