// The local API's server on a loopback port, driven by curl: the gate as one
// table, the replies run in node, the refusals of another user, the request
// time, the self-test, a port already taken and the shipped default.
#include "localapi/MongooseThread.h"

#include "base/CVLog.h"
#include "net/Backend.h"

#include "ForeignClient.h"
#include "LoopbackExchange.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class RecordingHooks : public LocalApiAppHooks {
public:
    std::atomic<int> unreachable{0};
    std::atomic<int> cancels{0};
    void HandleMongooseUnreachableError() override { ++unreachable; }
    bool ResetLanguage(const wxString&) override
    {
        ++languageChanges;
        return false;
    }
    void StartForceSilentAppSelfUpdate() override {}
    int GetAppSelfUpdateStatus() override { return 0; }
    void OpenUpdateFile(const wxString&) override { ++updateFiles; }
    void CancelMainThreadWaits() override { ++cancels; }
    std::atomic<int> updateFiles{0};
    std::atomic<int> languageChanges{0};
};

// A readable update file for the hand-off, removed with the object.
struct UpdateFile {
    char path[64] = "/tmp/localapi-update-XXXXXX.dfu";
    UpdateFile()
    {
        const int fd = mkstemps(path, 4);
        if (fd >= 0) {
            fchmod(fd, 0644); // readable by the other user too
            close(fd);
        }
    }
    ~UpdateFile() { std::remove(path); }
};


struct HttpReply {
    int curlExit = -1;
    int status = 0;
    std::string head;
    std::string body;

    bool HasHeaderLine(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
    bool HasHeader(const std::string& name) const { return head.find("\r\n" + name + ":") != std::string::npos; }
};

// One request through curl; `headers` as curl's -H arguments.
HttpReply Curl(int port, const std::string& pathAndQuery, const std::vector<std::string>& headers,
               const std::string* postBody = nullptr)
{
    std::vector<std::string> argv = {UPD_CURL_PROGRAM, "-s", "-i", "--max-time", "30", "--path-as-is"};
    for (const std::string& header : headers) {
        argv.push_back("-H");
        argv.push_back(header);
    }
    if (postBody) {
        argv.insert(argv.end(), {"-H", "Expect:", "-H", "Content-Type: text/plain", "--data-binary", "@-"});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + pathAndQuery);
    ProgramResult result = RunProgram(argv, postBody ? *postBody : std::string());
    HttpReply reply;
    reply.curlExit = result.exitCode;
    size_t end = result.out.find("\r\n\r\n");
    reply.head = result.out.substr(0, end == std::string::npos ? result.out.size() : end + 2);
    if (end != std::string::npos)
        reply.body = result.out.substr(end + 4);
    if (reply.head.compare(0, 9, "HTTP/1.1 ") == 0)
        reply.status = std::atoi(reply.head.c_str() + 9);
    return reply;
}

// curl's exit for a connection the server ended without a byte of reply:
// closed (52, empty reply) or reset, as a refused one is (7, 55 or 56: the
// reset came while curl still waited for the connection to be set up, or
// the request could not be sent, or the reply not read).
bool ClosedUnanswered(int curlExit)
{
    return curlExit == 52 || curlExit == 7 || curlExit == 55 || curlExit == 56;
}

class LocalApiServer : public ::testing::Test {
protected:
    void StartServer(LocalApiOptions options = LocalApiOptions())
    {
        options.port = 0;
        options.selfTestDelayMs = 0;
        options.developerOrigin = "http://localhost:3000";
        if (!options.clock)
            options.clock = [this] { return std::time_t(m_now.load()); };
        m_server.reset(new MongooseThread(nullptr, wxString(), nullptr, nullptr, &m_hooks, options));
        ASSERT_TRUE(m_server->Start());
        m_port = m_server->Port();
        ASSERT_GT(m_port, 0);
    }

