// Firmware update of simulated headsets: the whole path from HID mode
// through HCI and the DFU loader and back, with injected DFU faults.
#include "dfu.h"
#include "dfu_files.h"
#include "sim_fixture.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

// This serial number does double duty: the personalities are built with it, and the update and
// open calls take it as the location to find. Headsets added one after another share it, so a loop
// removes its headset before adding the next.
const char kSerial[] = "Corvane_00025B0A1B2C";

struct Progress {
    std::vector<int> values;
    // It is static so that it can be passed as a plain function pointer; the recorder itself
    // travels in the context argument. A report with a status other than e_usbapi_ok fails the
    // test, also in the cases where the update itself is expected to fail.
    static void record(void *context, int percent, eUsbApiStatus status)
    {
        EXPECT_EQ(e_usbapi_ok, status);
        static_cast<Progress *>(context)->values.push_back(percent);
    }
    // Equal neighbours pass, so 100, 100 is in order. A list of no or one value passes as well,
    // which is why the tests that rely on progress having been reported check for an empty list
    // separately.
    bool monotonic() const
    {
        for (size_t i = 1; i < values.size(); i++)
            if (values[i] < values[i - 1])
                return false;
        return true;
    }
};

} // namespace

class DfuUpdateTest : public SimBusTest {
protected:
    // Besides adding the device, this points the fixture's model at it, so a test injects faults
    // and reads counters for the headset added last. Call it before touching the model.
    usbsim::Device &addHeadset(const usbsim::Personality &personality, usbsim::Mode mode = usbsim::Mode::HID)
    {
        usbsim::Device &d = bus.add(personality, mode);
        model = d.model<usbsim::DfuModel>();
        return d;
    }

    // The firmware on the device: the image of its last successful manifestation.
    Bytes firmware(usbsim::Device &d) { return d.store().get("firmware.bin"); }

    // The recorder is emptied first, so after a second update in one test the values belong to
    // that second run. The argument 0 asks for the real transfer, where the skip test passes 1,
    // and 75 is the percentage at which the transfer part of the progress ends.
    int update(const Bytes &file, const char *location = kSerial)
    {
        progress = Progress{};
        return UsbApiPerformUpdate(location, file.data(), file.size(), &progress, Progress::record, 0, 75.0f);
    }

    // Shared ownership keeps the model readable after its headset has been removed from the bus;
    // the busy tests read its counters at that point.
    std::shared_ptr<usbsim::DfuModel> model;
    Progress progress;
};

TEST_F(DfuUpdateTest, FullUpdateFromHidModeOfBothFamilies)
{
    const usbsim::Personality families[] = { usbsim::hidReportsHeadset(0x03, kSerial),
                                             usbsim::hidBulkHeadset(0x41, kSerial) };
    for (const auto &personality : families) {
        SCOPED_TRACE(personality.hidProduct);
        usbsim::Device &headset = addHeadset(personality);
        const Bytes payload = firmwarePayload(50000, personality.hidProduct);
        EXPECT_EQ(0, update(dfuFile(payload)));
        EXPECT_EQ(payload, firmware(headset)) << "the image on the device is the file minus its suffix";
        EXPECT_EQ(1, model->manifestations());
        // The division rounds up to blocks of 1023 bytes, and the added one is the empty block
        // that ends the download. For 50000 bytes this is 51022 / 1023 = 49 blocks, so 50
        // requests.
        EXPECT_EQ(int((payload.size() + 1022) / 1023) + 1, model->counters().dnloads);
        EXPECT_TRUE(progress.monotonic());
        ASSERT_FALSE(progress.values.empty());
        EXPECT_EQ(100, progress.values.back());
        // The update has returned, but the headset gets another second of the bus clock to come
        // back in its normal mode before the mode is checked.
        bus.sleepMs(1000);
        EXPECT_EQ(usbsim::Mode::HID, headset.mode());
        EXPECT_TRUE(headset.firmwareValid());
        bus.remove(headset);
    }
}

