// Discovery scans applied to the device list, one scan at a time.
#include "DevicesListFixture.h"

#include <type_traits>

namespace {
const char* kSerialA = "Corvane_00025B0A1B2C";
const char* kSerialB = "Corvane_00025B0A1B2D";

static_assert(!std::is_copy_constructible<CVDevicesInfo>::value, "a view holds its thread's lock: no copies");
static_assert(!std::is_copy_assignable<CVDevicesInfo>::value, "a view holds its thread's lock: no copies");
} // namespace

TEST_F(DevicesListTest, PlugUnplugReplugInAnotherModeAndTwoDevices)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    scan();
    EXPECT_TRUE(listedIds().empty());

    usbsim::Device& a = plug(vorn, kSerialA);
    scan();
    ASSERT_EQ(std::vector<std::string>{kSerialA}, listedIds());
    CVObjPtr<CVDevice> deviceA = manager->Info().GetDevice(0);
    scan(); // unchanged: no event, same objects
    EXPECT_EQ(deviceA.get(), manager->Info().GetDevice(0).get());

    usbsim::Device& b = plug(vorn, kSerialB);
    scan();
    ASSERT_EQ((std::vector<std::string>{kSerialA, kSerialB}), listedIds());
    CVObjPtr<CVDevice> deviceB = manager->Info().GetDevice(1);

    a.unplug();
    scan();
    ASSERT_EQ(std::vector<std::string>{kSerialB}, listedIds());

    // Back in HCI mode: listed again under its serial with the HCI ids.
    a.replug();
    a.setMode(usbsim::Mode::HCI);
    scan();
    ASSERT_EQ((std::vector<std::string>{kSerialB, kSerialA}), listedIds());
    CVObjPtr<CVDevice> deviceA2;
    {
        CVDevicesInfo info = manager->Info();
        deviceA2 = info.GetDevice(1);
        EXPECT_EQ(CVUSBConnection::kHciProductId, info.GetUSBConnection(1)->GetPID(true));
        EXPECT_EQ(1, info.GetLocationOffset(kSerialA));
        EXPECT_EQ(1, info.GetLocationOffset(wxString(a.portPath())));
    }
    EXPECT_NE(deviceA.get(), deviceA2.get());

    // Both leave in one scan.
    a.unplug();
    b.unplug();
    scan();
    EXPECT_TRUE(listedIds().empty());

    const std::vector<EventRecorder::Event> expected = {
        {deviceA.get(), true},  {deviceB.get(), true},  {deviceA.get(), true},
        {deviceA2.get(), true}, {deviceB.get(), true}, {deviceA2.get(), true},
    };
    const std::vector<EventRecorder::Event> got = events.events();
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(expected[i].device, got[i].device) << "event " << i;
        // Additions are reported once listed, removals while still listed.
        EXPECT_TRUE(got[i].listed) << "event " << i;
    }
}

TEST_F(DevicesListTest, ModeChangeWithinOneScanRefreshesTheSameRecord)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    usbsim::Device& a = plug(vorn, kSerialA);
    scan();
    CVObjPtr<CVDevice> device = manager->Info().GetDevice(0);
    a.setMode(usbsim::Mode::HCI);
    scan();
    CVDevicesInfo info = manager->Info();
    ASSERT_EQ(1, info.NumDevices());
    EXPECT_EQ(device.get(), info.GetDevice(0).get());
    EXPECT_EQ(CVUSBConnection::kHciProductId, info.GetUSBConnection(0)->GetPID(true));
    EXPECT_EQ(1u, events.events().size());
}

// A walk that saw the headset in HCI mode, applied after the headset was
// switched back to HID: identifying it as an HCI device would read its PS
// keys, and any access in HID mode switches this model out of it again.
TEST_F(DevicesListTest, ScanTakenBeforeASwitchBackToHidLeavesTheHeadsetInHid)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    usbsim::Device& a = plug(vorn, kSerialA, usbsim::Mode::HCI);
    scan();
    ASSERT_EQ(std::vector<std::string>{kSerialA}, listedIds());
    CVObjPtr<CVUSBConnection> connection = manager->Info().GetUSBConnection(0);
    USBDeviceInfo seenInHci;
    seenInHci.serial = seenInHci.id = kSerialA;
    seenInHci.location = connection->GetOSLocation().ToStdString();
    seenInHci.vendorId = connection->GetVID();
    seenInHci.productId = CVUSBConnection::kHciProductId;
    seenInHci.mode = 2;
    const uint64_t walkStartedAt = CVUSBConnection::ModeSwitchClock();

    ASSERT_TRUE(connection->SwitchBackToHID());
    ASSERT_EQ(usbsim::Mode::HID, a.mode());
    manager->updateUSBDevices({seenInHci}, walkStartedAt);
    EXPECT_EQ(usbsim::Mode::HID, a.mode());
    EXPECT_EQ(vorn.hidProductId, connection->GetPID(true));

    // The next walk sees the HID form and keeps the same record.
    scan();
    EXPECT_EQ(usbsim::Mode::HID, a.mode());
    ASSERT_EQ(std::vector<std::string>{kSerialA}, listedIds());
    EXPECT_EQ(connection.get(), manager->Info().GetUSBConnection(0).get());
}