    RecordingHooks m_hooks;
    std::atomic<long long> m_now{1000000};
    std::unique_ptr<MongooseThread> m_server;
    int m_port = 0;
};

TEST_F(LocalApiServer, TheGateAsOneTable)
{
    StartServer();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(m_port);
    const std::string big(8192, 'x');
    const std::string small = "/tmp/some.dfu";
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> headers;
        const std::string* body;
        int status;           // 0: no reply at all
        const char* callback; // a script reply calling it; null: no script
        const char* allowOrigin;
        const char* text;     // the body of a refusal
    } cases[] = {
        {"allowed origin", "/vintrel/jsonX?jsonCB=page.cb1", {"Origin: https://orbita.corvane.com"}, nullptr, 200,
         "page.cb1", "https://orbita.corvane.com", nullptr},
        {"developer origin", "/vintrel/jsonX?jsonCB=cb", {"Origin: http://localhost:3000"}, nullptr, 200, "cb",
         "http://localhost:3000", nullptr},
        {"allowed Referer without Origin", "/vintrel/jsonX?jsonCB=cb",
         {"Referer: https://orbita.corvane.com/devices/1"}, nullptr, 200, "cb", nullptr, nullptr},
        {"foreign origin", "/vintrel/jsonX?jsonCB=cb", {"Origin: https://evil.example"}, nullptr, 403, nullptr,
         nullptr, "Cross-domain-request from https://evil.example not allowed."},
        {"lookalike origin", "/vintrel/jsonX", {"Origin: https://orbita.corvane.com.evil.example"}, nullptr, 403,
         nullptr, nullptr, "Cross-domain-request from https://orbita.corvane.com.evil.example not allowed."},
        {"localhost on another port", "/vintrel/jsonX", {"Origin: http://localhost:8080"}, nullptr, 403, nullptr,
         nullptr, "Cross-domain-request from http://localhost:8080 not allowed."},
        {"foreign Referer", "/vintrel/jsonX", {"Referer: https://evil.example/https://orbita.corvane.com/"}, nullptr,
         403, nullptr, nullptr,
         "Cross-domain-request from https://evil.example/https://orbita.corvane.com/ not allowed."},
        {"foreign origin, allowed Referer", "/vintrel/jsonX",
         {"Origin: https://evil.example", "Referer: https://orbita.corvane.com/"}, nullptr, 403, nullptr, nullptr,
         "Cross-domain-request from https://evil.example not allowed."},
        {"no Origin and no Referer", "/vintrel/jsonX?jsonCB=cb", {}, nullptr, 403, nullptr, nullptr,
         "Cross-domain-request from (no origin) not allowed."},
        {"Origin null", "/vintrel/jsonX", {"Origin: null"}, nullptr, 403, nullptr, nullptr,
         "Cross-domain-request from null not allowed."},
        {"rebinding Host", "/vintrel/jsonX", {"Host: evil.test:" + std::to_string(m_port),
                                              "Origin: https://orbita.corvane.com"},
         nullptr, 403, nullptr, nullptr, nullptr},
        {"rebinding Host on ping", "/vintrel/ping", {"Host: evil.test:" + std::to_string(m_port)}, nullptr, 403,
         nullptr, nullptr, nullptr},
        {"localhost Host", "/vintrel/jsonX", {"Host: localhost:" + std::to_string(m_port),
                                              "Origin: https://orbita.corvane.com"},
         nullptr, 200, "jsonCVResp", "https://orbita.corvane.com", nullptr},
        {"oversize body", "/vintrel/jsonX", {"Origin: https://orbita.corvane.com"}, &big, 413, nullptr, nullptr,
         "Request body too large."},
        {"oversize chunked body", "/vintrel/jsonX",
         {"Origin: https://orbita.corvane.com", "Transfer-Encoding: chunked"}, &big, 413, nullptr, nullptr,
         "Request body too large."},
        {"body within the cap", "/vintrel/jsonX", {"Origin: https://orbita.corvane.com"}, &small, 200,
         "jsonCVResp", "https://orbita.corvane.com", nullptr},
        {"bad callback name", "/vintrel/jsonX?jsonCB=alert(document.cookie)//",
         {"Origin: https://orbita.corvane.com"}, nullptr, 200, "jsonCVResp", "https://orbita.corvane.com", nullptr},
        {"overlong callback name", "/vintrel/jsonX?jsonCB=" + std::string(65, 'a'),
         {"Origin: https://orbita.corvane.com"}, nullptr, 200, "jsonCVResp", "https://orbita.corvane.com", nullptr},
        {"ping without Origin", "/vintrel/ping", {}, nullptr, 200, nullptr, nullptr, ""},
        {"ping from a foreign origin", "/vintrel/ping", {"Origin: https://evil.example"}, nullptr, 200, nullptr,
         nullptr, ""},
        {"no file at the root", "/", {}, nullptr, 404, nullptr, nullptr, ""},
        {"no file below it", "/Upd.xrc", {"Origin: https://orbita.corvane.com"}, nullptr, 404, nullptr, nullptr, ""},
        {"no directory walk", "/vintrel/../../etc/passwd", {"Origin: https://orbita.corvane.com"}, nullptr, 404,
         nullptr, nullptr, ""},
        {"prefix without its slash", "/vintrel", {"Origin: https://orbita.corvane.com"}, nullptr, 404, nullptr,
         nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> headers = c.headers;
        bool ownHost = false;
        for (const std::string& header : headers)
            ownHost = ownHost || header.compare(0, 5, "Host:") == 0;
        if (!ownHost)
            headers.push_back(host);
        HttpReply reply = Curl(m_port, c.path, headers, c.body);
        ASSERT_EQ(reply.curlExit, 0) << reply.head;
        EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
        if (c.status == 404) {
            EXPECT_EQ(reply.head, "HTTP/1.1 404 Not Found\r\n");
            EXPECT_EQ(reply.body, "");
            continue;
        }
        // Every reply forbids sniffing but ping's, which has no body.
        const bool pingAnswered = c.path == "/vintrel/ping" && c.status == 200;
        EXPECT_EQ(!pingAnswered, reply.HasHeaderLine("X-Content-Type-Options: nosniff")) << reply.head;
        EXPECT_TRUE(reply.HasHeaderLine("Cache-Control: no-cache, must-revalidate")) << reply.head;
        EXPECT_TRUE(reply.HasHeaderLine("Expires: Mon, 26 Jul 1997 05:00:00 GMT")) << reply.head;
        if (c.allowOrigin) {
            EXPECT_TRUE(reply.HasHeaderLine(std::string("Access-Control-Allow-Origin: ") + c.allowOrigin))
                << reply.head;
        } else {
            EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Origin")) << reply.head;
        }
        if (c.text) {
            EXPECT_EQ(reply.body, c.text);
        }
        if (c.status != 200) {
            EXPECT_TRUE(reply.HasHeaderLine("Content-Type: text/plain")) << reply.head;
        }
        if (c.callback) {
            EXPECT_TRUE(reply.HasHeaderLine("Content-Type: application/javascript")) << reply.head;
            std::string json, error;
            ASSERT_TRUE(EvalJsonp(reply.body, c.callback, &json, &error)) << error << reply.body;
            EXPECT_EQ(json, "{\"Error\":\"Unknown command, jsonX\"}");
        }
    }
    EXPECT_EQ(m_hooks.unreachable.load(), 0);
}

TEST_F(LocalApiServer, PingIsAnsweredWithHeadersOnly)
{
    StartServer();
    HttpReply reply = Curl(m_port, "/vintrel/ping", {});
    ASSERT_EQ(reply.curlExit, 0);
    EXPECT_EQ(reply.head, "HTTP/1.1 200 OK\r\nCache-Control: no-cache, must-revalidate\r\n"
                          "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\n"
                          "Connection: close\r\nContent-Type: text/plain\r\n");
    EXPECT_EQ(reply.body, "");
}

TEST_F(LocalApiServer, PreflightsGetNoCrossOriginAnswerOfTheLibrary)
{
    StartServer();
    for (const char* path : {"/vintrel/jsonUpdate", "/vintrel/ping", "/other"}) {
        ProgramResult result = RunProgram({UPD_CURL_PROGRAM, "-s", "-i", "--max-time", "30", "-X", "OPTIONS", "-H",
                                           "Origin: https://evil.example", "-H",
                                           "Access-Control-Request-Method: POST",
                                           "http://127.0.0.1:" + std::to_string(m_port) + path});
        EXPECT_EQ(result.exitCode, 0) << path;
        EXPECT_EQ(result.out.find("Access-Control-Allow-Origin"), std::string::npos) << path << ": " << result.out;
        EXPECT_EQ(result.out.find("Access-Control-Allow-Methods"), std::string::npos) << path << ": " << result.out;
    }
}

TEST_F(LocalApiServer, CommandNamesComeBackEscapedInTheReply)
{
    StartServer();
    const std::vector<std::string> headers = {"Origin: https://orbita.corvane.com"};
    struct Case {
        const char* path;
        const char* expectedJson;
    } cases[] = {
        {"/vintrel/", "{\"Error\":\"No command specified\"}"},
        {"/vintrel/a%27b%22c", "{\"Error\":\"Unknown command, a'b\\\"c\"}"},
        {"/vintrel/x%0D%0Ay%E2%80%A8z%E2%80%A9", "{\"Error\":\"Unknown command, x\\r\\ny\xe2\x80\xa8z\xe2\x80\xa9\"}"},
        {"/vintrel/%27%7D)%3Balert(1)%3B(%7B%27", "{\"Error\":\"Unknown command, '});alert(1);({'\"}"},
        {"/vintrel/%25s%25n", "{\"Error\":\"Unknown command, %s%n\"}"},
    };
    for (const Case& c : cases) {
        HttpReply reply = Curl(m_port, c.path, headers);
        ASSERT_EQ(reply.status, 200) << c.path;
        std::string json, error;
        ASSERT_TRUE(EvalJsonp(reply.body, "jsonCVResp", &json, &error)) << c.path << ": " << error << reply.body;
        EXPECT_EQ(json, c.expectedJson) << c.path;
    }
}

TEST_F(LocalApiServer, RequestsOfAnotherUserGetNoReply)
{
    LocalApiOptions options;
    options.allowedUid = static_cast<long>(geteuid()) + 1; // this test's processes are "another user"
    StartServer(options);
    for (const char* path : {"/vintrel/ping", "/vintrel/jsonX", "/"}) {
        HttpReply reply = Curl(m_port, path, {"Origin: https://orbita.corvane.com"});
        EXPECT_TRUE(ClosedUnanswered(reply.curlExit)) << path << ": " << reply.curlExit << " " << reply.head;
        EXPECT_EQ(reply.head, "") << path;
    }
    EXPECT_FALSE(m_server->IsActive(600));
}

// A real process of another user (this machine's tests run as root, which
// may take another user's identity).
TEST_F(LocalApiServer, AProcessOfAnotherRealUserGetsNoReply)
{
    if (!ForeignClient::Possible())
        GTEST_SKIP() << "acting as another user (uid 65534) needs root";
    StartServer();
    const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + "/vintrel/jsonX";
    const std::vector<std::string> request = {UPD_CURL_PROGRAM, "-s", "-i", "--max-time", "30", "-H",
                                              "Origin: https://orbita.corvane.com", url};
    std::vector<std::string> asNobody = {UPD_SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups"};
    asNobody.insert(asNobody.end(), request.begin(), request.end());
    ProgramResult other = RunProgram(asNobody);
    EXPECT_TRUE(ClosedUnanswered(other.exitCode)) << other.exitCode << other.out << other.err;
    EXPECT_EQ(other.out, "");
    EXPECT_FALSE(m_server->IsActive(600));
    // The same request from this user is served.
    ProgramResult own = RunProgram(request);
    EXPECT_EQ(own.exitCode, 0) << own.err;
    EXPECT_EQ(own.out.compare(0, 15, "HTTP/1.1 200 OK"), 0) << own.out;
}

// The owner's client on an IPv6 socket, at the IPv4-mapped loopback address.
TEST_F(LocalApiServer, TheOwnersIpv6ClientIsAnswered)
{
    StartServer();
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(m_port));
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string ping = "GET /vintrel/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n";
    ASSERT_EQ(send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    std::string reply;
    char buffer[512];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0)
        reply.append(buffer, static_cast<size_t>(got));
    close(fd);
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
}

TEST_F(LocalApiServer, RequestsFromAnotherAddressGetNoReply)
{
    StartServer();
    ProgramResult result = RunProgram({UPD_CURL_PROGRAM, "-s", "-i", "--max-time", "30", "--interface", "127.0.0.2",
                                       "-H", "Origin: https://orbita.corvane.com",
                                       "http://127.0.0.1:" + std::to_string(m_port) + "/vintrel/ping"});
    EXPECT_TRUE(ClosedUnanswered(result.exitCode)) << result.exitCode << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(m_server->IsActive(600));
}

TEST_F(LocalApiServer, TheRequestTimeIsStoredOnlyForRequestsThatPassTheGate)
{
    StartServer();
    EXPECT_FALSE(m_server->IsActive(600));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(m_port);
    // Refused, or a ping from any page: not the dashboard's activity.
    Curl(m_port, "/vintrel/jsonX", {"Origin: https://evil.example"});
    Curl(m_port, "/vintrel/jsonX", {});
    Curl(m_port, "/vintrel/ping", {"Origin: https://evil.example"});
    Curl(m_port, "/vintrel/ping", {});
    Curl(m_port, "/vintrel/jsonX", {"Host: evil.test:" + std::to_string(m_port), "Origin: https://orbita.corvane.com"});
    EXPECT_FALSE(m_server->IsActive(600));

    ASSERT_EQ(Curl(m_port, "/vintrel/jsonX", {"Origin: https://orbita.corvane.com"}).status, 200);
    EXPECT_TRUE(m_server->IsActive(600));
    m_now += 600;
    EXPECT_TRUE(m_server->IsActive(600));
    EXPECT_TRUE(m_server->IsActive(599.6f)); // rounded to 600
    EXPECT_FALSE(m_server->IsActive(599.4f));
    m_now += 1;
    EXPECT_FALSE(m_server->IsActive(600));
}

// Backend::Enable(false) for the guard's lifetime.
struct BackendDisabled {
    BackendDisabled() { Backend::Enable(false); }
    ~BackendDisabled() { Backend::Enable(true); }
};

// The self-test asks the server itself: it passes with the backend client
// switched off (the shipped start-up), and fails only when the server does
// not answer, here because it takes no one's requests but another user's.
TEST_F(LocalApiServer, SelfTestAsksTheApplicationOnlyWhenThePingFails)
{
    {
        BackendDisabled offline;
        StartServer();
        bool passed = false;
        ASSERT_TRUE(m_server->WaitForSelfTest(std::chrono::seconds(60), &passed));
        EXPECT_TRUE(passed);
        EXPECT_EQ(m_hooks.unreachable.load(), 0);
        m_server->Stop();
        EXPECT_GE(m_hooks.cancels.load(), 1);
    }

    RecordingHooks hooks;
    LocalApiOptions options;
    options.port = 0;
    options.selfTestDelayMs = 0;
    options.allowedUid = static_cast<long>(geteuid()) + 1;
    MongooseThread server(nullptr, wxString(), nullptr, nullptr, &hooks, options);
    ASSERT_TRUE(server.Start());
    bool passed = true;
    ASSERT_TRUE(server.WaitForSelfTest(std::chrono::seconds(60), &passed));
    EXPECT_FALSE(passed);
    EXPECT_EQ(hooks.unreachable.load(), 1);
    EXPECT_TRUE(server.IsRunning()); // the program goes on with it
}

TEST_F(LocalApiServer, StopEndsTheServerBeforeItsSelfTest)
{
    LocalApiOptions options;
    options.port = 0;
    options.selfTestDelayMs = 3600 * 1000;
    MongooseThread server(nullptr, wxString(), nullptr, nullptr, &m_hooks, options);
    ASSERT_TRUE(server.Start());
    int port = server.Port();
    EXPECT_EQ(Curl(port, "/vintrel/ping", {}).status, 200);
    server.Stop(); // returns at once, not after the delay
    EXPECT_FALSE(server.IsRunning());
    EXPECT_NE(Curl(port, "/vintrel/ping", {}).curlExit, 0);
    bool passed;
    EXPECT_FALSE(server.WaitForSelfTest(std::chrono::milliseconds(0), &passed));
    EXPECT_EQ(m_hooks.unreachable.load(), 0);
}

TEST_F(LocalApiServer, APortAlreadyTakenLeavesTheProgramWithoutTheApi)
{
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);