TEST_F(DfuUpdateTest, ProgressOfATwoBlockImage)
{
    addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
    // 2046 bytes fill exactly two blocks of 1023. After the transfer ends at 75, the other 25
    // points are spread over six steps of 500 ms: 79.2, 83.3, 87.5, 91.7, 95.8 and 100, cut to
    // whole numbers. The last 100 is then reported once more.
    ASSERT_EQ(0, update(dfuFile(firmwarePayload(2046))));
    // Before block 1: 33 % of the transfer (24 of 75); manifestation of 3 s in 500 ms steps.
    EXPECT_EQ((std::vector<int>{ 24, 75, 79, 83, 87, 91, 95, 100, 100 }), progress.values);
    EXPECT_EQ(3, model->counters().dnloads);
    EXPECT_EQ(2 + 3, model->counters().getStatus)
        << "the state query, one per block, one after the last block, one after manifestation";
}

TEST_F(DfuUpdateTest, SmallestImages)
{
    usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
    const Bytes one = firmwarePayload(1);
    EXPECT_EQ(0, update(dfuFile(one)));
    EXPECT_EQ(one, firmware(headset));
    EXPECT_EQ(2, model->counters().dnloads) << "a 1-byte block and the empty block";

    // A file with an empty payload consists of the 16-byte suffix alone. It has to be refused
    // without a single bus call, hence the call count taken before the update and compared after
    // it.
    const Bytes suffixOnly = dfuFile({});
    ASSERT_EQ(16u, suffixOnly.size());
    uint64_t before = bus.calls();
    EXPECT_EQ(-98, update(suffixOnly));
    EXPECT_EQ(before, bus.calls());
}

TEST_F(DfuUpdateTest, ABadFileIsRefusedBeforeTheDeviceIsTouched)
{
    usbsim::Device &headset = addHeadset(usbsim::hidReportsHeadset(0x03, kSerial));
    Bytes badCrc = dfuFile(firmwarePayload(3000));
    // One payload byte is inverted while the stored CRC stays as it was, so the two no longer
    // agree.
    badCrc[10] ^= 0xFF;
    Bytes badSignature = dfuFile(firmwarePayload(3000));
    // The suffix ends with three signature bytes, one length byte and four CRC bytes, so the sixth
    // byte from the end is the last one of the signature. Changing it also breaks the CRC; the
    // expected code is the same for both.
    badSignature[badSignature.size() - 6] = 'X';
    const struct {
        const char *name;
        Bytes file;
    } table[] = {
        { "CRC", badCrc },
        { "signature", badSignature },
        { "another vendor", dfuFile(firmwarePayload(3000), "-v 0a12 -p ffff -d ffff") },
        { "no suffix", firmwarePayload(3000) },
    };
    for (const auto &row : table) {
        // The transcript is emptied for each row, so that the search for usb_open below sees just
        // the calls of that row's update.
        bus.clearTranscript();
        EXPECT_EQ(-299, update(row.file)) << row.name;
        EXPECT_EQ(0u, calls("usb_open").size()) << row.name;
    }
    // One headset serves all four rows. A count of 1 after them shows that it never left the bus
    // and came back.
    EXPECT_EQ(1, headset.enumerations());
    EXPECT_EQ(usbsim::Mode::HID, headset.mode());
    EXPECT_TRUE(headset.firmwareValid());
}

TEST_F(DfuUpdateTest, ProductIdOfTheFileIsNotCheckedInDfuForm)
{
    // In HCI and DFU form every device reports 0x8000 and takes any product id.
    usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
    const Bytes payload = firmwarePayload(1500);
    // The suffix names product 0042, which differs from the 0x8000 the device reports, while the
    // vendor is kept. The vendor is still compared, as the refusal of another vendor's file in the
    // previous test shows.
    EXPECT_EQ(0, update(dfuFile(payload, "-v 1f6f -p 0042 -d 0100")));
    EXPECT_EQ(payload, firmware(headset));
}

