// The local API's commands against simulated headsets: the device list
// with its discovery thread over a simulated bus, the server on a loopback
// port, the stand-in for the backend over HTTPS (a throw-away CA installed
// as the resources' "ca-bundle.crt") that also serves a firmware image,
// backend steps of the update worker that record what they were given, the
// firmware checks' results handed over as the main frame takes them, and
// application hooks that record their calls.
#ifndef LOCALAPI_COMMANDS_FIXTURE_H
#define LOCALAPI_COMMANDS_FIXTURE_H

#include "DevicesListFixture.h"

#include "backend/BackendProbe.h"
#include "backend/CVDeviceBackendUtils.h"
#include "backend/CheckFWUpdateResponse.h"
#include "devices/CVDevice.h"
#include "devices/CVDeviceBackendUtilsEventHandler.h"
#include "devices/CVUpdateBackendHandler.h"
#include "devices/FWUpdateThread.h"
#include "localapi/MongooseThread.h"
#include "net/Backend.h"
#include "settings/AppStorage.h"
#include "usbapi.h"

#include "RunProgram.h"
#include "StubBackend.h"
#include "StubHttpServer.h"
#include "TempHome.h"

#include <tinyxml.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace localapitest {

const char kSerialA[] = "Corvane_00025B0A1B2C";
const char kSerialB[] = "Corvane_00025B0A1B2D";
// Call sends this as the Origin header unless a test passes its own headers.
const char kPageOrigin[] = "https://orbita.corvane.com";

// The vectors are guarded by the lock and the counters are atomic, because hooks may be called
// from server threads while the test reads them. Tests should read the lists through Files and
// Languages, which return copies.
class RecordingHooks : public LocalApiAppHooks {
public:
    void HandleMongooseUnreachableError() override { ++unreachable; }
    // Every language is recorded, but only "de" reports success, so a test can see both outcomes:
    // "de" gives true, "fr" gives false.
    bool ResetLanguage(const wxString& language) override
    {
        std::lock_guard<std::mutex> guard(lock);
        languages.push_back(std::string(language.utf8_str().data()));
        return language == "de";
    }
    void StartForceSilentAppSelfUpdate() override { ++selfUpdates; }
    // The status follows from the calls so far: 0 until a self-update has been started, 1 from
    // then on.
    int GetAppSelfUpdateStatus() override { return selfUpdates.load() > 0 ? 1 : 0; }
    void OpenUpdateFile(const wxString& path) override
    {
        std::lock_guard<std::mutex> guard(lock);
        files.push_back(std::string(path.utf8_str().data()));
    }
    void CancelMainThreadWaits() override {}

    std::vector<std::string> Files()
    {
        std::lock_guard<std::mutex> guard(lock);
        return files;
    }
    std::vector<std::string> Languages()
    {
        std::lock_guard<std::mutex> guard(lock);
        return languages;
    }

    std::atomic<int> unreachable{0};
    std::atomic<int> selfUpdates{0};
    std::mutex lock;
    std::vector<std::string> files;
    std::vector<std::string> languages;
};

// The backend steps of an update: always reachable, every step answered
// OK, the settings the backend keeps empty; the session values each step
// got are kept.
class RecordingBackendSteps : public CVUpdateBackendHandler {
public:
    bool IsReachable(Backend&) override { return true; }
    bool SendSettings(Backend&, const CVUpdateBackendContext& context, const TiXmlDocument&,
                      const CVUpdateDeviceFacts&) override
    {
        Note(context);
        return true;
    }
    void ResetSettings(Backend&, const CVUpdateBackendContext& context, CVDevice*) override
    {
        Note(context);
        ++resets;
    }
    bool SyncPhoneBookAfterReset(const CVUpdateBackendContext&, CVDevice*, wxString*) override { return true; }
    TiXmlElement* GetDeviceSettings(Backend&, const CVUpdateBackendContext& context, CVDevice*, wxString*) override
    {
        Note(context);
        return new TiXmlElement("CVSettings");
    }
    Confirmation ConfirmFirmware(Backend&, const CVUpdateBackendContext& context, const TiXmlDocument*,
                                 const CVUpdateDeviceFacts&) override
    {
        Note(context);
        return e_confirmation_ok;
    }
    std::vector<std::string> Sessions()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sessions;
    }

    std::atomic<int> resets{0};

