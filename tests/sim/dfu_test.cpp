// The DFU 1.0 device model: runtime detach, download, manifestation, errors,
// read-back and the injected DFU faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "simtest.h"

using namespace usbsim;

namespace {

// One decoded GETSTATUS answer. The result is 6 for a full answer and a negative errno for a
// failed request; in that case the other fields are 0 and mean nothing, so check result first
// where a failure is possible.
struct Status {
    int result;
    uint8_t status;
    uint32_t poll;
    uint8_t state;
};

// The host side of DFU requests on one open, claimed interface.
struct DfuHost {
    // Held by reference and used by the destructor through close(), so a DfuHost must be declared
    // after its bus and device.
    Bus &bus;
    Device &dev;
    usb_dev_handle *h = nullptr;
    // The interface claimed by the last open(), also sent as wIndex of each request. close() needs
    // this stored number, because the device's mode may have changed since.
    int iface = 0;

    // Claims the DFU interface of the current mode: number 2 beside the other HCI interfaces,
    // number 0 in DFU mode. Call it again after each enumeration, as the old handle belongs to the
    // device that left. ASSERT_NE returns from the function, which is why this and enterDfu() are
    // void.
    void open()
    {
        close();
        iface = dev.mode() == Mode::HCI ? 2 : 0;
        h = simtest::openClaimed(dev, iface);
        ASSERT_NE(h, nullptr);
    }
    void close()
    {
        if (h)
            simtest::closeReleased(h, iface);
        // Makes a repeated close, from open() or the destructor, do nothing.
        h = nullptr;
    }
    Status status()
    {
        // Zeroed so that a failed request decodes to zeros and not to stack contents.
        char b[6] = {};
        Status s{usb_control_msg(h, 0xA1, 3, 0, iface, b, 6, 5000), 0, 0, 0};
        s.status = static_cast<uint8_t>(b[0]);
        // The poll time is three bytes, low byte first: B8 0B 00 gives 0xB8 | 0x0B << 8 = 3000.
        // The casts matter where char is signed: 0xB8 would widen to a negative number and set all
        // the upper bits.
        s.poll = static_cast<uint8_t>(b[1]) | static_cast<uint8_t>(b[2]) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 16;
        s.state = static_cast<uint8_t>(b[4]);
        return s;
    }
    // A class request without data, such as DETACH (0, with the window in ms as value) or
    // CLRSTATUS (4). Gives 0 when accepted and -EPIPE when the device stalls it.
    int request(int req, int value = 0) { return usb_control_msg(h, 0x21, req, value, iface, nullptr, 0, 5000); }
    // Returns the bytes taken or a negative errno. An empty vector sends the zero-length block
    // that ends a download. The data is a copy because usb_control_msg wants a non-const buffer.
    int dnload(int block, std::vector<uint8_t> data)
    {
        return usb_control_msg(h, 0x21, 1, block, iface, reinterpret_cast<char *>(data.data()),
                               static_cast<int>(data.size()), 5000);
    }
    // Reset and wait until the device is back.
    void resetAndWait()
    {
        usb_reset(h);
        // The reset makes the device enumerate anew, so the handle is given up before the wait and
        // callers must open() again.
        close();
        bus.sleepMs(1000);
    }
    // From HCI: DETACH, reset, DFU mode; returns with the DFU interface open.
    void enterDfu()
    {
        // Needs the device in HCI mode, where open() picks the runtime interface.
        open();
        // Opens a window of 4920 ms in which a reset leads to the loader; the reset follows at
        // once. No status is asked for, so this also works with faults that stall the state
        // queries.
        ASSERT_EQ(request(0, 4920), 0);
        resetAndWait();
        ASSERT_EQ(dev.mode(), Mode::DFU);
        open();
    }
    // Blocks of 1023 bytes then the empty block; each block followed by a status.
    std::vector<Status> download(const std::vector<uint8_t> &image)
    {
        // Holds one status per data block. The status after the empty block is left to the caller,
        // who decides how far into the manifestation to ask.
        std::vector<Status> seen;
        int block = 0;
        // After the loop, block is the next free number, which the empty block takes. 2046 bytes
        // go out as blocks 0 and 1 and the empty block 2; 1500 bytes as 1023, 477 and the empty
        // block 2.
        for (size_t off = 0; off < image.size(); off += 1023, ++block) {
            const size_t n = std::min<size_t>(1023, image.size() - off);
            EXPECT_EQ(dnload(block, std::vector<uint8_t>(image.begin() + off, image.begin() + off + n)), static_cast<int>(n));
            seen.push_back(status());
        }
        EXPECT_EQ(dnload(block, {}), 0);
        return seen;
    }
    ~DfuHost() { close(); }
};

// A repeatable pattern, so a test can build the expected image again from its length alone. Blocks
// differ: block 0 starts with 3 and block 1 with (1023 * 7 + 3) mod 256 = 252, so a lost or
// swapped block shows in the comparison.
std::vector<uint8_t> image(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Starts each test with a device in HCI mode, where the runtime DFU interface exists. The members
// are initialised in the order declared and build on each other: dev needs bus, model needs dev,
// host needs both.
struct DfuTest : ::testing::Test {
    simtest::KindBus bus;
    std::vector<std::string> violations;
    Device &dev = bus.add(hidReportsHeadset(), Mode::HCI);
    std::shared_ptr<DfuModel> model = dev.model<DfuModel>();
    DfuHost host{bus, dev};
    void SetUp() override
    {
        ASSERT_NE(model, nullptr);
        // Collects what the bus reports as host misuse. Tests check the count to tell a wrong
        // request by the host from a fault injected into the device.
        bus.setStrict(true, [this](const std::string &v) { violations.push_back(v); });
    }
};

} // namespace

TEST_F(DfuTest, FullUpdateFromRuntimeToNewFirmware)
{
    // The device is still in HCI mode, so this status comes from the runtime interface.
    host.open();
    Status s = host.status();
    EXPECT_EQ(s.result, 6);
    EXPECT_EQ(s.state, dfu::appIDLE);
    ASSERT_EQ(host.request(0, 4920), 0); // DETACH
    EXPECT_EQ(host.status().state, dfu::appDETACH);
    host.resetAndWait();
    ASSERT_EQ(dev.mode(), Mode::DFU);
    host.open();
    s = host.status();
    EXPECT_EQ(s.state, dfu::dfuIDLE);
    EXPECT_EQ(s.status, dfu::OK);

    // Exactly two full blocks, so no short block hints at the end; the empty block alone marks it.
    const std::vector<uint8_t> fw = image(2046);
    const std::vector<Status> seen = host.download(fw);
    ASSERT_EQ(seen.size(), 2u);
    for (const Status &st : seen) {
        EXPECT_EQ(st.state, dfu::dfuDNLOAD_IDLE);
        EXPECT_EQ(st.poll, 3000u) << "the status after a block announces the manifestation time";
    }
    EXPECT_FALSE(dev.firmwareValid()) << "invalid from the first block on";
    // The 3000 ms run from the empty block, not from the first status after it: at 2999 the device
    // is still manifesting, 1 ms later it is done.
    bus.sleepMs(2999);
    EXPECT_EQ(host.status().state, dfu::dfuMANIFEST);
    bus.sleepMs(1);
    s = host.status();
    EXPECT_EQ(s.state, dfu::dfuIDLE);
    EXPECT_EQ(s.status, dfu::OK);
    EXPECT_TRUE(dev.firmwareValid());
    EXPECT_EQ(dev.store().get("firmware.bin"), fw);
    EXPECT_EQ(model->manifestations(), 1);
    // Two data blocks and the empty one.
    EXPECT_EQ(model->counters().dnloads, 3);
    // One after opening the loader, two in download() and two around the end of the manifestation.
    EXPECT_EQ(model->counters().getStatus, 5) << "the runtime interface's requests are not counted";
    host.resetAndWait();
    EXPECT_EQ(dev.mode(), Mode::HID);
    EXPECT_TRUE(violations.empty());
}

TEST_F(DfuTest, StatusBytesOnTheWire)
{
    host.enterDfu();
    ASSERT_EQ(host.dnload(0, image(100)), 100);
    char b[6];
    // Read raw, since status() would hide the byte order. 3000 is 0x0BB8 and travels as B8 0B 00;
    // the 05 after it is the state dfuDNLOAD_IDLE.
    ASSERT_EQ(usb_control_msg(host.h, 0xA1, 3, 0, 0, b, 6, 5000), 6);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{0x00, 0xB8, 0x0B, 0x00, 0x05, 0x00}));
    char state = 0;
    EXPECT_EQ(usb_control_msg(host.h, 0xA1, 5, 0, 0, &state, 1, 5000), 1); // GETSTATE
    EXPECT_EQ(state, dfu::dfuDNLOAD_IDLE);
}