    LocalApiOptions options;
    options.enabled = true;
    options.port = ntohs(address.sin_port);
    options.selfTestDelayMs = 0;
    EXPECT_EQ(MongooseThread::StartIfEnabled(nullptr, wxString(), nullptr, nullptr, &m_hooks, options), nullptr);
    close(taken);
    EXPECT_EQ(m_hooks.unreachable.load(), 0);
}

// Another user holds more connections than the server has request threads,
// sending nothing or a request that never ends, against a server that would
// wait an hour for a request: each is shut as soon as it is accepted, with
// nothing read and nothing answered, and the owner is served meanwhile.
TEST_F(LocalApiServer, AnotherUsersSlowConnectionsAreShutAtAccept)
{
    if (!ForeignClient::Possible())
        GTEST_SKIP() << "acting as another user (uid 65534) needs root";
    LocalApiOptions options;
    options.requestThreads = 4;
    options.requestTimeoutMs = 3600 * 1000;
    StartServer(options);
    const int kEach = 12;
    ForeignClient silent({"connect", std::to_string(m_port), std::to_string(kEach), "nothing"});
    ForeignClient slow({"connect", std::to_string(m_port), std::to_string(kEach), "partial"});
    std::string line;
    for (ForeignClient* other : {&silent, &slow}) {
        ASSERT_TRUE(other->Started());
        ASSERT_TRUE(other->NextLine(std::chrono::seconds(60), &line)) << line;
        ASSERT_EQ(line.compare(0, 9, "connected"), 0) << line;
    }
    std::string reply;
    ASSERT_TRUE(Exchange(m_port, "GET /vintrel/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n",
                         &reply));
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    for (ForeignClient* other : {&silent, &slow}) {
        ASSERT_TRUE(other->NextLine(std::chrono::seconds(60), &line)) << "still held: " << line;
        EXPECT_EQ(line, "closed " + std::to_string(kEach) + " 0"); // all shut, none answered
    }
    EXPECT_FALSE(m_server->IsActive(600));
}

