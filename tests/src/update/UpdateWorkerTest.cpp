// The firmware-update worker on simulated headsets: a whole update from a
// ".dfu" file and from a ".cvz" package keeps the settings (also those the
// new firmware resets), each failure ends with its status and text, and a
// power cut at any phase is mended by a recovery update that brings the kept
// settings back.
#include "UpdateWorkerFixture.h"

#include <chrono>
#include <condition_variable>

namespace {

using namespace updatetest;

TEST_F(UpdateWorkerTest, DfuFileUpdateKeepsTheSettings)
{
    plug();
    firmwareResetsSettings();
    const std::string before = document();
    ASSERT_NE("(null)", before);
    const Bytes image = payload(40000, 1);

    EXPECT_EQ(e_fw_update_complete, update(dfuFile(image))) << error();
    EXPECT_EQ("", error());
    EXPECT_EQ(image, sim->store().get("firmware.bin"));
    EXPECT_EQ(1, dfu->manifestations());
    EXPECT_EQ(before, document()) << "the settings the new firmware reset are back";
    EXPECT_FALSE(wxFileExists(backupPath())) << "the backup goes once the settings are back";
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ((std::vector<int>{1, 1, 4, 6}), recorder.statuses);
    ASSERT_FALSE(recorder.progress.empty());
    EXPECT_FLOAT_EQ(1.0f, recorder.progress.front());
    EXPECT_FLOAT_EQ(100.0f, recorder.progress.back());
    EXPECT_TRUE(std::is_sorted(recorder.progress.begin(), recorder.progress.end()));
}

TEST_F(UpdateWorkerTest, PackageUpdateWritesItsSettingsAndKeepsTheOthers)
{
    plug();
    firmwareResetsSettings();
    const std::string before = document();
    const Bytes image = payload(30000, 2);
    const fs::path cvz = cvzFile(dfuFile(image), "<CVSettings><Name>Package Name</Name></CVSettings>");

    // The settings from before are written after the package's.
    EXPECT_EQ(e_fw_update_complete, update(cvz)) << error();
    EXPECT_EQ(image, sim->store().get("firmware.bin"));
    EXPECT_EQ(before, document());

    // Without the restore the package's settings stay.
    EXPECT_EQ(e_fw_update_complete, update(cvz, e_fwUpdateMode_skipRestoreSettings)) << error();
    EXPECT_NE(std::string::npos, document().find("<Name>Package Name</Name>")) << document();
}

TEST_F(UpdateWorkerTest, FailuresEndWithTheirStatusAndText)
{
    plug();
    const Bytes image = payload(5000, 3);
    Bytes badCrc = readFile(dfuFile(image));
    badCrc[10] ^= 0xFF;
    writeFile(dir / "badcrc.dfu", badCrc);
    const struct {
        const char* name;
        std::function<fs::path()> file;
        efwUpdateStatus status;
        std::string text;
        wxString url;
    } cases[] = {
        {"missing file", [&] { return dir / "none.dfu"; }, e_fw_update_failed, "Cannot read the firmware file", ""},
        {"package without firmware", [&] { return cvzFile(fs::path(), "", false); }, e_fw_update_failed,
         "The firmware package has no firmware image", ""},
        {"another model's image", [&] { return dfuFile(image, "0013", "brackley.dfu"); }, e_fw_update_failed,
         "The firmware file is made for product 0x0013, not for this device (product 0x0023)", ""},
        {"bad CRC", [&] { return dir / "badcrc.dfu"; }, e_fw_update_failed, "UsbApiPerformUpdate failed: ", ""},
        {"plain http download", [&] { return fs::path(); }, e_fw_server_download_error,
         "Firmware downloads are taken only over https from the update server", "http://example.com/fw.dfu"},
        {"https from another host", [&] { return fs::path(); }, e_fw_server_download_error,
         "Firmware downloads are taken only over https from the update server", "https://example.com/fw.dfu"},
    };
    const std::string before = document();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.file();
        EXPECT_EQ(c.status, update(file, e_fwUpdateMode_update, c.url));
        EXPECT_EQ(c.text, error().substr(0, c.text.size())) << error();
        EXPECT_EQ(static_cast<int>(c.status), lastStatusEvent()) << "the caller hears of the end";
        EXPECT_EQ(0, dfu->manifestations());
        EXPECT_EQ(usbsim::Mode::HCI, sim->mode()) << "refused before any mode switch";
        EXPECT_EQ(before, document());
    }
}

