#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "net/Backend.h"
#include "StubHttpServer.h"
#include "TempHome.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

// Restores the process-wide switch whatever a test does.
struct BackendSwitch {
    explicit BackendSwitch(bool enable) { Backend::Enable(enable); }
    ~BackendSwitch() { Backend::Enable(true); }
};

class BackendTest : public testing::Test {
protected:
    std::string Url(const std::string& path) const { return stub.BaseUrl() + path; }
    // A client whose settings name the stub as both hosts.
    std::unique_ptr<Backend> Client(const char* user = "", const char* password = "")
    {
        store.reset(new AppStorage);
        store->SetStringPref("backendHostUrl", stub.BaseUrl());
        store->SetStringPref("backendHostUrl2", stub.BaseUrl());
        store->SetStringPref("backendUserName", user);
        store->SetStringPref("backendPassword", password);
        return std::make_unique<Backend>(home.Path(), store.get(), "1.0.5");
    }
    std::string AllText(const std::vector<StubRequest>& requests)
    {
        std::string all;
        for (auto& r : requests) {
            all += r.method + " " + r.path + "?" + r.query + "\n";
            for (auto& h : r.headers)
                all += h.first + ": " + h.second + "\n";
            all += r.body + "\n";
        }
        return all;
    }

    TempHome home;
    StubHttpServer stub;
    std::unique_ptr<AppStorage> store;
};

const char kUntouched[] = "untouched";

} // namespace

TEST_F(BackendTest, HostsComeFromTheSettingsElseTheBuiltInOnes)
{
    auto client = Client();
    EXPECT_EQ(client->GetHostUrl(), stub.BaseUrl());
    EXPECT_EQ(client->GetHostUrl2(), stub.BaseUrl());
    store->SetStringPref("backendHostUrl", "");
    store->SetStringPref("backendHostUrl2", "");
    Backend fresh(home.Path(), store.get(), "1");
    EXPECT_EQ(fresh.GetHostUrl(), AppIdentity::GetHostURL(nullptr));
    EXPECT_EQ(fresh.GetHostUrl2(), AppIdentity::GetHostURL2(nullptr));
    Backend noStore(home.Path(), nullptr, "1");
    EXPECT_EQ(noStore.GetHostUrl(), AppIdentity::GetHostURL(nullptr));
}

TEST_F(BackendTest, TriesUntilA2xxAndReportsTheLastOutcome)
{
    const struct {
        const char* name;
        std::vector<StubReply> replies;
        unsigned tries;
        bool result;
        long status; // -7: untouched
        size_t requests;
        std::string error; // prefix; kUntouched: left as it was
    } cases[] = {
        {"ok", {StubReply::Status(200, "hello")}, 3, true, 200, 1, kUntouched},
        {"404 thrice", {StubReply::Status(404)}, 3, true, 404, 3,
         "Backend::DoUrl OK, url = " + Url("/c") + ", num tries = 3, http response = 404"},
        {"404 then 200", {StubReply::Status(404), StubReply::Status(200, "x")}, 3, true, 200, 2, kUntouched},
        {"reset then 200", {StubReply::Reset(), StubReply::Status(200, "x")}, 2, true, 200, 2, kUntouched},
        {"reset twice", {StubReply::Reset()}, 2, false, -7, 2,
         "Backend::DoUrl failed, url = " + Url("/c") + ", num tries = 2, curl code = "},
        {"500 once", {StubReply::Status(500, "<html>oops</html>")}, 1, true, 500, 1,
         "Backend::DoUrl OK, url = " + Url("/c") + ", num tries = 1, http response = 500"},
        {"417", {StubReply::Status(417, "<CVRPC/>")}, 1, true, 417, 1, "Backend::DoUrl OK"},
        {"empty body", {StubReply::Status(200, "")}, 1, true, 200, 1, kUntouched},
        {"no tries", {StubReply::Status(200)}, 0, false, -7, 0, kUntouched},
    };
    auto client = Client();
    for (auto& c : cases) {
        stub.ClearRequests();
        stub.SetReplies("/c", c.replies);
        long status = -7;
        wxString error = kUntouched;
        bool result = client->DoUrl(Url("/c").c_str(), "", "", status, nullptr, nullptr, false, nullptr, c.tries, 10,
                                    &error);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(stub.RequestCount(), c.requests) << c.name;
        if (c.error == kUntouched)
            EXPECT_EQ(error, kUntouched) << c.name;
        else
            EXPECT_EQ(error.ToStdString().rfind(c.error, 0), 0u) << c.name << ": " << error;
    }
    // The body of the last try, as text.
    stub.SetReply("/c", StubReply::Status(200, "hello"));
    long status = 0;
    ASSERT_TRUE(client->DoUrl(Url("/c").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10, nullptr));
    EXPECT_STREQ(client->GetResponse(), "hello");
}