// Each injected fault gives its status code, and the device keeps a way back:
// once the fault is gone a second update succeeds.
TEST_F(DfuUpdateTest, FailureTable)
{
    // Four blocks of 1023 bytes make 4092, which leaves 908 bytes for block 4. A fault placed at
    // block 4 therefore hits the last block with data.
    const Bytes payload = firmwarePayload(5000); // blocks 0..4
    const Bytes file = dfuFile(payload);
    const struct {
        const char *name;
        // The function gets both the device and its DFU model because some faults belong to the
        // device's resets and others to the loader. It runs after the headset is added and before
        // the update starts.
        std::function<void(usbsim::Device &, usbsim::DfuModel &)> inject;
        int expected;
    } table[] = {
        { "GETSTATUS stalls after block 1", [](auto &, auto &m) { m.faults().getStatusFailAtBlock = 1; }, -91 },
        { "DNLOAD of block 2 stalls", [](auto &, auto &m) { m.faults().dnloadStallAtBlock = 2; }, -90 },
        { "error status after block 1", [](auto &, auto &m) { m.faults().errorStatusAtBlock = 1; }, -91 },
        { "error status after the last block", [](auto &, auto &m) { m.faults().errorStatusAtBlock = 4; }, -91 },
        { "the empty DNLOAD stalls", [](auto &, auto &m) { m.faults().finalDnloadStalls = true; }, -90 },
        { "image rejected at manifestation", [](auto &, auto &m) { m.faults().rejectImage = true; }, -89 },
        { "manifestation longer than announced, then the device leaves DFU",
          [](auto &, auto &m) {
              // The manifestation really takes 4000 ms more than the device announces. The row
              // still expects 0, because the outcome is judged by whether the headset leaves DFU
              // mode and not by an answer within the announced time.
              m.options().actualManifestMs = m.options().manifestMs + 4000;
              m.options().resetFinishesManifestation = true;
          },
          0 },
        { "loader starts in dfuERROR: cleared", [](auto &, auto &m) { m.faults().errorOnEntry = true; }, 0 },
        { "runtime interface cannot report its state", [](auto &, auto &m) { m.faults().runtimeStatusStalls = true; },
          -96 },
        { "comes back in the loader once, then leaves it", [](auto &d, auto &) { d.faults().stickyDfuResets = 2; }, 0 },
        { "stays in the loader", [](auto &d, auto &) { d.faults().stickyDfuResets = 1000; }, -89 },
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
        // A fresh headset for each row keeps a fault from carrying over to the next one. The model
        // passed here is the one addHeadset has just stored.
        row.inject(headset, *model);
        EXPECT_EQ(row.expected, update(file));
        EXPECT_TRUE(progress.monotonic());
        if (row.expected != 0) {
            // Both sets of faults are cleared since a row may have used either. The options are
            // left alone: the one row that changes them expects success and does not get here.
            model->faults() = usbsim::DfuFaults{};
            headset.faults() = usbsim::Faults{};
            bus.sleepMs(1000);
            EXPECT_EQ(0, update(file)) << "no way back after the failure";
        }
        // This holds for both kinds of row: the image comes from the first update where that
        // succeeds, and from the second one otherwise.
        EXPECT_EQ(payload, firmware(headset));
        bus.sleepMs(1000);
        EXPECT_EQ(usbsim::Mode::HID, headset.mode());
        bus.remove(headset);
    }
}

// A device that answers dfuMANIFEST and then stops answering may be
// restarting with its new firmware, or may have failed: the download does not
// count the silence as done but resets the device, and the update succeeds
// only when the device shows up out of the loader.
TEST_F(DfuUpdateTest, SilenceAfterManifestIsNoSuccessByItself)
{
    const Bytes payload = firmwarePayload(5000);
    const Bytes file = dfuFile(payload);
    // The lambda captures the fixture and looks up the model when it is called, so it must run
    // after addHeadset; otherwise it would change the model of an earlier headset.
    auto fallSilentWhileManifesting = [this](bool imageAccepted) {
        model->options().manifestOnStatusRequest = true;
        model->faults().silentAfterManifestAnswers = 1;
        model->faults().rejectImage = !imageAccepted;
    };

    // This first part calls the download directly on a headset that is already in the loader. It
    // returns -89 although the image is accepted, while the table below shows the whole update
    // turning the same silence into 0 once the headset is back with its new firmware.
    usbsim::Device &loader = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::DFU);
    UsbApiLock *lock = UsbApiCreateLock("download");
    ASSERT_EQ(1, UsbApiGetDevice(kSerial, lock, USBAPI_MODE_DFU));
    fallSilentWhileManifesting(true);
    Progress p;
    // Opening the device has also left calls in the transcript. Clearing it here makes the reset
    // count below cover the download alone.
    bus.clearTranscript();
    EXPECT_EQ(-89, dfu_download_buffer(lock->device, file.data(), file.size(), &p, Progress::record, 0, 75.0f));
    EXPECT_EQ(-1, model->faults().silentAfterManifestAnswers) << "the device fell silent";
    // The silent device is reset, its last request, so that it restarts
    // whatever it was doing (with the new firmware, or in its loader).
    EXPECT_EQ(1u, bus.count("usb_reset"));
    // This has to be an assertion that stops the test, because reading the last entry of an empty
    // transcript would be undefined behaviour.
    ASSERT_FALSE(bus.transcript().empty());
    EXPECT_EQ("usb_reset", bus.transcript().back().call);
    UsbApiFreeLock(lock);
    bus.remove(loader);

    const struct {
        const char *name;
        bool imageAccepted;
        int expected;
    } table[] = {
        { "the manifestation fails: back in the loader", false, -89 },
        { "the manifestation works: back with the new firmware", true, 0 },
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
        fallSilentWhileManifesting(row.imageAccepted);
        EXPECT_EQ(row.expected, update(file));
        // The comparison works in both directions: an accepted image must be on the device, and
        // after a rejected one the stored firmware must differ from the payload.
        EXPECT_EQ(row.imageAccepted, firmware(headset) == payload);
        EXPECT_EQ(-1, model->faults().silentAfterManifestAnswers) << "the device fell silent";
        bus.remove(headset);
    }
}

