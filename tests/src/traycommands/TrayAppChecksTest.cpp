// The application-update checks the tray starts (the menu's test command and
// the silent check), the click on the balloon a silent check leaves, and the
// dashboard's forced update (download, the wait while a simulated headset
// updates, the hand-over), through the main frame against the stub backend
// over https. Notifications are shown for real (a notification daemon on a
// private bus), so the balloon that waits for a click is the one the user
// would see. The hand-over to the desktop's opener is recorded, not run.
#include "ProductProfiles.h"
#include "SimHeadsetKeys.h"
#include "StubBackend.h"
#include "TempHome.h"
#include "TestTls.h"
#include "WxGuiTestMain.h"
#include "app/SelfUpdateHandOver.h"
#include "app/TaskBarIcon.h"
#include "app/TrayCommands.h"
#include "app/wxAppSelfUpdate.h"
#include "app/wxUpdFrame.h"
#include "backend/BackendProbe.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "net/Backend.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

const char kUpToDate[] = "<CVRPC><response>OK</response></CVRPC>";

// A throw-away CA and the stub's certificate; the CA becomes this test
// installation's "ca-bundle.crt".
TestCertificates& Certs()
{
    static TestCertificates certs(std::string(AppIdentity::GetResourcesPath().utf8_str()) + "/ca-bundle.crt");
    return certs;
}

// The frame with the balloons it was asked to show recorded.
class RecordingFrame : public wxUpdFrame {
public:
    RecordingFrame() : wxUpdFrame(nullptr, wxID_ANY, "Corvane Updater", wxDefaultPosition, wxDefaultSize,
                                  wxDEFAULT_FRAME_STYLE) {}
    void ShowNotificationBalloon(wxString title, wxString text, eNotificationBalloonState state) override
    {
        balloons.push_back(title);
        wxUpdFrame::ShowNotificationBalloon(title, text, state);
    }
    std::vector<wxString> balloons;
};

class TrayAppChecksTest : public testing::Test {
protected:
    void SetUp() override
    {
        CVLogSetLevel(CVLogLevel::Error);
        ASSERT_TRUE(Certs().made);
        SetSelfUpdateLauncherForTesting([this](const std::vector<wxString>& argv) {
            std::lock_guard<std::mutex> lock(mutex);
            std::string line;
            for (const wxString& a : argv)
                line += (line.empty() ? "" : " ") + std::string(a.utf8_str());
            launches.push_back(line);
            return opens;
        });
        store.reset(new AppStorage);
        store->SetStringPref("backendHostUrl", stub.BaseUrl());
        store->SetStringPref("backendHostUrl2", stub.BaseUrl());
        BackendProbe::SetUrlsForTesting(stub.BaseUrl() + "/ping", stub.BaseUrl() + "/ping");
        Backend::Enable(true);
        GetTrayCommandUi().storage = store.get();
        wxAppSelfUpdate::SetPresenterForTesting([this](const wxAppSelfUpdate::Dialog& d) {
            const char* kinds[] = {"error", "question", "information"};
            std::lock_guard<std::mutex> lock(mutex);
            dialogs.push_back(std::string(kinds[d.kind]) + " \"" + std::string(d.title.utf8_str()) + "\"");
            if (answers.empty())
                return false;
            const bool yes = answers.front();
            answers.pop_front();
            return yes;
        });
        frame = new RecordingFrame;
        frame->SetParamsAndAppReference(nullptr, wxString(), true, false);
        // Ahead of the frame's own handlers: counts the worker's reports.
        frame->Bind(wxEVT_AppSelfUpdate, [this](wxThreadEvent& e) {
            ++reports;
            e.Skip();
        });
        frame->Bind(wxEVT_AppUpdateAvailable, [this](wxThreadEvent& e) {
            ++reports;
            e.Skip();
        });
    }
    void TearDown() override
    {
        if (frame && wxPendingDelete.Member(frame))
            wxTheApp->ProcessIdle(); // closed by a hand-over: its pending deletion
        else
            delete frame; // waits for its self-update worker
        frame = nullptr;
        SetSelfUpdateLauncherForTesting(SelfUpdateLauncher());
        wxAppSelfUpdate::ResetQuittingForTesting();
        wxAppSelfUpdate::SetPresenterForTesting(wxAppSelfUpdate::Presenter());
        BackendProbe::SetUrlsForTesting(wxString(), wxString());
        Backend::Enable(true);
        ResetTrayCommandUi();
        store.reset();
        CVLogSetLevel(CVLogLevel::Info);
    }

