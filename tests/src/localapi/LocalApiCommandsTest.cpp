// Every dashboard command against the real server with curl, on two
// simulated headsets, as one table (command, reply values, what happened to
// the headset); the refusals of unsafe input; the status commands' guards.
#include "LocalApiCommandsFixture.h"

#include "ThreadState.h"

#include <dirent.h>
#include <sys/syscall.h>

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

    std::printf("\n%-28s | %-70s | %s\n", "command", "reply values", "device effect");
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
        std::printf("%-28s | %-70s | %s\n", (command + (row.query.empty() ? "" : "?" + row.query)).substr(0, 28).c_str(),
                    shown.c_str(), effect.c_str());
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