TEST_F(DfuUpdateTest, UnplugDuringTheDownloadThenUpdateFromTheLoader)
{
    usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
    const Bytes payload = firmwarePayload(5000);
    // Blocks 0 and 1 have been received when the device disappears, so the old firmware is already
    // damaged and the headset has to be rescued from its loader.
    model->faults().unplugAtBlock = 2;
    EXPECT_NE(0, update(dfuFile(payload)));
    EXPECT_FALSE(headset.present());
    EXPECT_FALSE(headset.firmwareValid());

    headset.replug(); // boots the loader: the firmware is half written
    bus.sleepMs(500);
    EXPECT_EQ(usbsim::Mode::DFU, headset.mode());
    // The same call with the same serial works from the loader; the caller does not have to know
    // which mode the headset was left in.
    EXPECT_EQ(0, update(dfuFile(payload)));
    EXPECT_EQ(payload, firmware(headset));
    bus.sleepMs(1000);
    EXPECT_EQ(usbsim::Mode::HID, headset.mode());
}

TEST_F(DfuUpdateTest, BusyDeviceIsPolledAgainAfterItsPollTimeout)
{
    usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
    model->faults().dnbusyAfterEachBlock = true;
    model->options().busyPollMs = 40;
    const Bytes payload = firmwarePayload(5000);
    EXPECT_EQ(0, update(dfuFile(payload)));
    EXPECT_EQ(payload, firmware(headset));
    // Five blocks with one busy answer of 40 ms each add up to 200 ms of announced waiting.
    EXPECT_EQ(5u * 40u, model->counters().busyMs);
    // The counter stands at 13: two requests for each of the five blocks, and the three outside
    // the per-block ones that the two-block test also counts. Taking one off leaves the 12 on the
    // left side.
    EXPECT_EQ(5 * 2 + 1 + 1, model->counters().getStatus - 1) << "busy, then ready, after each block";
}

// The download alone, on a device already in DFU mode: its status, the
// virtual time it took and the GETSTATUS requests it made.
struct Download {
    int result;
    uint64_t tookMs;
    int getStatus;
};

class DfuBusyTest : public DfuUpdateTest {
protected:
    // The configure function must be set before this is called, since calling an empty
    // std::function throws. Each call uses a headset of its own, so the model's other counters
    // start afresh and can be read afterwards without a baseline.
    Download downloadInLoader(const Bytes &file)
    {
        usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::DFU);
        UsbApiLock *lock = UsbApiCreateLock("download");
        EXPECT_EQ(1, UsbApiGetDevice(kSerial, lock, USBAPI_MODE_DFU));
        // The model is configured after the device has been opened and before the baselines are
        // taken. The time and the GETSTATUS count therefore cover the download and not the
        // opening.
        configure(*model);
        const int statusBefore = model->counters().getStatus;
        const uint64_t t0 = bus.nowMs();
        Progress p;
        // The time and the count start at zero and are filled in below, because they can be
        // computed only after the download has returned.
        Download d{ dfu_download_buffer(lock->device, file.data(), file.size(), &p, Progress::record, 0, 75.0f), 0,
                    0 };
        d.tookMs = bus.nowMs() - t0;
        d.getStatus = model->counters().getStatus - statusBefore;
        UsbApiFreeLock(lock);
        bus.remove(headset);
        return d;
    }
    std::function<void(usbsim::DfuModel &)> configure;
};