private:
    // Joins the four values with bars in a fixed order, for example "s|v|i|d". An empty value
    // still leaves its bar, so "s||i|d" shows which one was missing.
    void Note(const CVUpdateBackendContext& context)
    {
        std::lock_guard<std::mutex> guard(lock);
        sessions.push_back(std::string((context.session + "|" + context.serverId + "|" + context.sessionId + "|" +
                                        context.dashboardId)
                                           .utf8_str()
                                           .data()));
    }
    std::mutex lock;
    std::vector<std::string> sessions;
};

// The firmware checks' results as their workers hand them over; Deliver
// stores them in the devices' backend state the way the main frame does
// when it takes the check's event.
class CheckResults : public CVDeviceBackendUtilsEventHandler {
public:
    // Takes ownership of the response, which is freed after Deliver or with this object. The
    // device is kept as a plain pointer and is not dereferenced here.
    void OnCheckFWUpdate(CVDevice* device, CheckFWUpdateResponse* response) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending.emplace_back(device, std::unique_ptr<CheckFWUpdateResponse>(response));
    }
    // The number of results delivered.
    size_t Deliver(CVDevicesManager& manager)
    {
        std::vector<std::pair<CVDevice*, std::unique_ptr<CheckFWUpdateResponse>>> pending;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            pending.swap(m_pending);
        }
        for (auto& result : pending) {
            CVObjPtr<CVDeviceBackendUtils> utils;
            {
                CVDevicesInfo info = manager.Info();
                // The pointer serves only as a key into the current list. A negative offset means
                // the device is not listed, and its result is then dropped.
                const long offset = info.GetOffset(result.first);
                if (offset >= 0)
                    utils = info.GetDeviceUtils(static_cast<unsigned long>(offset));
            }
            if (utils.get())
                utils->StoreCheckFwUpdateResult(result.second.get());
        }
        // Results dropped because their device was gone are counted too.
        return pending.size();
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<CVDevice*, std::unique_ptr<CheckFWUpdateResponse>>> m_pending;
};

// The defaults mark what did not happen: curlExit is -1 until curl has run, and status stays 0
// when no HTTP/1.1 status line came back.
struct HttpReply {
    int curlExit = -1;
    int status = 0;
    std::string head;
    std::string body;
    std::string json; // the script reply's argument as JSON; empty for other replies

    // A plain text search for "key":"value" without spaces. It finds string values only, at any
    // depth, and neither argument is escaped.
    bool Has(const std::string& key, const std::string& value) const
    {
        return json.find("\"" + key + "\":\"" + value + "\"") != std::string::npos;
    }
};