TEST_F(UpdateWorkerTest, AbsentHeadsetAndStopRequest)
{
    plug();
    // A connection to a headset that is not there.
    CVObjPtr<CVUSBConnection> gone(
        new CVUSBConnection(nullptr, nullptr, &recorder, 0x1F6F, 0x23, "Corvane_00025B0A1BFF", "x"));
    CVObjPtr<CVDevice> goneDevice(new CVDevice(0x1F6F, 0x23, CVDevice::e_modeHID, "Corvane_00025B0A1BFF", nullptr,
                                               gone.get()));
    const fs::path file = dfuFile(payload(3000, 4));
    ASSERT_TRUE(FWUpdateThread::Reflash(goneDevice, gone.get(), "", "", "", "", "app", "1.0", "", "", nullptr,
                                        wxString::FromUTF8(file.c_str()), "", 0, "", "", e_fwUpdateMode_update));
    gone->WaitFwUpdate();
    EXPECT_EQ(e_fw_update_failed, gone->GetFwUpdateStatus());
    EXPECT_EQ("Headset not present", std::string(gone->GetFwUpdateError().utf8_str()));

    // A dongle in HID mode is not switched by itself.
    const char dongleSerial[] = "Corvane_00025B0A1B41";
    usbsim::Device& dongle = bus.add(usbsim::dongle(dongleSerial), usbsim::Mode::HID);
    {
        CVObjPtr<CVUSBConnection> c(new CVUSBConnection(nullptr, nullptr, &recorder, 0x1F6F, 0x33, dongleSerial, "d"));
        CVObjPtr<CVDevice> d(new CVDevice(0x1F6F, 0x33, CVDevice::e_modeHID, dongleSerial, nullptr, c.get()));
        ASSERT_TRUE(FWUpdateThread::Reflash(d, c.get(), "", "", "", "", "app", "1.0", "", "", nullptr,
                                            wxString::FromUTF8(file.c_str()), "", 0, "", "", e_fwUpdateMode_update));
        c->WaitFwUpdate();
        EXPECT_EQ(e_fw_update_failed, c->GetFwUpdateStatus());
        EXPECT_EQ("Headset not in right mode", std::string(c->GetFwUpdateError().utf8_str()));
        EXPECT_EQ(usbsim::Mode::HID, dongle.mode());
    }
    bus.remove(dongle);

    // A stop request ends the worker as cancelled, before anything is written.
    FWUpdateThread worker("app", "1.0", "", "", nullptr, &recorder, "", "", "", "", nullptr, device, connection.get(),
                          wxString::FromUTF8(file.c_str()), "", 0, "", "", e_fwUpdateMode_update);
    worker.RequestStop();
    ASSERT_TRUE(worker.StartWorker());
    worker.WaitWorker();
    EXPECT_EQ(e_fw_update_failed, connection->GetFwUpdateStatus());
    EXPECT_FALSE(CVUSBConnection::IsFwUpdateInProgress(connection->GetFwUpdateStatus()));
    EXPECT_EQ("Update cancelled", error());
    EXPECT_EQ(0, dfu->manifestations());
    EXPECT_FALSE(wxFileExists(backupPath()));
}

// The loader reports that the headset went away through the resets before
// the download could start (the platform's USB stack can say so): the update
// ends with its own status and text, and the settings backup stays, named.
TEST_F(UpdateWorkerTest, HeadsetDetachedBeforeTheDownload)
{
    class DetachedWorker : public FWUpdateThread {
    public:
        using FWUpdateThread::FWUpdateThread;

    protected:
        eUsbApiStatus PerformUpdate(const char*, const unsigned char*, unsigned, bool) override
        {
            return e_usbapi_headset_detached;
        }
    };
    plug();
    const std::string before = document();
    const fs::path file = dfuFile(payload(3000, 8));
    {
        DetachedWorker worker("app", "1.0", "", "", nullptr, &recorder, "", "", "", "", nullptr, device,
                              connection.get(), wxString::FromUTF8(file.c_str()), "", 0, "", "",
                              e_fwUpdateMode_update);
        ASSERT_TRUE(worker.StartWorker());
        worker.WaitWorker();
    }
    EXPECT_EQ(e_fw_device_failed_to_start_before_update, connection->GetFwUpdateStatus());
    EXPECT_EQ(static_cast<int>(e_fw_device_failed_to_start_before_update), lastStatusEvent());
    EXPECT_FALSE(CVUSBConnection::IsFwUpdateInProgress(connection->GetFwUpdateStatus()));
    EXPECT_EQ("UsbApiPerformUpdate failed: Polled headset is detached due to USB-resets, settings kept in " +
                  std::string(backupPath().utf8_str()),
              error());
    EXPECT_TRUE(wxFileExists(backupPath()));
    // A recovery update brings the settings of before back from the file.
    firmwareResetsSettings();
    EXPECT_EQ(e_fw_update_complete, update(file, e_fwUpdateMode_recover)) << error();
    EXPECT_EQ(before, document());
    EXPECT_FALSE(wxFileExists(backupPath()));
}