    // Runs one command and, when it starts a check, waits for the worker's
    // report to be handled by the frame. What it showed and asked is kept.
    void Clear()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            dialogs.clear();
        }
        frame->balloons.clear();
        stub.ClearRequests();
    }
    void Run(int id, bool startsCheck)
    {
        Clear();
        const int before = reports;
        frame->OnTaskBarEventRaised(id);
        if (startsCheck) {
            ASSERT_TRUE(PumpEventsUntil([&] { return reports > before; }, 30000));
        }
        wxTheApp->Yield(true);
    }
    wxString Shown()
    {
        wxString shown;
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& d : dialogs)
            shown << (shown.empty() ? "" : "; ") << "dialog " << d;
        for (const wxString& b : frame->balloons)
            shown << (shown.empty() ? "" : "; ") << "balloon \"" << b << "\"";
        return shown.empty() ? wxString("nothing") : shown;
    }
    std::string Asked()
    {
        std::string asked;
        for (const StubRequest& r : stub.Requests()) {
            const std::string name = StubBackend::RequestName(r);
            std::string version;
            for (const auto& field : StubBackend::Fields(r.query))
                if (field.first == "app_ver")
                    version = " (" + StubBackend::Decode(field.second) + ")";
            asked += (asked.empty() ? "" : ", ") + name + (name == "Update:dashboard" ? version : "");
        }
        return asked.empty() ? "nothing" : asked;
    }

    std::vector<std::string> Launches()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return launches;
    }

    TempHome home;
    usbsim::Bus bus{usbsim::ClockKind::Real};
    StubBackend stub{&Certs().tls};
    std::vector<std::string> launches; // argument vectors joined by blanks
    bool opens = false;                // whether the desktop's opener starts
    std::unique_ptr<AppStorage> store;
    RecordingFrame* frame = nullptr;
    std::mutex mutex;
    std::vector<std::string> dialogs; // "kind \"title\"", in order
    std::deque<bool> answers;         // the user's answers to questions
    int reports = 0;
};

struct Row {
    std::string command, situation;
    wxString shown;
    std::string asked, effect;
};

void WriteTable(const std::vector<Row>& rows)
{
    std::ostringstream out;
    out << "Application-update checks from the tray, against the stub backend\n\n"
           "| command | situation | dialogs and balloons | backend asked | effect |\n|---|---|---|---|---|\n";
    for (const Row& r : rows)
        out << "| " << r.command << " | " << r.situation << " | " << r.shown.ToStdString() << " | " << r.asked
            << " | " << r.effect << " |\n";
    std::ofstream(std::string(UPD_ARTEFACT_DIR) + "/tray-app-checks.md") << out.str();
    std::printf("%s", out.str().c_str());
}

} // namespace

