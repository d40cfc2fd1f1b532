// The application's self-update against the stub backend: silent and asked
// checks with and without a newer version (events and dialogs), nothing
// downloaded or started, a worker whose dialog the main thread never shows
// still ends when the main thread waits for it, and an event that must wait
// for an installation is retried from a timer.
#include "app/wxAppSelfUpdate.h"

#include "backend/BackendConfigurationCache.h"
#include "backend/BackendProbe.h"
#include "net/Backend.h"
#include "settings/AppStorage.h"
#include "StubBackend.h"
#include "TempHome.h"
#include "WxGuiTestMain.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUpToDate[] = "<CVRPC><response>OK</response></CVRPC>";

// Stands in for the frame: the events the worker posts, in order.
class EventRecorder : public wxEvtHandler {
public:
    EventRecorder()
    {
        Bind(wxEVT_AppSelfUpdate, [this](wxThreadEvent& e) {
            events.push_back("selfUpdate(" + std::string(e.GetString().utf8_str()) + ")");
        });
        Bind(wxEVT_AppUpdateAvailable, [this](wxThreadEvent&) { events.push_back("updateAvailable"); });
    }
    std::vector<std::string> events;
};

// The dialogs shown, as "kind:title", answered as told.
struct Dialogs {
    std::mutex mutex;
    std::vector<std::string> shown;
    bool answerYes = false;
    wxAppSelfUpdate::Presenter Presenter()
    {
        return [this](const wxAppSelfUpdate::Dialog& d) {
            EXPECT_TRUE(wxThread::IsMain());
            const char* kinds[] = {"error", "question", "information"};
            std::lock_guard<std::mutex> lock(mutex);
            shown.push_back(std::string(kinds[d.kind]) + ":" + std::string(d.title.utf8_str()));
            return answerYes;
        };
    }
    std::vector<std::string> Shown()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return shown;
    }
};

class SelfUpdateTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_home.reset(new TempHome);
        m_store.reset(new AppStorage);
        m_store->SetStringPref("backendHostUrl", stub.BaseUrl());
        m_store->SetStringPref("backendHostUrl2", stub.BaseUrl());
        BackendProbe::SetUrlsForTesting(stub.BaseUrl() + "/ping", stub.BaseUrl() + "/ping");
        wxAppSelfUpdate::SetPresenterForTesting(dialogs.Presenter());
        Backend::Enable(true);
    }
    void TearDown() override
    {
        wxAppSelfUpdate::SetPresenterForTesting(wxAppSelfUpdate::Presenter());
        BackendProbe::SetUrlsForTesting(wxString(), wxString());
        m_store.reset();
        m_home.reset();
    }

    std::unique_ptr<wxAppSelfUpdate> MakeWorker(bool silent)
    {
        wxAppSelfUpdate::Hooks hooks;
        hooks.getIdOrConfirm = [this] {
            ++idRequests;
            return m_store->SetDashboardId("D1");
        };
        hooks.deviceIsMidUpdate = [] { return false; };
        return std::unique_ptr<wxAppSelfUpdate>(new wxAppSelfUpdate(
            wxString(), m_store.get(), &m_config, nullptr, &frame, hooks, "upd", "1.0.0", "May  1 2015 12:00:00",
            silent));
    }


    StubBackend stub;
    EventRecorder frame;
    Dialogs dialogs;
    int idRequests = 0;
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<AppStorage> m_store;
    BackendConfigurationCache m_config;
};

} // namespace

