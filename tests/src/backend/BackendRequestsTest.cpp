// Every request of the backend service against the stub backend: its exact
// wire form, what becomes of broken answers, the tries, and the client
// switched off.
#include "BackendStubFixture.h"

#include "backend/BackendReplies.h"

#include <tinyxml.h>
#include <wx/utils.h>

#include <functional>
#include <map>
#include <vector>

namespace {

// Sends the backend client's requests to a stub server and checks both directions: what goes out
// on the wire and what comes back to the caller. The constants here are shared arguments, and the
// expected URLs and bodies are built from them with Enc. XmlRequests wraps the XML calls so that
// one loop can run them under a fault or with the client off, while Judge reduces a reply to an
// Outcome. The stub keeps requests and faults between calls, so loops clear them before the next
// round. Replies come back as raw pointers that the caller deletes.
const char kBt[] = "00:1A:2B:3C:4D:5E";
const char kFw[] = "8201 8002 19A6 0012 1313 0000";
const char kHw[] = "0504 0210 0000 0000";
const char kMfg[] = "2015-03-01";
// Slash, plus and equals sign need encoding: the wire must show s%2F1%2B2%3D. A bare plus in a
// form body would be read as a space.
const char kSession[] = "s/1+2=";
const char kDashboard[] = "dash board";
const char kMd5[] = "0123456789abcdef0123456789abcdef";
// Parsed into a document before it is handed to the client, yet expected on the wire as this very
// text. It therefore has to be in the form the XML printer gives, without extra white space.
const char kCounters[] = "<Logging><Counter id=\"1\">5</Counter></Logging>";

// Percent-encoding as the wire must show it, written independently of the client.
std::string Enc(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would make a negative
    // index into hex after the shift.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: '+' is 0x2B, so the shift by 4 picks '2' and the mask with 15 picks
            // 'B', giving %2B.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::unique_ptr<TiXmlDocument> Doc(const std::string& text)
{
    std::unique_ptr<TiXmlDocument> d(new TiXmlDocument);
    d->Parse(text.c_str());
    EXPECT_FALSE(d->Error()) << text;
    return d;
}

// What a request gave back.
enum class Outcome { Null, Defaults, Parsed };

// Turns the outcome into a word, so that a failed comparison prints "null" or "defaults" rather
// than a number.
const char* Name(Outcome o)
{
    return o == Outcome::Null ? "null" : o == Outcome::Defaults ? "defaults" : "parsed";
}

// Takes ownership of the reply and deletes it after judging. The predicate has to be false for a
// reply at its defaults, or Parsed and Defaults could not be told apart: GetDashboardId, for
// example, is checked against "D1", not the empty default. Callers name Reply explicitly because
// it cannot be deduced from a lambda passed as std::function.
template <class Reply>
Outcome Judge(Reply* reply, const std::function<bool(const Reply&)>& parsed)
{
    std::unique_ptr<Reply> owned(reply);
    if (!owned)
        return Outcome::Null;
    return parsed(*owned) ? Outcome::Parsed : Outcome::Defaults;
}

} // namespace

// Adds to the stub set-up the documents that the requests send and the list of XML requests, so
// the tests below can run the same calls with the same arguments.
class BackendRequestsTest : public BackendStubTest {
protected:
    BackendRequestsTest()
        : settings(Doc(StubBackend::SettingsElement())), phonebook(Doc(StubBackend::PhoneBookElement())),
          counters(Doc(kCounters))
    {
    }

