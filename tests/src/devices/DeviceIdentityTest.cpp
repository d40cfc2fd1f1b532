// The device object on simulated devices of every product profile: which
// product and family it finds in each mode, its versions, dates and
// identity, PS-key routing by logical key, and a device that outlives the
// record that listed it.
#include "DeviceSimFixture.h"

#include <cstdlib>

namespace {

constexpr int kPsSet = 2;
constexpr uint16_t kVarPs = 0x7003;

CVDevice::tConfigType familyOf(const profiles::Profile& p)
{
    return p.family == profiles::Family::ADK2 ? CVDevice::e_configADK2 : CVDevice::e_configCSR;
}

} // namespace

class DeviceIdentityTest : public DeviceSimTest {
protected:
    int psSets() const { return bccmd->commands(kPsSet, kVarPs); }
};

// In HCI mode the hardware model code names the product; the product id is
// resolved from the overlay banks; the family decides the configuration.
TEST_F(DeviceIdentityTest, EveryProfileInHciModeIsIdentifiedByItsModelCode)
{
    for (const profiles::Profile& p : profiles::all()) {
        SCOPED_TRACE(p.name);
        plug(p);
        EXPECT_EQ(device->GetProductType(), p.productType);
        EXPECT_EQ(device->GetProductString(), p.name);
        EXPECT_EQ(device->GetConfigType(), familyOf(p));
        EXPECT_EQ(device->GetADK2Config() != nullptr, p.family == profiles::Family::ADK2);
        EXPECT_NE(device->GetCSRConfig(), nullptr);
        EXPECT_EQ(device->GetPID(), p.hidProductId);
        EXPECT_TRUE(device->SetDeviceConfig(p.vendorId, 0x8000, CVDevice::e_modeHCI, kSerial));
        EXPECT_EQ(psSets(), 0) << "identification wrote a key";
    }
}