// The test command asks as an old version and with dialogs; the silent check
// asks as this version and leaves a balloon; the balloon's click asks again
// and installs. Here the desktop's opener does not start, so every
// installation downloads the file and then tells the user it could not be
// launched.
TEST_F(TrayAppChecksTest, ChecksFromTheTrayReachTheUser)
{
    std::vector<Row> rows;
    auto row = [&](const char* command, const char* situation, const std::string& effect) {
        rows.push_back({command, situation, Shown(), Asked(), effect});
    };
    const std::string newer = "\"Corvane Software Update Available\"";

    answers = {false};
    Run(e_tray_devAppSelfUpdate, true);
    row("19 Test app self-update", "newer version, user says No", "nothing installed");
    EXPECT_EQ("dialog question " + newer, Shown());
    EXPECT_NE(std::string::npos, Asked().find("Update:dashboard (cv_dba_ver_1.0.99)")) << Asked();
    // The installation is known to the backend first.
    EXPECT_EQ("D1", store->GetDashboardId());
    EXPECT_EQ(AppIdentity::GetAppVersion(), store->GetConfirmationAppVersion());

    answers = {true};
    Run(e_tray_devAppSelfUpdate, true);
    row("19 Test app self-update", "newer version, user says Yes; the desktop cannot open it",
        "downloaded into temp with a progress dialog, handed to xdg-open, which did not start");
    EXPECT_EQ("dialog question " + newer + "; dialog error \"Unable to launch\"", Shown());
    EXPECT_NE(std::string::npos, Asked().find("files/upd.zip")) << Asked();
    ASSERT_EQ(1u, Launches().size());
    EXPECT_EQ("xdg-open " + std::string(AppStorage::GetStorageDir().utf8_str()) + "/temp/upd.zip", Launches()[0]);

    stub.SetAnswer("Update:dashboard", 200, kUpToDate);
    Run(e_tray_devAppSelfUpdate, true);
    row("19 Test app self-update", "up to date", "nothing");
    EXPECT_EQ("dialog information \"No update\"", Shown());
    stub.ClearAnswers();

    // The silent check is due (the checks above were asked for: forget
    // when); it finds the update.
    store->SetStringPref("lastAppUpdateCheck", wxString());
    Run(e_tray_devSilentAppCheck, true);
    row("21 (silent check)", "newer version", "balloon waits for a click (state 1)");
    EXPECT_EQ("balloon \"New Corvane Updater\"", Shown());
    EXPECT_NE(std::string::npos, Asked().find("Update:dashboard (" + AppIdentity::GetAppVersion().ToStdString() + ")"))
        << Asked();
    ASSERT_EQ(wxUpdFrame::e_balloonAppUpdate, frame->GetBalloonState());

    // While it waits, no other balloon shows.
    frame->OnTaskBarEventRaised(e_tray_devTestBalloon);
    EXPECT_EQ(wxUpdFrame::e_balloonAppUpdate, frame->GetBalloonState());

    Run(e_tray_balloonClick, false);
    row("1 balloon clicked", "the silent check's balloon (state 1); the desktop cannot open it",
        "asked again, downloaded, not handed over; balloon state back to 0");
    EXPECT_EQ("dialog error \"Unable to launch\"", Shown());
    EXPECT_EQ("Update:dashboard (" + AppIdentity::GetAppVersion().ToStdString() + "), files/upd.zip", Asked());
    EXPECT_EQ(wxUpdFrame::e_balloonPlain, frame->GetBalloonState());

    // The next silent check is not due yet: only the configuration is read.
    Run(e_tray_devSilentAppCheck, true);
    row("21 (silent check)", "checked a moment ago", "nothing");
    EXPECT_EQ("nothing", Shown());
    EXPECT_EQ(std::string::npos, Asked().find("Update:dashboard")) << Asked();

    // The dashboard's forced update, without a progress dialog.
    Clear();
    EXPECT_FALSE(frame->StartForceVerySilentAppSelfUpdate());
    row("dashboard jsonUpdateClient", "newer version; the desktop cannot open it",
        "downloaded, not handed over: the status turns to failed");
    EXPECT_EQ("dialog error \"Unable to launch\"", Shown());
    EXPECT_EQ("Update:dashboard (" + AppIdentity::GetAppVersion().ToStdString() + "), files/upd.zip", Asked());

    // Switched off (as the shipped program is): no traffic at all; the
    // check asked for by the user says why it could not check.
    Backend::Enable(false);
    Run(e_tray_devAppSelfUpdate, true);
    row("19 Test app self-update", "backend switched off", "nothing");
    EXPECT_EQ("dialog error \"No internet connection\"", Shown());
    EXPECT_EQ("nothing", Asked());
    Run(e_tray_devSilentAppCheck, true);
    row("21 (silent check)", "backend switched off", "nothing");
    EXPECT_EQ("nothing", Shown());

    EXPECT_EQ(3u, Launches().size()); // the three hand-overs above, none opened

    // A firmware balloon (state 2): its click opens the dashboard's device
    // page; dismissed, it only lets later balloons show.
    wxString opened;
    GetTrayCommandUi().openUrl = [&](const wxString& url) { opened = url; };
    frame->ShowNotificationBalloon("Corvane update", "There is an update available.",
                                   wxUpdFrame::e_balloonFirmwareUpdate);
    ASSERT_EQ(wxUpdFrame::e_balloonFirmwareUpdate, frame->GetBalloonState());
    Run(e_tray_balloonClick, false);
    row("1 balloon clicked", "a firmware update balloon (state 2)", "device page opened: " + opened.ToStdString());
    EXPECT_EQ(AppIdentity::GetOrbitaURL(store.get()), opened);
    EXPECT_EQ(wxUpdFrame::e_balloonPlain, frame->GetBalloonState());
    frame->ShowNotificationBalloon("Corvane update", "There is an update available.",
                                   wxUpdFrame::e_balloonFirmwareUpdate);
    opened.clear();
    Run(e_tray_balloonDismissed, false);
    row("2 balloon dismissed", "a firmware update balloon (state 2)", "balloon state back to 0, nothing opened");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(wxUpdFrame::e_balloonPlain, frame->GetBalloonState());
    WriteTable(rows);
}

