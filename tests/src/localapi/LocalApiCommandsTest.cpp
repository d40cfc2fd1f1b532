// Every dashboard command against the real server with curl, on two
// simulated headsets, as one table (command, reply values, what happened to
// the headset); the refusals of unsafe input; the status commands' guards.
#include "LocalApiCommandsFixture.h"

#include "ThreadState.h"

#include "LoopbackExchange.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

using namespace localapitest;

namespace {

std::string ModeName(usbsim::Device* device)
{
    switch (device->mode()) {
    case usbsim::Mode::HID: return "HID";
    case usbsim::Mode::HCI: return "HCI";
    case usbsim::Mode::DFU: return "DFU";
    default: return "other";
    }
}

// The kernel id of this process's thread of that name, -1 when none.
long ThreadNamed(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    long found = -1;
    while (dir && found < 0) {
        dirent* entry = readdir(dir);
        if (!entry)
            break;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name)
            found = std::atol(entry->d_name);
    }
    if (dir)
        closedir(dir);
    return found;
}

} // namespace

TEST_F(LocalApiCommandsTest, EveryCommandAsOneTable)
{
    PlugHeadsets();
    StartServer();
    const std::string a = std::string("deviceId=") + kSerialA;
    const std::string b = std::string("deviceId=") + kSerialB;
    const std::string session = "session=S1&SERVERID=A1&JSESSIONID=J1";
    const std::string goodFile = home->Path() + "/fw.dfu";
    WriteFile(goodFile, "x");
    const std::string textFile = home->Path() + "/notes.txt";
    WriteFile(textFile, "x");
    mkdir((home->Path() + "/dir.dfu").c_str(), 0700);
    const std::string dirFile = home->Path() + "/dir.dfu";
    const std::string tildeFile = "~/fw.dfu";
    const std::string relativeFile = "fw.dfu";
    const std::string missingFile = home->Path() + "/missing.dfu";
    const std::vector<uint8_t> before = headsetA->store().get("firmware.bin");

    struct Row {
        std::string command;
        std::string query;
        std::vector<std::pair<std::string, std::string>> values; // expected reply values
        std::function<std::string()> effect;                      // what happened to the headsets
        std::string expectedEffect;
        int status = 200;
        const std::string* body = nullptr;
        const char* method = nullptr;
        std::vector<std::string> headers = {std::string("Origin: ") + kPageOrigin};
    };
    auto modes = [this] { return "A " + ModeName(headsetA) + ", B " + ModeName(headsetB); };
    auto firmware = [this, before] {
        return headsetA->store().get("firmware.bin") == before ? std::string("A firmware unchanged")
                                                               : std::string("A firmware rewritten");
    };
    auto nothing = [] { return std::string("none"); };
    auto opened = [this] {
        std::vector<std::string> files = hooks.Files();
        return files.empty() ? std::string("nothing handed over") : "handed over " + files.back();
    };
    auto sessions = [this] {
        std::vector<std::string> seen = steps.Sessions();
        return seen.empty() ? std::string("no backend step") : "backend steps with " + seen.back();
    };
    const std::string addressA = "00:02:5b:0a:1b:2c";

    std::vector<Row> rows = {
        {"jsonInfo", a, {{"CVConnected", "true"}, {"CVUSBConnected", "true"}, {"CVDeviceID", kSerialA},
                         {"CVBatTalkTimeMinutes", "0"}}, nothing, "none"},
        {"jsonInfo", "btAddr=00:00:00:00:00:01", {{"CVBtAddr", "invalid"},
                      {"Error", "Invalid Request no Bluetooth Address specified."}}, nothing, "none"},
        {"jsonSwitchDeviceOrbitaMode", b + "&orbitaMode=TRUE",
         {{"Error", "Invalid Request Bluetooth Address/deviceid or orbitaMode not specified."}}, modes,
         "A HCI, B HID"},
        {"jsonSwitchDeviceOrbitaMode", b + "&orbitaMode=true", {{"CVUSBConnected", "true"}}, modes, "A HCI, B HCI"},
        {"jsonSwitchDeviceOrbitaMode", b + "&orbitaMode=false", {{"CVUSBConnected", "true"}}, modes, "A HCI, B HID"},
        // A headset in HID mode is switched out of it; the next poll lists it.
        {"jsonIsConnected", "", {{"CVDeviceID", kSerialA}, {"CVUSBConnected", "true"}}, modes, "A HCI, B HCI"},
        {"jsonIsConnected", "", {{"CVDeviceID", kSerialA}, {"CVDeviceID", kSerialB}}, modes, "A HCI, B HCI"},
        {"jsonUpdate", a, {{"Error", "Invalid Request Bluetooth Addressor Rsc not specified."}}, firmware,
         "A firmware unchanged"},
        {"jsonUpdate", a + "&rsc=file://" + goodFile,
         {{"Error", "Invalid Request firmware address or session not accepted."}}, firmware, "A firmware unchanged"},
        {"jsonUpdate", a + "&rsc=http://127.0.0.1:" + std::to_string(backend->Port()) + "/files/fw.dfu",
         {{"Error", "Invalid Request firmware address or session not accepted."}}, firmware, "A firmware unchanged"},
        {"jsonUpdate", a + "&rsc=https://evil.example/fw.dfu",
         {{"Error", "Invalid Request firmware address or session not accepted."}}, firmware, "A firmware unchanged"},
        {"jsonUpdate", a + "&rsc=https://user@127.0.0.1:" + std::to_string(backend->Port()) + "/files/fw.dfu",
         {{"Error", "Invalid Request firmware address or session not accepted."}}, firmware, "A firmware unchanged"},
        {"jsonUpdate", a + "&rsc=" + FirmwareUrl() + "&session=S1;admin=1",
         {{"Error", "Invalid Request firmware address or session not accepted."}}, firmware, "A firmware unchanged"},
        {"jsonUpdate", a + "&rsc=" + FirmwareUrl() + "&" + session,
         {{"CVUpdateStatus", "e_fw_update_in_progress"}, {"CVUpdateProgress", "0"}, {"CVDeviceID", kSerialA}},
         nothing, "none"},
        {"jsonReset", a + "&rsc=" + FirmwareUrl() + "&" + session,
         {{"CVUpdateStatus", "e_fw_update_in_progress"}, {"Error", "Update already in progress"}}, nothing, "none"},
        {"jsonUpdateStatus", a, {{"CVConnected", "true"}}, nothing, "none"},
        {"(update ends) jsonUpdateStatus", a, {{"CVUpdateStatus", "e_fw_update_complete"},
                                               {"CVUpdateProgress", "0"}},
         [&] { return firmware() + ", " + sessions(); }, "A firmware rewritten, backend steps with S1|A1|J1|D1"},
        {"jsonSyncSettings", a + "&app_id=x;y&" + session, {{"Error", "Invalid Request session not accepted."}},
         nothing, "none"},
        {"jsonSyncSettings", a + "&app_id=&" + session, {{"CVSyncStatus", "e_sync_update_in_progress"}}, nothing,
         "none"},
        {"jsonSyncStatus", a, {{"CVConnected", "true"}}, nothing, "none"},
        {"jsonBackup", a + "&" + session, {{"CVSyncStatus", "e_sync_update_in_progress"}}, nothing, "none"},
        {"jsonBackupStatus", a, {{"CVConnected", "true"}}, nothing, "none"},
        {"jsonSyncStatus", "btAddr=00:00:00:00:00:01",
         {{"Error", "Invalid Request Bluetooth Address specified."}}, nothing, "none"},
        {"jsonCheckForUpdate", a + "&" + session, {{"CVCheckStatus", "e_check_in_progress"}}, nothing, "none"},
        {"jsonCheckForUpdate", a + "&JSESSIONID=J,1", {{"Error", "Invalid Request session not accepted."}},
         nothing, "none"},
        {"jsonCheckForUpdateStatus", a, {{"CVCheckStatus", "e_check_completed"}, {"CVLatestUpdateURL", "NoUpdates"}},
         nothing, "none"},
        {"jsonCheckForUpdateStatus", "", {{"CVDeviceID", "invalid"}}, nothing, "none"},
        {"jsonUpdateClient", "", {{"CVCheckStatus", "e_AppSelfUpdate_in_progress"}},
         [this] { return "self-updates started: " + std::to_string(hooks.selfUpdates.load()); },
         "self-updates started: 1"},
        {"jsonClientUpdateStatus", "", {{"CVCheckStatus", "e_AppSelfUpdate_in_progress"}}, nothing, "none"},
        {"jsonResetLang", "lang=de", {{"CVResetLangStatus", "true"}},
         [this] { return "languages: " + std::to_string(hooks.Languages().size()); }, "languages: 1"},
        {"jsonResetLang", "lang=de');x('", {{"CVResetLangStatus", "false"}},
         [this] { return "languages: " + std::to_string(hooks.Languages().size()); }, "languages: 1"},
        {"jsonNoSuch", "", {{"Error", "Unknown command, jsonNoSuch"}}, nothing, "none"},
        {"", "", {{"Error", "No command specified"}}, nothing, "none"},
        {"__updateFile", "", {}, opened, "nothing handed over", 405, nullptr, nullptr, {}},
        {"__updateFile", "", {}, opened, "nothing handed over", 403, &goodFile, nullptr,
         {std::string("Origin: ") + kPageOrigin}},
        {"__updateFile", "", {}, opened, "nothing handed over", 403, &goodFile, nullptr,
         {std::string("Referer: ") + kPageOrigin + "/"}},
        {"__updateFile", "", {}, opened, "nothing handed over", 404, &missingFile, nullptr, {}},
        {"__updateFile", "", {}, opened, "nothing handed over", 404, &textFile, nullptr, {}},
        {"__updateFile", "", {}, opened, "nothing handed over", 404, &dirFile, nullptr, {}},
        {"__updateFile", "", {}, opened, "nothing handed over", 404, &tildeFile, nullptr, {}},
        {"__updateFile", "", {}, opened, "nothing handed over", 404, &relativeFile, nullptr, {}},
        {"__updateFile", "", {}, opened, "handed over " + goodFile, 200, &goodFile, nullptr, {}},
    };

    std::printf("\n%-40s | %-70s | %s\n", "command", "reply values", "device effect");
    for (Row& row : rows) {
        std::string command = row.command;
        if (command.compare(0, 14, "(update ends) ") == 0) {
            command = command.substr(14);
            HttpReply end = WaitForUpdateEnd(row.query);
            EXPECT_TRUE(end.Has("CVUpdateStatus", "e_fw_update_complete")) << end.json;
        }
        // A status call after the worker it reports on has ended.
        if ((command == "jsonSyncStatus" || command == "jsonBackupStatus" || command == "jsonCheckForUpdateStatus") &&
            row.query == a) {
            CVObjPtr<CVDeviceBackendUtils> utils = Utils(kSerialA);
            ASSERT_TRUE(utils.get());
            utils->WaitForWorkers();
            // The main frame stores the check's result when it handles its event.
            if (command == "jsonCheckForUpdateStatus")
                utils->SetCheckFwUpdateStatus(true, false, wxString());
        }
        SCOPED_TRACE(command + "?" + row.query);
        HttpReply reply = Call(command, row.query, row.headers, row.body, row.method);
        ASSERT_EQ(0, reply.curlExit);
        EXPECT_EQ(row.status, reply.status) << reply.head << reply.body;
        for (const auto& value : row.values)
            EXPECT_TRUE(reply.Has(value.first, value.second)) << value.first << "=" << value.second << " in "
                                                               << reply.json;
        const std::string effect = row.effect();
        EXPECT_EQ(row.expectedEffect, effect);
        std::string shown = reply.json.empty() ? "HTTP " + std::to_string(reply.status) : reply.json;
        // The host facts and versions are the same in every reply: the table shows the rest.
        for (const char* key : {"\"CVUpdaterVersion\"", "\"CVUpdaterRlsDate\"", "\"CVBackendURL\""}) {
            size_t at = shown.find(key);
            if (at != std::string::npos) {
                size_t end = shown.find("\",", at);
                if (end != std::string::npos)
                    shown.erase(at, end + 2 - at);
            }
        }
        // The row's request in short: headsets as A and B, the backend's
        // address and the home folder by name.
        std::string label = command + (row.query.empty() ? "" : "?" + row.query);
        if (row.body)
            label += std::string(" ") + (row.method ? row.method : "POST") + " " + *row.body;
        else if (command == "__updateFile")
            label += " GET";
        for (const std::string& header : row.headers)
            if (command == "__updateFile")
                label += " [" + header + "]";
        const std::vector<std::pair<std::string, std::string>> names = {
            {a, "device=A"}, {b, "device=B"}, {backend->BaseUrl(), "<backend>"},
            {"http://127.0.0.1:" + std::to_string(backend->Port()), "http://<backend>"},
            {"127.0.0.1:" + std::to_string(backend->Port()), "<backend>"}, {home->Path(), "$HOME"}};
        for (const auto& name : names) {
            for (size_t at = label.find(name.first); at != std::string::npos; at = label.find(name.first))
                label.replace(at, name.first.size(), name.second);
        }
        std::printf("%-40s | %-70s | %s\n", label.c_str(), shown.c_str(), effect.c_str());
    }
    std::fflush(stdout);
    // The headset rewritten carries the image served, without its suffix.
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end() - 16), headsetA->store().get("firmware.bin"));
}