// A busy device is polled again exactly as long after the previous poll as it
// asked (at once for 0): the download takes the announced busy time and the
// manifestation time, nothing more.
TEST_F(DfuBusyTest, BusyWaitsAreExactlyTheAnnouncedPollTimeouts)
{
    const Bytes file = dfuFile(firmwarePayload(5000)); // 5 blocks
    const struct {
        uint32_t pollMs;
        int answers; // dfuDNBUSY answers after each block
    } table[] = { { 0, 3 }, { 1, 1 }, { 1, 4 }, { 5, 2 }, { 20, 1 } };
    for (const auto &row : table) {
        SCOPED_TRACE(testing::Message() << row.pollMs << " ms, " << row.answers << " busy answers per block");
        // The row is captured by reference, which works because the function is called within the
        // same pass of the loop.
        configure = [&row](usbsim::DfuModel &m) {
            m.faults().dnbusyAfterEachBlock = true;
            m.options().busyPollMs = row.pollMs;
            m.options().busyAnswersPerBlock = row.answers;
            m.options().manifestMs = 1000;
        };
        const Download d = downloadInLoader(file);
        EXPECT_EQ(0, d.result);
        // For 5 ms and 2 answers this is 5 * 2 * 5 = 50 ms of busy time, so the download takes
        // 1050 ms with 1 + 5 * 3 + 1 = 17 status requests. For 0 ms and 3 answers it takes exactly
        // 1000 ms with 22 requests.
        EXPECT_EQ(uint64_t(5 * row.answers * row.pollMs), model->counters().busyMs);
        EXPECT_EQ(model->counters().busyMs + 1000u, d.tookMs) << "busy waits plus manifestation";
        EXPECT_EQ(1 + 5 * (row.answers + 1) + 1, d.getStatus)
            << "the state query, busy answers and the ready one after each block, one after manifestation";
    }
}

// A device that never leaves dfuDNBUSY: the download gives up within the
// busy budget in time and, when it asks for no waits, in polls.
TEST_F(DfuBusyTest, BusyForEverEndsWithinTheBudget)
{
    const Bytes file = dfuFile(firmwarePayload(3000));
    // The two values reach different limits. With 0 ms the waits add nothing to the clock, so the
    // number of polls has to end the loop; with 1000 ms the time budget does.
    for (uint32_t pollMs : { 0u, 1000u }) {
        SCOPED_TRACE(testing::Message() << pollMs << " ms");
        configure = [pollMs](usbsim::DfuModel &m) {
            m.faults().dnbusyAfterEachBlock = true;
            m.options().busyPollMs = pollMs;
            // A count of -1 makes the device answer busy without end, so neither run can finish by
            // the device becoming ready.
            m.options().busyAnswersPerBlock = -1;
        };
        const Download d = downloadInLoader(file);
        EXPECT_EQ(-91, d.result);
        EXPECT_LE(d.tookMs, uint64_t(DFU_BUSY_BUDGET_MS));
        EXPECT_LE(d.getStatus, DFU_BUSY_MAX_IMMEDIATE_POLLS + 2);
        if (pollMs > 0) {
            // The lower bound allows for giving up one poll interval early, when the next wait
            // would no longer fit in the budget. It catches a download that stops long before the
            // budget is used up.
            EXPECT_GE(d.tookMs, uint64_t(DFU_BUSY_BUDGET_MS - pollMs)) << "busy until the budget was spent";
        }
    }
}