// In HID mode the product id names the product without any PS-key traffic
// (the dongle in audio mode answers none); every other mode is recovery.
TEST_F(DeviceIdentityTest, ProductIdsInHidModeAndEveryOtherModeGiveTheTableProduct)
{
    struct Case {
        unsigned pid;
        unsigned mode;
        CVDevice::tProductType type;
        const char* name;
        CVDevice::tConfigType config;
    };
    const unsigned hid = CVDevice::e_modeHID, dfu = CVDevice::e_modeDFU;
    const Case cases[] = {
        {0x33, hid, CVDevice::e_productDobbin, "Dobbin", CVDevice::e_configCSR},
        {0x03, hid, CVDevice::e_productVorn, "Vorn", CVDevice::e_configCSR},
        {0x13, hid, CVDevice::e_productBrackley, "Brackley", CVDevice::e_configCSR},
        {0x23, hid, CVDevice::e_productTolvan, "Tolvan", CVDevice::e_configCSR},
        {0x40, hid, CVDevice::e_productTolvan, "Tolvan", CVDevice::e_configCSR},
        {0x43, hid, CVDevice::e_productBigTolvan, "BigTolvan", CVDevice::e_configCSR},
        {0x4F, hid, CVDevice::e_productMiniTolvan, "MiniTolvan", CVDevice::e_configADK2},
        {0x53, hid, CVDevice::e_productOstrel, "Ostrel", CVDevice::e_configADK2},
        {0x4B, hid, CVDevice::e_productFennick, "Fennick", CVDevice::e_configADK2},
        {0x47, hid, CVDevice::e_productMarlet, "Marlet", CVDevice::e_configADK2},
        {0x44, hid, CVDevice::e_productUnknown, "Unknown", CVDevice::e_configCSR},
        {0x4F, dfu, CVDevice::e_productDFURecovery, "DFURecovery", CVDevice::e_configCSR},
        {0x33, CVDevice::e_modeSerialFlashUpdate, CVDevice::e_productDFURecovery, "DFURecovery",
         CVDevice::e_configCSR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pid 0x" << std::hex << c.pid << " mode " << c.mode);
        usbsim::Device& sim = bus.add(c.pid == 0x33 ? usbsim::dongle(kSerial) : usbsim::hidReportsHeadset(c.pid, kSerial),
                                      static_cast<usbsim::Mode>(c.mode == hid ? 1 : 3));
        auto model = sim.model<usbsim::BccmdModel>();
        CVObjPtr<CVUSBConnection> usb(new CVUSBConnection(nullptr, nullptr, nullptr, 0x1F6F, static_cast<int>(c.pid),
                                                          kSerial, sim.portPath()));
        CVObjPtr<CVDevice> dev(new CVDevice(0x1F6F, c.pid, c.mode, kSerial, nullptr, usb.get()));
        EXPECT_EQ(dev->GetProductType(), c.type);
        EXPECT_EQ(dev->GetProductString(), c.name);
        EXPECT_EQ(dev->GetConfigType(), c.config);
        EXPECT_NE(dev->GetDeviceConfig(), nullptr) << "a device always has a configuration";
        EXPECT_EQ(dev->SetDeviceConfig(0x1F6F, c.pid, c.mode, kSerial), c.type != CVDevice::e_productUnknown);
        EXPECT_EQ(model->commands(), 0);
        bus.remove(sim);
    }
    EXPECT_EQ(CVDevice::GetProductString(static_cast<CVDevice::tProductType>(12)), "Unknown");
}

// The dongle's family follows the platform of its firmware: ADK2 firmware
// gets the ADK2 configuration, the 2010 SDK the CSR one.
TEST_F(DeviceIdentityTest, DongleFamilyFollowsItsFirmwarePlatform)
{
    struct Case {
        uint16_t word1;
        CVDevice::tConfigType config;
    };
    for (const Case& c : {Case{0x8102, CVDevice::e_configADK2}, Case{0x8100, CVDevice::e_configCSR},
                          Case{0x0102, CVDevice::e_configCSR}}) {
        SCOPED_TRACE(c.word1);
        plug(profiles::byName("Dobbin"), usbsim::Mode::HCI, false);
        std::vector<uint16_t> firmware = ps->get(0x0292);
        firmware[1] = c.word1;
        ps->set(0x0292, firmware);
        buildDevice();
        EXPECT_EQ(device->GetProductType(), CVDevice::e_productDobbin);
        EXPECT_EQ(device->GetConfigType(), c.config);
        EXPECT_EQ(device->IsADK2(), c.config == CVDevice::e_configADK2);
    }
}

// A new identification within the family keeps the configuration object;
// one that changes the family replaces it, and whoever still holds the old
// one can go on using it.
TEST_F(DeviceIdentityTest, ConfigurationIsReplacedOnlyWhenTheFamilyChanges)
{
    plug(profiles::byName("Brackley"));
    const std::shared_ptr<CVDeviceConfig> first = device->GetDeviceConfig();
    EXPECT_TRUE(device->SetDeviceConfig(0x1F6F, 0x23, CVDevice::e_modeHID, kSerial));
    EXPECT_EQ(device->GetProductType(), CVDevice::e_productTolvan);
    EXPECT_EQ(device->GetDeviceConfig(), first);

    EXPECT_TRUE(device->SetDeviceConfig(0x1F6F, 0x4F, CVDevice::e_modeHID, kSerial));
    EXPECT_EQ(device->GetConfigType(), CVDevice::e_configADK2);
    EXPECT_NE(device->GetDeviceConfig(), first);
    EXPECT_EQ(first->GetHardwareVersion(), "0601 0210 0100 0000");
}

// Versions, dates and identity texts of every profile. Dates that the
// firmware text does not hold (day 00, month 13) are invalid, not guessed.
TEST_F(DeviceIdentityTest, VersionsDatesAndIdentityOfEveryProfile)
{
    struct Date {
        int year, month, day; // 0: invalid
    };
    struct Case {
        const char* profile;
        const char* hardware;
        const char* firmware;
        const char* marketing;
        const char* manufactured;
        Date firmwareDate, dspDate;
        bool v2, platformFlag;
        unsigned platform;
        bool speaker, callerId, serialFlash;
    };
    const Case cases[] = {
        {"Dobbin", "0801 0210 0000 0000", "8101 0065 1022 0910 0000 0000", "1.0", "2009-10-22", {0, 0, 0},
         {2009, 10, 22}, true, false, 5, false, false, false},
        {"Vorn", "0504 0210 0000 0000", "5832 0165 1130 0903 1910 0000", "1.0", "2009-11-30", {2010, 3, 19},
         {2009, 11, 30}, true, false, 5, false, false, false},
        {"VornHD", "0901 0210 0000 0000", "5832 0165 0626 0906 2609 0000", "1.0", "2009-06-26", {2009, 6, 26},
         {2009, 6, 26}, false, false, 5, false, false, false},
        {"Brackley", "0601 0210 0100 0000", "5832 0205 0423 1006 2810 0000", "1.0", "2000-04-23", {2010, 6, 28},
         {2010, 4, 23}, false, false, 5, false, true, true},
        {"Tolvan", "0701 0210 0000 0000", "8101 8010 0819 0108 0911 0000", "1.0", "2001-08-19", {2011, 8, 9},
         {2001, 8, 19}, true, true, 0, true, false, false},
        {"BigTolvan", "0B01 0210 0000 0000", "8101 8120 0314 0212 0000 0000", "1.2", "2002-03-14", {0, 0, 0},
         {2002, 3, 14}, true, true, 0, true, false, false},
        {"MiniTolvan", "0E01 0210 0100 0000", "8102 8132 0521 0413 0000 0000", "1.3", "2004-05-21", {0, 0, 0},
         {2004, 5, 21}, true, true, 2, true, true, true},
        {"Ostrel", "0F01 0210 0000 0000", "8102 8102 0902 0414 0000 0000", "1.0", "2004-09-02", {0, 0, 0},
         {2004, 9, 2}, true, true, 2, true, false, false},
        {"Fennick", "0D01 0210 0100 0000", "8102 8112 1130 0413 0000 0000", "1.1", "2004-11-30", {0, 0, 0},
         {2004, 11, 30}, true, true, 2, false, true, true},
        {"Marlet", "0C01 0210 0000 0000", "8102 8102 0210 0515 0000 0000", "1.0", "2005-02-10", {0, 0, 0},
         {2005, 2, 10}, true, true, 2, false, false, false},
    };
    auto expectDate = [](const wxDateTime& got, const Date& want) {
        if (want.year == 0) {
            EXPECT_FALSE(got.IsValid());
            return;
        }
        ASSERT_TRUE(got.IsValid());
        EXPECT_EQ(got.GetYear(), want.year);
        EXPECT_EQ(got.GetMonth() + 1, want.month);
        EXPECT_EQ(got.GetDay(), want.day);
    };
    ASSERT_EQ(std::size(cases), profiles::all().size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const profiles::Profile& p = profiles::byName(c.profile);
        plug(p);
        EXPECT_EQ(device->GetHardwareVersion(), c.hardware);
        EXPECT_EQ(device->GetHWModel(), wxString(c.hardware).Left(2));
        EXPECT_EQ(device->GetFirmwareVersion(), c.firmware);
        EXPECT_EQ(device->GetFirmwareMarketingVersion(), c.marketing);
        EXPECT_EQ(device->GetManufacturingDate(), c.manufactured);
        expectDate(device->GetFirmwareDate(), c.firmwareDate);
        expectDate(device->GetDSPDate(), c.dspDate);
        EXPECT_EQ(device->UsesVersion2Format(), c.v2);
        EXPECT_EQ(device->IsFirmwarePlatformVersionSupported(), c.platformFlag);
        EXPECT_EQ(device->Is2009OrEarlierSDK(), !c.platformFlag);
        EXPECT_EQ(device->GetFirmwarePlatformVersion(), c.platform);
        EXPECT_EQ(device->Is2010SDK(), c.platformFlag && c.platform == 0);
        EXPECT_EQ(device->IsADK2(), c.platformFlag && c.platform == 2);
        EXPECT_FALSE(device->IsADK1());
        EXPECT_EQ(device->IsSpeaker(), c.speaker);
        EXPECT_EQ(device->HasCallerID(), c.callerId);
        EXPECT_EQ(device->HasSerialFlash(c.hardware), c.serialFlash);
        EXPECT_TRUE(device->HardwareSettingsSupported());

        EXPECT_EQ(device->GetFriendlyName(), wxString::FromUTF8(p.friendlyName.c_str()));
        EXPECT_EQ(device->GetBTAddressForCorvane(), "00:02:5B:0A:1B:2C");
        std::unique_ptr<uint8_t[]> address(device->GetBTAddressBytesForCorvane());
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(Bytes(address.get(), address.get() + 6), (Bytes{0x00, 0x02, 0x5B, 0x0A, 0x1B, 0x2C}));
        EXPECT_EQ(device->GetManufacturingSerialNumber(), "CV12047731");
        EXPECT_EQ(device->GetLocation(), kSerial);
        EXPECT_STREQ(device->GetRequiredDeviceLocation(), kSerial);
        EXPECT_TRUE(device->IsConnectedUSB(nullptr));
        EXPECT_FALSE(device->IsConnectedBluetooth());
    }
}

// The MSP versions exist on Brackley devices only: the bundled one from the
// firmware text, the installed one from key 8, read once and then cached.
TEST_F(DeviceIdentityTest, MspVersionsOfBrackleyAreCachedAfterTheFirstRead)
{
    plug(profiles::byName("Brackley"));
    EXPECT_EQ(device->GetBundledMSPVersion(), "042310");
    EXPECT_EQ(device->GetInstalledMSPVersion(), "041000");
    const int before = requests();
    EXPECT_EQ(device->GetInstalledMSPVersion(), "041000");
    EXPECT_EQ(requests(), before);

    plug(profiles::byName("Tolvan"));
    EXPECT_EQ(device->GetBundledMSPVersion(), "");
    EXPECT_EQ(device->GetInstalledMSPVersion(), "");
}

// The dongle in audio mode answers no PS keys: no hardware version, without
// asking, and no hardware settings unless every hardware is allowed.
TEST_F(DeviceIdentityTest, DongleInAudioModeHasNoHardwareVersion)
{
    plug(profiles::byName("Dobbin"), usbsim::Mode::HID);
    EXPECT_TRUE(device->IsDobbinInHID());
    EXPECT_EQ(device->GetHardwareVersion(), "");
    EXPECT_FALSE(device->HardwareSettingsSupported());
    setenv("ALL_HARDWARE_SUPPORTED", "", 1);
    EXPECT_TRUE(device->HardwareSettingsSupported());
    unsetenv("ALL_HARDWARE_SUPPORTED");
    EXPECT_EQ(requests(), 0);
}

// The firmware-version key has a fixed address in every family; a logical
// key the family lacks, or a paired device above the eighth, is refused and
// never reaches the device as PS key 0; a value wider than its bit field is
// refused with nothing written.
TEST_F(DeviceIdentityTest, KeyRoutingRefusesAbsentKeysAndOverWideValues)
{
    for (const char* name : {"Vorn", "Fennick"}) {
        SCOPED_TRACE(name);
        plug(profiles::byName(name));
        EXPECT_EQ(device->GetAddressForPsKey(e_psKey_FirmwareVersion), 0x0292u);
        EXPECT_EQ(device->GetAddressForPsKey(e_psKey_ButtonDialLinkFlags), 0x02ACu);
        EXPECT_EQ(device->GetNumBytesOfPsKey(e_psKey_PairedDevice0), name == std::string("Vorn") ? 86u : 62u);
    }

    plug(profiles::byName("Vorn"));
    ps->set(0x0000, {0x1234});
    EXPECT_EQ(device->GetPairedDeviceBTAddress(0), "00:1A:7D:DA:71:13");
    const int before = requests();
    EXPECT_EQ(device->GetPairedDeviceBTAddress(8), ""); // only eight paired devices
    EXPECT_EQ(device->GetPairedDeviceBTAddress(15), "");
    unsigned len = 99;
    EXPECT_EQ(device->ReadPSKeyBytes(e_psKey_PromptVolume, &len), nullptr); // not in the CSR family
    EXPECT_EQ(len, 0u);
    const uint8_t two[2] = {0x00, 0x01};
    EXPECT_FALSE(device->WritePSKeyBytes(e_psKey_PromptVolume, two, 2));
    EXPECT_FALSE(device->WritePSKeyBitfieldUInt(e_psKey_UsageCounters, 0, 15, 0, 1));
    EXPECT_FALSE(device->ErasePSKey(e_psKey_BLELinkKey));
    EXPECT_TRUE(device->ResetUSR21ForDobbin()); // its key does not exist here: nothing written
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(ps->get(0x0000), std::vector<uint16_t>{0x1234});

    const Bytes flags = deviceKey(0x02AC);
    EXPECT_FALSE(device->WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 1, 0, 4));
    EXPECT_FALSE(device->WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 3, 5, 0));
    EXPECT_FALSE(device->WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 16, 0, 0));
    EXPECT_EQ(deviceKey(0x02AC), flags);
    EXPECT_TRUE(device->WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 5, 4, 3));
    EXPECT_EQ(wordsOf(deviceKey(0x02AC))[0], wordsOf(flags)[0] | 0x0030);
    EXPECT_EQ(device->ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 5, 4), 3u);
    EXPECT_EQ(device->ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 1, 5, 4), 0u); // beyond the key
}

// The device list drops its record (connection first, then the device)
// while a worker still holds the device: the device goes on working over
// its connection, and both go when the worker lets go.
TEST_F(DeviceIdentityTest, DeviceOutlivesTheRecordThatListedIt)
{
    plug(profiles::byName("Fennick"));
    struct Record {
        CVObjPtr<CVUSBConnection> connection;
        CVObjPtr<CVDevice> device;
    };
    std::unique_ptr<Record> record(new Record{connection, device});
    connection = CVObjPtr<CVUSBConnection>();
    device = CVObjPtr<CVDevice>();
    CVObjPtr<CVDevice> worker = record->device;

    record->connection = CVObjPtr<CVUSBConnection>();
    record.reset();

    EXPECT_EQ(worker->GetFriendlyName(), "Corvane Fennick");
    EXPECT_EQ(worker->GetLocation(), kSerial);
    EXPECT_TRUE(worker->WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 0, 0, 0));
    EXPECT_EQ(wordsOf(deviceKey(0x02AC))[0] & 1, 0);
    worker = CVObjPtr<CVDevice>();
}
