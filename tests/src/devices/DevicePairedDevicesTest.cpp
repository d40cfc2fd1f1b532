// The device object's paired devices on simulated devices of every product
// profile: count, names and addresses; the preferred A2DP device by index
// and by address where the firmware keeps one, and refused with nothing
// written where it does not; the dongle's audio gateways and pincode table;
// forgetting a device; and the answers of a device that reaches nothing.
#include "DeviceSimFixture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kPsSet = 2;
constexpr uint16_t kVarPs = 0x7003;

std::string addressText(const uint8_t* a)
{
    char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// Model "08" (the dongle) and "09" keep no names in their records.
bool keepsNames(const profiles::Profile& p) { return p.name != "Dobbin" && p.name != "VornHD"; }

bool sameGateways(const std::vector<CVDevice::AGDevice>& a, const std::vector<CVDevice::AGDevice>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].address != b[i].address || a[i].profiles != b[i].profiles || a[i].pincode != b[i].pincode ||
            a[i].order != b[i].order)
            return false;
    return true;
}

} // namespace

class DevicePairedDevicesTest : public DeviceSimTest {
protected:
    int psSets() const { return bccmd->commands(kPsSet, kVarPs); }
};

TEST_F(DevicePairedDevicesTest, CountNamesAndAddressesOnEveryProfile)
{
    for (const profiles::Profile& p : profiles::all()) {
        SCOPED_TRACE(p.name);
        plug(p);
        ASSERT_EQ(device->GetNumPairedDevices(), p.paired.size());
        for (unsigned i = 0; i < p.paired.size(); ++i) {
            EXPECT_EQ(device->GetPairedDeviceBTAddress(i), addressText(p.paired[i].address));
            EXPECT_EQ(device->GetPairedDeviceName(i), keepsNames(p) ? p.paired[i].name : "");
        }
        for (unsigned i : {2u, 7u, 8u, 0xFFFFFFFFu}) {
            EXPECT_EQ(device->GetPairedDeviceBTAddress(i), "") << i;
            EXPECT_EQ(device->GetPairedDeviceName(i), "") << i;
        }
    }
}

TEST_F(DevicePairedDevicesTest, PreferredA2dpDeviceByIndexAndByAddress)
{
    // Only version-2 firmware with the platform flag clear keeps the choice
    // in its own key, and not on the dongle's hardware; the others refuse
    // every change, a clear included, and write nothing.
    struct Case {
        const char* profile;
        bool settable;
    };
    const Case cases[] = {
        {"Dobbin", false},     {"Vorn", true},    {"VornHD", false},  {"Brackley", false},
        {"Tolvan", false},     {"BigTolvan", false}, {"MiniTolvan", false}, {"Ostrel", false},
        {"Fennick", false},    {"Marlet", false},
    };
    ASSERT_EQ(std::size(cases), profiles::all().size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const profiles::Profile& p = profiles::byName(c.profile);
        plug(p);
        const std::string first = addressText(p.paired[0].address), second = addressText(p.paired[1].address);
        EXPECT_EQ(device->GetA2dpPreferredDeviceIndex(), -1) << "no device preferred yet";
        EXPECT_EQ(device->GetA2dpPreferredDeviceBTAddress(), "");
        if (!c.settable) {
            const int sets = psSets();
            for (int index : {-1, 0, 1})
                EXPECT_FALSE(device->SetA2dpPreferredDeviceIndex(index)) << index;
            EXPECT_FALSE(device->SetA2dpPreferredDeviceBTAddress(wxString(second)));
            EXPECT_FALSE(device->SetA2dpPreferredDeviceBTAddress(""));
            EXPECT_EQ(psSets(), sets);
            EXPECT_EQ(device->GetA2dpPreferredDeviceIndex(), -1);
            continue;
        }
        // By index: the key holds the device's address in record form.
        ASSERT_TRUE(device->SetA2dpPreferredDeviceIndex(1));
        const uint8_t* a = p.paired[1].address;
        EXPECT_EQ(deviceKey(0x225E), (Bytes{0x00, a[3], a[4], a[5], 0x00, a[2], a[0], a[1]}));
        EXPECT_EQ(device->GetA2dpPreferredDeviceIndex(), 1);
        EXPECT_EQ(device->GetA2dpPreferredDeviceBTAddress(), second);
        // By address.
        ASSERT_TRUE(device->SetA2dpPreferredDeviceBTAddress(wxString(first)));
        EXPECT_EQ(device->GetA2dpPreferredDeviceIndex(), 0);
        EXPECT_EQ(device->GetA2dpPreferredDeviceBTAddress(), first);
        // Devices that are not paired are refused and the choice stays.
        const Bytes kept = deviceKey(0x225E);
        const int sets = psSets();
        EXPECT_FALSE(device->SetA2dpPreferredDeviceIndex(2));
        EXPECT_FALSE(device->SetA2dpPreferredDeviceIndex(8));
        EXPECT_FALSE(device->SetA2dpPreferredDeviceBTAddress("12:34:56:78:9A:BC"));
        EXPECT_FALSE(device->SetA2dpPreferredDeviceBTAddress(wxString(first).Lower())) << "the text must be exact";
        EXPECT_EQ(psSets(), sets);
        EXPECT_EQ(deviceKey(0x225E), kept);
        // Cleared by -1 and by an empty address.
        ASSERT_TRUE(device->SetA2dpPreferredDeviceIndex(-1));
        EXPECT_EQ(deviceKey(0x225E), Bytes());
        EXPECT_EQ(device->GetA2dpPreferredDeviceIndex(), -1);
        ASSERT_TRUE(device->SetA2dpPreferredDeviceIndex(0));
        ASSERT_TRUE(device->SetA2dpPreferredDeviceBTAddress(""));
        EXPECT_EQ(deviceKey(0x225E), Bytes());
        EXPECT_EQ(device->GetA2dpPreferredDeviceBTAddress(), "");
    }
}