TEST_F(DfuUpdateTest, DevicePollTimeoutsAreCapped)
{
    // 0xFFFFFF ms is 4.6 hours of waiting with the USB mutex held.
    usbsim::Device &busy = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
    model->faults().dnbusyAfterEachBlock = true;
    model->options().busyPollMs = 0xFFFFFF;
    // Polled again after the capped wait, long before the device said: a
    // device that keeps to DFU 1.0 stalls that poll.
    std::vector<std::string> misuse;
    // Strict mode reports protocol violations to this handler, which collects them so that the
    // expected one can be compared. The handler refers to a local vector and must be replaced
    // before the test returns.
    bus.setStrict(true, [&misuse](const std::string &violation) { misuse.push_back(violation); });
    EXPECT_EQ(-91, update(dfuFile(firmwarePayload(3000))));
    EXPECT_LT(elapsed(), 5u * 60u * 1000u);
    // Exactly one entry means that the host polled too early once and gave up after the stall,
    // without trying again.
    EXPECT_EQ((std::vector<std::string>{ busy.name() + ": DFU GETSTATUS invalid in state dfuDNBUSY" }), misuse);
    // From here on a violation fails the test again, so the slow manifestation below must get by
    // without one.
    bus.setStrict(true, [](const std::string &violation) { ADD_FAILURE() << "host misuse: " << violation; });
    bus.remove(busy);

    usbsim::Device &slow = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
    model->options().manifestMs = 0xFFFFFF;
    model->options().resetFinishesManifestation = true;
    // A new start time is needed because elapsed() would include the time spent on the busy
    // headset above.
    uint64_t t0 = bus.nowMs();
    const Bytes payload = firmwarePayload(3000);
    EXPECT_EQ(0, update(dfuFile(payload))) << "manifestation unanswered, then the device left DFU";
    EXPECT_LT(bus.nowMs() - t0, 3u * 60u * 1000u);
    EXPECT_EQ(payload, firmware(slow));
}

TEST_F(DfuUpdateTest, SkipTransferOnlyValidatesAndResets)
{
    usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial));
    progress = Progress{};
    const Bytes file = dfuFile(firmwarePayload(3000));
    EXPECT_EQ(0, UsbApiPerformUpdate(kSerial, file.data(), file.size(), &progress, Progress::record, 1, 75.0f));
    // With the transfer skipped there are no values below 75: the progress goes straight to the
    // end of the transfer part and then to 100.
    EXPECT_EQ((std::vector<int>{ 75, 100 }), progress.values);
    EXPECT_EQ(0, model->counters().dnloads);
    EXPECT_TRUE(headset.firmwareValid());
}

TEST_F(DfuUpdateTest, GetDeviceBringsTheDeviceIntoTheTargetMode)
{
    const struct {
        const char *name;
        usbsim::Personality personality;
        usbsim::Mode start;
        // The target is one of the library's mode constants, while start and end use the
        // simulator's own enumeration, so the table states both.
        int target;
        int result;
        usbsim::Mode end;
    } table[] = {
        { "HID to HCI", usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::HID, USBAPI_MODE_HCI, 1,
          usbsim::Mode::HCI },
        { "HCI to HID", usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::HCI, USBAPI_MODE_HID, 1,
          usbsim::Mode::HID },
        { "DFU to HID", usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::DFU, USBAPI_MODE_HID, 1,
          usbsim::Mode::HID },
        { "HID to DFU", usbsim::hidReportsHeadset(0x03, kSerial), usbsim::Mode::HID, USBAPI_MODE_DFU, 1,
          usbsim::Mode::DFU },
        { "HCI stays", usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::HCI, USBAPI_MODE_HCI, 1,
          usbsim::Mode::HCI },
        { "the dongle is not switched", usbsim::dongle(kSerial), usbsim::Mode::HID, USBAPI_MODE_HCI, 0,
          usbsim::Mode::HID },
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        usbsim::Device &headset = addHeadset(row.personality, row.start);
        // A headset without valid firmware boots into its loader again, as the unplug test shows,
        // so the row from DFU to HID needs the firmware marked valid.
        headset.setFirmwareValid(true);
        UsbApiLock *lock = UsbApiCreateLock("test");
        EXPECT_EQ(row.result, UsbApiGetDevice(kSerial, lock, row.target));
        // The lock's mode and device are examined just for the rows that succeed; the dongle row
        // expects 0 and gets no opened device to ask.
        if (row.result) {
            EXPECT_EQ(row.target, lock->mode);
            EXPECT_EQ(row.target, GetDeviceMode(lock->device));
        }
        UsbApiFreeLock(lock);
        // The mode is read a second after the lock was freed, which shows that releasing the
        // device does not send it back to the mode it started in.
        bus.sleepMs(1000);
        EXPECT_EQ(row.end, headset.mode());
        bus.remove(headset);
    }

    // The loop has removed every headset, so the bus is empty here. The bound of one second shows
    // that the call does not keep waiting for a device that is not there.
    uint64_t t0 = bus.nowMs();
    UsbApiLock *lock = UsbApiCreateLock("absent");
    EXPECT_EQ(0, UsbApiGetDevice(kSerial, lock, USBAPI_MODE_HCI));
    UsbApiFreeLock(lock);
    EXPECT_LT(bus.nowMs() - t0, 1000u) << "no device open and none on the bus: one pass";
}

