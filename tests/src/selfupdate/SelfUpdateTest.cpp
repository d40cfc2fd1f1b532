// The application's self-update against the stub backend (over https, with
// a throw-away CA as the installation's bundle): silent and asked checks
// with and without a newer version (events and dialogs, nothing
// downloaded), the installation (download into "temp", the wait while a
// device updates, the hand-over recorded instead of opening an installer,
// failures, archives with and without a package, addresses that may not be
// handed over), a worker whose dialog the main thread never shows still
// ends when the main thread waits for it, and an event that must wait for an
// installation is retried from a timer.
#include "app/SelfUpdateHandOver.h"
#include "app/wxAppSelfUpdate.h"

#include "backend/BackendConfigurationCache.h"
#include "backend/BackendProbe.h"
#include "net/Backend.h"
#include "settings/AppStorage.h"
#include "StubBackend.h"
#include "TempHome.h"
#include "TestTls.h"
#include "WxGuiTestMain.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUpToDate[] = "<CVRPC><response>OK</response></CVRPC>";

// One CA and server certificate for the whole program, in a folder that also
// serves as the installation's resources ("ca-bundle.crt").
TestCertificates& Certs()
{
    static TestCertificates certs;
    return certs;
}

// An update served as the body of `name` in place of the canned one.
void ServeUpdate(StubBackend& stub, const std::string& name, const std::string& body)
{
    stub.SetAnswer("files/" + name, 200, body);
}

// A zip archive made by the system's zip from a folder tree: `entries` are
// paths below the tree, a trailing "/" makes a folder.
std::string MakeZip(const std::string& scratch, const std::vector<std::string>& entries)
{
    const std::string tree = scratch + "/tree";
    std::system(("rm -rf '" + tree + "' '" + scratch + "/out.zip'; mkdir -p '" + tree + "'").c_str());
    for (const std::string& e : entries) {
        if (e.back() == '/')
            std::system(("mkdir -p '" + tree + "/" + e + "'").c_str());
        else
            WriteFile(tree + "/" + e, "payload of " + e);
    }
    if (std::system(("cd '" + tree + "' && zip -qr ../out.zip . >/dev/null").c_str()) != 0)
        return std::string();
    return ReadFile(scratch + "/out.zip");
}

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
        ASSERT_TRUE(Certs().made);
        m_home.reset(new TempHome);
        m_store.reset(new AppStorage);
        m_store->SetStringPref("backendHostUrl", stub.BaseUrl());
        m_store->SetStringPref("backendHostUrl2", stub.BaseUrl());
        BackendProbe::SetUrlsForTesting(stub.BaseUrl() + "/ping", stub.BaseUrl() + "/ping");
        wxAppSelfUpdate::SetPresenterForTesting(dialogs.Presenter());
        SetSelfUpdateLauncherForTesting([this](const std::vector<wxString>& argv) {
            std::lock_guard<std::mutex> lock(m_launchLock);
            std::string line;
            for (const wxString& a : argv)
                line += (line.empty() ? "" : " ") + std::string(a.utf8_str());
            m_launches.push_back(line);
            return true;
        });
        Backend::Enable(true);
    }
    void TearDown() override
    {
        wxAppSelfUpdate::ResetQuittingForTesting();
        SetSelfUpdateLauncherForTesting(SelfUpdateLauncher());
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
        hooks.deviceIsMidUpdate = [this] {
            ++deviceLooks;
            return deviceBusy.load();
        };
        hooks.closeFrame = [this] { ++frameCloses; };
        return std::unique_ptr<wxAppSelfUpdate>(new wxAppSelfUpdate(
            wxString::FromUTF8(Certs().dir.c_str()), m_store.get(), &m_config, nullptr, &frame, hooks, "upd",
            "1.0.0", "May  1 2015 12:00:00", silent));
    }
    std::vector<std::string> Launches()
    {
        std::lock_guard<std::mutex> lock(m_launchLock);
        return m_launches;
    }
    static std::string TempDir() { return std::string(AppStorage::GetStorageDir().utf8_str()) + "/temp"; }


    StubBackend stub{&Certs().tls};
    EventRecorder frame;
    Dialogs dialogs;
    int idRequests = 0;
    std::atomic<bool> deviceBusy{false};
    std::atomic<int> deviceLooks{0};
    int frameCloses = 0;
    std::mutex m_launchLock;
    std::vector<std::string> m_launches; // each an argument vector joined by blanks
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