TEST_F(SelfUpdateTest, ChecksReportByEventsAndDialogsAndNeverDownload)
{
    const std::string url = stub.BaseUrl() + "/files/upd.zip";
    const struct Case {
        const char* name;
        bool silent;
        bool newer;
        bool yes;
        std::vector<std::string> dialogs;
        std::vector<std::string> events;
    } cases[] = {
        {"silent, newer", true, true, false, {}, {"updateAvailable"}},
        {"silent, up to date", true, false, false, {}, {"selfUpdate()"}},
        {"asked, newer, yes", false, true, true, {"question:Corvane Software Update Available"},
         {"selfUpdate(" + url + ")"}},
        {"asked, newer, no", false, true, false, {"question:Corvane Software Update Available"}, {"selfUpdate()"}},
        {"asked, up to date", false, false, false, {"information:No update"}, {"selfUpdate()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        frame.events.clear();
        dialogs.shown.clear();
        dialogs.answerYes = c.yes;
        stub.ClearAnswers();
        stub.ClearRequests();
        if (!c.newer)
            stub.SetAnswer("Update:dashboard", 200, kUpToDate);
        std::unique_ptr<wxAppSelfUpdate> worker = MakeWorker(c.silent);
        ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
        ASSERT_TRUE(PumpEventsUntil([&] { return !frame.events.empty(); }));
        worker->StopAndWait();
        wxTheApp->Yield(true);
        EXPECT_EQ(frame.events, c.events);
        EXPECT_EQ(dialogs.Shown(), c.dialogs);
        EXPECT_FALSE(stub.AnyFileFetched());
        EXPECT_EQ(stub.RequestNames().back(), "Update:dashboard");
        // The check time is kept: the next silent check is not due.
        EXPECT_FALSE(m_store->IsTimeToCheckForAppUpdate(7));
    }
    EXPECT_GT(idRequests, 0);
}

TEST_F(SelfUpdateTest, SilentCheckThatIsNotDueAsksNothing)
{
    ASSERT_TRUE(m_store->StoreLastAppUpdateCheckTime());
    std::unique_ptr<wxAppSelfUpdate> worker = MakeWorker(true);
    ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame.events.empty(); }));
    worker->StopAndWait();
    EXPECT_EQ(frame.events, std::vector<std::string>{"selfUpdate()"});
    EXPECT_EQ(stub.RequestNames(), std::vector<std::string>{"Cfg"});
}

TEST_F(SelfUpdateTest, WaitingForAWorkerWithAnUnshownDialogDoesNotHang)
{
    std::unique_ptr<wxAppSelfUpdate> worker = MakeWorker(false);
    ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
    // The worker waits for its question; the main thread handles no event.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (wxAppSelfUpdate::PendingDialogsForTesting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(wxAppSelfUpdate::PendingDialogsForTesting(), 1);
    worker->StopAndWait(); // answered "No" on the worker's behalf
    EXPECT_EQ(wxAppSelfUpdate::PendingDialogsForTesting(), 0);
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame.events.empty(); }));
    EXPECT_EQ(frame.events, std::vector<std::string>{"selfUpdate()"});
    // The dialog handed to the main thread is dropped, not shown late.
    wxTheApp->Yield(true);
    EXPECT_TRUE(dialogs.Shown().empty());
}

TEST_F(SelfUpdateTest, InstallingOnlyAnnouncesTheNewerVersion)
{
    std::unique_ptr<wxAppSelfUpdate> worker = MakeWorker(false);
    const wxString url = stub.BaseUrl() + "/files/upd.zip";
    EXPECT_FALSE(worker->PerformSelfUpdate(url, true));
    EXPECT_FALSE(worker->GetPerformSelfUpdate());
    EXPECT_EQ(dialogs.Shown(), std::vector<std::string>{"information:Corvane Software Update Available"});

    // Without an address the backend is asked; up to date: nothing to announce.
    stub.SetAnswer("Update:dashboard", 200, kUpToDate);
    EXPECT_FALSE(worker->PerformSelfUpdate(wxString(), false));
    EXPECT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_FALSE(stub.AnyFileFetched());
    EXPECT_FALSE(worker->GetPerformSelfUpdate());
}

TEST_F(SelfUpdateTest, PostponedEventArrivesOnceAfterTheDelay)
{
    const int delayMs = 200;
    int delivered = 0;
    std::chrono::steady_clock::time_point arrival;
    wxEvtHandler target;
    target.Bind(wxEVT_AppSelfUpdate, [&](wxThreadEvent&) {
        ++delivered;
        arrival = std::chrono::steady_clock::now();
    });
    const auto start = std::chrono::steady_clock::now();
    wxAppSelfUpdate::PostponeEvent(&target, wxThreadEvent(wxEVT_AppSelfUpdate), delayMs);
    wxTheApp->Yield(true);
    EXPECT_EQ(delivered, 0); // not re-posted at once
    ASSERT_TRUE(PumpEventsUntil([&] { return delivered > 0; }));
    EXPECT_GE(arrival - start, std::chrono::milliseconds(delayMs));
    wxTheApp->Yield(true);
    EXPECT_EQ(delivered, 1);
}
