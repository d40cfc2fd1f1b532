// The backend steps of a firmware update against the stub backend: the
// settings backed up to the backend before the write and brought back from
// it afterwards, the report and the firmware confirmation, the reset of the
// backend settings; each backend failure ends the update as it should or is
// only noted, and with the backend off or unreachable the update runs on the
// local backup alone.
#include "UpdateWorkerFixture.h"

#include "backend/BackendProbe.h"
#include "backend/CVDeviceManagerThread.h"
#include "backend/CVDevicesManager.h"
#include "backend/FWUpdateBackendSteps.h"
#include "net/Backend.h"
#include "StubBackend.h"

#include <algorithm>
#include <string>

namespace {

using namespace updatetest;

class UpdateBackendTest : public UpdateWorkerTest {
protected:
    void SetUp() override
    {
        UpdateWorkerTest::SetUp();
        store.reset(new AppStorage);
        store->SetStringPref("backendHostUrl", stub.BaseUrl());
        store->SetStringPref("backendHostUrl2", stub.BaseUrl());
        StubBackend::InstallApiToken(dir.string());
        BackendProbe::SetUrlsForTesting(stub.BaseUrl() + "/ping", stub.BaseUrl() + "/ping");
        storage = store.get();
        session = "S1";
        FWUpdateBackendSteps::Install();
    }
    void TearDown() override
    {
        FWUpdateThread::SetBackendHandler(nullptr);
        BackendProbe::SetUrlsForTesting(wxString(), wxString());
        Backend::Enable(true);
        storage = nullptr;
        store.reset();
        UpdateWorkerTest::TearDown();
    }

    // The headset's settings element with its name replaced.
    std::string renamed(const std::string& name)
    {
        std::unique_ptr<TiXmlDocument> doc(device->GetSettingsXML(false));
        EXPECT_TRUE(doc && doc->RootElement());
        if (!doc || !doc->RootElement())
            return std::string();
        TiXmlElement* element = doc->RootElement()->FirstChildElement("Name");
        EXPECT_TRUE(element);
        if (element) {
            element->Clear();
            element->LinkEndChild(new TiXmlText(name.c_str()));
        }
        return compact(doc->RootElement());
    }
    static std::string compact(const TiXmlElement* element)
    {
        TiXmlPrinter printer;
        printer.SetStreamPrinting();
        element->Accept(&printer);
        return printer.Str();
    }
    // The settings the backend keeps for the headset.
    void backendKeeps(const std::string& settings)
    {
        stub.SetAnswer("Device:getPrefs", 200,
                       "<CVRPC><response>OK</response>" + settings + "<timestamp>T1</timestamp></CVRPC>");
    }
    // The recorded requests but the reachability probes.
    std::vector<std::string> requests()
    {
        std::vector<std::string> names = stub.RequestNames();
        names.erase(std::remove(names.begin(), names.end(), "ping"), names.end());
        return names;
    }
    // The decoded form field of a recorded request.
    static std::string field(const StubRequest& request, const std::string& name)
    {
        for (const auto& f : StubBackend::Fields(request.body.empty() ? request.query : request.body))
            if (f.first == name)
                return StubBackend::Decode(f.second);
        return std::string();
    }
    std::vector<StubRequest> requestsNamed(const std::string& name)
    {
        std::vector<StubRequest> found;
        for (const StubRequest& r : stub.Requests())
            if (StubBackend::RequestName(r) == name)
                found.push_back(r);
        return found;
    }