// The owner is root, as the program may be to reach a headset without the
// udev rule. Another user sends commands and closes each connection at
// once, among many connections that keep the server busy, while the owner's
// own slow requests hold every request thread for a while: the server takes
// the other user's connections only after the kernel has turned their
// closed client ends into leftovers it reports as root's. None of them runs.
TEST_F(LocalApiServer, AnotherUsersRequestsClosedAtOnceNeverRunForARootOwner)
{
    if (!ForeignClient::Possible())
        GTEST_SKIP() << "acting as another user (uid 65534) needs root";
    LocalApiOptions options;
    options.allowedUid = 0;
    options.requestThreads = 2;
    options.requestTimeoutMs = 1000;
    StartServer(options);
    UpdateFile file;
    const std::string port = std::to_string(m_port);
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string handOff = "POST /vintrel/__updateFile HTTP/1.1\r\n" + host + "Content-Length: " +
                                std::to_string(std::strlen(file.path)) + "\r\n\r\n" + file.path;
    const std::string language =
        "GET /vintrel/jsonResetLang?lang=de HTTP/1.1\r\n" + host + "Origin: https://orbita.corvane.com\r\n\r\n";
    std::vector<int> held;
    for (int i = 0; i < options.requestThreads; ++i) {
        const int fd = ConnectLoopback(m_port);
        ASSERT_GE(fd, 0);
        const std::string start = "GET /vintrel/ping HTTP/1.1\r\n" + host;
        send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    const int kEach = 50;
    {
        ForeignClient churn({"connect", port, "100", "nothing", "reconnect"});
        ForeignClient handOffs({"send", port, std::to_string(kEach), handOff, "close"});
        ForeignClient languages({"send", port, std::to_string(kEach), language, "close"});
        std::string line;
        for (ForeignClient* sender : {&handOffs, &languages}) {
            ASSERT_TRUE(sender->NextLine(std::chrono::seconds(60), &line)) << line;
            EXPECT_EQ(line, "sent 0 0");
        }
    }
    // Connections are taken in turn: once the owner's ping is answered,
    // every one before it has been taken, and Stop waits for them to end.
    std::string reply;
    ASSERT_TRUE(Exchange(m_port, "GET /vintrel/ping HTTP/1.1\r\n" + host + "\r\n", &reply));
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    m_server->Stop();
    for (int fd : held)
        close(fd);
    EXPECT_GE(m_server->RefusedConnections(), 2u * kEach);
    EXPECT_EQ(m_hooks.updateFiles.load(), 0);
    EXPECT_EQ(m_hooks.languageChanges.load(), 0);
    EXPECT_FALSE(m_server->IsActive(600));
}

// Another user's complete requests: each connection is closed before its
// request is read (no reply, no command), and the refusals reach the log as
// a few counted lines, not one line each.
TEST_F(LocalApiServer, RefusedConnectionsAreClosedUnreadAndLoggedAsACount)
{
    if (!ForeignClient::Possible())
        GTEST_SKIP() << "acting as another user (uid 65534) needs root";
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    CVLogSetStream(log);
    LocalApiOptions options;
    options.refusalHoldMs = 10; // the other user waits for each refusal in turn
    StartServer(options);
    const std::string request = "GET /vintrel/jsonResetLang?lang=de HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(m_port) + "\r\nOrigin: https://orbita.corvane.com\r\n\r\n";
    const int kRequests = 200;
    ForeignClient other({"send", std::to_string(m_port), std::to_string(kRequests), request, "wait"});
    std::string line;
    ASSERT_TRUE(other.NextLine(std::chrono::seconds(60), &line)) << line;
    EXPECT_EQ(line, "sent " + std::to_string(kRequests) + " 0"); // not a byte of reply
    m_server->Stop(); // logs what is still uncounted
    CVLogSetStream(nullptr);
    EXPECT_EQ(m_hooks.languageChanges.load(), 0);
    EXPECT_EQ(m_server->RefusedConnections(), static_cast<unsigned long long>(kRequests));

    std::rewind(log);
    char text[512];
    int lines = 0, countLines = 0;
    unsigned long long counted = 0;
    while (std::fgets(text, sizeof(text), log)) {
        ++lines;
        unsigned long long count = 0;
        const char* refused = std::strstr(text, "refused ");
        if (refused && std::strstr(refused, " connection(s) ") && std::sscanf(refused, "refused %llu ", &count) == 1) {
            ++countLines;
            counted += count;
        }
    }
    std::fclose(log);
    EXPECT_EQ(counted, static_cast<unsigned long long>(kRequests));
    EXPECT_EQ(lines, countLines); // nothing else: no request was read
    EXPECT_LE(lines, 10);
}

// The library stops reading headers at a line it cannot parse and drops
// that line and all after it: such a request is refused whole, never judged
// on the headers that were left (here without the foreign Origin).
TEST_F(LocalApiServer, RequestsWhoseHeadersTheLibraryCannotReadWholeAreRefused)
{
    StartServer();
    UpdateFile file;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(m_port);
    const std::string length = "Content-Length: " + std::to_string(std::strlen(file.path));
    struct Case {
        const char* what;
        std::vector<std::string> lines; // the header lines, in order
        const char* lineEnd;
        int status;
    } cases[] = {
        {"all lines readable", {host, length, "X-A: a", "Origin: https://evil.test"}, "\r\n", 403},
        {"an obsolete fold", {host, length, "X-A: a", " x", "Origin: https://evil.test"}, "\r\n", 400},
        {"a line starting with a colon", {host, length, "X-A: a", ":x", "Origin: https://evil.test"}, "\r\n", 400},
        {"a line starting beyond ASCII", {host, length, "X-A: a", "\x80x: y", "Origin: https://evil.test"}, "\r\n",
         400},
        {"a fold with bare line feeds", {host, length, "X-A: a", " x", "Origin: https://evil.test"}, "\n", 400},
        {"readable, but with bare line feeds", {host, length, "X-A: a", "Origin: https://evil.test"}, "\n", 400},
        {"a fold right after the request line", {" x", host, length, "Origin: https://evil.test"}, "\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string request = std::string("POST /vintrel/__updateFile HTTP/1.1") + c.lineEnd;
        for (const std::string& line : c.lines)
            request += line + c.lineEnd;
        request += c.lineEnd + std::string(file.path);
        std::string reply;
        ASSERT_TRUE(Exchange(m_port, request, &reply));
        ASSERT_EQ(reply.compare(0, 9, "HTTP/1.1 "), 0) << reply;
        EXPECT_EQ(std::atoi(reply.c_str() + 9), c.status) << reply;
    }
    EXPECT_EQ(m_hooks.updateFiles.load(), 0);
}

// A foreign page can load the hand-off as an image or a script (no Origin,
// no Referer); it is not taken, and it must not count as the dashboard's
// activity, which would keep the periodic update checks away. Methods other
// than GET and POST (a CORS preflight's OPTIONS among them) run nothing.
TEST_F(LocalApiServer, OnlyACommandThatRunsCountsAsActivity)
{
    StartServer();
    UpdateFile file;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
    const std::string dashboard = "Origin: https://orbita.corvane.com\r\n";
    struct Case {
        std::string request;
        int status;
    } refused[] = {
        {"GET /vintrel/__updateFile HTTP/1.1\r\n" + host + "\r\n", 405},
        {"POST /vintrel/__updateFile HTTP/1.1\r\n" + host + "Content-Length: 13\r\n\r\n/tmp/none.dfu", 404},
        {"OPTIONS /vintrel/jsonResetLang?lang=de HTTP/1.1\r\n" + host + dashboard +
             "Access-Control-Request-Method: GET\r\n\r\n",
         405},
        {"HEAD /vintrel/jsonResetLang?lang=de HTTP/1.1\r\n" + host + dashboard + "\r\n", 405},
        {"PUT /vintrel/jsonResetLang?lang=de HTTP/1.1\r\n" + host + dashboard + "Content-Length: 0\r\n\r\n", 405},
        {"DELETE /vintrel/jsonResetLang?lang=de HTTP/1.1\r\n" + host + dashboard + "\r\n", 405},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.request);
        std::string reply;
        ASSERT_TRUE(Exchange(m_port, c.request, &reply));
        ASSERT_EQ(reply.compare(0, 9, "HTTP/1.1 "), 0) << reply;
        EXPECT_EQ(std::atoi(reply.c_str() + 9), c.status) << reply;
    }
    EXPECT_EQ(m_hooks.languageChanges.load(), 0);
    EXPECT_EQ(m_hooks.updateFiles.load(), 0);
    EXPECT_FALSE(m_server->IsActive(600));

    // The same command by GET runs and counts; so does a hand-off taken.
    std::string reply;
    ASSERT_TRUE(Exchange(m_port, "GET /vintrel/jsonResetLang?lang=de HTTP/1.1\r\n" + host + dashboard + "\r\n",
                         &reply));
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    EXPECT_EQ(m_hooks.languageChanges.load(), 1);
    EXPECT_TRUE(m_server->IsActive(600));
    m_now += 601;
    ASSERT_FALSE(m_server->IsActive(600));
    ASSERT_TRUE(Exchange(m_port,
                         "POST /vintrel/__updateFile HTTP/1.1\r\n" + host + "Content-Length: " +
                             std::to_string(std::strlen(file.path)) + "\r\n\r\n" + file.path,
                         &reply));
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    EXPECT_EQ(m_hooks.updateFiles.load(), 1);
    EXPECT_TRUE(m_server->IsActive(600));
}

// The owner's own process trickles a body, each byte well within the wait
// for the next one: the request's time still runs out and the connection
// loses its thread long before the body is whole.
TEST_F(LocalApiServer, ABodyTrickledInLosesItsThreadWhenTheRequestTimeIsUp)
{
    LocalApiOptions options;
    options.requestTimeoutMs = 300;
    StartServer(options);
    const int kBodyBytes = 400;
    const int fd = ConnectLoopback(m_port);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /vintrel/__updateFile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                             "\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n/";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    int sent = 1;
    bool closed = false;
    while (!closed && sent < kBodyBytes) {
        // One byte every 20 ms at most, until the server ends the connection.
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 20) == 1) {
            closed = true; // an answer, an end or a reset
            break;
        }
        closed = send(fd, "a", 1, MSG_NOSIGNAL) != 1;
        sent += closed ? 0 : 1;
    }
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, kBodyBytes);
    EXPECT_EQ(m_hooks.updateFiles.load(), 0);
}