TEST_F(BackendTest, RequestsCarryTheAgentCookiesHeadersAndBodyAsWritten)
{
    auto client = Client();
    stub.SetReply("/r", StubReply::Status(200, "ok"));
    long status = 0;
    const std::string agent = "libcurl-agent/1.0.5-" +
                              AppIdentity::GetAppReleaseDate().ToStdString() + " CorvaneClient (Unknown)";
    std::string expectedAgent = agent;
    for (char& ch : expectedAgent.replace(0, 20, "libcurl-agent/1.0.5-"))
        (void)ch;
    // Blanks and colons of the release date become dashes.
    std::string date = AppIdentity::GetAppReleaseDate().ToStdString();
    for (char& ch : date)
        if (ch == ' ' || ch == ':')
            ch = '-';
    expectedAgent = "libcurl-agent/1.0.5-" + date + " CorvaneClient (Unknown)";

    // GET with one cookie.
    ASSERT_TRUE(client->DoUrl(Url("/r?a=1").c_str(), "A1", "", status, nullptr, nullptr, false, nullptr, 1, 10,
                              nullptr));
    // POST with both cookies and extra headers, one of them a content type.
    BackendHeaders headers = {{"x-ocv-api-token", "T"}, {"Accept", "application/json"},
                              {"Content-Type", "application/json"}};
    ASSERT_TRUE(client->DoUrl(Url("/r").c_str(), "A1", "B2", status, nullptr, "{\"device_id\":\"x\"}", false,
                              &headers, 1, 10, nullptr));
    // POST without a content type of its own; a cookie value that would add a cookie is dropped.
    ASSERT_TRUE(client->DoUrl(Url("/r").c_str(), "A1;evil=1", "B2", status, nullptr, "a=b%20c&d=", false, nullptr,
                              1, 10, nullptr));
    // HEAD without cookies.
    ASSERT_TRUE(client->DoUrl(Url("/r").c_str(), "", "", status, nullptr, nullptr, true, nullptr, 1, 10, nullptr));

    auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (auto& r : requests) {
        EXPECT_EQ(r.Header("User-Agent"), expectedAgent);
        EXPECT_FALSE(r.HasHeader("Authorization"));
    }
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, "a=1");
    EXPECT_EQ(requests[0].Header("Cookie"), "SERVERID=A1;");

    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].Header("Cookie"), "SERVERID=A1;JSESSIONID=B2;");
    EXPECT_EQ(requests[1].body, "{\"device_id\":\"x\"}");
    EXPECT_EQ(requests[1].HeaderCount("Content-Type"), 1);
    EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].Header("Accept"), "application/json");
    EXPECT_EQ(requests[1].Header("x-ocv-api-token"), "T");
    // In the map's key order.
    std::vector<std::string> order;
    for (auto& h : requests[1].headers)
        if (h.first == "Accept" || h.first == "Content-Type" || h.first == "x-ocv-api-token")
            order.push_back(h.first);
    EXPECT_EQ(order, (std::vector<std::string>{"Accept", "Content-Type", "x-ocv-api-token"}));

    EXPECT_EQ(requests[2].body, "a=b%20c&d=");
    EXPECT_EQ(requests[2].Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(requests[2].Header("Cookie"), "JSESSIONID=B2;");

    EXPECT_EQ(requests[3].method, "HEAD");
    EXPECT_FALSE(requests[3].HasHeader("Cookie"));

    EXPECT_EQ(Backend::MakeUserAgent("", ""), "libcurl-agent/unknown-unknown CorvaneClient (Unknown)");
    EXPECT_EQ(Backend::MakeUserAgent("1.0.5", "May  1 2015 12:37:19"),
              "libcurl-agent/1.0.5-May--1-2015-12-37-19 CorvaneClient (Unknown)");
}