    // Every XML request, made with the values above, judged by what its reply carries.
    struct XmlRequest {
        const char* name; // as the log and error texts name it
        // The string receives the error text. Just the backup and the settings download pass it
        // on; the other requests leave it as it was.
        std::function<Outcome(Backend&, wxString*)> run;
    };
    // A request added here also needs its stub name in the fault list of
    // BrokenAnswersAreRefusedAndNamed, otherwise it would be answered normally while that test
    // expects a failure. Two of the lambdas capture this, so the list must not outlive the
    // fixture.
    std::vector<XmlRequest> XmlRequests()
    {
        return {
            {"Backend::GetConfiguration",
             [](Backend& b, wxString*) {
                 return Judge<BackendGetConfigurationResponse>(
                     b.GetConfiguration(), [](auto& r) { return r.GetFirmwareCheckDays() == 0.5f; });
             }},
            {"Backend::CheckAppUpdateAvailable",
             [](Backend& b, wxString*) {
                 return Judge<BackendCheckAppUpdateResponse>(b.CheckAppUpdateAvailable("upd", kDashboard),
                                                             [](auto& r) { return r.IsAppUpdateAvailable(); });
             }},
            {"Backend::CheckFirmwareUpdateAvailable",
             [](Backend& b, wxString*) {
                 return Judge<BackendCheckFirmwareUpdateResponse>(
                     b.CheckFirmwareUpdateAvailable(kBt, kFw, kHw, kSession, "A1", "J2", "upd", kDashboard),
                     [](auto& r) { return r.IsFirmwareUpdateAvailable(); });
             }},
            {"Backend::GetDashboardId",
             [](Backend& b, wxString*) {
                 return Judge<BackendGetDashboardIdResponse>(b.GetDashboardId("upd"),
                                                             [](auto& r) { return r.GetDashboardId() == "D1"; });
             }},
            {"Backend::ConfirmDashboard",
             [](Backend& b, wxString*) {
                 return Judge<BackendOKResponse>(b.ConfirmDashboard("upd", "D1"), [](auto& r) { return r.IsOK(); });
             }},
            {"Backend::CheckFirmwareChoicesAvailable",
             [](Backend& b, wxString*) {
                 return Judge<BackendFirmwareChoicesAvailableResponse>(
                     b.CheckFirmwareChoicesAvailable(kHw), [](auto& r) { return r.GetNumChoices() == 2; });
             }},
            {"Backend::ConfirmFirmwareUpdate",
             [this](Backend& b, wxString*) {
                 return Judge<BackendOKResponse>(b.ConfirmFirmwareUpdate(settings.get(), kBt, kFw, kHw, kMfg,
                                                                         kSession, "A1", "J2", "upd", kDashboard),
                                                 [](auto& r) { return r.IsOK(); });
             }},
            {"Backend::ResetDeviceSettings",
             [](Backend& b, wxString*) {
                 return Judge<BackendOKResponse>(
                     b.ResetDeviceSettings(kBt, kFw, kHw, kMfg, kSession, "A1", "J2", kDashboard),
                     [](auto& r) { return r.IsOK(); });
             }},
            {"Backend::BackupOrConfirmSyncDeviceSettings",
             [this](Backend& b, wxString* error) {
                 return Judge<BackendOKResponse>(
                     b.BackupOrConfirmSyncDeviceSettings(settings.get(), counters->RootElement(), kBt, kFw, kHw,
                                                         "SN 1", kMfg, kSession, "A1", "J2", kDashboard, "", "",
                                                         error),
                     [](auto& r) { return r.IsOK(); });
             }},
            {"Backend::GetDeviceSettings",
             [](Backend& b, wxString* error) {
                 return Judge<BackendGetDeviceSettingsResponse>(
                     b.GetDeviceSettings(kBt, kFw, kHw, kMfg, kSession, "A1", "J2", kDashboard, "", true, error),
                     [](auto& r) { return r.GetDeviceSettings() != nullptr && r.GetSyncToken() == "T1"; });
             }},
        };
    }