TEST_F(DevicePairedDevicesTest, DongleGatewayListRoundTripAndPincodeTable)
{
    plug(profiles::byName("Dobbin"));
    using AG = CVDevice::AGDevice;
    // Pincode table "0000", "1234"; one gateway with pincode 0 at order 1.
    EXPECT_TRUE(sameGateways(device->GetAGDeviceList(), {{"00:1A:7D:DA:71:13", 3, "0000", 1}}));
    EXPECT_EQ(device->GetAGPincodeOffset("0000"), 0);
    EXPECT_EQ(device->GetAGPincodeOffset("1234"), 1);
    EXPECT_EQ(device->GetAGPincodeOffset("abcd"), -1);
    EXPECT_EQ(device->GetAGPincodeOffset(""), -1);

    setDeviceKey(0x028B, {0x00, 0x00, 0x12, 0x34, 0xAB, 0xCD});
    EXPECT_EQ(device->GetAGPincodeOffset("abcd"), 2);
    EXPECT_EQ(device->GetAGPincodeOffset("ABCD"), -1) << "lower-case digits only";

    // Written sorted by order and renumbered from 1; read back as written.
    ASSERT_TRUE(device->SetAGDeviceList({{"11:22:33:44:55:66", 1, "1234", 9},
                                         {"00:1A:7D:DA:71:13", 3, "abcd", 4},
                                         {"F0:99:B6:42:0C:8E", 15, "", 6}}));
    EXPECT_EQ(deviceKey(0x0291), (Bytes{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13, 0x30, 0x31, 0xF0, 0x99, 0xB6, 0x42,
                                        0x0C, 0x8E, 0xF0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x10, 0x23}));
    const std::vector<AG> written = {{"00:1A:7D:DA:71:13", 3, "abcd", 1},
                                     {"F0:99:B6:42:0C:8E", 15, "", 2},
                                     {"11:22:33:44:55:66", 1, "1234", 3}};
    EXPECT_TRUE(sameGateways(device->GetAGDeviceList(), written));
    // What is read writes back unchanged.
    ASSERT_TRUE(device->SetAGDeviceList(device->GetAGDeviceList()));
    EXPECT_TRUE(sameGateways(device->GetAGDeviceList(), written));

    // A list with one bad entry writes nothing at all.
    const Bytes kept = deviceKey(0x0291);
    const int sets = psSets();
    EXPECT_FALSE(device->SetAGDeviceList({{"11:22:33:44:55:66", 1, "1234", 1}, {"00:1A:7D:DA:71:13", 3, "9999", 2}}));
    EXPECT_FALSE(device->SetAGDeviceList({{"11:22:33:44:55:66", 1, "1234", 1}, {"not an address", 3, "", 2}}));
    EXPECT_EQ(psSets(), sets);
    EXPECT_EQ(deviceKey(0x0291), kept);

    // An empty list empties the key.
    ASSERT_TRUE(device->SetAGDeviceList({}));
    EXPECT_EQ(deviceKey(0x0291), Bytes());
    EXPECT_TRUE(device->GetAGDeviceList().empty());

    // The helpers the device offers for the same forms.
    const uint8_t table[5] = {0xAB, 0xCD, 0x00, 0x07, 0x99};
    EXPECT_EQ(device->GetPincodeFromBytes(table, 5, 0), "abcd");
    EXPECT_EQ(device->GetPincodeFromBytes(table, 5, 1), "0007");
    EXPECT_EQ(device->GetPincodeFromBytes(table, 5, 2), "") << "half a word";
    EXPECT_EQ(device->GetPincodeFromBytes(table, 5, -1), "");
    EXPECT_TRUE(CVDevice::AGDeviceListOrdering({"", 0, "", 1}, {"", 0, "", 2}));
    EXPECT_FALSE(CVDevice::AGDeviceListOrdering({"", 0, "", 2}, {"", 0, "", 2}));
}

