// Every dashboard command against the real server with curl, on two
// simulated headsets, as one table (command, reply values, what happened to
// the headset); the refusals of unsafe input; the status commands' guards.
#include "LocalApiCommandsFixture.h"

#include "BrowserPage.h"

#include "ThreadState.h"

#include "LoopbackExchange.h"

#include "usb/SerialPortPosix.h"
#include "vcisim.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

using namespace localapitest;

namespace {

// Drives the server's commands through Call and compares both the reply values and the state left
// in the simulated headsets. The tests work on the fixture's headsets, stub backend, hooks and
// steps, and each plugs the headsets in before it starts the server. Commands that start work
// reply before it ends, so the tests wait with WaitForUpdateEnd or WaitForWorkers before they look
// at the result. A backend reply with holdAt set stops a download half-way until Release, which
// keeps an update running for as long as a test needs it. The table test is one sequence, in which
// later rows build on what earlier rows did.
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
    // Linux lists one directory per thread here, named by its kernel id. If the folder cannot be
    // opened, the loop does not run and the result stays -1.
    DIR* dir = opendir("/proc/self/task");
    long found = -1;
    while (dir && found < 0) {
        dirent* entry = readdir(dir);
        if (!entry)
            break;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        // A thread can end between the listing and this read; the read then fails and the entry is
        // passed over. The kernel keeps at most 15 characters of a thread name, so a longer name
        // given to this function would never match.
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
    // A folder whose name ends in an accepted suffix: its row expects 404, so the suffix alone
    // must not be enough.
    mkdir((home->Path() + "/dir.dfu").c_str(), 0700);
    const std::string dirFile = home->Path() + "/dir.dfu";
    // goodFile exists under this name in the home folder, so a server that expanded the tilde
    // would find it and hand it over instead of answering 404.
    const std::string tildeFile = "~/fw.dfu";
    const std::string relativeFile = "fw.dfu";
    const std::string missingFile = home->Path() + "/missing.dfu";
    // Taken before any command runs, as the reference for the rows that expect the firmware
    // unchanged and for the one that expects it rewritten.
    const std::vector<uint8_t> before = headsetA->store().get("firmware.bin");

    // One step of the table. Rows are filled by position, so a new member belongs at the end with
    // a default, and a row that sets a late member has to spell out the ones before it.
    struct Row {
        std::string command;
        std::string query;
        std::vector<std::pair<std::string, std::string>> values; // expected reply values
        // Called after the reply has arrived. It may wait for a worker to end, so it is more than
        // a plain read of the state.
        std::function<std::string()> effect;                      // what happened to the headsets
        std::string expectedEffect;
        int status = 200;
        // Null sends no body. The pointers go to the path strings above, which live as long as the
        // rows do.
        const std::string* body = nullptr;
        const char* method = nullptr;
        std::vector<std::string> headers = {std::string("Origin: ") + kPageOrigin};
        std::function<void()> before = [] {}; // set-up of the row's case
    };
    // The same value as the default of headers, needed by name only where a row goes on to set its
    // own before step.
    const std::vector<std::string> fromPage = {std::string("Origin: ") + kPageOrigin};
    // The first update's firmware download stops half-way until the row
    // that waits for its end: the second start meets it still running.
    StubReply heldImage = StubReply::Status(200, std::string(image.begin(), image.end()));
    heldImage.holdAt = image.size() / 2;
    // Two replies are given for the one path: the first stops half-way, the second has the same
    // bytes and no stop.
    backend->Server().SetReplies("/files/fw.dfu", {heldImage, StubReply::Status(200, heldImage.body)});
    // A sync writes the backend's settings: headset A's own, renamed.
    const std::string syncedName = "Synced by the dashboard";
    const std::string appSyncedName = "Synced by an app page";
    // Only the first name is set up here. The rows up to jsonAppSync still expect it in the
    // headset, so the second name is put in place by that row's own before step.
    ASSERT_TRUE(AnswerSyncWithRenamed(kSerialA, syncedName));
    // Reads the simulated devices themselves and not what the server reports, so a reply that
    // claims a switch which did not happen is caught.
    auto modes = [this] { return "A " + ModeName(headsetA) + ", B " + ModeName(headsetB); };
    auto firmware = [this, before] {
        return headsetA->store().get("firmware.bin") == before ? std::string("A firmware unchanged")
                                                               : std::string("A firmware rewritten");
    };
    auto nothing = [] { return std::string("none"); };
    // The name in headset A's PS store once its sync or backup has ended.
    auto nameOfA = [this] {
        // The sync commands reply while their worker still runs. Reading the name without this
        // wait could return the old one and make the row depend on timing.
        CVObjPtr<CVDeviceBackendUtils> utils = Utils(kSerialA);
        if (utils.get())
            utils->WaitForWorkers();
        return "A named " + SimulatedFriendlyName(*headsetA);
    };
    // Read before any row runs, so that the refused sync can be shown to have left the name as it
    // was.
    const std::string originalName = "A named " + SimulatedFriendlyName(*headsetA);
    // Shows the last path handed over. The list is not cleared between rows, so one wrong
    // hand-over makes the later rows that expect none fail as well.
    auto opened = [this] {
        std::vector<std::string> files = hooks.Files();
        return files.empty() ? std::string("nothing handed over") : "handed over " + files.back();
    };
    // The last backend step with its values joined by bars. For the session above it is
    // S1|A1|J1|D1: the first three parts are the request's session, SERVERID and JSESSIONID, and
    // the fourth is not in the request.
    auto sessions = [this] {
        std::vector<std::string> seen = steps.Sessions();
        return seen.empty() ? std::string("no backend step") : "backend steps with " + seen.back();
    };
    const std::string addressA = "00:02:5b:0a:1b:2c";

    // The order matters. Headset B goes from HID to HCI and back through the orbitaMode rows, then
    // to HCI by the first jsonIsConnected, and only the second one lists it. The refused updates
    // come before the accepted one, so that the firmware can still be seen unchanged. The held and
    // ending rows need the update started just above them, and each status row reports on the
    // command before it. The counts of self-updates and languages also add up over the rows: the
    // refused language leaves the count at 1.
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
        {"(download held) jsonReset", a + "&rsc=" + FirmwareUrl() + "&" + session,
         {{"CVUpdateStatus", "e_fw_update_in_progress"}, {"Error", "Update already in progress"}}, firmware,
         "A firmware unchanged"},
        // Held in its download: the update is still in its first stage.
        {"jsonUpdateStatus", a, {{"CVConnected", "true"}, {"CVUpdateStatus", "e_fw_backup_in_progress"},
                                 {"CVUpdateAction", "e_download_firmware_from_backend"}}, nothing, "none"},
        {"(update ends) jsonUpdateStatus", a, {{"CVUpdateStatus", "e_fw_update_complete"},
                                               {"CVUpdateProgress", "0"}},
         [&] { return firmware() + ", " + sessions(); }, "A firmware rewritten, backend steps with S1|A1|J1|D1"},
        {"jsonSyncSettings", a + "&app_id=x;y&" + session, {{"Error", "Invalid Request session not accepted."}},
         nameOfA, originalName},
        {"jsonSyncSettings", a + "&app_id=&" + session, {{"CVSyncStatus", "e_sync_update_in_progress"}}, nameOfA,
         "A named " + syncedName},
        {"jsonSyncStatus", a, {{"CVSyncStatus", "e_sync_commit_complete"}, {"CVSyncProgress", "100"}}, nothing,
         "none"},
        {"jsonAppSync", a + "&app_id=&" + session, {{"CVSyncStatus", "e_sync_update_in_progress"}}, nameOfA,
         "A named " + appSyncedName, 200, nullptr, nullptr, fromPage,
         [&] { ASSERT_TRUE(AnswerSyncWithRenamed(kSerialA, appSyncedName)); }},
        {"jsonSyncStatus", a, {{"CVSyncStatus", "e_sync_commit_complete"}, {"CVSyncProgress", "100"}}, nothing,
         "none"},
        {"jsonBackup", a + "&" + session, {{"CVSyncStatus", "e_sync_update_in_progress"}}, nameOfA,
         "A named " + appSyncedName},
        {"jsonBackupStatus", a, {{"CVSyncStatus", "e_sync_commit_complete"}}, nothing, "none"},
        {"jsonSyncStatus", "btAddr=00:00:00:00:00:01",
         {{"Error", "Invalid Request Bluetooth Address specified."}}, nothing, "none"},
        {"jsonCheckForUpdate", a + "&" + session, {{"CVCheckStatus", "e_check_in_progress"}}, nothing, "none"},
        {"jsonCheckForUpdate", a + "&JSESSIONID=J,1", {{"Error", "Invalid Request session not accepted."}},
         nothing, "none"},
        {"jsonCheckForUpdateStatus", a, {{"CVCheckStatus", "e_check_completed"},
                                         {"CVLatestUpdateURL", FirmwareUrl()}}, nothing, "none"},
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
        // The prefix is 16 characters long with its space and is cut off before the call. It marks
        // a row that must run while the first download stands still; without the wait the command
        // could be sent before the download has reached that point.
        if (command.compare(0, 16, "(download held) ") == 0) {
            command = command.substr(16);
            ASSERT_TRUE(backend->Server().WaitForHolding(1));
        }
        // This prefix is 14 characters long with its space. The row's own call further down asks
        // for the status once more and expects the same completed state, so reading a success does
        // not clear it.
        if (command.compare(0, 14, "(update ends) ") == 0) {
            command = command.substr(14);
            // Has to come before the wait: the update cannot end while its download is held.
            backend->Server().Release();
            HttpReply end = WaitForUpdateEnd(row.query);
            EXPECT_TRUE(end.Has("CVUpdateStatus", "e_fw_update_complete")) << end.json;
        }
        // A status call after the worker it reports on has ended.
        if ((command == "jsonSyncStatus" || command == "jsonBackupStatus" || command == "jsonCheckForUpdateStatus") &&
            row.query == a) {
            // Only rows that name headset A get here. The rows with an unknown address or an empty
            // query are sent without waiting.
            CVObjPtr<CVDeviceBackendUtils> utils = Utils(kSerialA);
            ASSERT_TRUE(utils.get());
            utils->WaitForWorkers();
            // The check's result reaches the device's state as the main
            // frame hands it over.
            if (command == "jsonCheckForUpdateStatus") {
                // Must follow the wait, since a check still running has no result to deliver.
                // Exactly one is expected because the jsonCheckForUpdate row with the unaccepted
                // JSESSIONID must not have started a second check.
                ASSERT_EQ(1u, checks.Deliver(*manager));
            }
        }
        SCOPED_TRACE(command + "?" + row.query);
        // Runs after the waits above and directly before the call, so that a changed backend
        // answer cannot reach the work of an earlier row.
        row.before();
        HttpReply reply = Call(command, row.query, row.headers, row.body, row.method);
        // The refusals with 403, 404 and 405 must pass this too: they are complete HTTP replies,
        // and only the status tells them apart. Without a reply there is nothing for the later
        // rows to build on, so the test stops.
        ASSERT_EQ(0, reply.curlExit);
        EXPECT_EQ(row.status, reply.status) << reply.head << reply.body;
        // Each pair is only looked for in the reply. Other values are not checked, and the same
        // key may be expected twice, as with the two CVDeviceID values of the second
        // jsonIsConnected row.
        for (const auto& value : row.values)
            EXPECT_TRUE(reply.Has(value.first, value.second)) << value.first << "=" << value.second << " in "
                                                               << reply.json;
        // Kept for the printed table as well, so that the effect is worked out once for each row.
        const std::string effect = row.effect();
        EXPECT_EQ(row.expectedEffect, effect);
        std::string shown = reply.json.empty() ? "HTTP " + std::to_string(reply.status) : reply.json;
        // The host facts and versions are the same in every reply: the table shows the rest.
        for (const char* key : {"\"CVUpdaterVersion\"", "\"CVUpdaterRlsDate\"", "\"CVBackendURL\""}) {
            size_t at = shown.find(key);
            if (at != std::string::npos) {
                // The key's own closing quote is followed by a colon, so the first quote and comma
                // found are the end of the value. From "CVBackendURL":"u","K":1 the start is 0 and
                // the end is 17; erasing 19 characters leaves "K":1.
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
        // The update-file rows differ in their headers, which decide between 403 and the other
        // answers, so only their labels show them.
        for (const std::string& header : row.headers)
            if (command == "__updateFile")
                label += " [" + header + "]";
        // The longer forms of the backend's address stand before the bare host and port. The other
        // way round, the bare one would be replaced inside them and they would no longer match.
        const std::vector<std::pair<std::string, std::string>> names = {
            {a, "device=A"}, {b, "device=B"}, {backend->BaseUrl(), "<backend>"},
            {"http://127.0.0.1:" + std::to_string(backend->Port()), "http://<backend>"},
            {"127.0.0.1:" + std::to_string(backend->Port()), "<backend>"}, {home->Path(), "$HOME"}};
        for (const auto& name : names) {
            // The search starts again from the front after each replacement. It comes to an end
            // only because no short name contains the text it stands for.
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
    // The address itself is acceptable, so the command is accepted and replies that the update is
    // in progress. The failure comes later, in the download, and can only be seen through the
    // status calls.
    HttpReply start = Call("jsonUpdate", a + "&rsc=" + FirmwareUrl("missing.dfu"));
    ASSERT_TRUE(start.Has("CVUpdateStatus", "e_fw_update_in_progress")) << start.json;
    // This reply has to be kept: it is the one that carries the error, and the next status call
    // already reports e_none.
    HttpReply failed = WaitForUpdateEnd(a);
    EXPECT_TRUE(failed.Has("CVUpdateStatus", "e_fw_server_download_error")) << failed.json;
    EXPECT_NE(failed.json.find("\"CVUpdateError\":"), std::string::npos) << failed.json;
    HttpReply again = Call("jsonUpdateStatus", a);
    EXPECT_TRUE(again.Has("CVUpdateStatus", "e_none")) << again.json;
    EXPECT_EQ(again.json.find("CVUpdateError"), std::string::npos) << again.json;
}

// A headset with a serial link attached is reported as linked by Bluetooth,
// with the talk time its battery reports over the link; once detached, as
// linked by USB again, without a talk time.
TEST_F(LocalApiCommandsTest, ALinkedHeadsetReportsItsLinkAndTalkTime)
{
    PlugHeadsets();
    StartServer();
    const std::string a = std::string("deviceId=") + kSerialA;
    CVObjPtr<CVDevice> device;
    {
        // The list stays locked for as long as this object holds it. The inner block lets go of it
        // before the calls below, as jsonIsConnected would otherwise wait for this very thread.
        // The device pointer outlives the block.
        CVDevicesInfo info = manager->Info();
        device = info.GetDevice(static_cast<unsigned long>(info.GetLocationOffset(kSerialA)));
    }
    ASSERT_TRUE(device.get());
    vcisim::VciHeadset linked;
    // The 245 set here is the talk time that both linked cases expect back in the reply.
    linked.setInternalData(4, 245);
    auto* port = new SerialPortPosix;
    ASSERT_TRUE(port->Open(linked.portName()));
    ASSERT_TRUE(device->ConnectSerialPort(port, false));

    struct Case {
        std::string command;
        bool linkAttached;
        std::string bt, usb, talkTime;
    };
    // The linked cases come first because the detaching in the loop is not undone. While the link
    // is attached the headset counts as not connected by USB, although it is still plugged in.
    const Case cases[] = {
        {"jsonInfo", true, "true", "false", "245"},
        {"jsonIsConnected", true, "true", "false", "245"},
        {"jsonInfo", false, "false", "true", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (c.linkAttached ? ", linked" : ", detached"));
        if (!c.linkAttached)
            device->DisconnectSerialPort();
        HttpReply reply = Call(c.command, c.command == "jsonInfo" ? a : std::string());
        EXPECT_TRUE(reply.Has("CVDeviceID", kSerialA)) << reply.json;
        EXPECT_TRUE(reply.Has("CVBTConnected", c.bt)) << reply.json;
        EXPECT_TRUE(reply.Has("CVUSBConnected", c.usb)) << reply.json;
        EXPECT_TRUE(reply.Has("CVBatTalkTimeMinutes", c.talkTime)) << reply.json;
    }
}

// One "jsonIsConnected" is answered at a time: while one waits for the
// device list, another gets the busy reply at once; the first then lists
// the headsets.
TEST_F(LocalApiCommandsTest, ConcurrentStatusCallsGetTheBusyReply)
{
    PlugHeadsets();
    StartServer();
    // Taken before the other thread starts, so that the first call cannot finish before the second
    // has been made.
    CVDevicesInfo held = manager->Info();
    // Written by the other thread and read only after the join.
    HttpReply first;
    std::thread caller([&] { first = Call("jsonIsConnected"); });
    // The first call's request thread, named after its command, waits for
    // the list's lock while holding the guard.
    long tid = -1;
    for (int i = 0; i < 20000 && tid < 0; ++i) {
        // This works because the command's name has exactly 15 characters, which is the most that
        // Linux keeps of a thread name.
        tid = ThreadNamed("jsonIsConnected");
        if (tid < 0)
            std::this_thread::yield();
    }
    ASSERT_GE(tid, 0);
    bool blocked = false;
    for (int i = 0; i < 200000 && !blocked; ++i) {
        // A thread waiting for a lock sits in the futex system call. Without this check the second
        // call could overtake the first, get the guard itself and then wait for the list.
        blocked = ThreadBlockedIn(tid, SYS_futex);
        if (!blocked)
            std::this_thread::yield();
    }
    ASSERT_TRUE(blocked);
    // This thread holds the device list while it makes the call. The reply can therefore only come
    // from the guard: a call that went on to the list would never return.
    HttpReply second = Call("jsonIsConnected");
    EXPECT_NE(second.json.find("\"CVBusyReason\":\"MultipleConcurrentJsonIsConnectedCalls\""), std::string::npos)
        << second.json;
    EXPECT_NE(second.json.find("\"CVTooManyConnections\":true"), std::string::npos) << second.json;
    // Must come before the join, since the first call cannot end while the list is held.
    held.Release();
    caller.join();
    EXPECT_NE(first.json.find(kSerialA), std::string::npos) << first.json;
    EXPECT_EQ(first.json.find("CVBusyReason"), std::string::npos) << first.json;
}

namespace {

// The dashboard's side of the API as a page (the API's port is the URL's
// fragment): lists the headsets, starts an update of one through script
// replies, polls its status until it ends and reports each step to the
// page's own server, in order. A call that the API refuses fails to load;
// the page then still tries to start an update.
std::string DashboardPage(const std::string& serial, const std::string& firmwareUrl)
{
    // Each request is a script element with a fresh callback name, cb1, cb2 and so on; a failed
    // load calls done with null. The status is asked again after 200 ms while it contains
    // in_progress or backup_complete, and any other status ends the run with one report that
    // starts with done:, which the test waits for. The serial and the address are pasted as they
    // are into single-quoted script strings, so neither may contain a quote, and an ampersand in
    // the address would split the query.
    return std::string("<!doctype html><html><head><title>dashboard</title></head><body><script>\n") +
           browsertest::kReportScript +
           "var api = 'http://127.0.0.1:' + location.hash.substring(1) + '/vintrel/';\n"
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

} // namespace

// A dashboard page in a real browser: served from the developer origin it
// lists the headsets and updates one through script replies; the same page
// from another origin is refused everything and changes nothing.
TEST_F(LocalApiCommandsTest, BrowserPageDrivesAnUpdateOnlyFromAnAllowedOrigin)
{
    PlugHeadsets();
    const std::string page = DashboardPage(kSerialA, FirmwareUrl());
    // Both servers serve the same page, so the two runs differ in nothing but the page's origin.
    // They have to exist before the API server starts, because that is given the allowed origin.
    browsertest::PageServer allowedPage(page);
    browsertest::PageServer foreignPage(page);
    StartServer(allowedPage.Origin());
    // The API's port is read after the start. A browser does not send the fragment to the page's
    // server; only the script reads it.
    const std::string fragment = "/#" + std::to_string(port);
    const std::vector<uint8_t> before = headsetA->store().get("firmware.bin");

    {
        // The foreign page goes first, while the firmware is still the original, so any effect it
        // had would show in the checks that follow.
        browsertest::HeadlessBrowser browser(foreignPage.Origin() + fragment, home->Path() + "/profile-foreign");
        ASSERT_TRUE(browser.Started());
        std::vector<std::string> reports = foreignPage.WaitFor("done:", std::chrono::seconds(120));
        // The whole list is compared: both calls fail to load, and nothing else is reported.
        EXPECT_EQ((std::vector<std::string>{"refused", "done:update-refused"}), reports);
    }
    EXPECT_EQ(before, headsetA->store().get("firmware.bin"));
    // Shows that no update was begun at all; unchanged firmware alone could also mean one that had
    // not got that far.
    EXPECT_EQ(e_none, Connection(kSerialA)->GetFwUpdateStatus());
    for (const StubRequest& request : backend->Requests())
        EXPECT_NE("/files/fw.dfu", request.path);

    {
        browsertest::HeadlessBrowser browser(allowedPage.Origin() + fragment, home->Path() + "/profile-allowed");
        ASSERT_TRUE(browser.Started());
        std::vector<std::string> reports = allowedPage.WaitFor("done:", std::chrono::seconds(300));
        // The listing, the start and the end make at least three reports. Stopping here keeps the
        // indexes below within the list.
        ASSERT_GE(reports.size(), 3u);
        EXPECT_EQ(0u, reports[0].find("listed:")) << reports[0];
        EXPECT_NE(std::string::npos, reports[0].find(kSerialA)) << reports[0];
        EXPECT_EQ("started:e_fw_update_in_progress", reports[1]);
        // The number at the end is the progress, which is 0 again once the update is complete, as
        // in the command table.
        EXPECT_EQ("done:e_fw_update_complete:0", reports.back());
        std::printf("browser page on %s reported: ", allowedPage.Origin().c_str());
        for (const std::string& report : reports)
            std::printf("[%s] ", report.c_str());
        std::printf("\n");
    }
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end() - 16), headsetA->store().get("firmware.bin"));
    const std::vector<std::string> sessions = steps.Sessions();
    ASSERT_FALSE(sessions.empty());
    // The values come from the page's own query. As this is the first backend step of the whole
    // test, it also shows that the foreign page caused none before it.
    EXPECT_EQ("S7|V7|J7|D1", sessions.front());
}

// 200 clients at once poll the status of an update while it runs (and ask
// for the device list now and then): every request gets its whole reply,
// and the update completes. The update's download is held until the
// clients have had 400 answers, so that they meet it running however fast
// the machine is.
TEST_F(LocalApiCommandsTest, TwoHundredClientsPollWhileAnUpdateRuns)
{
    PlugHeadsets();
    StartServer();
    const int kClients = 200;
    // With 200 clients this is 400 answers. Up to 2000 requests are possible, and a client leaves
    // early only on a bad reply or a finished update, so the number is reached while the download
    // is held.
    const int kAnswersWhileHeld = 2 * kClients;
    StubReply heldImage = StubReply::Status(200, std::string(image.begin(), image.end()));
    heldImage.holdAt = image.size() / 2;
    backend->Server().SetReply("/files/fw.dfu", heldImage);
    const std::string a = std::string("deviceId=") + kSerialA;
    HttpReply start = Call("jsonUpdate", a + "&rsc=" + FirmwareUrl());
    ASSERT_TRUE(start.Has("CVUpdateStatus", "e_fw_update_in_progress")) << start.json;

    const int kMaxRequests = 10;
    // Host has to name this server with its port, and Origin a page that is allowed.
    const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nOrigin: " + kPageOrigin + "\r\nConnection: close\r\n\r\n";
    const std::string statusRequest = "GET /vintrel/jsonUpdateStatus?jsonCB=cb&" + a + tail;
    const std::string listRequest = "GET /vintrel/jsonIsConnected?jsonCB=cb" + tail;
    std::atomic<int> sent{0}, answered{0}, sawRunning{0}, sawEnd{0};
    std::mutex badLock;
    std::vector<std::string> bad;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client's number is copied because the loop changes it. The rest is shared by
        // reference and outlives the threads, which are joined below.
        clients.emplace_back([&, c] {
            for (int i = 0; i < kMaxRequests; ++i) {
                // Spreads the list requests out: client 0 sends one at i = 0, client 3 at i = 7.
                // Each client's ten requests hold exactly one, so about 20 of the 200 clients ask
                // for the list in each round.
                const bool list = (c + i) % 10 == 0;
                std::string reply;
                // Counted before the exchange, so a request that gets no whole reply leaves this
                // count above the number of answers.
                ++sent;
                const bool ok = Exchange(port, list ? listRequest : statusRequest, &reply);
                // A reply is whole when it starts with the 15 characters of the status line, opens
                // the callback after the blank line and ends with the callback's closing
                // characters. A reply cut off anywhere lacks the end. The size check keeps the
                // subtraction from going below zero.
                const bool whole = ok && reply.compare(0, 15, "HTTP/1.1 200 OK") == 0 &&
                                   reply.find("\r\n\r\ncb({ \n") != std::string::npos &&
                                   reply.size() > 3 && reply.compare(reply.size() - 3, 3, "})\n") == 0;
                if (!whole) {
                    std::lock_guard<std::mutex> guard(badLock);
                    bad.push_back(reply);
                    return;
                }
                // Each increment gives a different number, so exactly one thread sees 400 and lets
                // the download go on.
                if (++answered == kAnswersWhileHeld)
                    backend->Server().Release();
                if (list)
                    continue;
                // The raw script reply has its values in single quotes, unlike the JSON text
                // checked elsewhere. The backup state counts as running too, because it is what
                // the status shows while the download is held.
                if (reply.find("'CVUpdateStatus':'e_fw_update_in_progress'") != std::string::npos ||
                    reply.find("'CVUpdateStatus':'e_fw_backup_in_progress'") != std::string::npos) {
                    ++sawRunning;
                } else if (reply.find("'CVUpdateStatus':'e_fw_update_complete'") != std::string::npos) {
                    ++sawEnd;
                    // An end seen in the first or second request does not stop the client, so with
                    // good replies each one makes at least three.
                    if (i >= 2)
                        return;
                }
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    // Needed when bad replies kept the answers below 400: the download would still be held, and
    // the wait below would never see the update end.
    backend->Server().Release();
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad replies, first: " << (bad.empty() ? "" : bad.front());
    EXPECT_EQ(sent.load(), answered.load());
    EXPECT_GT(sawRunning.load(), 0);
    // The clients may use up their ten requests before the update is through, so its end is waited
    // for separately.
    HttpReply end = WaitForUpdateEnd(a);
    EXPECT_TRUE(end.Has("CVUpdateStatus", "e_fw_update_complete")) << end.json;
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end() - 16), headsetA->store().get("firmware.bin"));
    std::printf("%d requests of %d clients answered while the update ran (%d saw it running)\n", answered.load(),
                kClients, sawRunning.load());
}