// Images made for this model, for the loader's id or for any product go to
// the headset; the loader's own check of the suffix still applies.
TEST_F(UpdateWorkerTest, ImagesForThisModelTheLoaderOrAnyProductAreTaken)
{
    plug();
    unsigned seed = 10;
    for (const char* product : {"0023", "8000", "ffff"}) {
        SCOPED_TRACE(product);
        const Bytes image = payload(3000, ++seed);
        EXPECT_EQ(e_fw_update_complete, update(dfuFile(image, product))) << error();
        EXPECT_EQ(image, sim->store().get("firmware.bin"));
    }
}

// A headset left in its loader by a cut update shows only the loader's id;
// the worker itself knows its model from the record the cut update left, so
// another family's image given straight to the worker (no caller checked
// it) is refused before a block is sent. The record stays for the right
// image, which then mends the headset.
TEST_F(UpdateWorkerTest, ImageOfAnotherFamilyForAHeadsetInItsLoaderIsRefusedByItsRecord)
{
    plug();
    const Bytes image = payload(20000, 12);
    const fs::path file = dfuFile(image);
    dfu->faults().unplugAtBlock = 5;
    ASSERT_EQ(e_fw_update_failed, update(file));
    dfu->faults() = usbsim::DfuFaults();
    if (sim->mode() == usbsim::Mode::None)
        sim->replug();
    bus.sleepMs(2000);
    ASSERT_EQ(usbsim::Mode::DFU, sim->mode());
    connectObjects(0x8000, CVDevice::e_modeDFU);
    const Bytes cut = sim->store().get("firmware.bin");
    const int blocks = dfu->blocksReceived();

    EXPECT_EQ(e_fw_update_failed, update(dfuFile(payload(20000, 13), "0013", "brackley.dfu")));
    EXPECT_EQ("The firmware file is made for product 0x0013, not for this device (product 0x0023)", error());
    EXPECT_EQ(blocks, dfu->blocksReceived());
    EXPECT_EQ(cut, sim->store().get("firmware.bin"));
    EXPECT_EQ(usbsim::Mode::DFU, sim->mode());

    EXPECT_EQ(e_fw_update_complete, update(file, e_fwUpdateMode_recover)) << error();
    EXPECT_EQ(image, sim->store().get("firmware.bin"));
}

