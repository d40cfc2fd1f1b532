// The discovery thread polling the simulated bus while another thread reads
// the list through views, and while a listed headset is updated (run under
// ThreadSanitizer too).
#include "DevicesListFixture.h"

#include "devices/FWUpdateThread.h"
#include "net/Backend.h"
#include "TempHome.h"
#include "usbapi.h"
#include "usbclock.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace {
const char* kSerialA = "Corvane_00025B0A1B2C";
const char* kSerialB = "Corvane_00025B0A1B2D";
} // namespace

TEST_F(DevicesListTest, DiscoveryScansWhileAnotherThreadReadsTheList)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startDiscovery();
    std::atomic<bool> stopReading{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!stopReading.load()) {
            {
                CVDevicesInfo info = manager->Info();
                std::vector<CVObjPtr<CVDevice>> devices;
                info.GetDevices(devices);
                EXPECT_EQ(info.NumDevices(), static_cast<long>(devices.size()));
                for (long i = 0; i < info.NumDevices(); ++i) {
                    CVObjPtr<CVUSBConnection> c = info.GetUSBConnection(static_cast<unsigned long>(i));
                    EXPECT_EQ(i, info.GetOffset(c));
                    EXPECT_EQ(i, info.GetLocationOffset(c->GetLocation()));
                }
                info.IsFwUpdateInProgress();
                info.GetFwUpdateProgress();
                info.IsSyncBusy();
            }
            reads.fetch_add(1);
            UsbClockSleepMs(70);
        }
    });

    usbsim::Device& a = plug(vorn, kSerialA);
    EXPECT_TRUE(waitOnBus([&] { return listedIds() == std::vector<std::string>{kSerialA}; }));
    plug(vorn, kSerialB, usbsim::Mode::HCI);
    EXPECT_TRUE(waitOnBus([&] { return listedIds().size() == 2; }));
    a.unplug();
    EXPECT_TRUE(waitOnBus([&] { return listedIds() == std::vector<std::string>{kSerialB}; }));
    a.replug();
    a.setMode(usbsim::Mode::HCI);
    EXPECT_TRUE(waitOnBus([&] { return listedIds().size() == 2; }));

    stopReading.store(true);
    reader.join();
    EXPECT_GT(reads.load(), 10);
    // Additions and removals, in order: A, B, A gone, A back (whose new
    // object may reuse the old one's address).
    const std::vector<EventRecorder::Event> got = events.events();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(got[0].device, got[2].device);
    EXPECT_NE(got[0].device, got[1].device);
    // The manager goes while its thread may be scanning: it waits for it.
    stop();
}

// A filter given before discovery starts holds from its first scan: the
// headset it leaves out is never listed, not even once (the command line
// names one headset with two attached).
TEST_F(DevicesListTest, AFilterSetBeforeDiscoveryStartsHoldsFromTheFirstScan)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    plug(vorn, kSerialA);
    plug(vorn, kSerialB);
    manager.reset(new CVDevicesManager(&events, nullptr, nullptr, nullptr, false));
    events.manager = manager.get();
    manager->filterDevices(kSerialB);
    manager->StartDiscovery();
    ASSERT_TRUE(waitOnBus([&] { return listedIds() == std::vector<std::string>{kSerialB}; }));
    EXPECT_EQ(1u, events.events().size()) << "only the named headset was ever added";
    stop();
}

// The switch out of HID mode and the serial-number rewrite (with its device
// reset) wait on the device; meanwhile other threads read the list.
TEST_F(DevicesListTest, ListStaysReadableWhileADeviceIsSwitchedOrGivenASerial)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    for (usbsim::Mode mode : {usbsim::Mode::HID, usbsim::Mode::HCI}) {
        startManual();
        usbsim::Device& a = plug(vorn, "Corvane_BAD", mode);
        std::atomic<uint64_t> scanEnd{0};
        const uint64_t start = bus.nowMs();
        std::thread scanning([&] {
            scanner->updateDeviceTree();
            scanEnd.store(bus.nowMs());
        });
        bus.sleepMs(20);
        uint64_t viewAt = 0;
        {
            CVDevicesInfo info = manager->Info();
            viewAt = bus.nowMs();
            EXPECT_EQ(0, info.NumDevices());
        }
        scanning.join();
        // The device's own wait is long enough to tell the two apart.
        EXPECT_GT(scanEnd.load() - start, 100u) << usbsim::modeName(mode);
        EXPECT_LT(viewAt, scanEnd.load()) << usbsim::modeName(mode);
        stop();
        bus.remove(a);
    }
}