    StubBackend stub;
    std::unique_ptr<AppStorage> store;
};

TEST_F(UpdateBackendTest, UpdateBacksUpToTheBackendAndTakesItsSettingsBack)
{
    plug();
    firmwareResetsSettings();
    const std::string before = document();
    backendKeeps(renamed("Kept Online"));
    const Bytes image = payload(20000, 21);

    EXPECT_EQ(e_fw_update_complete, update(dfuFile(image))) << error();
    EXPECT_EQ(image, sim->store().get("firmware.bin"));
    EXPECT_EQ((std::vector<std::string>{"Device:backup", "Device:getPrefs", "Device:backup",
                                        "Update:deviceConfirmation"}),
              requests());
    const std::vector<StubRequest> backups = requestsNamed("Device:backup");
    ASSERT_EQ(2u, backups.size());
    // Before the write the settings of before, after it those now on the headset.
    const size_t name = before.find("<Name>");
    ASSERT_NE(std::string::npos, name);
    const std::string nameBefore = before.substr(name, before.find("</Name>", name) - name);
    EXPECT_NE(std::string::npos, field(backups[0], "prefs").find(nameBefore)) << nameBefore;
    EXPECT_EQ(std::string::npos, field(backups[0], "prefs").find("Kept Online"));
    EXPECT_NE(std::string::npos, field(backups[1], "prefs").find("Kept Online"));
    const std::vector<StubRequest> confirmations = requestsNamed("Update:deviceConfirmation");
    ASSERT_EQ(1u, confirmations.size());
    EXPECT_NE(std::string::npos, field(confirmations[0], "prefs").find("Kept Online"));
    EXPECT_NE(std::string::npos, document().find("<Name>Kept Online</Name>")) << document();
    EXPECT_FALSE(wxFileExists(backupPath())) << "the settings are back: the local backup goes";
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ((std::vector<int>{1, 1, 4, 6}), recorder.statuses);
    EXPECT_FLOAT_EQ(100.0f, recorder.progress.back());
}

// Each backend step failing in turn: the status and text it ends with, and
// the settings the headset is left with (those of before, the backend's, or
// whatever the new firmware left when neither was asked for).
TEST_F(UpdateBackendTest, BackendFailuresAtEachStep)
{
    enum Settings { Before, Backend_, Untouched };
    const struct {
        const char* name;
        efwUpdateMode mode;
        std::function<void()> arrange;
        efwUpdateStatus status;
        std::string text;
        Settings settings;
        std::vector<std::string> requests;
    } cases[] = {
        {"backup not taken", e_fwUpdateMode_update,
         [&] { stub.SetFault("Device:backup", StubBackend::Fault::Html500, 1); }, e_fw_update_complete, "", Before,
         {"Device:backup", "Device:backup", "Update:deviceConfirmation"}},
        {"settings not readable", e_fwUpdateMode_update,
         [&] { stub.SetFault("Device:getPrefs", StubBackend::Fault::Html500); }, e_fw_update_failed,
         "GetDeviceSettings failed: ", Untouched, {"Device:backup", "Device:getPrefs", "Device:getPrefs"}},
        {"recover, settings not readable", e_fwUpdateMode_recover,
         [&] { stub.SetFault("Device:getPrefs", StubBackend::Fault::Html500); }, e_fw_update_complete, "", Untouched,
         {"Device:getPrefs", "Device:getPrefs", "Device:backup"}},
        {"settings the headset refuses", e_fwUpdateMode_update,
         [&] { backendKeeps("<CVSettings><Silent_Mode>maybe</Silent_Mode></CVSettings>"); },
         e_fw_update_failed, "LoadSettingsXMLfromRootElem failed: ", Untouched,
         {"Device:backup", "Device:getPrefs"}},
        {"recover, settings the headset refuses", e_fwUpdateMode_recover,
         [&] { backendKeeps("<CVSettings><Silent_Mode>maybe</Silent_Mode></CVSettings>"); },
         e_fw_update_complete, "", Untouched, {"Device:getPrefs", "Device:backup"}},
        {"report not taken", e_fwUpdateMode_update,
         [&] {
             recorder.onStatus = [&](int status) {
                 if (status == e_fw_update_in_progress)
                     stub.SetFault("Device:backup", StubBackend::Fault::Html500);
             };
         },
         e_fw_update_complete, "", Backend_,
         {"Device:backup", "Device:getPrefs", "Device:backup", "Update:deviceConfirmation"}},
        {"confirmation refused for the session", e_fwUpdateMode_update,
         [&] {
             stub.SetAnswer("Update:deviceConfirmation", 200,
                            "<CVRPC><ErrorReason>Invalid Session</ErrorReason><response>OK</response></CVRPC>");
         },
         e_no_session, "Failed: Write/confirm post-update device firmware to Backend", Backend_,
         {"Device:backup", "Device:getPrefs", "Device:backup", "Update:deviceConfirmation"}},
        {"confirmation failing", e_fwUpdateMode_update,
         [&] { stub.SetFault("Update:deviceConfirmation", StubBackend::Fault::Html500); }, e_fw_update_complete, "",
         Backend_, {"Device:backup", "Device:getPrefs", "Device:backup", "Update:deviceConfirmation"}},
        {"reset", e_fwUpdateMode_reset, [] {}, e_fw_update_complete, "", Backend_,
         {"Device:resetDevice", "Device:getPrefs", "Device:backup", "Update:deviceConfirmation"}},
        {"reset not taken", e_fwUpdateMode_reset,
         [&] { stub.SetFault("Device:resetDevice", StubBackend::Fault::Html500); }, e_fw_update_complete, "",
         Backend_, {"Device:resetDevice", "Device:getPrefs", "Device:backup", "Update:deviceConfirmation"}},
        {"backend unreachable", e_fwUpdateMode_update, [&] { stub.SetFault("ping", StubBackend::Fault::NotFound); },
         e_fw_update_complete, "", Before, {}},
        {"backend switched off", e_fwUpdateMode_update, [] { Backend::Enable(false); }, e_fw_update_complete, "",
         Before, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plug();
        firmwareResetsSettings();
        const std::string before = document();
        backendKeeps(renamed("Kept Online"));
        c.arrange();
        stub.ClearRequests();

        EXPECT_EQ(c.status, update(dfuFile(payload(10000, 22)), c.mode));
        EXPECT_EQ(c.text, error().substr(0, c.text.size())) << error();
        EXPECT_EQ(static_cast<int>(c.status), lastStatusEvent());
        EXPECT_EQ(c.requests, requests());
        const std::string after = document();
        if (c.settings == Before)
            EXPECT_EQ(before, after);
        else if (c.settings == Backend_)
            EXPECT_NE(std::string::npos, after.find("<Name>Kept Online</Name>")) << after;
        else
            EXPECT_EQ(std::string::npos, after.find("<Name>Kept Online</Name>")) << after;
        // A failed restore keeps the backup and names it.
        if (c.status == e_fw_update_failed && c.mode == e_fwUpdateMode_update) {
            EXPECT_TRUE(wxFileExists(backupPath()));
            EXPECT_NE(std::string::npos, error().find("settings kept in")) << error();
        } else {
            EXPECT_FALSE(wxFileExists(backupPath()));
        }

        recorder.onStatus = nullptr;
        stub.ClearFaults();
        stub.ClearAnswers();
        Backend::Enable(true);
        fs::remove(backupPath().ToStdString());
        unplug();
    }
}

// Settings kept locally by an update that did not finish are the user's
// latest: a recovery update restores them, not the older copy the backend
// keeps, and the backend is told the settings then on the headset.
TEST_F(UpdateBackendTest, RecoveryPrefersTheSettingsKeptByAnUnfinishedUpdate)
{
    plug();
    firmwareResetsSettings();
    const std::string before = document();
    const Bytes image = payload(12000, 25);
    const fs::path file = dfuFile(image);
    Backend::Enable(false); // the failed update ran offline
    dfu->faults().finalDnloadStalls = true;
    EXPECT_EQ(e_fw_update_failed, update(file));
    ASSERT_TRUE(wxFileExists(backupPath()));

    Backend::Enable(true);
    dfu->faults() = usbsim::DfuFaults();
    if (sim->mode() == usbsim::Mode::None)
        sim->replug();
    bus.sleepMs(2000);
    reconnect();
    backendKeeps("<CVSettings><Name>Older Online Copy</Name></CVSettings>");
    stub.ClearRequests();
    EXPECT_EQ(e_fw_update_complete, update(file, e_fwUpdateMode_recover)) << error();
    EXPECT_EQ(image, sim->store().get("firmware.bin"));
    EXPECT_EQ(before, document());
    EXPECT_FALSE(wxFileExists(backupPath()));
    EXPECT_EQ(std::vector<std::string>{"Device:backup"}, requests()) << "only the report";
}

// A reset of a Brackley headset: the backend forgets its settings, and its
// phone book is synced again from the backend (through its backend state on
// the device list) before the firmware is written; a sync that does not
// complete ends the update with the sync's text before anything is written.
TEST_F(UpdateBackendTest, ResetOfABrackleyStopsWhenItsPhoneBookIsNotSynced)
{
    profile = &profiles::byName("Brackley");
    plug();
    CVDevicesManager manager(nullptr, &recorder, nullptr, nullptr, false);
    CVDeviceManagerThread scanner(&manager);
    ASSERT_TRUE(scanner.updateDeviceTree());
    {
        CVDevicesInfo info = manager.Info();
        ASSERT_EQ(1, info.NumDevices());
        device = info.GetDevice(0);
        connection = info.GetUSBConnection(0);
    }
    const fs::path file = dfuFile(payload(8000, 23));

    stub.SetFault("Device:getAppSettings", StubBackend::Fault::NotFound);
    EXPECT_EQ(e_fw_update_failed, update(file, e_fwUpdateMode_reset));
    EXPECT_EQ(std::string(manager.Info().GetDeviceUtils(device)->GetBackendSyncError().utf8_str()), error());
    EXPECT_FALSE(error().empty());
    EXPECT_EQ(e_sync_callerIDsettings_from_backend, connection->GetFwUpdateAction());
    EXPECT_EQ(0, dfu->manifestations());
    const std::vector<std::string> failed = requests();
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ("Device:resetDevice", failed.front());
    EXPECT_NE(failed.end(), std::find(failed.begin(), failed.end(), "Device:getAppSettings"));

    device = CVObjPtr<CVDevice>();
    connection = CVObjPtr<CVUSBConnection>();
    scanner.invalidateManager();
}

// A reset of a headset with a caller-ID partition (not a Brackley): the
// backend forgets its settings and its caller-ID state, and the partition is
// erased before the firmware is written. A caller-ID service that does not
// answer only leaves a line in the log; a partition that cannot be erased
// ends the update before the write.
TEST_F(UpdateBackendTest, ResetOfACallerIdHeadsetErasesItsPartition)
{
    profile = &profiles::byName("Fennick");
    const std::string partition = usbsim::HidsfuModel::partitionName(1);
    const struct {
        const char* name;
        std::function<void()> arrange;
        efwUpdateStatus status;
        std::string text;
    } cases[] = {
        {"reset", [] {}, e_fw_update_complete, ""},
        {"caller-ID service failing", [&] { stub.SetFault("caller_id/reset", StubBackend::Fault::Html500); },
         e_fw_update_complete, ""},
        {"partition not erased", [&] { sim->model<usbsim::HidsfuModel>()->faults().eraseNeverAnswers = true; },
         e_fw_update_failed, "Cannot erase serial flash partition: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plug(true);
        const std::vector<uint8_t> before = sim->store().get(partition);
        ASSERT_FALSE(before.empty());
        backendKeeps("<CVSettings/>"); // nothing kept after the reset
        c.arrange();
        stub.ClearRequests();
        EXPECT_EQ(c.status, update(dfuFile(payload(8000, 24)), e_fwUpdateMode_reset)) << error();
        EXPECT_EQ(c.text, error().substr(0, c.text.size())) << error();
        const std::vector<std::string> names = requests();
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ("Device:resetDevice", names[0]);
        EXPECT_EQ("caller_id/reset", names[1]);
        EXPECT_EQ(c.status == e_fw_update_complete ? 1 : 0, dfu->manifestations());
        if (c.status == e_fw_update_complete) {
            EXPECT_NE(before, sim->store().get(partition));
        }
        stub.ClearFaults();
        unplug();
    }
}

// Firmware named by a URL of the backend's hosts needs the backend: switched
// off (as the program starts) or not answering, the update ends before it
// touches the headset with its own status and a text.
TEST_F(UpdateBackendTest, DownloadWithoutTheBackend)
{
    plug();
    const std::string before = document();
    store->SetStringPref("backendHostUrl2", "https://firmware.example.test");
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"backend switched off", [] { Backend::Enable(false); }},
        {"backend not answering", [&] { stub.SetFault("ping", StubBackend::Fault::NotFound); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        stub.ClearRequests();
        EXPECT_EQ(e_fw_internet_connection_error,
                  update(fs::path(), e_fwUpdateMode_update, "https://firmware.example.test/fw/tolvan-2.dfu"));
        EXPECT_EQ("No internet connection: the firmware cannot be downloaded", error());
        EXPECT_EQ(static_cast<int>(e_fw_internet_connection_error), lastStatusEvent());
        EXPECT_EQ(std::vector<std::string>{}, requests());
        EXPECT_EQ(0, dfu->manifestations());
        EXPECT_EQ(usbsim::Mode::HCI, sim->mode());
        EXPECT_EQ(before, document());
        Backend::Enable(true);
        stub.ClearFaults();
    }
}

} // namespace