// The command goes through the shell, so paths with spaces or shell characters would break it.
// True means exit code 0.
inline bool RunQuiet(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A test calls PlugHeadsets, then StartServer, then Call. SetUp has by then prepared the
// certificates, the backend and the store, but neither a device list nor a server. The ASSERT
// checks in the helpers leave only the helper, so the test body goes on after such a failure.
class LocalApiCommandsTest : public DevicesListTest {
protected:
    void SetUp() override
    {
        DevicesListTest::SetUp();
        home.reset(new TempHome());
        const std::string certs = home->Path() + "/certs";
        resources = home->Path() + "/resources";
        mkdir(certs.c_str(), 0700);
        mkdir(resources.c_str(), 0700);
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        ASSERT_TRUE(RunQuiet("openssl req -x509" + ec + " -keyout " + certs + "/ca.key -out " + certs +
                             "/ca.crt -days 2 -subj /CN=Updater-Test-CA"));
        ASSERT_TRUE(RunQuiet("openssl req" + ec + " -keyout " + certs + "/server.key -out " + certs +
                             "/server.csr -subj /CN=stub"));
        // Clients check the address they connect to against this entry. The backend is reached by
        // IP address, which the common name "stub" does not cover.
        WriteFile(certs + "/ext", "subjectAltName=IP:127.0.0.1\n");
        ASSERT_TRUE(RunQuiet("openssl x509 -req -in " + certs + "/server.csr -CA " + certs + "/ca.crt -CAkey " +
                             certs + "/ca.key -CAcreateserial -days 2 -out " + certs + "/server.crt -extfile " +
                             certs + "/ext"));
        WriteFile(resources + "/ca-bundle.crt", ReadFile(certs + "/ca.crt"));
        // The backend is given a pointer to this member, so tls has to be filled first and must
        // outlive it.
        tls = StubTls{certs + "/server.crt", certs + "/server.key"};
        backend.reset(new StubBackend(&tls));

        // 20000 bytes of content and 16 for the DFU suffix. The content repeats every 256 bytes:
        // index 0 gives 3, and index 37 gives 262, stored as 6.
        image.resize(20000 + 16);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<unsigned char>(i * 7 + 3);
        ASSERT_EQ(0, DfuAddSuffix(image.data(), image.size(), 0x1F6F, 0xFFFF, 0xFFFF));
        backend->Server().SetReply("/files/fw.dfu", StubReply::Status(200, std::string(image.begin(), image.end())));
        backend->Server().SetReply("/files/missing.dfu", StubReply::Status(404));

        Backend::Enable(true);
        // Both probe addresses lead to the stub, so the reachability check does not depend on a
        // network. The setting is static and is undone in TearDown.
        BackendProbe::SetUrlsForTesting(backend->BaseUrl() + "/ping", backend->BaseUrl() + "/ping");
        store.reset(new AppStorage());
        store->SetStringPref("backendHostUrl", wxString::FromUTF8(backend->BaseUrl().c_str()));
        store->SetStringPref("dId", "D1");
    }
    void TearDown() override
    {
        // The server goes first, since it was built with plain pointers to the manager, the store
        // and the hooks. The backend and the store follow only after stop().
        server.reset();
        stop();
        // The handler is static while steps belongs to this fixture, so it is cleared before the
        // object goes away.
        FWUpdateThread::SetBackendHandler(nullptr);
        BackendProbe::SetUrlsForTesting(wxString(), wxString());
        backend.reset();
        store.reset();
        home.reset();
        DevicesListTest::TearDown();
    }

    // Headset A (Vorn, HCI mode) and B (Vorn, HID mode), both listed.
    void PlugHeadsets()
    {
        const profiles::Profile& vorn = profiles::byName("Vorn");
        // The manager is given the address of checks, so firmware check results wait there until a
        // test calls Deliver.
        manager.reset(new CVDevicesManager(&events, nullptr, &checks, nullptr, true));
        events.manager = manager.get();
        headsetA = &plug(vorn, kSerialA, usbsim::Mode::HCI);
        headsetB = &plug(vorn, kSerialB, usbsim::Mode::HID);
        // Listing happens on the discovery thread, so the test has to wait until both headsets are
        // there before it looks them up.
        ASSERT_TRUE(waitOnBus([&] { return listedIds().size() == 2; }));
    }
    // Call this after PlugHeadsets: the server takes the manager pointer as it is at this moment,
    // and a manager created later would put its own backend steps over these.
    void StartServer(const std::string& developerOrigin = std::string(), int threads = 16)
    {
        // The device list installs the backend's own steps; these stand in.
        FWUpdateThread::SetBackendHandler(&steps);
        LocalApiOptions options;
        // Port 0 lets the system choose a free port, so the real number is known only after Start
        // and is read from the server then.
        options.port = 0;
        options.selfTestDelayMs = 0;
        options.requestThreads = threads;
        options.developerOrigin = developerOrigin;
        server.reset(new MongooseThread(manager.get(), wxString::FromUTF8(resources.c_str()), store.get(), nullptr,
                                        &hooks, options));
        ASSERT_TRUE(server->Start());
        port = server->Port();
    }
    // Returns an empty pointer when the serial is not listed. Offset and connection come from the
    // same info object, so the index is used on the list it was found in.
    CVObjPtr<CVUSBConnection> Connection(const char* serial)
    {
        CVDevicesInfo info = manager->Info();
        const long offset = info.GetLocationOffset(serial);
        return offset < 0 ? CVObjPtr<CVUSBConnection>() : info.GetUSBConnection(static_cast<unsigned long>(offset));
    }
    CVObjPtr<CVDeviceBackendUtils> Utils(const char* serial)
    {
        CVDevicesInfo info = manager->Info();
        const long offset = info.GetLocationOffset(serial);
        return offset < 0 ? CVObjPtr<CVDeviceBackendUtils>()
                          : info.GetDeviceUtils(static_cast<unsigned long>(offset));
    }
    // The backend answers a settings sync with the headset's own settings
    // as the device reports them now, with `name` as its name.
    bool AnswerSyncWithRenamed(const char* serial, const std::string& name)
    {
        // The info object ends with the inner block, before the device is asked for its settings,
        // while the CVObjPtr keeps the device in hand.
        CVObjPtr<CVDevice> device;
        {
            CVDevicesInfo info = manager->Info();
            const long offset = info.GetLocationOffset(serial);
            if (offset < 0)
                return false;
            device = info.GetDevice(static_cast<unsigned long>(offset));
        }
        // Without this, GetSettingsXML could hand back settings cached before the test changed
        // something on the headset.
        device->UncacheSettingsXML();
        std::unique_ptr<TiXmlDocument> document(device->GetSettingsXML(false));
        TiXmlElement* nameElement =
            document && document->RootElement() ? document->RootElement()->FirstChildElement("Name") : nullptr;
        if (!nameElement)
            return false;
        // Clear removes the old text node, and LinkEndChild hands the new one to the document,
        // which frees it.
        nameElement->Clear();
        nameElement->LinkEndChild(new TiXmlText(name.c_str()));
        TiXmlPrinter printer;
        printer.SetStreamPrinting();
        // Only the root element is printed, because the result is placed inside the CVRPC element,
        // where an XML declaration would not be allowed.
        document->RootElement()->Accept(&printer);
        backend->SetAnswer("Device:sync", 200,
                           "<CVRPC><response>OK</response>" + std::string(printer.CStr()) +
                               "<timestamp>T1</timestamp></CVRPC>");
        return true;
    }
    // The friendly name a simulated headset holds in its PS store (two
    // characters a word, the first in the low byte, up to a zero).
    static std::string SimulatedFriendlyName(usbsim::Device& headset)
    {
        // A word 0x6F43 yields 'C' (0x43) and then 'o' (0x6F). A name of odd length ends at the
        // zero in the high byte of its last word; one without a zero ends with the stored words.
        std::string name;
        for (uint16_t word : headset.model<usbsim::BccmdModel>()->ps(headset).get(0x0108)) {
            for (char c : {static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)}) {
                if (c == '\0')
                    return name;
                name += c;
            }
        }
        return name;
    }
    std::string FirmwareUrl(const std::string& name = "fw.dfu") const
    {
        return backend->BaseUrl() + "/files/" + name;
    }

    // One request through curl from the dashboard's page (unless `headers`
    // names its own sender); a script reply is run in node.
    HttpReply Call(const std::string& command, const std::string& query = std::string(),
                   std::vector<std::string> headers = {std::string("Origin: ") + kPageOrigin},
                   const std::string* postBody = nullptr, const char* method = nullptr)
    {
        // The -i option puts the response head before the body in the output, which the parsing
        // below relies on. With --path-as-is, dot segments in a command reach the server
        // unchanged.
        std::vector<std::string> argv = {UPD_CURL_PROGRAM, "-s", "-i", "--max-time", "120", "--path-as-is"};
        headers.push_back("Host: 127.0.0.1:" + std::to_string(port));
        for (const std::string& header : headers) {
            argv.push_back("-H");
            argv.push_back(header);
        }
        if (postBody)
            argv.insert(argv.end(), {"-H", "Expect:", "-H", "Content-Type: text/plain", "--data-binary", "@-"});
        if (method)
            argv.insert(argv.end(), {"-X", method});
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/vintrel/" + command;
        const std::string q = query.empty() ? "jsonCB=cb" : "jsonCB=cb&" + query;
        argv.push_back(url + "?" + q);
        ProgramResult result = RunProgram(argv, postBody ? *postBody : std::string());
        HttpReply reply;
        reply.curlExit = result.exitCode;
        // The head keeps the line end of its last header (end + 2) and the body starts after the
        // blank line (end + 4). Without a blank line everything counts as head and the body stays
        // empty.
        const size_t end = result.out.find("\r\n\r\n");
        reply.head = result.out.substr(0, end == std::string::npos ? result.out.size() : end + 2);
        if (end != std::string::npos)
            reply.body = result.out.substr(end + 4);
        // "HTTP/1.1 " has 9 characters, so for "HTTP/1.1 404 Not Found" atoi starts at the 4 and
        // stops at the space, giving 404.
        if (reply.head.compare(0, 9, "HTTP/1.1 ") == 0)
            reply.status = std::atoi(reply.head.c_str() + 9);
        // Other replies, such as refusals, are not run as script and leave json empty, so Has is
        // false for them.
        if (reply.status == 200 && reply.head.find("application/javascript") != std::string::npos) {
            std::string error;
            EXPECT_TRUE(EvalJsonp(reply.body, "cb", &reply.json, &error)) << command << ": " << error << reply.body;
        }
        return reply;
    }
    // Polls "jsonUpdateStatus" until the update has ended; the last reply.
    HttpReply WaitForUpdateEnd(const std::string& deviceQuery)
    {
        HttpReply reply;
        // At most 2000 polls with 200 ms between them, which is 400 seconds of waiting besides the
        // calls themselves.
        for (int i = 0; i < 2000; ++i) {
            reply = Call("jsonUpdateStatus", deviceQuery);
            // A finished backup still counts as running, since the update itself follows it. Any
            // reply without one of these three states ends the wait, an error reply included, so
            // callers must check the status they get.
            if (!reply.Has("CVUpdateStatus", "e_fw_update_in_progress") &&
                !reply.Has("CVUpdateStatus", "e_fw_backup_in_progress") &&
                !reply.Has("CVUpdateStatus", "e_fw_backup_complete"))
                return reply;
            bus.sleepMs(200);
        }
        ADD_FAILURE() << "the update did not end";
        return reply;
    }

    std::unique_ptr<TempHome> home;
    std::string resources;
    StubTls tls;
    std::unique_ptr<StubBackend> backend;
    std::vector<unsigned char> image;
    // The server, the manager and the static handler hold the addresses of these three recorders,
    // which is why they are plain members that last as long as the fixture.
    RecordingBackendSteps steps;
    RecordingHooks hooks;
    CheckResults checks;
    std::unique_ptr<AppStorage> store;
    std::unique_ptr<MongooseThread> server;
    int port = 0;
    // Null until PlugHeadsets has run. They give tests the simulated side of each headset, for
    // instance for SimulatedFriendlyName.
    usbsim::Device* headsetA = nullptr;
    usbsim::Device* headsetB = nullptr;
};

} // namespace localapitest

#endif