TEST_F(DevicePairedDevicesTest, ForgettingTheFirstDeviceOnEveryProfile)
{
    // The history after forgetting device 0 of the two ranked 0, 1: device 1,
    // now at index 0, stays ranked first.
    struct History {
        uint16_t key, copy;
        Bytes after;
    };
    const History oldForm = {0x02B3, 0x02AF, {0x10, 0x00, 0x00, 0x00}};
    const History form2010 = {0x02B3, 0, {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    const History adk2 = {0x2637, 0, {0xFF, 0xF0, 0xFF, 0xFF}};
    struct Case {
        const char* profile;
        const History& history;
    };
    const Case cases[] = {
        {"Dobbin", form2010},  {"Vorn", oldForm}, {"VornHD", oldForm}, {"Brackley", oldForm}, {"Tolvan", form2010},
        {"BigTolvan", form2010}, {"MiniTolvan", adk2}, {"Ostrel", adk2}, {"Fennick", adk2},   {"Marlet", adk2},
    };
    ASSERT_EQ(std::size(cases), profiles::all().size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const profiles::Profile& p = profiles::byName(c.profile);
        plug(p);
        const int sets = psSets();
        EXPECT_FALSE(device->ForgetPairedDevice(2)) << "not paired";
        EXPECT_EQ(psSets(), sets);
        ASSERT_TRUE(device->ForgetPairedDevice(0));
        EXPECT_EQ(device->GetNumPairedDevices(), 1u);
        EXPECT_EQ(device->GetPairedDeviceBTAddress(0), addressText(p.paired[1].address));
        EXPECT_EQ(device->GetPairedDeviceName(0), keepsNames(p) ? p.paired[1].name : "");
        EXPECT_EQ(device->GetPairedDeviceBTAddress(1), "");
        EXPECT_EQ(deviceKey(c.history.key), c.history.after);
        if (c.history.copy) {
            EXPECT_EQ(deviceKey(c.history.copy), c.history.after);
        }
        ASSERT_TRUE(device->ForgetPairedDevice(0));
        EXPECT_EQ(device->GetNumPairedDevices(), 0u);
        EXPECT_FALSE(device->ForgetPairedDevice(0));
    }
}

// ADK2 firmware keeps its records where only the ADK2 configuration finds
// them: a device that has the CSR configuration for it forgets nothing.
TEST_F(DevicePairedDevicesTest, AdkFirmwareUnderTheCsrConfigurationForgetsNothing)
{
    plug(profiles::byName("Vorn"), usbsim::Mode::HID, false);
    ps->set(0x0292, wordsOf({0x81, 0x02, 0x81, 0x12, 0x11, 0x30, 0x04, 0x13, 0x00, 0x00, 0x00, 0x00}));
    buildDevice();
    ASSERT_EQ(device->GetConfigType(), CVDevice::e_configCSR);
    ASSERT_TRUE(device->IsADK2());
    const int sets = psSets();
    EXPECT_FALSE(device->ForgetPairedDevice(0));
    EXPECT_EQ(psSets(), sets);
}

// The history codec the device keeps for the CSR family.
TEST_F(DevicePairedDevicesTest, ConnectionHistoryForms)
{
    struct Case {
        const char* what;
        bool format2010;
        Bytes bytes;
        Bytes entries;
    };
    const Case cases[] = {
        {"old form", false, {0x12, 0x30, 0x00, 0x00}, {1, 2, 3, 0, 0, 0, 0, 0}},
        {"2010 form", true, {0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(take(CVDevice::GetDeviceConnectionPrioritiesForPSKeyBytes(c.bytes.data(),
                                                                             static_cast<unsigned>(c.bytes.size()),
                                                                             c.format2010),
                       8),
                  c.entries);
        EXPECT_EQ(take(CVDevice::GetPSKeyBytesForDeviceConnectionPriorities(c.entries.data(), c.format2010),
                       static_cast<unsigned>(c.bytes.size())),
                  c.bytes);
    }
    // Stream-endpoint ids: bits 1 to 0 of byte 2 index + 1 of 16 bytes or more.
    Bytes attributes(16, 0);
    attributes[3] = 0xFE;
    EXPECT_EQ(CVDevice::GetPairedDeviceA2dpSeidForPSKeyBytes(1, attributes.data(), 16), 2);
    EXPECT_EQ(CVDevice::GetPairedDeviceA2dpSeidForPSKeyBytes(1, attributes.data(), 15), 0);
    EXPECT_EQ(CVDevice::GetPairedDeviceA2dpSeidForPSKeyBytes(8, attributes.data(), 16), 0);
    EXPECT_EQ(CVDevice::GetPairedDeviceA2dpSeidForPSKeyBytes(1, nullptr, 16), 0);
}

// Every operation answers nothing (0, -1, false, empty) for a device whose
// configuration reaches no device.
TEST_F(DevicePairedDevicesTest, ADeviceThatReachesNothingAnswersNothing)
{
    CVObjPtr<CVDevice> nowhere(new CVDevice(0x1F6F, 0x03, CVDevice::e_modeHID, kSerial, nullptr, nullptr));
    CVDevice& d = *nowhere;
    EXPECT_EQ(d.GetNumPairedDevices(), 0u);
    EXPECT_EQ(d.GetPairedDeviceName(0), "");
    EXPECT_EQ(d.GetPairedDeviceBTAddress(0), "");
    EXPECT_EQ(d.GetA2dpPreferredDeviceBTAddress(), "");
    EXPECT_EQ(d.GetA2dpPreferredDeviceIndex(), -1);
    EXPECT_TRUE(d.GetAGDeviceList().empty());
    EXPECT_EQ(d.GetAGPincodeOffset("0000"), -1);
    const struct {
        const char* what;
        bool result;
    } writers[] = {
        {"preferred by index", d.SetA2dpPreferredDeviceIndex(0)},
        {"preferred cleared", d.SetA2dpPreferredDeviceIndex(-1)},
        {"preferred by address", d.SetA2dpPreferredDeviceBTAddress("00:1A:7D:DA:71:13")},
        {"gateways", d.SetAGDeviceList({{"00:1A:7D:DA:71:13", 3, "", 1}})},
        {"forget", d.ForgetPairedDevice(0)},
    };
    for (const auto& w : writers)
        EXPECT_FALSE(w.result) << w.what;
}