// An update that fails is reported once with its text; the next status
// call finds nothing.
TEST_F(LocalApiCommandsTest, AFailedUpdateIsReportedOnce)
{
    PlugHeadsets();
    StartServer();
    const std::string a = std::string("deviceId=") + kSerialA;
    HttpReply start = Call("jsonUpdate", a + "&rsc=" + FirmwareUrl("missing.dfu"));
    ASSERT_TRUE(start.Has("CVUpdateStatus", "e_fw_update_in_progress")) << start.json;
    HttpReply failed = WaitForUpdateEnd(a);
    EXPECT_TRUE(failed.Has("CVUpdateStatus", "e_fw_server_download_error")) << failed.json;
    EXPECT_NE(failed.json.find("\"CVUpdateError\":"), std::string::npos) << failed.json;
    HttpReply again = Call("jsonUpdateStatus", a);
    EXPECT_TRUE(again.Has("CVUpdateStatus", "e_none")) << again.json;
    EXPECT_EQ(again.json.find("CVUpdateError"), std::string::npos) << again.json;
}

// One "jsonIsConnected" is answered at a time: while one waits for the
// device list, another gets the busy reply at once; the first then lists
// the headsets.
TEST_F(LocalApiCommandsTest, ConcurrentStatusCallsGetTheBusyReply)
{
    PlugHeadsets();
    StartServer();
    CVDevicesInfo held = manager->Info();
    HttpReply first;
    std::thread caller([&] { first = Call("jsonIsConnected"); });
    // The first call's request thread, named after its command, waits for
    // the list's lock while holding the guard.
    long tid = -1;
    for (int i = 0; i < 20000 && tid < 0; ++i) {
        tid = ThreadNamed("jsonIsConnected");
        if (tid < 0)
            std::this_thread::yield();
    }
    ASSERT_GE(tid, 0);
    bool blocked = false;
    for (int i = 0; i < 200000 && !blocked; ++i) {
        blocked = ThreadBlockedIn(tid, SYS_futex);
        if (!blocked)
            std::this_thread::yield();
    }
    ASSERT_TRUE(blocked);
    HttpReply second = Call("jsonIsConnected");
    EXPECT_NE(second.json.find("\"CVBusyReason\":\"MultipleConcurrentJsonIsConnectedCalls\""), std::string::npos)
        << second.json;
    EXPECT_NE(second.json.find("\"CVTooManyConnections\":true"), std::string::npos) << second.json;
    held.Release();
    caller.join();
    EXPECT_NE(first.json.find(kSerialA), std::string::npos) << first.json;
    EXPECT_EQ(first.json.find("CVBusyReason"), std::string::npos) << first.json;
}

