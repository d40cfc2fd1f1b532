// The discovery thread polling the simulated bus while another thread reads
// the list through views (run under ThreadSanitizer too).
#include "DevicesListFixture.h"

#include "usbapi.h"
#include "usbclock.h"

#include <atomic>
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