TEST_F(BackendTest, CredentialsOnlyWithTheSettingsHostAndNeverInErrorTexts)
{
    stub.SetReply("/a", StubReply::Status(200));
    stub.SetReply("/missing", StubReply::Status(404));
    long status = 0;
    {
        auto client = Client("user", "s3cret");
        ASSERT_TRUE(client->DoUrl(Url("/a").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10,
                                  nullptr));
        wxString error;
        client->DoUrl(Url("/missing").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10, &error);
        EXPECT_EQ(error.Find("s3cret"), wxNOT_FOUND);
    }
    // Without a host in the settings the credentials stay unused.
    store->SetStringPref("backendHostUrl", "");
    {
        Backend client(home.Path(), store.get(), "1");
        ASSERT_TRUE(client.DoUrl(Url("/a").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10,
                                 nullptr));
    }
    auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpzM2NyZXQ="); // user:s3cret
    EXPECT_FALSE(requests[2].HasHeader("Authorization"));

    // User information written into a URL is not repeated in error texts.
    auto client = Client();
    std::string withUserInfo = "http://who:pa55@127.0.0.1:" + std::to_string(stub.Port()) + "/missing";
    wxString error;
    EXPECT_TRUE(client->DoUrl(withUserInfo.c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10, &error));
    EXPECT_EQ(error, "Backend::DoUrl OK, url = " + Url("/missing") + ", num tries = 1, http response = 404");

    const std::pair<const char*, const char*> redactions[] = {
        {"https://u:p@h.test/x?y=1", "https://h.test/x?y=1"},
        {"https://h.test/a@b", "https://h.test/a@b"},
        {"http://u@h.test", "http://h.test"},
        {"no url", "no url"},
    };
    for (auto& [in, out] : redactions)
        EXPECT_EQ(Backend::RedactUrl(in), out) << in;
    const std::pair<const char*, bool> carriers[] = {
        {"https://b.test/", true},       {"http://127.0.0.1:80/", true}, {"http://localhost/", true},
        {"http://[::1]:8080/", true},    {"http://b.test/", false},      {"http://127.0.0.1.b.test/", false},
        {"ftp://127.0.0.1/", false},     {"not a url", false},
    };
    for (auto& [url, ok] : carriers)
        EXPECT_EQ(Backend::MayCarryCredentials(url), ok) << url;
}

TEST_F(BackendTest, RedirectsAreCappedAndNeverLeaveHttpsOrThisMachineInClearText)
{
    auto client = Client();
    stub.SetReply("/ok", StubReply::Status(200, "landed"));
    stub.SetReply("/hop", StubReply::Redirect(302, Url("/ok")));
    stub.SetReply("/loop", StubReply::Redirect(302, Url("/loop")));

    long status = 0;
    EXPECT_TRUE(client->DoUrl(Url("/hop").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10, nullptr));
    EXPECT_EQ(status, 200);
    EXPECT_STREQ(client->GetResponse(), "landed");

    stub.ClearRequests();
    wxString error;
    EXPECT_FALSE(client->DoUrl(Url("/loop").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10, &error));
    EXPECT_EQ(stub.RequestCount(), size_t(Backend::kMaxRedirects + 1));
    EXPECT_NE(error.Find("curl code = Number of redirects hit maximum amount"), wxNOT_FOUND) << error;

    // A redirect to any other scheme is refused before anything is fetched,
    // whether it would reach this stub, another port or a local file.
    const std::string here = "127.0.0.1:" + std::to_string(stub.Port());
    const std::string targets[] = {"ftp://" + here + "/x",    "ftps://" + here + "/x",  "file:///etc/passwd",
                                   "gopher://" + here + "/x", "dict://" + here + "/x",  "telnet://" + here,
                                   "tftp://" + here + "/x",   "ldap://" + here + "/x",  "smb://" + here + "/x",
                                   "imap://" + here + "/x",   "pop3://" + here + "/x",  "smtp://" + here,
                                   "rtsp://" + here + "/x",   "mqtt://" + here + "/x",  "scp://" + here + "/x",
                                   "sftp://" + here + "/x"};
    for (const std::string& target : targets) {
        stub.SetReply("/other", StubReply::Redirect(302, target));
        stub.ClearRequests();
        wxString refused;
        EXPECT_FALSE(client->DoUrl(Url("/other").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 5,
                                   &refused))
            << target;
        EXPECT_NE(refused.Find("curl code = " + Backend::CurlCodeString(CURLE_UNSUPPORTED_PROTOCOL)), wxNOT_FOUND)
            << target << ": " << refused;
        EXPECT_EQ(stub.RequestCount(), 1u) << target;
    }
    // Other schemes are not fetched at all.
    EXPECT_FALSE(client->DoUrl("file:///etc/hostname", "", "", status, nullptr, nullptr, false, nullptr, 1, 10,
                               &error));
    EXPECT_NE(error.Find("curl code = " + Backend::CurlCodeString(CURLE_UNSUPPORTED_PROTOCOL)), wxNOT_FOUND);
}