// With the options the program starts the server with, a connection whose
// headers never end loses its thread once 2 s have passed: not before (a
// slow page still gets its answer), and not after the library's much longer
// wait of its own.
TEST_F(LocalApiServer, HeadersThatNeverEndLoseTheConnectionAfterTheShippedWait)
{
    StartServer();
    const int fd = ConnectLoopback(m_port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string head = "GET /vintrel/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Until the server ends the connection, with a bound far above the wait.
    bool closed = false;
    std::string reply;
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 100) != 1)
            continue;
        char buffer[512];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        closed = got <= 0;
        if (got > 0)
            reply.append(buffer, static_cast<size_t>(got));
    }
    const long long waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    ASSERT_TRUE(closed);
    EXPECT_GE(waitedMs, 1900);
    EXPECT_LT(waitedMs, 15000); // the library's own wait is 30 s
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
}

// The library keeps a fixed number of request headers and drops the rest,
// so a request that reaches that number is refused whatever it holds and
// wherever its Origin stands; one header fewer is judged as usual.
TEST_F(LocalApiServer, ARequestWithAsManyHeadersAsTheLibraryKeepsIsRefused)
{
    StartServer();
    char path[] = "/tmp/localapi-update-XXXXXX.dfu";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    const int limit = LocalHttpServer::kMaxRequestHeaders;
    ASSERT_EQ(limit, 64);
    // A request with `count` headers in all: Host (and Content-Length for a
    // body) first, `origin` last or right after them, dummies between.
    auto request = [&](const std::string& command, int count, const std::string& origin, bool originFirst,
                       const std::string& body) {
        std::string head = "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
        int used = 1;
        if (!body.empty()) {
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            ++used;
        }
        const std::string originLine = origin.empty() ? std::string() : "Origin: " + origin + "\r\n";
        used += origin.empty() ? 0 : 1;
        std::string dummies;
        for (int i = 0; used < count; ++i, ++used)
            dummies += "X-Dummy-" + std::to_string(i) + ": x\r\n";
        head += originFirst ? originLine + dummies : dummies + originLine;
        return (body.empty() ? "GET" : "POST") + std::string(" /vintrel/") + command + " HTTP/1.1\r\n" + head +
               "\r\n" + body;
    };
    struct Case {
        const char* what;
        std::string command;
        int count;
        std::string origin;
        bool originFirst;
        std::string body;
        int status;
    } cases[] = {
        {"update file without a page", "__updateFile", 3, "", false, path, 200},
        {"update file, a foreign Origin after dummies", "__updateFile", limit, "http://evil.test", false, path, 431},
        {"update file, a foreign Origin beyond the limit", "__updateFile", limit + 6, "http://evil.test", false, path,
         431},
        {"allowed Origin first, then dummies up to the limit", "jsonX", limit, "https://orbita.corvane.com", true, "",
         431},
        {"one header below the limit", "jsonX", limit - 1, "https://orbita.corvane.com", false, "", 200},
        {"foreign Origin one header below the limit", "jsonX", limit - 1, "http://evil.test", false, "", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int filesBefore = m_hooks.updateFiles.load();
        std::string reply;
        ASSERT_TRUE(Exchange(m_port, request(c.command, c.count, c.origin, c.originFirst, c.body), &reply));
        ASSERT_EQ(reply.compare(0, 9, "HTTP/1.1 "), 0) << reply;
        EXPECT_EQ(std::atoi(reply.c_str() + 9), c.status) << reply;
        EXPECT_EQ(m_hooks.updateFiles.load() - filesBefore, c.status == 200 && c.command == "__updateFile" ? 1 : 0);
    }
    std::remove(path);
}

TEST(LocalApiStartup, TheShippedDefaultsKeepTheServerOff)
{
    RecordingHooks hooks;
    LocalApiOptions defaults;
    EXPECT_FALSE(defaults.enabled);
    EXPECT_EQ(defaults.port, 48081);
    EXPECT_EQ(MongooseThread::StartIfEnabled(nullptr, wxString(), nullptr, nullptr, &hooks, defaults), nullptr);
    EXPECT_EQ(MongooseThread::DashboardOrigin(), "https://orbita.corvane.com");
}

} // namespace