    std::unique_ptr<TiXmlDocument> settings;
    std::unique_ptr<TiXmlDocument> phonebook;
    std::unique_ptr<TiXmlDocument> counters;
};

TEST_F(BackendRequestsTest, EveryRequestGoesOutInItsExactWireForm)
{
    const std::string rd = ReleaseDay();
    const std::string bt = Enc(kBt), fw = Enc(kFw), hw = Enc(kHw), session = Enc(kSession), dash = Enc(kDashboard);
    // The order bt, fm, hw holds for the form bodies. The firmware update check is a GET with hw
    // before fm, so its rows spell the fields out.
    const std::string device = "bt_addr=" + bt + "&fm_ver=" + fw + "&hw_ver=" + hw;
    // The OS text is taken from the running machine, as it differs between hosts; the rest is
    // compared to the letter, blanks before the slashes included.
    const std::string sysConfig = "<SystemConfig><OS>" + wxGetOsDescription().ToStdString(wxConvUTF8) +
                                  "</OS><BluetoothStack /><CommunicationClients /></SystemConfig>";
    const std::string form = "application/x-www-form-urlencoded; charset=utf-8";
    const std::string cookies = "SERVERID=A1;JSESSIONID=J2;";
    const std::string prefs = Enc(StubBackend::SettingsElement());
    const std::string appSettings = Enc(StubBackend::PhoneBookElement());

    // The first request of a row is compared in full; the names in requests cover further ones, so
    // an extra or missing request fails too. An empty contentType means that the header must be
    // absent.
    const struct {
        const char* name;
        std::function<void(Backend&)> call;
        std::string method, path, query, body, cookie, contentType;
        std::vector<std::string> requests; // names of all the requests it makes
    } cases[] = {
        {"configuration", [](Backend& b) { delete b.GetConfiguration(); }, "GET", "/cv2/api/Cfg", "", "", "", "",
         {"Cfg"}},
        {"app update check", [](Backend& b) { delete b.CheckAppUpdateAvailable("upd", kDashboard); }, "GET",
         "/cv2/api/Update",
         "do=dashboard&app_ver=1.0.5&app_id=upd&os=Unknown&rls_date=" + rd + "&dashboardId=" + dash, "", "", "",
         {"Update:dashboard"}},
        {"firmware update check",
         [](Backend& b) {
             delete b.CheckFirmwareUpdateAvailable(kBt, kFw, kHw, kSession, "A1", "J2", "upd", kDashboard);
         },
         "GET", "/cv2/api/Update",
         "do=device&bt_addr=" + bt + "&hw_ver=" + hw + "&fm_ver=" + fw + "&app_ver=1.0.5&app_id=upd&rls_date=" + rd +
             "&dashboardId=" + dash + "&session=" + session,
         "", cookies, "", {"Update:device"}},
        {"firmware update check of a device in recovery",
         [](Backend& b) { delete b.CheckFirmwareUpdateAvailable("", "", "", "", "", "", "upd", ""); }, "GET",
         "/cv2/api/Update",
         "do=device&bt_addr=recover&hw_ver=recover&fm_ver=recover&app_ver=1.0.5&app_id=upd&rls_date=" + rd +
             "&dashboardId=&session=testID",
         "", "", "", {"Update:device"}},
        {"dashboard id", [](Backend& b) { delete b.GetDashboardId("upd"); }, "GET", "/cv2/api/Update",
         "do=getDashboardId&app_ver=1.0.5&app_id=upd&os=Unknown&rls_date=" + rd, "", "", "",
         {"Update:getDashboardId"}},
        {"dashboard confirmation", [](Backend& b) { delete b.ConfirmDashboard("upd", "D1"); }, "GET",
         "/cv2/api/Update",
         "do=dashboardConfirmation&app_ver=1.0.5&app_id=upd&os=Unknown&rls_date=" + rd + "&id=D1&sysConfig=" +
             Enc(sysConfig),
         "", "", "", {"Update:dashboardConfirmation"}},
        {"firmware choices", [](Backend& b) { delete b.CheckFirmwareChoicesAvailable(kHw); }, "GET",
         "/cv2/api/Store", "do=appList&id=&type=dfu&details=true&hw_ver=" + hw, "", "", "", {"Store:appList"}},
        {"firmware update confirmation",
         [this](Backend& b) {
             // This call takes no serial number, and the field is still sent, empty. Its body also
             // has app_id before app_ver, which the backup and reset bodies lack.
             delete b.ConfirmFirmwareUpdate(settings.get(), kBt, kFw, kHw, kMfg, kSession, "A1", "J2", "upd",
                                            kDashboard);
         },
         "POST", "/cv2/api/Update", "do=deviceConfirmation",
         device + "&serialNumber=&mfg_date=" + kMfg + "&app_id=upd&app_ver=1.0.5&rls_date=" + rd + "&prefs=" + prefs +
             "&session=" + session + "&dashboardId=" + dash,
         cookies, form, {"Update:deviceConfirmation"}},
        {"settings reset",
         [](Backend& b) { delete b.ResetDeviceSettings(kBt, kFw, kHw, kMfg, "", "", "", ""); }, "POST",
         "/cv2/api/Device", "do=resetDevice",
         device + "&serialNumber=&mfg_date=" + kMfg + "&app_ver=1.0.5&rls_date=" + rd + "&session=testID&dashboardId=",
         "", form, {"Device:resetDevice"}},
        {"settings backup",
         [this](Backend& b) {
             delete b.BackupOrConfirmSyncDeviceSettings(settings.get(), counters->RootElement(), kBt, kFw, kHw,
                                                        "SN 1", kMfg, kSession, "A1", "J2", kDashboard, "", "",
                                                        nullptr);
         },
         "POST", "/cv2/api/Device", "do=backup",
         device + "&serialNumber=SN%201&mfg_date=" + kMfg + "&app_ver=1.0.5&rls_date=" + rd + "&prefs=" + prefs +
             "&counters=" + Enc(kCounters) + "&session=" + session + "&dashboardId=" + dash,
         cookies, form, {"Device:backup"}},
        {"settings sync confirmation",
         [this](Backend& b) {
             // The token T1 turns the backup into confirmSync and adds the timestamp field. Null
             // counters drop the counters field, an empty session is sent as testID, and the empty
             // second cookie value is left out, so the header is just SERVERID=A1;.
             delete b.BackupOrConfirmSyncDeviceSettings(settings.get(), nullptr, kBt, kFw, kHw, "SN 1", kMfg, "",
                                                        "A1", "", kDashboard, "", "T1", nullptr);
         },
         "POST", "/cv2/api/Device", "do=confirmSync",
         device + "&serialNumber=SN%201&mfg_date=" + kMfg + "&app_ver=1.0.5&rls_date=" + rd + "&prefs=" + prefs +
             "&timestamp=T1&session=testID&dashboardId=" + dash,
         "SERVERID=A1;", form, {"Device:confirmSync"}},
        {"app settings backup",
         [this](Backend& b) {
             // Naming an app moves the document from prefs to appSettings and puts the app id into
             // the query instead of the body.
             delete b.BackupOrConfirmSyncDeviceSettings(phonebook.get(), nullptr, kBt, kFw, kHw, "", kMfg, kSession,
                                                        "A1", "J2", kDashboard, "phonebook", "", nullptr);
         },
         "POST", "/cv2/api/Device", "do=backupAppSettings&app_id=phonebook",
         device + "&serialNumber=&mfg_date=" + kMfg + "&app_ver=1.0.5&rls_date=" + rd + "&appSettings=" +
             appSettings + "&session=" + session + "&dashboardId=" + dash,
         cookies, form, {"Device:backupAppSettings"}},
        {"app settings sync confirmation",
         [this](Backend& b) {
             delete b.BackupOrConfirmSyncDeviceSettings(phonebook.get(), nullptr, kBt, kFw, kHw, "", kMfg, kSession,
                                                        "A1", "J2", kDashboard, "phonebook", "T 2", nullptr);
         },
         "POST", "/cv2/api/Device", "do=confirmAppSettings&app_id=phonebook",
         device + "&serialNumber=&mfg_date=" + kMfg + "&app_ver=1.0.5&rls_date=" + rd + "&appSettings=" +
             appSettings + "&timestamp=T%202&session=" + session + "&dashboardId=" + dash,
         cookies, form, {"Device:confirmAppSettings"}},
        {"settings sync download",
         [](Backend& b) {
             // The flag true asks for sync; false, in the next row, asks for getPrefs.
             delete b.GetDeviceSettings(kBt, kFw, kHw, kMfg, kSession, "A1", "J2", kDashboard, "", true, nullptr);
         },
         "POST", "/cv2/api/Device", "do=sync",
         device + "&serialNumber=&mfg_date=" + kMfg + "&app_ver=1.0.5&rls_date=" + rd + "&session=" + session +
             "&dashboardId=" + dash,
         cookies, form, {"Device:sync"}},
        {"settings download",
         [](Backend& b) {
             // Empty address, versions and mfg_date are sent as "recover" and the empty session as
             // testID, whereas the serial number and dashboard stay empty.
             delete b.GetDeviceSettings("", "", "", "", "", "", "", "", "", false, nullptr);
         },
         "POST", "/cv2/api/Device", "do=getPrefs",
         "bt_addr=recover&fm_ver=recover&hw_ver=recover&serialNumber=&mfg_date=recover&app_ver=1.0.5&rls_date=" + rd +
             "&session=testID&dashboardId=",
         "", form, {"Device:getPrefs"}},
        {"phonebook download",
         [](Backend& b) {
             // A named app takes precedence over the flag: it is true here and the request is
             // still getAppSettings, not sync.
             delete b.GetDeviceSettings(kBt, kFw, kHw, kMfg, kSession, "A1", "J2", kDashboard, "phonebook", true,
                                        nullptr);
         },
         "POST", "/cv2/api/Device", "do=getAppSettings&app_id=phonebook",
         device + "&serialNumber=&mfg_date=" + kMfg + "&app_ver=1.0.5&rls_date=" + rd + "&session=" + session +
             "&dashboardId=" + dash,
         cookies, form, {"Device:getAppSettings"}},
        {"caller-ID partition",
         [](Backend& b) {
             // One call makes two requests: the partition is created, then its file is fetched.
             // The array it fills belongs to the caller.
             unsigned char* data = nullptr;
             size_t length = 0;
             EXPECT_TRUE(b.CreateCallerIDPartition("tok.en-1", kBt, data, length, nullptr));
             delete[] data;
         },
         "POST", "/ocv/api/caller_id/create_partition", "", "{\"device_id\":\"00:1A:2B:3C:4D:5E\"}", "",
         "application/json", {"caller_id/create_partition", "files/p.xuvbin"}},
        {"caller-ID verification",
         [](Backend& b) { EXPECT_TRUE(b.VerifyCallerIDPartition("tok.en-1", kBt, kMd5, nullptr)); }, "POST",
         "/ocv/api/caller_id/verify_partition", "",
         "{\"device_id\":\"00:1A:2B:3C:4D:5E\", \"md5sum\":\"0123456789abcdef0123456789abcdef\"}", "",
         "application/json", {"caller_id/verify_partition"}},
        {"caller-ID reset", [](Backend& b) { EXPECT_TRUE(b.ResetCallerID("tok.en-1", kBt, nullptr)); }, "POST",
         "/ocv/api/caller_id/reset", "", "{\"device_id\": \"00:1A:2B:3C:4D:5E\"}", "", "application/json",
         {"caller_id/reset"}},
    };

    const std::string agent = Backend::MakeUserAgent("1.0.5", AppIdentity::GetAppReleaseDate()).ToStdString();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // RequestNames covers what has arrived since the last clear, so each row has to start from
        // none.
        stub.ClearRequests();
        c.call(*client);
        // Has to stop here on a mismatch: front() below is undefined on an empty list.
        ASSERT_EQ(stub.RequestNames(), c.requests);
        const StubRequest r = stub.Requests().front();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Cookie"), c.cookie);
        EXPECT_EQ(r.Header("Content-Type"), c.contentType);
        // Comparing the value with an empty string would not tell a missing header from an empty
        // one, or show a second copy; the count does.
        EXPECT_EQ(r.HeaderCount("Content-Type"), c.contentType.empty() ? 0 : 1);
        EXPECT_EQ(r.Header("User-Agent"), agent);
        EXPECT_FALSE(r.HasHeader("Authorization"));

        std::vector<std::string> order; // the extra headers, in the order sent
        // A match from rfind with position 0 can lie at the start alone, so this is a prefix test.
        // Other headers are skipped, since their order is not checked.
        for (auto& h : r.headers)
            if (h.first == "Accept" || h.first == "Content-Type" || h.first.rfind("x-ocv-", 0) == 0)
                order.push_back(h.first);
        // The caller-ID rows must carry the two token headers, and the other service must not be
        // sent them.
        if (c.path.rfind("/ocv/", 0) == 0) {
            EXPECT_EQ(order, (std::vector<std::string>{"Accept", "Content-Type", "x-ocv-api-token",
                                                       "x-ocv-auth-token"}));
            EXPECT_EQ(r.Header("Accept"), "application/json");
            EXPECT_EQ(r.Header("x-ocv-api-token"), StubBackend::kApiToken);
            EXPECT_EQ(r.Header("x-ocv-auth-token"), "tok.en-1");
        } else {
            EXPECT_EQ(r.Header("Accept"), "*/*");
            EXPECT_FALSE(r.HasHeader("x-ocv-api-token"));
            EXPECT_FALSE(r.HasHeader("x-ocv-auth-token"));
        }
    }
}