TEST_F(DfuTest, DetachWindowExpiresWithoutReset)
{
    host.open();
    ASSERT_EQ(host.request(0, 4920), 0);
    // 4919 ms is still inside the window and 4920 is outside. Asking for the status in between
    // doesn't prolong it.
    bus.sleepMs(4919);
    EXPECT_EQ(host.status().state, dfu::appDETACH);
    bus.sleepMs(1);
    EXPECT_EQ(host.status().state, dfu::appIDLE);
    host.resetAndWait();
    EXPECT_EQ(dev.mode(), Mode::HID) << "a reset outside the window starts the application";
}

TEST_F(DfuTest, HalfWrittenDeviceComesBackInDfuMode)
{
    host.enterDfu();
    // One accepted block is enough to make the stored firmware invalid, so the device has no
    // application to start.
    ASSERT_EQ(host.dnload(0, image(1023)), 1023);
    ASSERT_EQ(host.status().state, dfu::dfuDNLOAD_IDLE);
    host.resetAndWait();
    EXPECT_EQ(dev.mode(), Mode::DFU);
    dev.unplug();
    dev.replug();
    EXPECT_EQ(dev.mode(), Mode::DFU) << "power cycle: still the loader";
    // A complete second download from block 0 recovers it.
    host.open();
    EXPECT_EQ(host.status().state, dfu::dfuIDLE);
    // The numbering starts again at 0 with the new session; the earlier block 0 doesn't count.
    host.download(image(1500));
    bus.sleepMs(3000);
    EXPECT_EQ(host.status().state, dfu::dfuIDLE);
    EXPECT_EQ(dev.store().get("firmware.bin"), image(1500));
    host.resetAndWait();
    EXPECT_EQ(dev.mode(), Mode::HID);
}