namespace {

// The dashboard's side of the API as a page: lists the headsets, starts an
// update of one through script replies, polls its status until it ends and
// reports each step to the page's own server. A call that the API refuses
// fails to load; the page then still tries to start an update.
std::string DashboardPage(int apiPort, const std::string& serial, const std::string& firmwareUrl)
{
    return "<!doctype html><html><head><title>dashboard</title></head><body><script>\n"
           "var api = 'http://127.0.0.1:" + std::to_string(apiPort) + "/vintrel/';\n"
           "var dev = 'deviceId=" + serial + "';\n"
           "var n = 0;\n"
           "function call(cmd, query, done) {\n"
           "  var name = 'cb' + (++n);\n"
           "  var s = document.createElement('script');\n"
           "  window[name] = function (r) { delete window[name]; s.remove(); done(r); };\n"
           "  s.onerror = function () { delete window[name]; s.remove(); done(null); };\n"
           "  s.src = api + cmd + '?jsonCB=' + name + (query ? '&' + query : '');\n"
           "  document.head.appendChild(s);\n"
           "}\n"
           "function report(text) { new Image().src = '/report?' + encodeURIComponent(text); }\n"
           "function poll() {\n"
           "  call('jsonUpdateStatus', dev, function (r) {\n"
           "    if (!r) { report('done:no-reply'); return; }\n"
           "    if (/in_progress|backup_complete/.test(r.CVUpdateStatus)) { setTimeout(poll, 200); return; }\n"
           "    report('done:' + r.CVUpdateStatus + ':' + r.CVUpdateProgress);\n"
           "  });\n"
           "}\n"
           "call('jsonIsConnected', '', function (r) {\n"
           "  report(r ? 'listed:' + r.CVDevices.map(function (d) { return d.CVDeviceID; }).join(',') : 'refused');\n"
           "  call('jsonUpdate', dev + '&rsc=" + firmwareUrl + "&session=S7&SERVERID=V7&JSESSIONID=J7',\n"
           "       function (u) {\n"
           "    if (!u) { report('done:update-refused'); return; }\n"
           "    report('started:' + u.CVUpdateStatus);\n"
           "    poll();\n"
           "  });\n"
           "});\n"
           "</script></body></html>\n";
}

// A loopback server of that page that keeps the page's reports.
class PageServer {
public:
    explicit PageServer(const std::string& page)
    {
        StubReply reply = StubReply::Status(200, page);
        reply.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
        m_server.SetReply("/", reply);
        m_server.SetHandler("/report", [this](const StubRequest& request) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_reports.push_back(StubBackendDecode(request.query));
            }
            m_changed.notify_all();
            return StubReply::Status(204);
        });
    }
    std::string Origin() const { return m_server.BaseUrl(); }
    // Waits (bounded) for a report starting with `prefix`; all reports so far.
    std::vector<std::string> WaitFor(const std::string& prefix, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, limit, [&] {
            for (const std::string& report : m_reports)
                if (report.compare(0, prefix.size(), prefix) == 0)
                    return true;
            return false;
        });
        return m_reports;
    }
    static std::string StubBackendDecode(const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_reports;
    StubHttpServer m_server;
};