// A thread holding the USB mutex writes a PS key while another holds a view:
// the connection's cache drop reaches the device without the list's lock.
TEST_F(DevicesListTest, KeyWriteUnderTheUsbLockDoesNotWaitForTheList)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    startManual();
    plug(vorn, "Corvane_00025B0A1B2C", usbsim::Mode::HCI);
    scan();
    CVObjPtr<CVUSBConnection> connection = manager->Info().GetUSBConnection(0);
    ASSERT_TRUE(connection);
    CVDevicesInfo view = manager->Info(); // held throughout
    bool written = false;
    std::thread writer([&] {
        UsbApiLock* lock = UsbApiCreateLock("test writer");
        const unsigned char name[] = {0x00, 0x41, 0x00, 0x42};
        written = connection->WritePSKeyBytes(0x108, 0, name, sizeof name, false, lock);
        UsbApiFreeLock(lock);
    });
    writer.join();
    EXPECT_TRUE(written);
    view.Release();
}

// Discovery keeps polling the bus while one of two listed headsets is
// updated on its worker (settings backup, DFU download, the headset leaving
// and coming back, restore) and a third thread polls the update's state
// through the connection and through views of the list. The poller sleeps on
// the bus clock between looks, so virtual time runs on while it waits.
TEST_F(DevicesListTest, DiscoveryScansWhileAnUpdateRunsAndAnotherThreadPollsItsStatus)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    TempHome home; // the settings backup lands in the user data folder
    Backend::Enable(false); // as the program starts: no backend steps
    startDiscovery();
    usbsim::Device& updated = plug(vorn, kSerialA, usbsim::Mode::HCI);
    plug(vorn, kSerialB, usbsim::Mode::HCI);
    ASSERT_TRUE(waitOnBus([&] { return listedIds().size() == 2; }));
    CVObjPtr<CVDevice> device;
    CVObjPtr<CVUSBConnection> connection;
    {
        CVDevicesInfo info = manager->Info();
        const long offset = info.GetLocationOffset(kSerialA);
        ASSERT_GE(offset, 0);
        device = info.GetDevice(static_cast<unsigned long>(offset));
        connection = info.GetUSBConnection(static_cast<unsigned long>(offset));
    }

    std::vector<unsigned char> image(20000 + 16);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 7 + 3);
    ASSERT_EQ(0, DfuAddSuffix(image.data(), image.size(), 0x1F6F, 0xFFFF, 0xFFFF));
    const std::string file = home.Path() + "/fw.dfu";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));

    connection->ResetFwUpdateState();
    ASSERT_TRUE(FWUpdateThread::Reflash(device, connection.get(), "", "", "", "", "app", "1.0", "", home.Path(),
                                        nullptr, wxString::FromUTF8(file), "", 0, "", "", e_fwUpdateMode_update));

    struct Look {
        efwUpdateStatus status;
        int progress;
        bool inProgress; // as the list tells it
        bool listed;
    };
    std::vector<Look> looks;
    std::thread poller([&] {
        // At most an hour of virtual time; an update takes well under a minute.
        for (int i = 0; i < 72000; ++i) {
            Look look{};
            look.status = connection->GetFwUpdateStatus();
            look.progress = connection->GetFwUpdateProgress();
            {
                CVDevicesInfo info = manager->Info();
                look.inProgress = info.IsFwUpdateInProgress();
                look.listed = info.GetOffset(connection) >= 0;
                info.GetFwUpdateProgress();
            }
            looks.push_back(look);
            if (look.status != e_none && !CVUSBConnection::IsFwUpdateInProgress(look.status))
                return;
            UsbClockSleepMs(50);
        }
    });
    connection->WaitFwUpdate();
    poller.join();

    EXPECT_EQ(e_fw_update_complete, connection->GetFwUpdateStatus())
        << std::string(connection->GetFwUpdateError().utf8_str());
    const std::vector<uint8_t>& written = updated.store().get("firmware.bin");
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end() - 16), written);
    ASSERT_FALSE(looks.empty());
    EXPECT_EQ(e_fw_update_complete, looks.back().status);
    EXPECT_EQ(100, looks.back().progress);
    const long busy = std::count_if(looks.begin(), looks.end(), [](const Look& l) {
        return l.status == e_fw_update_in_progress && l.inProgress;
    });
    EXPECT_GT(busy, 10) << "the poller saw the update run";
    EXPECT_TRUE(std::all_of(looks.begin(), looks.end(), [](const Look& l) { return l.listed; }))
        << "the headset stays listed while its update runs, also off the bus";
    EXPECT_TRUE(std::is_sorted(looks.begin(), looks.end(),
                               [](const Look& a, const Look& b) { return a.progress < b.progress; }));
    // Discovery went on: both headsets are listed afterwards.
    EXPECT_TRUE(waitOnBus([&] { return listedIds().size() == 2; }));

    device = CVObjPtr<CVDevice>();
    connection = CVObjPtr<CVUSBConnection>();
    stop();
    Backend::Enable(true);
}