// The PS keys after the update are checked against a PSR file (the listed
// keys only); a difference or an unreadable file fails the update with a text.
TEST_F(UpdateWorkerTest, PsrValidationAfterTheUpdate)
{
    plug();
    const fs::path file = dfuFile(payload(8000, 7));
    const struct {
        const char* psr;
        efwUpdateStatus status;
        std::string text;
    } cases[] = {
        {"&0299 = 0000 0000 0000 0000 0000 0200\n&02a8 = 0001\n", e_fw_update_complete, ""},
        {"&0299 = 0000 0000 0000 0000 0000 0000\n", e_fw_update_failed, "failed to validate PSR: the device's PS keys"},
        {nullptr, e_fw_update_failed, "failed to validate PSR: cannot read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.psr ? c.psr : "no file");
        const fs::path psr = dir / "check.psr";
        fs::remove(psr);
        if (c.psr)
            std::ofstream(psr) << c.psr;
        EXPECT_EQ(c.status, update(file, e_fwUpdateMode_update, wxString(), wxString::FromUTF8(psr.c_str())));
        EXPECT_EQ(c.text, error().substr(0, c.text.size())) << error();
    }
}

// The headset loses power in the middle of each phase of the update; a
// recovery update afterwards brings the new firmware and the settings from
// before the first attempt, kept in the backup file.
TEST_F(UpdateWorkerTest, PowerCutThenRecoveryKeepsTheSettings)
{
    const struct {
        const char* phase;
        std::function<void(usbsim::DfuFaults&)> fault;
    } phases[] = {
        {"first block", [](usbsim::DfuFaults& f) { f.unplugAtBlock = 0; }},
        {"middle of the download", [](usbsim::DfuFaults& f) { f.unplugAtBlock = 20; }},
        {"manifestation", [](usbsim::DfuFaults& f) { f.finalDnloadStalls = true; }},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.phase);
        plug();
        const std::string before = document();
        const Bytes image = payload(40000, 5);
        const fs::path file = dfuFile(image);
        p.fault(dfu->faults());

        EXPECT_EQ(e_fw_update_failed, update(file));
        const std::string text = error();
        EXPECT_FALSE(text.empty());
        ASSERT_TRUE(wxFileExists(backupPath()));
        struct stat st {};
        ASSERT_EQ(0, stat(backupPath().utf8_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777u) << "the backup is the owner's only";

        // Power back: the loader starts, the firmware being incomplete.
        dfu->faults() = usbsim::DfuFaults();
        if (sim->mode() == usbsim::Mode::None)
            sim->replug();
        bus.sleepMs(2000);
        connectObjects(0x8000, sim->mode() == usbsim::Mode::DFU ? CVDevice::e_modeDFU : CVDevice::e_modeHCI);
        firmwareResetsSettings();
        expectRecoveryKeepsSettings(file, image, before);

        unplug();
    }
}

// The power goes at points spread over a whole update, from the settings
// backup through the download and the restart to the restore and the read
// for the report. The update fails with a final status and a text (or, cut
// only during that last read, has finished); a recovery update afterwards
// leaves the headset with the new firmware and the settings of before.
TEST_F(UpdateWorkerTest, PowerCutAnywhereThenRecoveryKeepsTheSettings)
{
    const Bytes image = payload(20000, 6);
    const fs::path file = dfuFile(image);
    plug();
    firmwareResetsSettings();
    const std::string before = document();
    const uint64_t start = bus.calls();
    ASSERT_EQ(e_fw_update_complete, update(file)) << error();
    const uint64_t whole = bus.calls() - start;
    unplug();

    for (double share : {0.01, 0.05, 0.2, 0.5, 0.6, 0.7, 0.8, 0.9, 0.98}) {
        SCOPED_TRACE(share);
        plug();
        firmwareResetsSettings();
        ASSERT_EQ(before, document());
        sim->faults().unplugAtCall = bus.calls() + static_cast<uint64_t>(share * static_cast<double>(whole));
        const efwUpdateStatus cut = update(file);
        if (cut == e_fw_update_complete) {
            // The power went only while the settings were read for the
            // report: firmware and settings were on the headset by then.
            EXPECT_EQ(e_confirm_device_settings_to_backend, connection->GetFwUpdateAction());
            EXPECT_FALSE(wxFileExists(backupPath()));
        } else {
            EXPECT_FALSE(error().empty());
        }
        EXPECT_FALSE(CVUSBConnection::IsFwUpdateInProgress(cut));
        EXPECT_EQ(static_cast<int>(cut), lastStatusEvent());

        sim->faults().unplugAtCall = 0;
        if (sim->mode() == usbsim::Mode::None)
            sim->replug();
        bus.sleepMs(2000);
        reconnect();
        expectRecoveryKeepsSettings(file, image, before);

        unplug();
    }
}

} // namespace

namespace {

using namespace updatetest;

// A worker that tells when its thread has left Entry.
class EndTellingWorker : public FWUpdateThread {
public:
    using FWUpdateThread::FWUpdateThread;
    void OnExit() override
    {
        std::lock_guard<std::mutex> guard(lock);
        ended = true;
        changed.notify_all();
    }
    static std::mutex lock;
    static std::condition_variable changed;
    static bool ended;
};
std::mutex EndTellingWorker::lock;
std::condition_variable EndTellingWorker::changed;
bool EndTellingWorker::ended = false;

// The worker may hold the last reference to its device when it ends (the
// list dropped it, the GUI let go): the device, its connection and the
// connection's worker then go on the worker's own thread, which must not
// wait for itself.
TEST_F(UpdateWorkerTest, WorkerHoldingTheLastReferenceEndsAndIsJoined)
{
    plug();
    std::mutex hold;
    std::condition_variable released;
    bool referencesGone = false;
    // The worker stops at its failure until the test has let go.
    recorder.onStatus = [&](int status) {
        if (status != e_fw_update_failed)
            return;
        std::unique_lock<std::mutex> guard(hold);
        released.wait(guard, [&] { return referencesGone; });
    };
    EndTellingWorker::ended = false;
    const wxString missing = wxString::FromUTF8((dir / "missing.dfu").c_str());
    ASSERT_TRUE(connection->Reflash([&](CVDFUEventHandler* handler, CVDevicesManager* manager, CVUSBConnection* c) {
        return new EndTellingWorker("app", "1.0", "", "", nullptr, handler, "", "", "", "", manager, device, c,
                                    missing, "", 0, "", "", e_fwUpdateMode_skipRestoreSettings);
    }));
    device = CVObjPtr<CVDevice>();
    connection = CVObjPtr<CVUSBConnection>();
    {
        std::lock_guard<std::mutex> guard(hold);
        referencesGone = true;
    }
    released.notify_all();

    std::unique_lock<std::mutex> guard(EndTellingWorker::lock);
    EXPECT_TRUE(EndTellingWorker::changed.wait_for(guard, std::chrono::seconds(60),
                                                   [] { return EndTellingWorker::ended; }))
        << "the worker waits for itself";
    guard.unlock();
    CVUSBConnection::ReapEndedWorkers();
}

} // namespace