TEST_F(BackendRequestsTest, RequestsWithoutWhatTheyNeedAreNotMade)
{
    // No address or no document: no backup; an app other than the phonebook: no download.
    const std::function<BackendResponse*()> calls[] = {
        [&]() -> BackendResponse* {
            // An empty address stops the backup, although the update check and the settings
            // download turn it into "recover".
            return client->BackupOrConfirmSyncDeviceSettings(settings.get(), nullptr, "", kFw, kHw, "", kMfg, "", "", "",
                                                          "", "", "", nullptr);
        },
        [&]() -> BackendResponse* {
            return client->BackupOrConfirmSyncDeviceSettings(nullptr, nullptr, kBt, kFw, kHw, "", kMfg, "", "", "", "",
                                                          "", "", nullptr);
        },
        [&]() -> BackendResponse* {
            // A pointer that is not null but has no root element counts as no document.
            TiXmlDocument empty;
            return client->BackupOrConfirmSyncDeviceSettings(&empty, nullptr, kBt, kFw, kHw, "", kMfg, "", "", "", "",
                                                          "", "", nullptr);
        },
        [&]() -> BackendResponse* { return client->GetDeviceSettings(kBt, kFw, kHw, kMfg, "", "", "", "", "navigator", false, nullptr); },
    };
    for (auto& call : calls) {
        std::unique_ptr<BackendResponse> reply(call());
        EXPECT_EQ(reply, nullptr);
    }
    // Shows that the calls were turned down before anything was sent, not that an answer was
    // refused.
    EXPECT_EQ(stub.RequestCount(), 0u);
}

