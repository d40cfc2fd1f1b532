// The frame's entry points on a simulated bus: location search, presence,
// peek, DFU test, ids, walk.
#include "sim_fixture.h"

#include <usb.h>

namespace {

const char kSerialA[] = "Corvane_00025b0a1b2c"; // the device reports lower-case hex
// The dongle's serial is upper case where kSerialA is lower case, so an exact match and a
// case-folded match are both exercised.
const char kSerialDongle[] = "Corvane_00025B0A1B2E";

} // namespace

// Puts two headsets and a dongle on one bus, so that each lookup has wrong candidates to pass
// over.
class LocationSearchTest : public SimBusTest {
protected:
    void SetUp() override
    {
        SimBusTest::SetUp();
        // This headset must be added first: the table row without a location expects the first
        // device on the bus, product id 0x41.
        a = &bus.add(usbsim::hidBulkHeadset(0x41, kSerialA));
        b = &bus.add(usbsim::hidReportsHeadset(0x13, "Corvane_FF"));
        dongle = &bus.add(usbsim::dongle(kSerialDongle));
    }

    // Product id and interface number of what UsbApiPeekDevice finds, or {0, -1}.
    std::pair<int, int> peek(const char *location)
    {
        // Each lookup takes a new lock, because a lock that already holds a device answers from
        // that handle without searching the bus.
        UsbApiLock *lock = UsbApiCreateLock("test");
        std::pair<int, int> found{ 0, -1 };
        if (UsbApiPeekDevice(location, lock))
            found = { GetPID(lock->device), lock->device->interface_number };
        // The ids were copied into found beforehand, since freeing the lock closes the device they
        // are read from.
        UsbApiFreeLock(lock);
        return found;
    }

    usbsim::Device *a = nullptr, *b = nullptr, *dongle = nullptr;
};

TEST_F(LocationSearchTest, Table)
{
    // These strings must outlive the table, whose rows keep only their c_str() pointers.
    const std::string portA = a->portPath();
    const std::string fileA = a->fileName();
    const struct {
        const char *name;
        const char *location;
        int pid;
        int interface;
    } table[] = {
        { "port path", portA.c_str(), 0x41, 0 },
        { "libusb's file name (the device number) is no location", fileA.c_str(), 0, -1 },
        { "serial, same case", kSerialA, 0x41, 0 },
        { "serial in upper-case hex folds to the device's lower case", "Corvane_00025B0A1B2C", 0x41, 0 },
        { "11 hex digits: compared with port paths only", "Corvane_00025B0A1B2", 0, -1 },
        { "lower-case prefix is not a serial location", "corvane_00025b0a1b2c", 0, -1 },
        { "unprogrammed serial", "Corvane_FF", 0x13, 0 },
        { "unknown serial", "Corvane_0123456789AB", 0, -1 },
        { "no location: the first device", nullptr, 0x41, 0 },
        { "the dongle only on interface 4", kSerialDongle, 0x33, 4 },
    };
    for (const auto &row : table)
        EXPECT_EQ(std::make_pair(row.pid, row.interface), peek(row.location)) << row.name;
}

TEST_F(LocationSearchTest, DongleNeverFoundOnInterfaceZeroAndReturnedUnclaimed)
{
    // find_device is called directly here, not through a UsbApi entry point, so the test
    // initialises the library and scans the bus itself.
    device_init();
    device_rescan_usb(1);
    // This call and the next differ only in the fourth argument: with 1 the dongle is not found,
    // with 0 it comes back on interface 4.
    EXPECT_EQ(nullptr, find_device(3, 3, 0, 1, kSerialDongle));
    device *d = find_device(3, 3, 0, 0, kSerialDongle);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(4, d->interface_number);
    EXPECT_EQ(0, bus.claimedInterfaces()) << "the host's HID driver keeps the dongle's interface";
    device_close(d);
}