TEST_F(DfuTest, ProtocolErrorsStallAndClearWithClrStatus)
{
    host.enterDfu();
    // The rows share one loader session, so each must leave the device in dfuIDLE for the next.
    // The CLRSTATUS at the end of the loop does that.
    struct Case {
        const char *what;
        std::function<int()> send;
    } cases[] = {
        {"block number out of order", [&] { return host.dnload(1, image(10)); }},
        {"empty DNLOAD with nothing downloaded", [&] { return host.dnload(0, {}); }},
        {"block longer than wTransferSize", [&] { return host.dnload(0, image(1025)); }},
        {"DETACH in DFU mode", [&] { return host.request(0, 1000); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied per row, so that the count of 1 below belongs to this request alone.
        violations.clear();
        EXPECT_EQ(c.send(), -EPIPE);
        Status s = host.status();
        EXPECT_EQ(s.state, dfu::dfuERROR);
        EXPECT_EQ(s.status, dfu::errSTALLEDPKT);
        EXPECT_EQ(violations.size(), 1u);
        EXPECT_EQ(host.request(4), 0); // CLRSTATUS
        EXPECT_EQ(host.status().state, dfu::dfuIDLE);
    }
    violations.clear();
    // The last row ended in dfuIDLE, where there is no error to clear, so the request is itself
    // refused and counted as misuse.
    EXPECT_EQ(host.request(4), -EPIPE) << "CLRSTATUS outside dfuERROR";
    EXPECT_EQ(violations.size(), 1u);
}

TEST_F(DfuTest, RuntimeRefusesDownloadRequests)
{
    host.open();
    EXPECT_EQ(host.dnload(0, image(10)), -EPIPE);
    EXPECT_EQ(violations.size(), 1u);
    // Unlike the loader, the runtime interface stalls without going into an error state, so no
    // CLRSTATUS is needed.
    EXPECT_EQ(host.status().state, dfu::appIDLE);
}

TEST_F(DfuTest, BusyAfterEachBlockMustBeWaitedOut)
{
    // Set before the mode switch; the model keeps its faults and options through the enumeration.
    model->faults().dnbusyAfterEachBlock = true;
    model->options().busyPollMs = 40;
    host.enterDfu();
    ASSERT_EQ(host.dnload(0, image(1023)), 1023);
    Status s = host.status();
    EXPECT_EQ(s.state, dfu::dfuDNBUSY);
    EXPECT_EQ(s.poll, 40u);
    // Waiting exactly the announced time is enough.
    bus.sleepMs(40);
    EXPECT_EQ(host.status().state, dfu::dfuDNLOAD_IDLE);
    ASSERT_EQ(host.dnload(1, image(1023)), 1023);
    EXPECT_EQ(host.status().state, dfu::dfuDNBUSY);
    // No time has passed since the last answer announced 40 ms, so this poll is refused and
    // recorded as a violation.
    EXPECT_EQ(host.status().result, -EPIPE) << "polled before the announced time-out";
    EXPECT_EQ(violations.size(), 1u);
    // 40 ms for each of the two blocks. The refused poll adds nothing.
    EXPECT_EQ(model->counters().busyMs, 80u);
}

TEST_F(DfuTest, DownloadHeldBusyFromTheBlockTheHoldFileNamesUntilItGoes)
{
    // The process id keeps test runs at the same time from sharing a hold file. Its content,
    // written below, is the number of the first block to hold.
    const std::string hold = testing::TempDir() + "dfu-hold-" + std::to_string(getpid());
    { std::ofstream(hold) << "1\n"; }
    model->faults().holdFile = hold;
    model->options().busyPollMs = 40;
    host.enterDfu();
    ASSERT_EQ(host.dnload(0, image(1023)), 1023);
    EXPECT_EQ(host.status().state, dfu::dfuDNLOAD_IDLE) << "block 0 is before the hold";
    ASSERT_EQ(host.dnload(1, image(1023)), 1023);
    // Each poll waits the announced 40 ms, so it is the file and not the clock that keeps the
    // device busy.
    for (int poll = 0; poll < 5; ++poll) {
        const Status s = host.status();
        ASSERT_EQ(s.state, dfu::dfuDNBUSY);
        EXPECT_EQ(s.poll, 40u);
        bus.sleepMs(40);
    }
    // The held block has been received; only its completion is kept back.
    EXPECT_EQ(model->blocksReceived(), 2);
    unlink(hold.c_str());
    EXPECT_EQ(host.status().state, dfu::dfuDNLOAD_IDLE);
    EXPECT_TRUE(violations.empty());
}

TEST_F(DfuTest, BusyAnswersPerBlock)
{
    model->faults().dnbusyAfterEachBlock = true;
    // With a poll time of 0 the host may ask again at once without a violation, so the number of
    // answers, not the time, ends the busy state.
    model->options().busyPollMs = 0;
    model->options().busyAnswersPerBlock = 2;
    host.enterDfu();
    ASSERT_EQ(host.dnload(0, image(1023)), 1023);
    for (int answer = 0; answer < 2; ++answer) {
        const Status s = host.status();
        EXPECT_EQ(s.state, dfu::dfuDNBUSY);
        EXPECT_EQ(s.poll, 0u) << "polled again at once";
    }
    EXPECT_EQ(host.status().state, dfu::dfuDNLOAD_IDLE);

    // Takes effect with the next block. A count of -1 sets no limit, and 50 polls stand in for an
    // endless wait.
    model->options().busyAnswersPerBlock = -1;
    ASSERT_EQ(host.dnload(1, image(1023)), 1023);
    for (int answer = 0; answer < 50; ++answer)
        ASSERT_EQ(host.status().state, dfu::dfuDNBUSY) << "busy for ever";
    EXPECT_TRUE(violations.empty());
}

TEST_F(DfuTest, InjectedDownloadFaults)
{
    struct Case {
        const char *what;
        std::function<void(DfuFaults &)> set;
        int failingBlock;     // block whose DNLOAD or following GETSTATUS fails
        int dnloadResult;     // that DNLOAD's result
        int statusResult;     // the following GETSTATUS's result
        uint8_t state;        // state then
    } cases[] = {
        {"GETSTATUS fails at block 1", [](DfuFaults &f) { f.getStatusFailAtBlock = 1; }, 1, 1023, -EPIPE, dfu::dfuDNLOAD_SYNC},
        {"DNLOAD stall at block 1", [](DfuFaults &f) { f.dnloadStallAtBlock = 1; }, 1, -EPIPE, 6, dfu::dfuERROR},
        {"error status at block 1", [](DfuFaults &f) { f.errorStatusAtBlock = 1; }, 1, 1023, 6, dfu::dfuERROR},
        {"unplugged at block 1", [](DfuFaults &f) { f.unplugAtBlock = 1; }, 1, -ENXIO, -ENXIO, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own bus, because the rows leave their device in error, failing or
        // unplugged.
        simtest::KindBus bus2;
        Device &d = bus2.add(hidReportsHeadset(), Mode::HCI);
        DfuHost h2{bus2, d};
        c.set(d.model<DfuModel>()->faults());
        h2.enterDfu();
        // Block 0 must pass untouched, which shows that the fault hits the chosen block and not
        // the first one.
        ASSERT_EQ(h2.dnload(0, image(1023)), 1023);
        ASSERT_EQ(h2.status().state, dfu::dfuDNLOAD_IDLE);
        EXPECT_EQ(h2.dnload(c.failingBlock, image(1023)), c.dnloadResult);
        Status s = h2.status();
        EXPECT_EQ(s.result, c.statusResult);
        // The state is compared only when an answer arrived, so it is unchecked in the rows whose
        // GETSTATUS fails.
        if (s.result == 6) {
            EXPECT_EQ(s.state, c.state);
        }
        // Holds in each row, since block 0 was taken before the fault struck.
        EXPECT_FALSE(d.firmwareValid());
    }
}

TEST_F(DfuTest, UnpluggedMidDownloadReplugsInDfuMode)
{
    // The device returns by itself 2000 ms after the fault has unplugged it.
    dev.faults().replugAfterMs = 2000;
    model->faults().unplugAtBlock = 2;
    host.enterDfu();
    host.dnload(0, image(1023));
    host.status();
    host.dnload(1, image(1023));
    host.status();
    EXPECT_EQ(host.dnload(2, image(1023)), -ENXIO);
    host.close();
    EXPECT_FALSE(dev.present());
    bus.sleepMs(2000);
    // Blocks 0 and 1 had already made the old firmware invalid, so the device returns as the
    // loader.
    EXPECT_EQ(dev.mode(), Mode::DFU);
}

TEST_F(DfuTest, ManifestationFaults)
{
    struct Case {
        const char *what;
        std::function<void(DfuModel &)> set;
        // Against an announced 3000 ms, rows that really take 8000 ms are still in dfuMANIFEST
        // when asked at 3000.
        uint32_t statusAt;   // GETSTATUS this long after the empty block
        int result;
        uint8_t state, status;
        // Taken at the status, before the reset. It can differ from what follows: a manifestation
        // that a reset completes is still false here, yet the device comes back in HID mode.
        bool valid;
        Mode afterReset;
    } cases[] = {
        {"image rejected", [](DfuModel &m) { m.faults().rejectImage = true; }, 3000, 6, dfu::dfuERROR, dfu::errFIRMWARE, false, Mode::DFU},
        {"image fails the test predicate",
         [](DfuModel &m) { m.options().acceptImage = [](const std::vector<uint8_t> &img) { return img.size() > 5000; }; },
         3000, 6, dfu::dfuERROR, dfu::errFIRMWARE, false, Mode::DFU},
        {"longer than announced", [](DfuModel &m) { m.options().actualManifestMs = 8000; }, 3000, 6, dfu::dfuMANIFEST, dfu::OK, false, Mode::DFU},
        {"longer, then done", [](DfuModel &m) { m.options().actualManifestMs = 8000; }, 8000, 6, dfu::dfuIDLE, dfu::OK, true, Mode::HID},
        {"status stalls while manifesting", [](DfuModel &m) { m.faults().stallStatusDuringManifest = true; m.options().actualManifestMs = 8000; }, 3000, -EPIPE, 0, 0, false, Mode::DFU},
        {"not manifestation tolerant", [](DfuModel &m) { m.options().manifestationTolerant = false; }, 3000, 6, dfu::dfuMANIFEST_WAIT_RESET, dfu::OK, true, Mode::HID},
        {"longer, a reset lets it finish",
         [](DfuModel &m) { m.options().actualManifestMs = 8000; m.options().resetFinishesManifestation = true; },
         3000, 6, dfu::dfuMANIFEST, dfu::OK, false, Mode::HID},
        {"rejected, a reset lets it finish",
         [](DfuModel &m) { m.faults().rejectImage = true; m.options().actualManifestMs = 8000; m.options().resetFinishesManifestation = true; },
         3000, 6, dfu::dfuMANIFEST, dfu::OK, false, Mode::DFU},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        simtest::KindBus bus2;
        Device &d = bus2.add(hidReportsHeadset(), Mode::HCI);
        DfuHost h2{bus2, d};
        // Applied while the device is in HCI mode, before the download starts.
        c.set(*d.model<DfuModel>());
        h2.enterDfu();
        h2.download(image(2046));
        bus2.sleepMs(c.statusAt);
        Status s = h2.status();
        EXPECT_EQ(s.result, c.result);
        if (s.result == 6) {
            EXPECT_EQ(s.state, c.state);
            EXPECT_EQ(s.status, c.status);
        }
        EXPECT_EQ(d.firmwareValid(), c.valid);
        h2.resetAndWait();
        EXPECT_EQ(d.mode(), c.afterReset);
        // The new image must be stored in exactly those rows where the application starts
        // afterwards.
        EXPECT_EQ(d.store().get("firmware.bin") == image(2046), c.afterReset == Mode::HID);
        // Goes past the longest manifestation of 8000 ms, so an end left pending after the reset
        // would be counted by now.
        bus2.sleepMs(10000);
        EXPECT_LE(d.model<DfuModel>()->manifestations(), 1) << "a manifestation ends once";
    }
}

TEST_F(DfuTest, EmptyDnloadStallFault)
{
    model->faults().finalDnloadStalls = true;
    host.enterDfu();
    ASSERT_EQ(host.dnload(0, image(1023)), 1023);
    ASSERT_EQ(host.status().state, dfu::dfuDNLOAD_IDLE);
    // The fault touches only the empty block; the data block before it was accepted as usual.
    EXPECT_EQ(host.dnload(1, {}), -EPIPE);
    const Status s = host.status();
    EXPECT_EQ(s.state, dfu::dfuERROR);
    EXPECT_EQ(s.status, dfu::errSTALLEDPKT);
    EXPECT_TRUE(violations.empty()) << "a device fault, not host misuse";
    // Longer than the 3000 ms a manifestation takes, so one started despite the stall would show.
    bus.sleepMs(5000);
    EXPECT_EQ(model->manifestations(), 0);
    EXPECT_FALSE(dev.firmwareValid());
    // The stalled empty block is counted along with block 0.
    EXPECT_EQ(model->counters().dnloads, 2);
}

TEST_F(DfuTest, EntryAndDetachFaults)
{
    {
        simtest::KindBus bus2;
        Device &d = bus2.add(hidReportsHeadset(), Mode::HCI);
        d.model<DfuModel>()->faults().errorOnEntry = true;
        DfuHost h2{bus2, d};
        h2.enterDfu();
        EXPECT_EQ(h2.status().state, dfu::dfuERROR);
        // CLRSTATUS is the way out of an error present from the start; no reset is needed.
        EXPECT_EQ(h2.request(4), 0);
        EXPECT_EQ(h2.status().state, dfu::dfuIDLE);
    }
    {
        simtest::KindBus bus2;
        Device &d = bus2.add(hidReportsHeadset(), Mode::HCI);
        d.model<DfuModel>()->faults().detachNoReenumeration = true;
        DfuHost h2{bus2, d};
        // Done step by step, because enterDfu() asserts that the loader appears and here the
        // device never returns.
        h2.open();
        h2.request(0, 4920);
        h2.resetAndWait();
        bus2.sleepMs(60000);
        EXPECT_FALSE(d.present());
    }
    {
        simtest::KindBus bus2;
        Device &d = bus2.add(hidReportsHeadset(), Mode::HCI);
        // DETACH leads to dfuIDLE without a reset or a new enumeration, so the whole download runs
        // over the runtime handle on interface 2.
        d.model<DfuModel>()->faults().detachStraightToIdle = true;
        DfuHost h2{bus2, d};
        h2.open();
        h2.request(0, 4920);
        EXPECT_EQ(h2.status().state, dfu::dfuIDLE) << "the runtime interface answers as the loader";
        h2.download(image(100));
        bus2.sleepMs(3000);
        EXPECT_EQ(d.store().get("firmware.bin"), image(100));
    }
    // State queries that stall: everywhere, or GETSTATUS on the runtime interface only.
    const struct {
        // A pointer to member lets one loop switch on either flag of DfuFaults.
        bool DfuFaults::*fault;
        int runtimeGetState; // GETSTATE's result on the runtime interface
        int loaderGetStatus; // GETSTATUS's result in DFU mode
    } stalls[] = {{&DfuFaults::stateQueryFails, -EPIPE, -EPIPE}, {&DfuFaults::runtimeStatusStalls, 1, 6}};
    for (const auto &c : stalls) {
        simtest::KindBus bus2;
        Device &d = bus2.add(hidReportsHeadset(), Mode::HCI);
        d.model<DfuModel>()->faults().*c.fault = true;
        DfuHost h2{bus2, d};
        h2.open();
        EXPECT_EQ(h2.status().result, -EPIPE);
        // Preset to 1 because appIDLE is 0: the check below passes only if the device wrote the
        // byte.
        char state = 1;
        EXPECT_EQ(usb_control_msg(h2.h, 0xA1, 5, 0, 2, &state, 1, 5000), c.runtimeGetState);
        if (c.runtimeGetState == 1) {
            EXPECT_EQ(state, dfu::appIDLE);
        }
        // DETACH and the reset still work while the state queries stall, so the loader can be
        // reached under both faults.
        h2.enterDfu();
        EXPECT_EQ(h2.status().result, c.loaderGetStatus);
    }
}

TEST_F(DfuTest, HugePollTimeoutIsCappedTo24Bits)
{
    // Far more than the three-byte poll field can hold; its largest value is 0xFFFFFF.
    model->options().manifestMs = 0x7FFFFFFF;
    host.enterDfu();
    host.dnload(0, image(10));
    EXPECT_EQ(host.status().poll, 0xFFFFFFu);
}

TEST_F(DfuTest, UploadReadsTheStoredImageBack)
{
    dev.store().set("firmware.bin", image(2500));
    host.enterDfu();
    std::vector<uint8_t> back;
    char buf[1023];
    // 2500 bytes come back as 1023, 1023 and 454. The short block ends the upload and returns the
    // device to dfuIDLE, so dfuUPLOAD_IDLE is expected only after full blocks.
    for (int block = 0;; ++block) {
        const int n = usb_control_msg(host.h, 0xA1, 2, block, 0, buf, 1023, 5000);
        // Fatal, as a negative n would give insert() a range that ends before it begins.
        ASSERT_GE(n, 0);
        back.insert(back.end(), buf, buf + n);
        if (n < 1023)
            break;
        EXPECT_EQ(host.status().state, dfu::dfuUPLOAD_IDLE);
    }
    EXPECT_EQ(back, image(2500));
    EXPECT_EQ(host.status().state, dfu::dfuIDLE);
}

TEST_F(DfuTest, UploadCanSendMoreThanTheImage)
{
    dev.store().set("firmware.bin", image(1500));
    model->faults().uploadExtraBytes = 1000;
    host.enterDfu();
    std::vector<uint8_t> back;
    char buf[1023];
    // Bounded, unlike a read until the short block. 1500 stored and 1000 extra bytes need three
    // blocks: 1023, 1023 and 454.
    for (int block = 0; block < 4; ++block) {
        const int n = usb_control_msg(host.h, 0xA1, 2, block, 0, buf, 1023, 5000);
        ASSERT_GE(n, 0);
        back.insert(back.end(), buf, buf + n);
        if (n < 1023)
            break;
    }
    std::vector<uint8_t> expected = image(1500);
    // The surplus reads as 0xFF, so the host can't learn the image length from the upload.
    expected.resize(2500, 0xFF);
    EXPECT_EQ(back, expected);
}