// The dashboard's update (no address, no progress dialog, on the main
// thread): the backend names the file, it is downloaded into "temp"
// (replacing an old one), nothing is handed over while a device updates,
// then the file goes to the desktop's opener and the frame is closed. Any
// later installation fails at once.
TEST_F(SelfUpdateTest, DashboardUpdateDownloadsWaitsForTheDeviceAndHandsOver)
{
    const std::string temp = TempDir(), target = temp + "/upd.exe";
    ASSERT_EQ(0, std::system(("mkdir -p '" + temp + "'").c_str()));
    WriteFile(target, "an older download");
    stub.SetAnswer("Update:dashboard", 200,
                   "<CVRPC><response>UPDATE</response><dashboard_location_url>" + stub.BaseUrl() +
                       "/files/upd.exe</dashboard_location_url></CVRPC>");
    stub.Server().SetReply("/files/upd.exe", StubReply::Status(200, "NEW INSTALLER"));
    deviceBusy = true;

    // The headset finishes its update only once the installation has looked
    // at it again after a pause: the download is complete by then and
    // nothing has been handed over.
    std::atomic<bool> sawWait{false};
    std::thread headset([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (deviceLooks < 2 && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        sawWait = deviceLooks >= 2 && ReadFile(target) == "NEW INSTALLER" && Launches().empty();
        deviceBusy = false;
    });
    std::unique_ptr<wxAppSelfUpdate> worker = MakeWorker(true);
    const bool handedOver = worker->PerformSelfUpdate(wxString(), false);
    headset.join();
    EXPECT_TRUE(handedOver);
    EXPECT_TRUE(sawWait);
    EXPECT_EQ(Launches(), std::vector<std::string>{"xdg-open " + target});
    EXPECT_EQ(1, frameCloses);
    EXPECT_TRUE(wxAppSelfUpdate::IsQuitting());
    EXPECT_FALSE(worker->GetPerformSelfUpdate());
    EXPECT_TRUE(dialogs.Shown().empty());
    EXPECT_EQ(stub.RequestNames(), (std::vector<std::string>{"Update:dashboard", "files/upd.exe"}));

    // Handed over: the next call fails before asking anything.
    stub.ClearRequests();
    EXPECT_FALSE(worker->PerformSelfUpdate(wxString(), true));
    EXPECT_FALSE(worker->PerformSelfUpdate(stub.BaseUrl() + "/files/upd.exe", false));
    EXPECT_EQ(0u, stub.RequestCount());
    EXPECT_EQ(1u, Launches().size());
    EXPECT_EQ(1, frameCloses);
}

// A download that fails: the user is told, nothing is handed over, the
// frame stays; without an update offered nothing is downloaded at all.
TEST_F(SelfUpdateTest, FailedDownloadIsReportedAndHandsNothingOver)
{
    const std::string url = stub.BaseUrl() + "/files/upd.zip";
    for (StubBackend::Fault fault : {StubBackend::Fault::NotFound, StubBackend::Fault::CutTransfer}) {
        SCOPED_TRACE((int)fault);
        dialogs.shown.clear();
        stub.SetFault("files/upd.zip", fault);
        std::unique_ptr<wxAppSelfUpdate> worker = MakeWorker(true);
        EXPECT_FALSE(worker->PerformSelfUpdate(url, false));
        EXPECT_EQ(dialogs.Shown(), std::vector<std::string>{"error:Unable to download"});
        EXPECT_FALSE(worker->GetPerformSelfUpdate());
    }
    EXPECT_TRUE(Launches().empty());
    EXPECT_EQ(0, frameCloses);
    EXPECT_FALSE(wxAppSelfUpdate::IsQuitting());

    stub.ClearFaults();
    stub.ClearRequests();
    dialogs.shown.clear();
    stub.SetAnswer("Update:dashboard", 200, kUpToDate);
    std::unique_ptr<wxAppSelfUpdate> worker = MakeWorker(true);
    EXPECT_FALSE(worker->PerformSelfUpdate(wxString(), false));
    EXPECT_FALSE(stub.AnyFileFetched());
    EXPECT_TRUE(dialogs.Shown().empty());
    EXPECT_FALSE(worker->GetPerformSelfUpdate());
}

// Only a file that came over https from one of the backend's hosts is
// handed on: plain http (also from a backend that is itself reached over
// plain http, at its own host and port), another server (another port of
// this machine is another origin) and a redirect to one are refused after
// the download.
TEST_F(SelfUpdateTest, HandsOverOnlyHttpsFilesFromTheBackendsHosts)
{
    StubBackend plain;
    StubBackend foreign(&Certs().tls);
    stub.Server().SetReply("/files/moved.zip", StubReply::Redirect(302, foreign.BaseUrl() + "/files/upd.zip"));
    const struct Case {
        const char* name;
        std::string backendUrl;
        std::string url;
        bool handedOver;
    } cases[] = {
        {"plain http", stub.BaseUrl(), plain.BaseUrl() + "/files/upd.zip", false},
        {"plain http from the backend's own host and port", plain.BaseUrl(), plain.BaseUrl() + "/files/upd.zip",
         false},
        {"another https server", stub.BaseUrl(), foreign.BaseUrl() + "/files/upd.zip", false},
        {"redirected to another server", stub.BaseUrl(), stub.BaseUrl() + "/files/moved.zip", false},
        {"the backend over https", stub.BaseUrl(), stub.BaseUrl() + "/files/upd.zip", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.shown.clear();
        m_store->SetStringPref("backendHostUrl", c.backendUrl);
        m_store->SetStringPref("backendHostUrl2", c.backendUrl);
        std::unique_ptr<wxAppSelfUpdate> worker = MakeWorker(false);
        EXPECT_EQ(c.handedOver, worker->PerformSelfUpdate(wxString::FromUTF8(c.url.c_str()), false));
        const std::string file = TempDir() + "/" + c.url.substr(c.url.rfind('/') + 1);
        EXPECT_EQ("PK", ReadFile(file)); // downloaded all the same
        EXPECT_EQ(c.handedOver ? std::vector<std::string>{} : std::vector<std::string>{"error:Unable to launch"},
                  dialogs.Shown());
        EXPECT_EQ(c.handedOver ? 1u : 0u, Launches().size());
        wxAppSelfUpdate::ResetQuittingForTesting();
    }
}

// A ".zip" is extracted into a folder named by the UTC seconds; its first
// "*.mpkg" folder is the package, else the archive itself; any other file
// is handed over as it is.
TEST_F(SelfUpdateTest, ArchivesAreOpenedAtTheirPackage)
{
    const std::string scratch = m_home->Path();
    const std::string withPackage = MakeZip(scratch, {"Corvane.mpkg/", "Corvane.mpkg/Contents/", "readme.txt"});
    const std::string withoutPackage = MakeZip(scratch, {"corvane-updater.deb", "notes.mpkg"}); // a file, not a folder
    ASSERT_FALSE(withPackage.empty());
    ASSERT_FALSE(withoutPackage.empty());
    const std::string temp = TempDir();

    const struct Case {
        const char* name;
        std::string body;
        const char* fileName;
        std::string opened; // below "temp"; <secs> is the extraction folder
    } cases[] = {
        {"zip with a package", withPackage, "upd.zip", "<secs>/Corvane.mpkg"},
        {"zip without a package", withoutPackage, "upd.zip", "upd.zip"},
        {"not an archive", "PK", "elsewhere", "elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + temp + "'").c_str());
        ServeUpdate(stub, c.fileName, c.body);
        std::unique_ptr<wxAppSelfUpdate> worker = MakeWorker(false);
        const unsigned before = (unsigned)std::time(nullptr);
        ASSERT_TRUE(worker->PerformSelfUpdate(stub.BaseUrl() + "/files/" + c.fileName, false));
        const unsigned after = (unsigned)std::time(nullptr);
        wxAppSelfUpdate::ResetQuittingForTesting();
        ASSERT_EQ(1u, Launches().size());
        const std::string launched = Launches().back();
        {
            std::lock_guard<std::mutex> lock(m_launchLock);
            m_launches.clear();
        }
        std::string expected = c.opened;
        if (expected.compare(0, 6, "<secs>") == 0) {
            // The one extraction folder, named by a time within the call.
            std::vector<std::string> entries = ListDir(temp);
            ASSERT_EQ(2u, entries.size()); // the archive and the folder
            const std::string folder = entries[0] == c.fileName ? entries[1] : entries[0];
            const unsigned secs = (unsigned)std::stoul(folder);
            EXPECT_EQ(std::to_string(secs), folder);
            EXPECT_GE(secs, before);
            EXPECT_LE(secs, after);
            expected = folder + expected.substr(6);
        }
        EXPECT_EQ("xdg-open " + temp + "/" + expected, launched);
    }
    // A path that is not an archive is not even looked into.
    EXPECT_EQ(wxString("/nowhere/setup.deb"), UnzipIfNeeded("/nowhere", "/nowhere/setup.deb"));
}

// The archive's name reaches unzip as it is, never through a shell: a name
// with a quote, blanks and a command substitution is extracted, its package
// found, and the command is not run (it would leave a file in the home).
TEST_F(SelfUpdateTest, ArchiveNamesAreNeverReadByAShell)
{
    const std::string scratch = m_home->Path();
    const std::string archive = MakeZip(scratch, {"Corvane.mpkg/", "Corvane.mpkg/Contents/"});
    ASSERT_FALSE(archive.empty());
    const std::string directory = scratch + "/temp";
    const std::string marker = scratch + "/ran";
    for (const std::string name : {"it's a $(cd;touch ran).zip", "upd \"$(cd;touch ran)\" `cd;touch ran`.zip"}) {
        SCOPED_TRACE(name);
        std::system(("rm -rf '" + directory + "'; mkdir '" + directory + "'").c_str());
        WriteFile(directory + "/" + name, archive);
        const wxString package =
            UnzipIfNeeded(wxString::FromUTF8(directory.c_str()), wxString::FromUTF8((directory + "/" + name).c_str()));
        EXPECT_FALSE(PathExists(marker));
        std::vector<std::string> entries = ListDir(directory);
        ASSERT_EQ(2u, entries.size()); // the archive and the extraction folder
        const std::string folder = entries[0] == name ? entries[1] : entries[0];
        EXPECT_EQ(directory + "/" + folder + "/Corvane.mpkg", std::string(package.utf8_str()));
    }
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