TEST_F(SimBusTest, HeadsetAttachedInHidOrDfuFormAndTheDongleFlag)
{
    auto &headset = bus.add(usbsim::hidBulkHeadset(0x41, kSerialA));
    bus.add(usbsim::dongle(kSerialDongle));
    // Starts at a value the call does not report, so the 0 expected below proves that the flag was
    // written.
    int manual = -1;
    EXPECT_EQ(2, UsbApiIsHeadsetAttached(kSerialA, nullptr, &manual));
    EXPECT_EQ(0, manual);
    EXPECT_EQ(2, UsbApiIsHeadsetAttached(kSerialDongle, nullptr, &manual));
    EXPECT_EQ(1, manual);
    headset.setMode(usbsim::Mode::DFU);
    EXPECT_EQ(2, UsbApiIsHeadsetAttached(headset.portPath().c_str(), nullptr, &manual));
    EXPECT_EQ(0, manual);
    headset.unplug();
    // The dongle is still attached at this point, so -93 also shows that a named location does not
    // fall back to another device.
    EXPECT_EQ(-93, UsbApiIsHeadsetAttached(kSerialA, nullptr, &manual));
    EXPECT_EQ(2, UsbApiIsHeadsetAttached(nullptr, nullptr, nullptr)) << "the dongle is still there";
}

TEST_F(SimBusTest, PeekWithAHeldDeviceDoesNotTouchTheBus)
{
    auto &headset = bus.add(usbsim::hidBulkHeadset(0x41, kSerialA));
    UsbApiLock *lock = UsbApiCreateLock("held");
    ASSERT_EQ(1, UsbApiPeekDevice(kSerialA, lock));
    EXPECT_EQ(USBAPI_MODE_HID, lock->mode);
    headset.unplug();
    // Read after the unplug, so that the difference covers the second peek alone. That peek still
    // returns 1: success means the lock holds a handle, not that the device is present.
    uint64_t before = bus.calls();
    EXPECT_EQ(1, UsbApiPeekDevice(kSerialA, lock));
    EXPECT_EQ(before, bus.calls());
    UsbApiFreeLock(lock); // closes the stale handle cleanly
}

TEST_F(SimBusTest, IsDfuAndIds)
{
    auto &headset = bus.add(usbsim::hidBulkHeadset(0x41, kSerialA));
    EXPECT_EQ(0, UsbApiIsDFU(kSerialA, nullptr));
    int pid = 0, vid = 0, mode = 0;
    EXPECT_EQ(1, UsbApiGetVIDPid(kSerialA, &pid, &vid, &mode));
    EXPECT_EQ(0x41, pid);
    EXPECT_EQ(0x1F6F, vid);
    EXPECT_EQ(USBAPI_MODE_HID, mode);

    headset.setMode(usbsim::Mode::DFU);
    // The copied path stays usable as a location after the unplug below, where both calls must
    // return 0.
    const std::string file = headset.portPath();
    EXPECT_EQ(1, UsbApiIsDFU(file.c_str(), nullptr));
    EXPECT_EQ(1, UsbApiGetVIDPid(file.c_str(), &pid, &vid, &mode));
    EXPECT_EQ(0x8000, pid);
    EXPECT_EQ(USBAPI_MODE_DFU, mode);

    headset.unplug();
    // An absent device gives the same 0 as the headset in HID mode above, so this result alone
    // cannot tell the two apart.
    EXPECT_EQ(0, UsbApiIsDFU(file.c_str(), nullptr));
    EXPECT_EQ(0, UsbApiGetVIDPid(file.c_str(), &pid, &vid, &mode));
}

TEST_F(SimBusTest, IdsOfAnAutoSwitchedHeadsetSwitchItAndReportItAbsent)
{
    auto &headset = bus.add(usbsim::hidReportsHeadset(0x03, kSerialA));
    int pid = 0, vid = 0, mode = 0;
    EXPECT_EQ(0, UsbApiGetVIDPid(kSerialA, &pid, &vid, &mode));
    // The id query only starts the switch. Sleeping on the simulated bus gives the headset time to
    // come back in HCI mode.
    bus.sleepMs(2000);
    EXPECT_EQ(usbsim::Mode::HCI, headset.mode());
}

