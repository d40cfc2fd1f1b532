// The USB library on a bus that behaves like Debian's libusb 0.1 and real
// headsets: device-number file names that change at each re-enumeration,
// locations by port path, kernel drivers bound on HID and HCI interfaces,
// HCI events in 16-byte packets without zero-length packets, DFU devices
// that are and are not manifestation tolerant.
#include "dfu.h"
#include "dfu_files.h"
#include "hci.h"
#include "sim_fixture.h"

#include "usbapi_log.h"

#include <cstdio>
#include <functional>
#include <set>

namespace {

struct LogLines {
    std::vector<std::string> lines;
    static void collect(void *context, UsbApiLogLevel, const char *, int, const char *text)
    {
        static_cast<LogLines *>(context)->lines.push_back(text);
    }
    bool contains(const std::string &part) const
    {
        for (const std::string &l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

void noProgress(void *, int, eUsbApiStatus) {}

std::string kSerialOf(unsigned n)
{
    char serial[32];
    snprintf(serial, sizeof serial, "Corvane_00025B0A%04X", n);
    return serial;
}

// Answers every HCI command with one event of the size given (code 0xFF,
// parameter length, a counting pattern), as the chip sends it: packets of the
// endpoint's size and no zero-length packet after a full one.
class EventSource : public usbsim::InterfaceHandler {
public:
    std::vector<size_t> sizes; // one per command, in order
    size_t next = 0;
    static std::vector<uint8_t> event(size_t size)
    {
        std::vector<uint8_t> e(size);
        e[0] = 0xFF;
        e[1] = static_cast<uint8_t>(size - 2);
        for (size_t i = 2; i < size; i++)
            e[i] = static_cast<uint8_t>(i * 7 + size);
        return e;
    }
    usbsim::Reply control(usbsim::Device &dev, const usbsim::Setup &s, std::vector<uint8_t> &) override
    {
        if (s.requestType != 0x20 || next >= sizes.size())
            return usbsim::Reply::Pass;
        dev.sendIn(0x81, event(sizes[next++]), 1, false);
        return usbsim::Reply::Ack;
    }
};

} // namespace

class RealLinuxTest : public SimBusTest {
protected:
    void SetUp() override
    {
        SimBusTest::SetUp();
        bus.setBehaviour(usbsim::Behaviour::real());
    }

    int update(const Bytes &file, const std::string &location)
    {
        return UsbApiPerformUpdate(location.c_str(), file.data(), file.size(), nullptr, noProgress, 0, 75.0f);
    }

    // File names the library saw for one device in the transcript's usb_open calls.
    std::set<std::string> openedFileNames(const usbsim::Device &d)
    {
        std::set<std::string> names;
        for (const auto &r : calls("usb_open"))
            if (r.device == d.name())
                names.insert(r.args.substr(0, r.args.find(' ')));
        return names;
    }
};

// On the real-headset timing profile: each switch and reset takes 1-3 s to
// come back, longer than a search that switched the device waits for it.
TEST_F(RealLinuxTest, FullUpdateFromHidModeFindsTheDeviceByItsPortPathAfterEachSwitch)
{
    const usbsim::Personality headsets[] = { usbsim::hidBulkHeadset(0x41, ""), usbsim::hidReportsHeadset(0x03, "") };
    for (const usbsim::Personality &personality : headsets) {
        SCOPED_TRACE(personality.hidProduct);
        usbsim::Device &headset = bus.add(personality);
        headset.setTimingProfile(usbsim::TimingProfile::RealHeadset);
        const std::string location = headset.portPath();
        const std::string firstFile = headset.fileName();
        EXPECT_EQ("usbhid", headset.kernelDriver(0));
        EXPECT_NE(location, firstFile);
        bus.clearTranscript();

        const Bytes payload = firmwarePayload(5000);
        ASSERT_EQ(0, update(dfuFile(payload), location));
        EXPECT_EQ(payload, headset.store().get("firmware.bin"));
        bus.sleepMs(4000);
        EXPECT_EQ(usbsim::Mode::HID, headset.mode());
        EXPECT_GE(headset.enumerations(), 4); // HID, HCI, DFU, HID
        // A new device number at every enumeration, each found by the port path.
        EXPECT_GE(openedFileNames(headset).size(), 3u);
        EXPECT_NE(firstFile, headset.fileName());
        EXPECT_GE(bus.count("usb_detach_kernel_driver_np"), 1u); // usbhid in HID mode
        EXPECT_EQ(0, headset.model<usbsim::DfuModel>()->resetsWhileManifesting());
        bus.remove(headset);
    }
}

TEST_F(RealLinuxTest, TheDeviceListShowsPortPaths)
{
    usbsim::Device &a = bus.add(usbsim::hidReportsHeadset(0x03, "Corvane_00025B0A1B2C"), usbsim::Mode::HCI);
    bus.add(usbsim::foreignDevice());
    usbsim::Device &b = bus.add(usbsim::hidBulkHeadset(0x41, "Corvane_00025B0A1B2D"));
    std::vector<std::string> seen;
    auto found = [](struct usb_device *, const char *location, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(location);
    };
    UsbApiWalk(UsbCorvaneDeviceFilter, found, nullptr, &seen);
    EXPECT_EQ((std::vector<std::string>{ a.portPath(), b.portPath() }), seen);

    // The port path names the device for every entry point, also after it re-enumerated.
    a.setMode(usbsim::Mode::HCI);
    int pid = 0, vid = 0, mode = 0;
    ASSERT_EQ(1, UsbApiGetVIDPid(a.portPath().c_str(), &pid, &vid, &mode));
    EXPECT_EQ(0x8000, pid);
    EXPECT_EQ(USBAPI_MODE_HCI, mode);
    EXPECT_EQ(0, UsbApiGetVIDPid(a.fileName().c_str(), &pid, &vid, &mode)) << "a device-number name is no location";
}

// Tolerant, late, and not tolerant as DFU 1.0 describes it (waits in
// dfuMANIFEST-SYNC for a status request, then dfuMANIFEST, then
// dfuMANIFEST-WAIT-RESET without answering): each update succeeds and the
// device is never reset while it manifests.
TEST_F(RealLinuxTest, UpdatesOfTolerantAndNonTolerantDevicesNeverResetWhileManifesting)
{
    const struct {
        const char *name;
        std::function<void(usbsim::DfuOptions &)> set;
    } table[] = {
        { "manifestation tolerant", [](usbsim::DfuOptions &) {} },
        { "tolerant, manifests 4 s longer than announced",
          [](usbsim::DfuOptions &o) { o.actualManifestMs = o.manifestMs + 4000; } },
        { "not tolerant: dfuMANIFEST-WAIT-RESET", [](usbsim::DfuOptions &o) { o.manifestationTolerant = false; } },
        { "not tolerant: manifests on a status request, then silent",
          [](usbsim::DfuOptions &o) { o.manifestOnStatusRequest = true; } },
    };
    unsigned seed = 1;
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        usbsim::Device &headset = bus.add(usbsim::hidBulkHeadset(0x41, kSerialOf(seed)));
        auto model = headset.model<usbsim::DfuModel>();
        row.set(model->options());
        const Bytes payload = firmwarePayload(3000, seed++);
        EXPECT_EQ(0, update(dfuFile(payload), headset.portPath()));
        EXPECT_EQ(0, model->resetsWhileManifesting());
        EXPECT_EQ(1, model->manifestations());
        EXPECT_EQ(payload, headset.store().get("firmware.bin"));
        bus.sleepMs(4000);
        EXPECT_EQ(usbsim::Mode::HID, headset.mode());
        bus.remove(headset);
    }
}

TEST_F(RealLinuxTest, HciEventsAreReadWholeAcross16BytePackets)
{
    usbsim::Device &headset = bus.add(usbsim::hidReportsHeadset(0x03, ""), usbsim::Mode::HCI);
    auto source = std::make_shared<EventSource>();
    // Sizes around the packet boundaries, a long one, one too long for the
    // buffer (given up whole), then a short one read cleanly after it.
    source->sizes = { 15, 16, 32, 48, 3, 17, 200, 250, 15 };
    headset.addHandler(usbsim::Mode::HCI, 0, source);
    EXPECT_EQ("btusb", headset.kernelDriver(0));

    device_init();
    device_rescan_usb(1);
    device *dev = find_hci_device(0, headset.portPath().c_str());
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ("", headset.kernelDriver(0)) << "btusb detached before the claim";
    const unsigned char command[3] = { 0x01, 0x10, 0x00 };
    for (size_t size : source->sizes) {
        SCOPED_TRACE(size);
        ASSERT_EQ(3, device_hci_output(dev, command, sizeof command));
        unsigned char buffer[HCI_EVENT_BUFFER_SIZE];
        int got = device_hci_input(dev, buffer, sizeof buffer);
        if (size > sizeof buffer) {
            EXPECT_EQ(-EOVERFLOW, got);
            continue;
        }
        ASSERT_EQ(static_cast<int>(size), got);
        EXPECT_EQ(EventSource::event(size), std::vector<uint8_t>(buffer, buffer + got));
    }
    EXPECT_EQ(0u, headset.pendingIn(0x81));
    device_close(dev);
}

TEST_F(RealLinuxTest, PsKeysThroughTheHciInterfaceThatBtusbHeld)
{
    usbsim::Device &headset = bus.add(usbsim::hidReportsHeadset(0x03, ""), usbsim::Mode::HCI);
    const std::string location = headset.portPath();
    // 30 words: the answer event spans several 16-byte packets.
    std::vector<unsigned char> value(60);
    for (size_t i = 0; i < value.size(); i++)
        value[i] = static_cast<unsigned char>(i * 3 + 1);
    ASSERT_EQ(0, UsbApiWritePSKeyBytes(location.c_str(), nullptr, 0x0280, value.data(), 60));
    unsigned char *read = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(0, UsbApiReadPSKeyBytes(location.c_str(), nullptr, 0x0280, &read, &count));
    EXPECT_EQ(value, std::vector<unsigned char>(read, read + count));
    UsbApiFreeMem(read);
}

// A headset that switches or detaches by itself is off the bus when its
// handle is closed: that is how every update ends, and no error.
TEST_F(RealLinuxTest, ClosingADeviceThatLeftTheBusLogsNoError)
{
    struct Errors {
        std::vector<std::string> lines;
        static void collect(void *context, UsbApiLogLevel level, const char *, int, const char *text)
        {
            if (level >= USBAPI_LOG_LEVEL_WARNING)
                static_cast<Errors *>(context)->lines.push_back(text);
        }
    };
    for (int gone : { ENODEV, ENXIO }) {
        SCOPED_TRACE(gone);
        usbsim::Behaviour behaviour = usbsim::Behaviour::real();
        behaviour.goneIsNoDev = gone == ENODEV;
        bus.setBehaviour(behaviour);
        usbsim::Device &headset = bus.add(usbsim::hidReportsHeadset(0x03, ""), usbsim::Mode::HCI);
        device_init();
        device_rescan_usb(1);
        device *dev = find_hci_device(0, headset.portPath().c_str());
        ASSERT_NE(nullptr, dev);
        headset.unplug();
        Errors errors;
        UsbApiSetLogSink(Errors::collect, &errors);
        device_close(dev);
        UsbApiSetLogSink(nullptr, nullptr);
        EXPECT_TRUE(errors.lines.empty()) << testing::PrintToString(errors.lines);
        bus.remove(headset);
    }
}

TEST_F(RealLinuxTest, DevicesThatCannotBeOpenedAreNamedWithTheUdevRule)
{
    usbsim::Device &headset = bus.add(usbsim::hidBulkHeadset(0x41, ""));
    headset.faults().openFailures = 1000;
    headset.faults().openErrno = EACCES;
    LogLines log;
    UsbApiSetLogSink(LogLines::collect, &log);
    EXPECT_EQ(-93, UsbApiIsHeadsetAttached(headset.portPath().c_str(), nullptr, nullptr));
    UsbApiSetLogSink(nullptr, nullptr);
    EXPECT_TRUE(log.contains("is on the bus but cannot be opened")) << testing::PrintToString(log.lines);
    EXPECT_TRUE(log.contains("70-corvane-updater.rules"));
    EXPECT_TRUE(log.contains(headset.portPath()));
}
