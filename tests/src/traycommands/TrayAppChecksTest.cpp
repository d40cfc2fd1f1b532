// The application-update checks the tray starts (the menu's test command and
// the silent check), the click on the balloon a silent check leaves, and the
// dashboard's forced update, through the main frame against the stub backend.
// Notifications are shown for real (a notification daemon on a private bus),
// so the balloon that waits for a click is the one the user would see.
#include "StubBackend.h"
#include "TempHome.h"
#include "WxGuiTestMain.h"
#include "app/TaskBarIcon.h"
#include "app/TrayCommands.h"
#include "app/wxAppSelfUpdate.h"
#include "app/wxUpdFrame.h"
#include "backend/BackendProbe.h"
#include "base/CVLog.h"
#include "net/Backend.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

const char kUpToDate[] = "<CVRPC><response>OK</response></CVRPC>";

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
        delete frame; // waits for its self-update worker
        frame = nullptr;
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

    TempHome home;
    usbsim::Bus bus{usbsim::ClockKind::Real};
    StubBackend stub;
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
// and announces the newer version. Nothing is ever downloaded.
TEST_F(TrayAppChecksTest, ChecksFromTheTrayReachTheUserAndInstallNothing)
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
    row("19 Test app self-update", "newer version, user says Yes",
        "the newer version is announced; nothing downloaded or started");
    EXPECT_EQ("dialog question " + newer + "; dialog information " + newer, Shown());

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
    row("1 balloon clicked", "the silent check's balloon (state 1)",
        "asked again, the newer version announced; balloon state back to 0");
    EXPECT_EQ("dialog information " + newer, Shown());
    EXPECT_EQ("Update:dashboard (" + AppIdentity::GetAppVersion().ToStdString() + ")", Asked());
    EXPECT_EQ(wxUpdFrame::e_balloonPlain, frame->GetBalloonState());

    // The next silent check is not due yet: only the configuration is read.
    Run(e_tray_devSilentAppCheck, true);
    row("21 (silent check)", "checked a moment ago", "nothing");
    EXPECT_EQ("nothing", Shown());
    EXPECT_EQ(std::string::npos, Asked().find("Update:dashboard")) << Asked();

    // The dashboard's forced update tells nobody on this platform.
    Clear();
    frame->StartForceVerySilentAppSelfUpdate();
    row("dashboard jsonUpdateClient", "newer version", "nothing shown, nothing installed");
    EXPECT_EQ("nothing", Shown());
    EXPECT_EQ("Update:dashboard (" + AppIdentity::GetAppVersion().ToStdString() + ")", Asked());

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

    EXPECT_FALSE(stub.AnyFileFetched());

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