// Headless Chromium on a page, in a process group of its own with a fresh
// profile; ended (the whole group) when this goes.
class HeadlessBrowser {
public:
    HeadlessBrowser(const std::string& url, const std::string& profileDir)
    {
        std::vector<std::string> args = {UPD_CHROMIUM_PROGRAM, "--headless", "--no-sandbox", "--disable-gpu",
                                         "--disable-quic", "--no-first-run", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync",
                                         "--user-data-dir=" + profileDir, url};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&m_pid, argv[0], &files, &attributes, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
    }
    ~HeadlessBrowser()
    {
        if (m_pid <= 0)
            return;
        kill(-m_pid, SIGTERM);
        int status;
        waitpid(m_pid, &status, 0);
        kill(-m_pid, SIGKILL); // helpers that outlived their parent
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

} // namespace

// A dashboard page in a real browser: served from the developer origin it
// lists the headsets and updates one through script replies; the same page
// from another origin is refused everything and changes nothing.
TEST_F(LocalApiCommandsTest, BrowserPageDrivesAnUpdateOnlyFromAnAllowedOrigin)
{
    PlugHeadsets();
    // The API's port is known only once it listens; the pages name it.
    StartServer();
    const int apiPort = port;
    const std::string page = DashboardPage(apiPort, kSerialA, FirmwareUrl());
    PageServer allowedPage(page);
    PageServer foreignPage(page);
    server.reset();
    LocalApiOptions options;
    options.port = apiPort;
    options.selfTestDelayMs = 0;
    options.developerOrigin = allowedPage.Origin();
    server.reset(new MongooseThread(manager.get(), wxString::FromUTF8(resources.c_str()), store.get(), nullptr,
                                    &hooks, options));
    ASSERT_TRUE(server->Start());
    const std::vector<uint8_t> before = headsetA->store().get("firmware.bin");

    {
        HeadlessBrowser browser(foreignPage.Origin() + "/", home->Path() + "/profile-foreign");
        ASSERT_TRUE(browser.Started());
        std::vector<std::string> reports = foreignPage.WaitFor("done:", std::chrono::seconds(120));
        EXPECT_EQ((std::vector<std::string>{"refused", "done:update-refused"}), reports);
    }
    EXPECT_EQ(before, headsetA->store().get("firmware.bin"));
    EXPECT_EQ(e_none, Connection(kSerialA)->GetFwUpdateStatus());
    for (const StubRequest& request : backend->Requests())
        EXPECT_NE("/files/fw.dfu", request.path);

    {
        HeadlessBrowser browser(allowedPage.Origin() + "/", home->Path() + "/profile-allowed");
        ASSERT_TRUE(browser.Started());
        std::vector<std::string> reports = allowedPage.WaitFor("done:", std::chrono::seconds(300));
        ASSERT_GE(reports.size(), 3u);
        EXPECT_EQ(0u, reports[0].find("listed:")) << reports[0];
        EXPECT_NE(std::string::npos, reports[0].find(kSerialA)) << reports[0];
        EXPECT_EQ("started:e_fw_update_in_progress", reports[1]);
        EXPECT_EQ("done:e_fw_update_complete:0", reports.back());
        std::printf("browser page on %s reported: ", allowedPage.Origin().c_str());
        for (const std::string& report : reports)
            std::printf("[%s] ", report.c_str());
        std::printf("\n");
    }
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end() - 16), headsetA->store().get("firmware.bin"));
    const std::vector<std::string> sessions = steps.Sessions();
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ("S7|V7|J7|D1", sessions.front());
}