TEST_F(DfuUpdateTest, ReadBackStaysInsideTheCallersBuffer)
{
    usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::DFU);
    Bytes image = firmwarePayload(5000);
    const uint32_t size = 5000;
    // The size is copied into bytes 10 to 13 of the image with memcpy, as that offset is not
    // aligned for a 32-bit access.
    std::memcpy(&image[10], &size, 4); // the image's own size field
    headset.store().set("firmware.bin", image);

    UsbApiLock *lock = UsbApiCreateLock("read-back");
    ASSERT_EQ(1, UsbApiGetDevice(kSerial, lock, USBAPI_MODE_DFU));
    Progress p;
    std::vector<unsigned char> small(2000);
    // The length goes both ways: it carries the buffer's capacity in and, on success, the number
    // of bytes written out. It therefore has to be set again before the next call.
    unsigned long length = small.size();
    // 2000 bytes cannot hold the 5000-byte image, so the read-back fails. The successful call
    // below uses the same lock, which shows that the failure leaves the loader ready for another
    // attempt.
    EXPECT_EQ(-85, dfu_upload_buffer(lock->device, small.data(), &length, &p, Progress::record));

    std::vector<unsigned char> big(6000);
    length = big.size();
    p = Progress{};
    EXPECT_EQ(0, dfu_upload_buffer(lock->device, big.data(), &length, &p, Progress::record));
    // The result is the 5000 bytes of the image plus a 16-byte suffix. The suffix is not part of
    // the stored firmware, so the comparison below stops at 5000 and the validation covers the
    // rest.
    EXPECT_EQ(5016u, length);
    EXPECT_EQ(image, Bytes(big.begin(), big.begin() + 5000));
    EXPECT_EQ(0, DfuValidateFirmware(big.data(), length, 0x1F6F, 0x8000, 0x0100));
    ASSERT_FALSE(p.values.empty());
    EXPECT_EQ(100, p.values.back());
    UsbApiFreeLock(lock);
}

// A device may send more than its image's size field declares (a larger
// image behind it): every block is bounded by what is left of the buffer.
TEST_F(DfuUpdateTest, ReadBackOfADeviceSendingMoreThanItsImageStaysInsideTheBuffer)
{
    usbsim::Device &headset = addHeadset(usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::DFU);
    Bytes image = firmwarePayload(5000);
    const uint32_t size = 5000;
    std::memcpy(&image[10], &size, 4);
    headset.store().set("firmware.bin", image);
    // With 3000 bytes behind the declared 5000 the device offers 8000, more than the capacity of
    // 6000. The declared size would fit, so a check of that field alone would not stop the
    // overrun.
    model->faults().uploadExtraBytes = 3000;

    UsbApiLock *lock = UsbApiCreateLock("read-back");
    ASSERT_EQ(1, UsbApiGetDevice(kSerial, lock, USBAPI_MODE_DFU));
    const size_t capacity = 6000;
    const unsigned char guard = 0xA5;
    // The buffer is 4096 bytes longer than the capacity passed to the call. An overrun lands in
    // this guard area, where it can be detected, instead of in foreign memory.
    std::vector<unsigned char> buffer(capacity + 4096, guard);
    unsigned long length = capacity;
    Progress p;
    EXPECT_EQ(-85, dfu_upload_buffer(lock->device, buffer.data(), &length, &p, Progress::record));
    EXPECT_EQ(capacity, length) << "the length is left alone on failure";
    EXPECT_EQ(std::vector<unsigned char>(4096, guard), std::vector<unsigned char>(buffer.begin() + capacity, buffer.end()))
        << "nothing written beyond the capacity given";
    EXPECT_EQ(usbsim::dfu::dfuIDLE, model->state()) << "the stopped read-back was aborted";

    // The fault is removed on the same open device, so the second read-back also shows that the
    // aborted one left nothing behind that disturbs it.
    model->faults().uploadExtraBytes = 0;
    length = capacity;
    EXPECT_EQ(0, dfu_upload_buffer(lock->device, buffer.data(), &length, &p, Progress::record));
    EXPECT_EQ(5016u, length);
    UsbApiFreeLock(lock);
}