TEST_F(BackendRequestsTest, ALongUrlIsSentWhole)
{
    const std::string dashboard(3000, 'd');
    delete client->CheckAppUpdateAvailable("upd", dashboard);
    ASSERT_EQ(stub.RequestCount(), 1u);
    const std::string query = stub.Requests()[0].query;
    // 13 is the length of "&dashboardId=", so substr takes the last 3013 characters. A query
    // shorter than that would wrap the subtraction and make substr throw, which fails the test as
    // well.
    EXPECT_EQ(query.substr(query.size() - dashboard.size() - 13), "&dashboardId=" + dashboard);
}

// What becomes of each way an answer can go wrong, for every XML request: a
// body that is not XML gives no reply and a log line naming the request (and
// the error text, where the request has one); 417 and a document of another
// root give a reply at its defaults.
TEST_F(BackendRequestsTest, BrokenAnswersAreRefusedAndNamed)
{
    using F = StubBackend::Fault;
    // Apart from 417, the body decides and not the status: a 201 with good XML is parsed, a 500
    // with XML of another root gives defaults, and a 404 page is refused for not being XML. The
    // two broken transfers at the end give null without a log line.
    const struct {
        const char* name;
        F fault;
        Outcome outcome;
        const char* logged; // what the log says after the request's name; null: nothing
    } cases[] = {
        {"answered", F::None, Outcome::Parsed, nullptr},
        {"201", F::Status201, Outcome::Parsed, nullptr},
        {"417", F::Status417, Outcome::Defaults, nullptr},
        {"HTML 500 page", F::Html500, Outcome::Null, "reply refused, not XML (HTTP 500"},
        {"other root, 500", F::ForeignXml500, Outcome::Defaults, "the reply's root is not CVRPC (HTTP 500)"},
        {"empty body", F::EmptyBody, Outcome::Null, "reply refused, empty (HTTP 200"},
        {"not XML", F::NotJson, Outcome::Null, "reply refused, not XML (HTTP 200"},
        {"truncated body", F::Truncated, Outcome::Null, "reply refused, not XML (HTTP 200"},
        {"404 page", F::NotFound, Outcome::Null, "reply refused, not XML (HTTP 404"},
        {"transfer cut short", F::CutTransfer, Outcome::Null, nullptr},
        {"connection reset", F::Reset, Outcome::Null, nullptr},
    };
    for (auto& request : XmlRequests()) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(request.name) + ", " + c.name);
            stub.ClearFaults();
            // The fault is put on the names of the ten requests at once, so the loop need not know
            // which one the current call uses.
            for (const char* name : {"Cfg", "Update:dashboard", "Update:device", "Update:getDashboardId",
                                     "Update:dashboardConfirmation", "Store:appList", "Update:deviceConfirmation",
                                     "Device:resetDevice", "Device:backup", "Device:sync"})
                stub.SetFault(name, c.fault);
            // New for each run, so a line from an earlier one cannot satisfy the search or spoil
            // the check for an empty log.
            LogCapture log;
            wxString error;
            const Outcome outcome = request.run(*client, &error);
            EXPECT_STREQ(Name(outcome), Name(c.outcome));
            const std::string logged = log.Text();
            if (c.logged) {
                EXPECT_NE(logged.find(std::string(request.name) + ": " + c.logged), std::string::npos) << logged;
            } else {
                EXPECT_EQ(logged, "");
            }
            // The error text is expected from the two requests that have such a parameter, and
            // just where an answer arrived and was refused; for the broken transfers it is not
            // checked.
            if (c.outcome == Outcome::Null && c.logged &&
                (std::string(request.name) == "Backend::GetDeviceSettings" ||
                 std::string(request.name) == "Backend::BackupOrConfirmSyncDeviceSettings")) {
                EXPECT_NE(error.ToStdString().find(std::string(request.name) + ": the reply is "), std::string::npos)
                    << error;
            }
        }
    }
}