// Sets environment variables for its life and restores them after.
class ScopedEnv {
public:
    // A null value unsets the variable.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars)
    {
        for (auto& v : vars) {
            const char* old = std::getenv(v.first);
            m_saved.emplace_back(v.first, old ? std::optional<std::string>(old) : std::nullopt);
            if (v.second)
                setenv(v.first, v.second, 1);
            else
                unsetenv(v.first);
        }
    }
    ~ScopedEnv()
    {
        for (auto& s : m_saved) {
            if (s.second)
                setenv(s.first.c_str(), s.second->c_str(), 1);
            else
                unsetenv(s.first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// A redirect may lead to plain http only on this machine. The host off this
// machine is a name that never resolves, reached through an HTTP proxy on
// loopback (a second stub), so the test needs no network and no address of
// this machine: from the proxy on, the request would cross the network in
// clear text. Where the machine has an address off loopback, a server there
// is tried as well.
TEST_F(BackendTest, ARedirectToPlainHttpOffThisMachineIsRefused)
{
    StubHttpServer proxy;
    const std::string proxyUrl = proxy.BaseUrl();
    ScopedEnv env({{"http_proxy", proxyUrl.c_str()},
                   {"HTTP_PROXY", nullptr},
                   {"all_proxy", nullptr},
                   {"ALL_PROXY", nullptr},
                   {"no_proxy", "127.0.0.1,localhost"},
                   {"NO_PROXY", nullptr}});
    const std::string farBase = "http://backend.example.invalid:8080";
    proxy.SetReply(farBase + "/x", StubReply::Status(200, "far"));

    // Where the machine has an address off loopback: a server there.
    std::string address;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a && address.empty(); a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            if (std::string(text).rfind("127.", 0) != 0)
                address = text;
        }
        freeifaddrs(list);
    }
    std::unique_ptr<StubHttpServer> outside;
    if (!address.empty()) {
        outside.reset(new StubHttpServer(address));
        outside->SetReply("/x", StubReply::Status(200, "outside"));
    }

    struct Target {
        std::string base;        // the http URL off this machine
        StubHttpServer* server;  // what receives a request for it
        std::string pathThere;   // the path it records
    };
    std::vector<Target> targets = {{farBase, &proxy, farBase + "/x"}};
    if (outside)
        targets.push_back({outside->BaseUrl(), outside.get(), "/x"});
    // (An address of this machine off loopback is reached without the proxy.)
    std::string noProxy = "127.0.0.1,localhost" + (address.empty() ? std::string() : "," + address);
    setenv("no_proxy", noProxy.c_str(), 1);

    for (const Target& t : targets) {
        SCOPED_TRACE(t.base);
        const std::string far = t.base + "/x";
        auto requestsThere = [&] {
            size_t n = 0;
            for (const StubRequest& r : t.server->Requests())
                n += r.path == t.pathThere;
            return n;
        };
        auto client = Client();
        long status = 0;
        // Directly, the settings' own scheme is kept...
        EXPECT_TRUE(client->DoUrl(far.c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10, nullptr));
        EXPECT_EQ(requestsThere(), 1u);
        // ...but a redirect may not lead there in clear text.
        stub.SetReply("/away", StubReply::Redirect(302, far));
        wxString error;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(client->DoUrl(Url("/away").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10,
                                   &error));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(requestsThere(), 1u);
        EXPECT_NE(error.Find(Backend::CurlCodeString(CURLE_ABORTED_BY_CALLBACK)), wxNOT_FOUND) << error;
        EXPECT_NE(log.find("refusing a redirect to " + far), std::string::npos) << log;

        // Basic-auth credentials do not travel there in clear text either.
        store->SetStringPref("backendHostUrl", t.base);
        store->SetStringPref("backendUserName", "user");
        store->SetStringPref("backendPassword", "s3cret");
        Backend plain(home.Path(), store.get(), "1");
        EXPECT_TRUE(plain.DoUrl(far.c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10, nullptr));
        const std::vector<StubRequest> seen = t.server->Requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().path, t.pathThere);
        EXPECT_FALSE(seen.back().HasHeader("Authorization"));
        EXPECT_FALSE(seen.back().HasHeader("Proxy-Authorization"));
    }
}

TEST_F(BackendTest, DisabledClientSendsNothing)
{
    auto client = Client();
    stub.SetDefaultReply(StubReply::Status(200, "x"));
    BackendSwitch off(false);
    EXPECT_FALSE(Backend::IsEnabled());
    long status = -7;
    wxString error = kUntouched;
    EXPECT_FALSE(client->DoUrl(Url("/c").c_str(), "A", "B", status, nullptr, "x=1", false, nullptr, 3, 10, &error));
    EXPECT_EQ(status, -7);
    EXPECT_EQ(error, kUntouched);
    EXPECT_FALSE(client->HaveInternetConnection(Url("/p"), Url("/p")));
    EXPECT_FALSE(client->IPCMessage("__updateFile", "/tmp/x.dfu", status, stub.Port()));
    unsigned char* data = nullptr;
    size_t length = 0;
    EXPECT_FALSE(client->DownloadToBuffer(Url("/f"), data, length, nullptr, nullptr, &error));
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(client->DownloadToFile(Url("/f"), home.Path() + "/f", nullptr, &error));
    EXPECT_EQ(error, kUntouched);
    EXPECT_EQ(stub.RequestCount(), 0u);
}

TEST_F(BackendTest, ProbeAsksEachAddressInTurn)
{
    auto client = Client();
    stub.SetReply("/up", StubReply::Status(200));
    stub.SetReply("/down", StubReply::Status(503));
    const struct {
        std::string first, second;
        bool reachable;
        size_t requests;
    } cases[] = {
        {"", Url("/up"), false, 0},
        {Url("/up"), "", true, 1},
        {Url("/down"), Url("/up"), true, 2},
        {Url("/down"), Url("/down"), false, 2},
        {Url("/down"), "", false, 1},
    };
    for (auto& c : cases) {
        stub.ClearRequests();
        EXPECT_EQ(client->HaveInternetConnection(c.first, c.second), c.reachable) << c.first << " " << c.second;
        EXPECT_EQ(stub.RequestCount(), c.requests);
        for (auto& r : stub.Requests())
            EXPECT_EQ(r.method, "HEAD");
    }
}

TEST_F(BackendTest, HandOffMessageToARunningInstance)
{
    auto client = Client();
    stub.SetReply("/vintrel/__updateFile", StubReply::Status(200));
    long status = 0;
    EXPECT_TRUE(client->IPCMessage("__updateFile", wxString::FromUTF8("/home/u/\xC3\xA9.dfu"), status, stub.Port()));
    EXPECT_EQ(status, 200);
    auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/vintrel/__updateFile");
    EXPECT_EQ(requests[0].body, "/home/u/\xC3\xA9.dfu");
    EXPECT_FALSE(requests[0].HasHeader("Cookie"));
}

TEST_F(BackendTest, DownloadsArriveByteForByte)
{
    auto client = Client();
    // Sizes around the buffer's growth steps, sent in various blockings.
    const struct {
        size_t size;
        bool chunked;
        size_t block;
    } cases[] = {{0, false, 0},        {1, false, 0},     {16384, true, 16384}, {16383, true, 4096},
                 {49152, true, 16384}, {1 << 20, true, 65536}, {300000, false, 1000}};
    for (auto& c : cases) {
        std::string body(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i)
            body[i] = static_cast<char>((i * 7 + 3) % 251);
        StubReply reply = StubReply::Status(200, body);
        reply.chunked = c.chunked;
        reply.sendBlock = c.block;
        stub.SetReply("/d", reply);

        unsigned char* data = nullptr;
        size_t length = 12345;
        ASSERT_TRUE(client->DownloadToBuffer(Url("/d"), data, length, nullptr, nullptr, nullptr)) << c.size;
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(length, c.size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), body) << c.size;
        EXPECT_EQ(data[length], 0) << "no terminating zero after " << c.size << " bytes";
        delete[] data;

        const std::string path = home.Path() + "/download.bin";
        ASSERT_TRUE(client->DownloadToFile(Url("/d"), path, nullptr, nullptr));
        EXPECT_EQ(ReadFile(path), body) << c.size;
    }