// The dashboard's forced update while a simulated headset updates: the file
// is downloaded into "temp", nothing is handed over until the headset has
// finished, then the package goes to the desktop's opener and the frame
// closes; the update reports success (the application's status stays "in
// progress"). A failed download reports failure.
TEST_F(TrayAppChecksTest, DashboardUpdateWaitsForTheHeadsetThenHandsOver)
{
    const profiles::Profile& profile = profiles::byName("Tolvan");
    const char* const serial = "Corvane_0002A1B2C3D4";
    usbsim::Device& device = bus.add(usbsim::hidReportsHeadset(profile.hidProductId, serial), usbsim::Mode::HCI);
    LoadHeadsetKeys(device, profile, serial);
    ASSERT_TRUE(PumpEventsUntil([&] { return frame->NumDevices() == 1; }, 20000));
    const std::string target = std::string(AppStorage::GetStorageDir().utf8_str()) + "/temp/upd.zip";

    // A failed download: nothing handed over, the frame stays.
    stub.SetFault("files/upd.zip", StubBackend::Fault::NotFound);
    EXPECT_FALSE(frame->StartForceVerySilentAppSelfUpdate());
    EXPECT_EQ("dialog error \"Unable to download\"", Shown());
    EXPECT_TRUE(Launches().empty());
    stub.ClearFaults();
    Clear();

    // The headset is in the middle of its update.
    CVObjPtr<CVUSBConnection> connection = frame->GetDevicesManager()->Info().GetUSBConnection(0);
    ASSERT_TRUE(connection.get());
    connection->SetFwUpdateStatus(e_fw_update_in_progress);
    opens = true;
    // It finishes once the download is complete; the installation cannot have
    // been handed over by then.
    std::atomic<bool> waited{false};
    std::thread headset([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadFile(target) != "PK" && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        waited = ReadFile(target) == "PK" && Launches().empty();
        connection->SetFwUpdateStatus(e_fw_update_complete);
    });
    const bool handedOver = frame->StartForceVerySilentAppSelfUpdate();
    headset.join();
    EXPECT_TRUE(handedOver);
    EXPECT_TRUE(waited);
    EXPECT_EQ(std::vector<std::string>{"xdg-open " + target}, Launches());
    EXPECT_EQ("nothing", Shown());
    EXPECT_TRUE(wxAppSelfUpdate::IsQuitting());
    EXPECT_TRUE(wxPendingDelete.Member(frame)); // closed
}

// A frame closed while its check waits on a question (not yet shown: the
// main thread handled no event since) does not hang: the question is
// answered No on the user's behalf and never shown late.
TEST_F(TrayAppChecksTest, ClosingWhileACheckWaitsForAnAnswerDoesNotHang)
{
    frame->OnTaskBarEventRaised(e_tray_devAppSelfUpdate);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (wxAppSelfUpdate::PendingDialogsForTesting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(1, wxAppSelfUpdate::PendingDialogsForTesting());
    delete frame;
    frame = nullptr;
    EXPECT_EQ(0, wxAppSelfUpdate::PendingDialogsForTesting());
    wxTheApp->Yield(true);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(dialogs.empty());
}