TEST_F(BackendRequestsTest, SettingsDownloadsAreTriedTwiceEverythingElseOnce)
{
    using F = StubBackend::Fault;
    wxString error;
    // One fault breaks the connection, the other delivers a page that is not XML; both lead to a
    // second try.
    for (F fault : {F::Reset, F::NotFound}) {
        SCOPED_TRACE(static_cast<int>(fault));
        stub.ClearRequests();
        // The last argument limits the fault to one request, so the second try gets a good answer.
        stub.SetFault("Device:sync", fault, 1);
        std::unique_ptr<BackendGetDeviceSettingsResponse> settingsReply(
            client->GetDeviceSettings(kBt, kFw, kHw, kMfg, "", "", "", "", "", true, &error));
        ASSERT_TRUE(settingsReply);
        EXPECT_NE(settingsReply->GetDeviceSettings(), nullptr);
        EXPECT_EQ(stub.RequestNames(), (std::vector<std::string>{"Device:sync", "Device:sync"}));

        stub.ClearRequests();
        stub.SetFault("Device:backup", fault, 1);
        // A second try would succeed here as well, so null together with a single Device:backup
        // shows that none was made.
        std::unique_ptr<BackendOKResponse> backup(client->BackupOrConfirmSyncDeviceSettings(
            settings.get(), nullptr, kBt, kFw, kHw, "", kMfg, "", "", "", "", "", "", &error));
        EXPECT_EQ(backup, nullptr);
        EXPECT_EQ(stub.RequestNames(), (std::vector<std::string>{"Device:backup"}));
    }
}