    // Extra headers travel with a buffer download.
    BackendHeaders headers = {{"Accept", "application/octet-stream"}};
    unsigned char* data = nullptr;
    size_t length = 0;
    stub.ClearRequests();
    ASSERT_TRUE(client->DownloadToBuffer(Url("/d"), data, length, &headers, nullptr, nullptr));
    delete[] data;
    EXPECT_EQ(stub.Requests().at(0).Header("Accept"), "application/octet-stream");
}

// A download into memory never grows past the limit its caller names,
// whether the server announces the length or streams without one.
TEST_F(BackendTest, BufferDownloadsStopAtTheirLimit)
{
    auto client = Client();
    const std::string body(100000, 'x');
    for (bool announced : {true, false}) {
        StubReply reply = StubReply::Status(200, body);
        reply.chunked = !announced;
        reply.sendBlock = 4096;
        stub.SetReply("/big", reply);
        unsigned char* data = nullptr;
        size_t length = 0;
        wxString error;
        EXPECT_FALSE(client->DownloadToBuffer(Url("/big"), data, length, body.size() - 1, &error)) << announced;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(error.ToStdString().rfind("Backend::DownloadToBuffer refused, url = " + Url("/big") +
                                                ", more than 99999 bytes",
                                            0),
                  0u)
            << error;

        ASSERT_TRUE(client->DownloadToBuffer(Url("/big"), data, length, body.size(), &error));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), body);
        delete[] data;
    }
    // The limit belonged to that download only.
    stub.SetReply("/big", StubReply::Status(200, std::string(200000, 'y')));
    unsigned char* data = nullptr;
    size_t length = 0;
    ASSERT_TRUE(client->DownloadToBuffer(Url("/big"), data, length, nullptr, nullptr, nullptr));
    EXPECT_EQ(length, 200000u);
    delete[] data;
}