// 200 clients at once poll the status of an update while it runs (and ask
// for the device list now and then): every request gets its whole reply,
// and the update completes.
TEST_F(LocalApiCommandsTest, TwoHundredClientsPollWhileAnUpdateRuns)
{
    PlugHeadsets();
    StartServer();
    const std::string a = std::string("deviceId=") + kSerialA;
    HttpReply start = Call("jsonUpdate", a + "&rsc=" + FirmwareUrl());
    ASSERT_TRUE(start.Has("CVUpdateStatus", "e_fw_update_in_progress")) << start.json;

    const int kClients = 200;
    const int kMaxRequests = 10;
    const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nOrigin: " + kPageOrigin + "\r\nConnection: close\r\n\r\n";
    const std::string statusRequest = "GET /vintrel/jsonUpdateStatus?jsonCB=cb&" + a + tail;
    const std::string listRequest = "GET /vintrel/jsonIsConnected?jsonCB=cb" + tail;
    std::atomic<int> sent{0}, answered{0}, sawRunning{0}, sawEnd{0};
    std::mutex badLock;
    std::vector<std::string> bad;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kMaxRequests; ++i) {
                const bool list = (c + i) % 10 == 0;
                std::string reply;
                ++sent;
                const bool ok = Exchange(port, list ? listRequest : statusRequest, &reply);
                const bool whole = ok && reply.compare(0, 15, "HTTP/1.1 200 OK") == 0 &&
                                   reply.find("\r\n\r\ncb({ \n") != std::string::npos &&
                                   reply.size() > 3 && reply.compare(reply.size() - 3, 3, "})\n") == 0;
                if (!whole) {
                    std::lock_guard<std::mutex> guard(badLock);
                    bad.push_back(reply);
                    return;
                }
                ++answered;
                if (list)
                    continue;
                if (reply.find("'CVUpdateStatus':'e_fw_update_in_progress'") != std::string::npos ||
                    reply.find("'CVUpdateStatus':'e_fw_backup_in_progress'") != std::string::npos) {
                    ++sawRunning;
                } else if (reply.find("'CVUpdateStatus':'e_fw_update_complete'") != std::string::npos) {
                    ++sawEnd;
                    if (i >= 2)
                        return;
                }
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad replies, first: " << (bad.empty() ? "" : bad.front());
    EXPECT_EQ(sent.load(), answered.load());
    EXPECT_GT(sawRunning.load(), 0);
    HttpReply end = WaitForUpdateEnd(a);
    EXPECT_TRUE(end.Has("CVUpdateStatus", "e_fw_update_complete")) << end.json;
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end() - 16), headsetA->store().get("firmware.bin"));
    std::printf("%d requests of %d clients answered while the update ran (%d saw it running)\n", answered.load(),
                kClients, sawRunning.load());
}