TEST_F(BackendRequestsTest, ABadSessionIsCarriedByTheReply)
{
    stub.SetBadSession(true);
    std::unique_ptr<BackendOKResponse> reply(client->BackupOrConfirmSyncDeviceSettings(
        settings.get(), nullptr, kBt, kFw, kHw, "", kMfg, "expired", "", "", "", "", "", nullptr));
    ASSERT_TRUE(reply);
    // OK does not mean that the session was accepted: the caller has to test for the bad session
    // separately.
    EXPECT_TRUE(reply->IsOK());
    EXPECT_TRUE(reply->IsErrorReasonBadSession());
}

// The shipped start-up switches the client off: then nothing reaches the
// network, every XML request gives no reply and every caller-ID request
// fails at its transfer.
TEST_F(BackendRequestsTest, WithTheClientSwitchedOffNoRequestReachesTheBackend)
{
    // A named local, so that it lives to the end of the test; a temporary would be gone after this
    // statement.
    BackendSwitch off(false);
    for (auto& request : XmlRequests()) {
        // A marker: it is unchanged afterwards, so with the client off the null reply is the
        // signal and the error text cannot be relied on.
        wxString error = "kept";
        EXPECT_EQ(request.run(*client, &error), Outcome::Null) << request.name;
        EXPECT_EQ(error, "kept") << request.name;
    }
    // The phonebook download is not in XmlRequests, so it is tried on its own.
    std::unique_ptr<BackendGetDeviceSettingsResponse> phonebookReply(
        client->GetDeviceSettings(kBt, kFw, kHw, kMfg, "", "", "", "", "phonebook", false, nullptr));
    EXPECT_FALSE(phonebookReply);

    unsigned char* data = nullptr;
    // An arbitrary start value; a failed call has to leave both outputs as they were.
    size_t length = 7;
    wxString create, verify, reset;
    EXPECT_FALSE(client->CreateCallerIDPartition("t", kBt, data, length, &create));
    EXPECT_FALSE(client->VerifyCallerIDPartition("t", kBt, kMd5, &verify));
    EXPECT_FALSE(client->ResetCallerID("t", kBt, &reset));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(create, "DoURL failed");
    EXPECT_EQ(verify, "DoURL failed");
    EXPECT_EQ(reset, "DoURL failed");
    // Both addresses lead to the stub, which is running, so false comes from the switch and not
    // from a dead server.
    EXPECT_FALSE(client->HaveInternetConnection(Url("/ping"), Url("/ping")));

    EXPECT_EQ(stub.RequestCount(), 0u);
}