TEST_F(DevicesListTest, DeviceMidUpdateStaysListedOffTheBusAndIsRefreshedOnReturn)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    usbsim::Device& a = plug(vorn, kSerialA);
    scan();
    CVObjPtr<CVDevice> device = manager->Info().GetDevice(0);
    CVObjPtr<CVUSBConnection> connection = manager->Info().GetUSBConnection(0);
    for (efwUpdateStatus status : {e_fw_backup_in_progress, e_fw_backup_complete, e_fw_update_in_progress}) {
        connection->SetFwUpdateStatus(status);
        connection->SetFWUpdateProgress(40);
        a.unplug();
        scan();
        ASSERT_EQ(std::vector<std::string>{kSerialA}, listedIds()) << status;
        EXPECT_TRUE(manager->Info().IsFwUpdateInProgress());
        EXPECT_EQ(40, manager->Info().GetFwUpdateProgress());
        a.replug();
        a.setMode(usbsim::Mode::DFU);
        scan();
        ASSERT_EQ(1, manager->Info().NumDevices());
        EXPECT_EQ(device.get(), manager->Info().GetDevice(0).get());
    }
    connection->SetFwUpdateStatus(e_fw_update_complete);
    a.unplug();
    scan();
    EXPECT_TRUE(listedIds().empty());
    EXPECT_EQ(2u, events.events().size());
}

TEST_F(DevicesListTest, SerialRewriteRunsOnceAndTheDeviceComesBackUnderItsAddress)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    usbsim::Device& a = plug(vorn, "Corvane_BAD", usbsim::Mode::HID);
    const std::string firstLocation = a.portPath();

    // HID first: switched to HCI (where its address can be read), not listed.
    scan();
    EXPECT_TRUE(listedIds().empty());
    EXPECT_EQ(usbsim::Mode::HCI, a.mode());

    // HCI: its serial number is rewritten from its address, the device is
    // reset, and it is not listed in this pass.
    scan();
    EXPECT_TRUE(listedIds().empty());
    bus.sleepMs(3000);
    ASSERT_TRUE(CVDevicesManager::isValidSerial(a.serial())) << a.serial();

    scan();
    ASSERT_EQ(std::vector<std::string>{a.serial()}, listedIds());
    CVObjPtr<CVDevice> device = manager->Info().GetDevice(0);
    const wxString address = device->GetBTAddressForCorvane();
    EXPECT_EQ(address, CVDevicesManager::serialToBtAddr(wxString(a.serial())));
    EXPECT_TRUE(events.events().size() == 1 && events.events()[0].device == device.get());
}

// A serial number set to a short text (a PSR file can do that) on a model
// that the device search switches to HCI by itself: one reset makes the
// firmware boot with the new number, and the next scan lists the headset.
TEST_F(DevicesListTest, SerialRewriteOfASelfSwitchingModelTakesOneReset)
{
    const profiles::Profile& tolvan = profiles::byName("Tolvan");
    startManual();
    usbsim::Device& a = plug(tolvan, "Cor", usbsim::Mode::HID);
    scan();
    ASSERT_EQ(usbsim::Mode::HCI, a.mode());

    const size_t resetsBefore = bus.count("usb_reset");
    const uint64_t startMs = bus.nowMs();
    scan();
    EXPECT_EQ(1u, bus.count("usb_reset") - resetsBefore);
    EXPECT_LT(bus.nowMs() - startMs, 5000u) << "the rewrite waits for a form the headset never takes";
    EXPECT_TRUE(listedIds().empty());
    EXPECT_EQ("Corvane_00025B0A1B3F", a.serial());

    scan();
    EXPECT_EQ(std::vector<std::string>{"Corvane_00025B0A1B3F"}, listedIds());
}