namespace {

// State passed to the walk callback through its user pointer. When rescan is true, toUnplug must
// be set, as the callback dereferences it.
struct WalkLog {
    usbsim::Bus *bus = nullptr;
    usbsim::Device *toUnplug = nullptr;
    std::vector<std::string> found;
    bool rescan = false;
};

void recordAndMaybeRescan(struct usb_device *dev, const char *filename, void *user)
{
    auto *log = static_cast<WalkLog *>(user);
    log->found.push_back(filename);
    // The name is already pushed, so size 1 means the first callback, and the unplug happens once
    // per log.
    if (log->rescan && log->found.size() == 1) {
        log->toUnplug->unplug();
        device_rescan_usb(1); // frees the unplugged device's usb_device
    }
}

} // namespace

TEST_F(SimBusTest, WalkEndsAfterACallbackThatRescans)
{
    auto &first = bus.add(usbsim::hidBulkHeadset(0x41, "Corvane_000000000001"));
    auto &second = bus.add(usbsim::hidBulkHeadset(0x41, "Corvane_000000000002"));
    bus.add(usbsim::hidBulkHeadset(0x41, "Corvane_000000000003"));
    bus.add(usbsim::foreignDevice());

    WalkLog log;
    EXPECT_EQ(1, UsbApiWalk(UsbCorvaneDeviceFilter, recordAndMaybeRescan, nullptr, &log));
    EXPECT_EQ(3u, log.found.size()) << "foreign devices are not walked";

    // The callback for the first headset unplugs the second, the entry the walk would visit next.
    // The rescan frees that entry, so following the old list would read freed memory.
    log = WalkLog{ &bus, &second, {}, true };
    EXPECT_EQ(1, UsbApiWalk(UsbCorvaneDeviceFilter, recordAndMaybeRescan, nullptr, &log));
    // One name is expected although the third headset is still attached: the walk stops rather
    // than resuming on the new list.
    ASSERT_EQ(1u, log.found.size()) << "the walk went on over a bus list that a rescan replaced";
    EXPECT_EQ(first.portPath(), log.found[0]);

    // A new walk starts from the rescanned list and finds the first and third headsets.
    log = WalkLog{};
    UsbApiWalk(UsbCorvaneDeviceFilter, recordAndMaybeRescan, nullptr, &log);
    EXPECT_EQ(2u, log.found.size());
}

namespace {

// Accepts every device and asks for interface 0, so a dongle opened on interface 4 shows that the
// walk overrides the filter's choice.
int takeHidInterfaceZero(struct usb_device *dev, void *user, filter_result *result)
{
    result->configuration = 0;
    result->interface = 0;
    result->altsetting = 0;
    result->interface_number = 0;
    return 1;
}

// Stores the handle without closing it. The walk leaves it open, so the test must call
// device_close on each one.
void keepOpened(device *dev, void *user) { static_cast<std::vector<device *> *>(user)->push_back(dev); }

} // namespace

TEST_F(SimBusTest, WalkOpensTheDongleOnInterfaceFourWithoutAuxiliaryClaim)
{
    bus.add(usbsim::dongle(kSerialDongle));
    bus.add(usbsim::hidBulkHeadset(0x41, kSerialA));
    std::vector<device *> opened;
    UsbApiWalk(takeHidInterfaceZero, nullptr, keepOpened, &opened);
    ASSERT_EQ(2u, opened.size());
    EXPECT_EQ(0x33, GetPID(opened[0]));
    EXPECT_EQ(4, opened[0]->interface_number);
    EXPECT_EQ(-1, opened[0]->aux_interface);
    EXPECT_EQ(0, opened[1]->interface_number);
    EXPECT_EQ(2, bus.claimedInterfaces()) << "interface 4 of the dongle and interface 0 of the headset";
    for (device *d : opened)
        device_close(d);
}

TEST_F(SimBusTest, WalkHandsOverAHandleWhoseClaimFailed)
{
    // The host's HID driver often holds the interface; discovery still needs
    // the handle to read the device's identity.
    auto &headset = bus.add(usbsim::hidBulkHeadset(0x41, kSerialA));
    // One claim of interface 0 fails. The handle must still reach the callback, with claimed at 0.
    headset.faults().claimFailures = 1;
    headset.faults().claimInterface = 0;
    std::vector<device *> opened;
    UsbApiWalk(takeHidInterfaceZero, nullptr, keepOpened, &opened);
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(0, opened[0]->claimed);
    EXPECT_EQ(0, bus.claimedInterfaces());
    device_close(opened[0]); // releases nothing it does not hold
}