TEST_F(BackendTest, FailedDownloadsExplainThemselves)
{
    auto client = Client();
    stub.SetReply("/gone", StubReply::Status(404, "nothing here"));
    unsigned char* data = nullptr;
    size_t length = 0;
    wxString error;
    EXPECT_FALSE(client->DownloadToBuffer(Url("/gone"), data, length, nullptr, nullptr, &error));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(error.ToStdString().rfind("Backend::DoUrl OK, url = " + Url("/gone") +
                                            ", num tries = 1, http response = 404, start = ",
                                        0),
              0u)
        << error;
    EXPECT_NE(error.Find(" sec, size = 0.00 MB, downloaded = 0.00 MB, speed = "), wxNOT_FOUND) << error;
    EXPECT_TRUE(error.EndsWith(" kbps"));

    // A file download that fails leaves what arrived.
    const std::string path = home.Path() + "/partial.bin";
    error.clear();
    EXPECT_FALSE(client->DownloadToFile(Url("/gone"), path, nullptr, &error));
    EXPECT_EQ(ReadFile(path), "nothing here");
    EXPECT_NE(error.Find("http response = 404"), wxNOT_FOUND);

    // Nothing to fetch, nowhere to write.
    EXPECT_FALSE(client->DownloadToBuffer("", data, length, nullptr, nullptr, nullptr));
    EXPECT_FALSE(client->DownloadToFile(Url("/gone"), home.Path() + "/no/such/dir/f", nullptr, nullptr));
}

TEST(BackendStatics, CodesAndCertificates)
{
    EXPECT_EQ(Backend::CurlCodeString(CURL_LAST), "N/A");
    EXPECT_EQ(Backend::CurlCodeString(CURLE_COULDNT_CONNECT), curl_easy_strerror(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(GetOSName(), "Unknown");

    TempHome home;
    const wxString dir = home.Path();
    EXPECT_EQ(Backend::GetCertFilename(dir), dir + "/ca-bundle.crt");
    // Without a bundle of its own the installation verifies against the system's.
    EXPECT_EQ(Backend::GetEffectiveCAFile(dir), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_TRUE(Backend::IsInstalledOK(dir));
    WriteFile((dir + "/ca-bundle.crt").ToStdString(), "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(Backend::GetEffectiveCAFile(dir), dir + "/ca-bundle.crt");
}