TEST_F(DevicesListTest, SerialRewriteIsNotRetriedAtTheSameLocation)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    usbsim::Device& a = plug(vorn, "Corvane_BAD", usbsim::Mode::HCI);
    // The rewrite "takes" nowhere: the device keeps enumerating without a
    // serial number.
    scan();
    bus.sleepMs(3000);
    a.setNextSerial("Corvane_BAD");
    a.setMode(usbsim::Mode::HCI);
    const size_t writesBefore = bus.count("usb_control_msg");
    scan();
    // Listed under its location, without a second rewrite.
    ASSERT_EQ(std::vector<std::string>{a.portPath()}, listedIds());
    const size_t perScan = bus.count("usb_control_msg") - writesBefore;
    scan();
    EXPECT_EQ(std::vector<std::string>{a.portPath()}, listedIds());
    // A listed, unchanged device costs no more than its first identification.
    EXPECT_LE(bus.count("usb_control_msg") - writesBefore - perScan, perScan);
}

TEST_F(DevicesListTest, DuplicateSerialIsReportedAndRefusedByThatId)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    usbsim::Device& a = plug(vorn, kSerialA);
    usbsim::Device& b = plug(vorn, kSerialA);
    scan();
    CVDevicesInfo info = manager->Info();
    ASSERT_EQ(1, info.NumDevices());
    EXPECT_TRUE(info.IsAmbiguousId(kSerialA));
    EXPECT_EQ(-1, info.GetLocationOffset(kSerialA));
    wxString error;
    EXPECT_EQ(-1, info.GetWriterOffset(kSerialA, &error));
    EXPECT_TRUE(error.Contains(kSerialA)) << error;
    error.clear();
    EXPECT_EQ(-1, info.GetWriterOffset(wxString(), &error));
    EXPECT_FALSE(error.empty());
    // By its bus location the listed one can still be named.
    const wxString listedAt = info.GetUSBConnection(0)->GetOSLocation();
    EXPECT_TRUE(listedAt == wxString(a.portPath()) || listedAt == wxString(b.portPath()));
    EXPECT_EQ(0, info.GetWriterOffset(listedAt, nullptr));
    info.Release();

    b.unplug();
    scan();
    CVDevicesInfo after = manager->Info();
    EXPECT_FALSE(after.IsAmbiguousId(kSerialA));
    EXPECT_EQ(0, after.GetLocationOffset(kSerialA));
}

TEST_F(DevicesListTest, WriterWithoutLocationNeedsExactlyOneDevice)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    struct Case {
        int devices;
        long expected;
    };
    for (const Case& c : {Case{0, -1}, Case{1, 0}, Case{2, -1}}) {
        if (c.devices >= 1 && bus.devices().size() < 1)
            plug(vorn, kSerialA);
        if (c.devices >= 2)
            plug(vorn, kSerialB);
        scan();
        wxString error;
        CVDevicesInfo info = manager->Info();
        EXPECT_EQ(c.expected, info.GetWriterOffset(wxString(), &error)) << c.devices << " devices";
        EXPECT_EQ(c.expected < 0, !error.empty()) << c.devices << " devices";
        if (c.devices == 2) {
            EXPECT_EQ(1, info.GetWriterOffset(kSerialB, nullptr));
        }
    }
}

TEST_F(DevicesListTest, FilterListsOnlyTheNamedLocation)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    plug(vorn, kSerialA);
    usbsim::Device& b = plug(vorn, kSerialB);
    manager->filterDevices(wxString(b.portPath()));
    manager->filterDevices(kSerialA); // a second filter changes nothing
    scan();
    EXPECT_TRUE(manager->IsFiltering());
    EXPECT_EQ(std::vector<std::string>{kSerialB}, listedIds());
}

TEST_F(DevicesListTest, SerialFormAndAddressText)
{
    struct Case {
        const char* serial;
        bool valid;
        const char* address;
    };
    for (const Case& c : {Case{"Corvane_001A2B3C4d5e", true, "00:1A:2B:3C:4d:5e"}, Case{"corvane_001A2B3C4D5E", false, ""},
                          Case{"Corvane_001A2B3C4D5", false, ""}, Case{"Corvane_001A2B3C4D5EF", false, ""},
                          Case{"Corvane_001A2B3C4D5G", false, ""}, Case{"", false, ""}}) {
        EXPECT_EQ(c.valid, CVDevicesManager::isValidSerial(std::string(c.serial))) << c.serial;
        EXPECT_EQ(wxString(c.address), CVDevicesManager::serialToBtAddr(c.serial)) << c.serial;
    }
    EXPECT_EQ(-1, CVDevicesInfo().NumDevices());
}
