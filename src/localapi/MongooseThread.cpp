/*
 * Serves commands over HTTP on the loopback address and decides, request by request, who may run
 * them. A connection passes AdmitConnection before it is read; HandleRequest then checks the peer
 * again, the Host header, the path and the method, and HandleCommand checks the sender's origin,
 * reads the body and answers. A separate thread, Entry, tests the server after the start and then
 * sleeps until Stop. Start, Stop and Entry share the stop and self-test flags under m_stateLock,
 * while the time of the last request has a lock of its own.
 */
#include "localapi/MongooseThread.h"

#include "backend/CVDevicesManager.h"
#include "backend/SystemConfig.h"
#include "base/BuildConfig.h"
#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "localapi/LocalPing.h"
#include "localapi/LoopbackPeer.h"
#include "settings/AppStorage.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

// The array's size counts the closing zero, hence the "- 1" where it is used: sizeof is 10 for 9
// characters, and "/vintrel/ping" leaves "ping".
const char kCommandPrefix[] = "/vintrel/";
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";
const char kNoCache[] = "Cache-Control: no-cache, must-revalidate\r\nExpires: Mon, 26 Jul 1997 05:00:00 GMT\r\n";
// How long the self-test waits for each step of its request.
const int kSelfTestTimeoutMs = 10000;
// Longest caller-supplied text echoed in a refusal.
const size_t kMaxEchoedBytes = 256;

// A refusal: plain text that no browser reads as anything else.
std::string Refusal(const char* status, const std::string& text)
{
    // The text is copied as it is, so callers pass anything that came from the request through
    // Echo first.
    std::string reply = std::string("HTTP/1.1 ") + status + "\r\n" + kNoCache;
    reply += "Content-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\n";
    reply += text;
    return reply;
}

// A caller-supplied text cut to a bounded length, printable ASCII only.
std::string Echo(const std::string& text)
{
    std::string shown;
    for (char c : text.substr(0, kMaxEchoedBytes))
        shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    return shown;
}

} // namespace

namespace {

std::atomic<int> g_defaultPort{LocalApiOptions::kDefaultPort};

} // namespace

int LocalApiOptions::DefaultPort()
{
    return g_defaultPort.load();
}

// The exchange sets the new port and returns the old one in one step. Nested objects must end in
// reverse order: 48081, then 0, then 5000 goes back to 0 and then to 48081.
LocalApiTestPort::LocalApiTestPort(int port) : m_previous(g_defaultPort.exchange(port)) {}

LocalApiTestPort::~LocalApiTestPort()
{
    g_defaultPort = m_previous;
}

std::string MongooseThread::DashboardOrigin()
{
    return std::string("https://") + UPD_DEFAULT_WEBSITE_HOST;
}

// The host facts are read once, here, and kept as text; the pointer is not stored. A negative
// allowedUid stands for the effective user of this process.
MongooseThread::MongooseThread(CVDevicesManager* manager, const wxString& resourcesDir, AppStorage* store,
                               SystemConfig* hostFacts, LocalApiAppHooks* hooks, const LocalApiOptions& options)
    : m_manager(manager),
      m_resourcesDir(resourcesDir),
      m_store(store),
      m_hooks(hooks),
      m_options(options),
      m_jsonHeader(InitJsonHeader(hostFacts)),
      m_allowedUid(options.allowedUid < 0 ? geteuid() : static_cast<uid_t>(options.allowedUid)),
      m_server([this](LocalHttpRequest& request) { HandleRequest(request); })
{
    if (!m_allowedOrigins.Add(DashboardOrigin()))
        CV_LOG_ERROR("the dashboard origin \"%s\" is not an origin", DashboardOrigin().c_str());
    // The option wins: the stored setting is read only when the option is empty, so at most one
    // developer origin is added.
    std::string developer = options.developerOrigin;
    if (developer.empty() && store)
        developer = std::string(store->GetStringPref("localApiDeveloperOrigin").utf8_str().data());
    if (!developer.empty() && !m_allowedOrigins.Add(developer))
        CV_LOG_WARNING("ignoring the developer origin \"%s\": not of the form scheme://host[:port]",
                       Echo(developer).c_str());
}

MongooseThread::~MongooseThread()
{
    Stop();
}

std::unique_ptr<MongooseThread> MongooseThread::StartIfEnabled(CVDevicesManager* manager,
                                                               const wxString& resourcesDir, AppStorage* store,
                                                               SystemConfig* hostFacts, LocalApiAppHooks* hooks,
                                                               const LocalApiOptions& options)
{
    if (!options.enabled)
        return nullptr;
    std::unique_ptr<MongooseThread> server(
        new MongooseThread(manager, resourcesDir, store, hostFacts, hooks, options));
    // On failure the new object is destroyed here, and its destructor runs Stop although no thread
    // was started; the joinable check there allows for that.
    if (!server->Start())
        return nullptr;
    return server;
}

bool MongooseThread::Start()
{
    LocalHttpServer::Options serverOptions;
    serverOptions.bindAddress = "127.0.0.1";
    serverOptions.port = m_options.port;
    serverOptions.requestThreads = m_options.requestThreads;
    serverOptions.requestTimeoutMs = m_options.requestTimeoutMs;
    serverOptions.refusalHoldMs = m_options.refusalHoldMs;
    // Another user's connection is shut before it can hold a request thread.
    serverOptions.admit = [this](const sockaddr_in& peer, const sockaddr_in& local) {
        return AdmitConnection(peer, local);
    };
    std::string error;
    if (!m_server.Start(serverOptions, &error)) {
        CV_LOG_INFO("local API not started: %s", error.c_str());
        return false;
    }
    {
        // Reset before the thread starts: after an earlier Stop, m_stopRequested is still true,
        // and Entry would return at once without a self-test.
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_stopRequested = false;
        m_selfTestDone = false;
    }
    m_thread = std::thread([this] { Entry(); });
    return true;
}

void MongooseThread::Stop()
{
    {
        // Set under the lock, so that Entry cannot test the flag, miss the notification and then
        // sleep on.
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_stopRequested = true;
    }
    m_stateChanged.notify_all();
    // Must come before both waits below: a request thread may be waiting for the main thread, and
    // if that is the one standing here, neither would get on.
    if (m_hooks)
        m_hooks->CancelMainThreadWaits();
    // Joined while the server still runs, so that a self-test ping under way can be answered; with
    // the server stopped first it would fail and be reported as unreachable.
    if (m_thread.joinable())
        m_thread.join();
    m_server.Stop();
}

void MongooseThread::Entry()
{
    CVUtils_ChangeCurrentThreadName("HTTP Server");
    std::unique_lock<std::mutex> lock(m_stateLock);
    // The wait returns the flag's value: true means a stop was asked for, false that the delay has
    // passed. After an early stop m_selfTestDone stays false, so WaitForSelfTest runs to its
    // limit.
    if (m_stateChanged.wait_for(lock, std::chrono::milliseconds(m_options.selfTestDelayMs),
                                [this] { return m_stopRequested; }))
        return;
    // The pings can take many seconds, and Stop and WaitForSelfTest need this lock meanwhile.
    lock.unlock();

    // Asked twice: a busy machine may drop one try.
    const int port = Port();
    const bool passed = PingLocalServer(port, kSelfTestTimeoutMs) || PingLocalServer(port, kSelfTestTimeoutMs);
    if (!passed) {
        CV_LOG_WARNING("the local API does not answer its own ping");
        if (m_hooks)
            m_hooks->HandleMongooseUnreachableError();
    }
    lock.lock();
    m_selfTestDone = true;
    m_selfTestPassed = passed;
    // Wakes all waiters because callers of WaitForSelfTest and this thread's own wait for the stop
    // use the same condition variable.
    m_stateChanged.notify_all();
    m_stateChanged.wait(lock, [this] { return m_stopRequested; });
}

bool MongooseThread::WaitForSelfTest(std::chrono::milliseconds limit, bool* passed)
{
    std::unique_lock<std::mutex> lock(m_stateLock);
    // On a timeout *passed is left untouched; a caller that only wants to know whether the test
    // ended may pass null.
    if (!m_stateChanged.wait_for(lock, limit, [this] { return m_selfTestDone; }))
        return false;
    if (passed)
        *passed = m_selfTestPassed;
    return true;
}

std::time_t MongooseThread::Now() const
{
    return m_options.clock ? m_options.clock() : std::time(nullptr);
}

void MongooseThread::StoreRequestTime()
{
    // The clock is read before the lock is taken, so a clock supplied in the options never runs
    // with the lock held.
    std::time_t now = Now();
    std::lock_guard<std::mutex> guard(m_lastRequestLock);
    m_lastRequestTime = now;
    m_haveRequestTime = true;
}

bool MongooseThread::IsActive(float seconds)
{
    // Adding a half before the cut rounds to the nearest second: 2.4 gives 2 and 2.5 gives 3.
    const long long limit = static_cast<long long>(seconds + 0.5f);
    std::time_t now = Now();
    std::lock_guard<std::mutex> guard(m_lastRequestLock);
    if (!m_haveRequestTime)
        return false;
    // The distance counts in both directions, in case the clock was set back: with a limit of 5, a
    // request stored at 1000 is not recent at 990, though its age would be -10.
    return std::llabs(static_cast<long long>(now) - static_cast<long long>(m_lastRequestTime)) <= limit;
}

bool MongooseThread::IsOwnUser(const LocalHttpRequest& request) const
{
    uid_t owner;
    // The client's socket is the one looked up, so the request's remote end goes first and this
    // server's end second. A peer the kernel cannot name counts as a stranger.
    if (!LoopbackPeerUid(request.remoteAddress, request.remotePort, "127.0.0.1", request.localPort, &owner))
        return false;
    return owner == m_allowedUid;
}

bool MongooseThread::AdmitConnection(const sockaddr_in& peer, const sockaddr_in& local) const
{
    uid_t owner;
    return peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && LoopbackPeerUid(peer, local, &owner) &&
           owner == m_allowedUid;
}

std::string MongooseThread::InitJsonHeader(SystemConfig* hostFacts)
{
    if (!hostFacts)
        return std::string();
    // Builds a fragment without outer braces that ends in a comma, to stand among other entries of
    // an object. The last value within each group has no comma.
    std::string header = "'CVHWConfig':{\n";
    header += "'CVVendor':'" + EscapeJsString(hostFacts->GetVendor()) + "',\n";
    header += "'CVModel':'" + EscapeJsString(hostFacts->GetModel()) + "'\n";
    header += "},\n";
    header += "'CVSWConfig':{\n";
    header += "'CVOperatingSystem':'" + EscapeJsString(hostFacts->GetOperatingSystem()) + "',\n";
    header += "'CVArchitecture':'" + EscapeJsString(hostFacts->GetArchitecture()) + "',\n";
    header += "'CVSystemVersion':'" + EscapeJsString(hostFacts->GetSystemVersion()) + "',\n";
    header += "'CVUSBDriverVersion':'" + EscapeJsString(hostFacts->GetUSBDriverVersion()) + "'\n";
    header += "},\n";
    return header;
}

void MongooseThread::HandleRequest(LocalHttpRequest& request)
{
    // Another computer, or another user of this one: no reply at all.
    if (request.remoteAddress != "127.0.0.1")
        return;
    // Asked again although the connection was admitted: a client that has closed its end by now
    // can no longer be identified and gets no reply.
    if (!IsOwnUser(request)) {
        m_refusedRequests.Note();
        return;
    }
    // A page whose name was rebound to this address names itself in Host.
    const std::string* host = request.Header("Host");
    // The count comes first, so a missing header never reaches the dereference; the refusal below
    // allows for the null pointer too.
    if (request.HeaderCount("Host") != 1 || !IsAllowedHostHeader(*host, request.localPort)) {
        request.Write(Refusal("403 Forbidden", "Host " + (host ? Echo(*host) : std::string()) + " not allowed."));
        return;
    }
    if (request.uri.compare(0, sizeof(kCommandPrefix) - 1, kCommandPrefix) != 0) {
        request.Write(kNotFound);
        return;
    }
    // Commands are loaded (GET) or handed over (POST); any other method,
    // a preflight's OPTIONS included, runs nothing.
    if (request.method != "GET" && request.method != "POST") {
        request.Write(Refusal("405 Method Not Allowed", "Method " + Echo(request.method) + " not allowed."));
        return;
    }
    HandleCommand(request);
}

void MongooseThread::HandleCommand(LocalHttpRequest& request)
{
    CVUtils_ChangeCurrentThreadName("HTTP API");
    // Relies on the prefix check in HandleRequest: substr throws when the path is shorter than the
    // prefix. A bare "/vintrel/" gives an empty command.
    const std::string commandBytes = request.uri.substr(sizeof(kCommandPrefix) - 1);
    wxString command = wxString::FromUTF8(commandBytes.data(), commandBytes.size());
    // FromUTF8 returns an empty string for invalid UTF-8; reading the bytes one by one keeps such
    // a command from being reported as missing.
    if (command.empty() && !commandBytes.empty())
        command = wxString::From8BitData(commandBytes.data(), commandBytes.size());
    CVUtils_ChangeCurrentThreadName(Echo(commandBytes).c_str());
    const bool ping = commandBytes == "ping";
    const bool updateFile = commandBytes == "__updateFile";

    // Who sends it: the page's origin, from the Origin header, or else from
    // the Referer. Script loads send no Origin, but every page that may
    // drive the API sends one of the two; both name an allowed origin exactly.
    const std::string* origin = request.Header("Origin");
    const std::string* referer = request.Header("Referer");
    WebOrigin sender;
    bool allowed = false;
    std::string shown = "(no origin)";
    // An Origin header, when present, decides alone: a foreign Origin beside a Referer of the
    // dashboard is refused. Repeated Referers matter only without an Origin.
    if (request.HeaderCount("Origin") > 1 || (!origin && request.HeaderCount("Referer") > 1)) {
        shown = "(several origins)";
    } else if (origin) {
        shown = Echo(*origin);
        allowed = ParseOrigin(*origin, &sender) && m_allowedOrigins.Allows(sender);
    } else if (referer) {
        shown = Echo(*referer);
        allowed = OriginOfUrl(*referer, &sender) && m_allowedOrigins.Allows(sender);
    }
    // The update-file hand-off comes from a second instance of the program,
    // never from a page: a request naming an origin or a page is refused.
    if (updateFile && !origin && !referer && request.HeaderCount("Origin") == 0 &&
        request.HeaderCount("Referer") == 0) {
        allowed = true;
    } else if (updateFile) {
        // Overrides the verdict above, so even the dashboard's own page cannot send this command.
        allowed = false;
    }
    if (!ping && !allowed) {
        request.Write(Refusal("403 Forbidden", "Cross-domain-request from " + shown + " not allowed."));
        return;
    }

    std::string body;
    // Read only after the gate, so a refused sender's body is not taken in. When reading fails, no
    // reply is written.
    switch (request.ReadBody(m_options.maxBodyBytes, body)) {
    case LocalHttpRequest::BodyResult::Ok:
        break;
    case LocalHttpRequest::BodyResult::TooLarge:
        request.Write(Refusal("413 Payload Too Large", "Request body too large."));
        return;
    case LocalHttpRequest::BodyResult::Failed:
        return;
    }

    std::string common = kNoCache;
    // The sender is filled in only from a header that parsed, hence the test of allowed; a request
    // identified by its Referer alone gets no such header.
    if (origin && allowed)
        common += "Access-Control-Allow-Origin: " + sender.ToString() + "\r\nVary: Origin\r\n";
    // Ping has no body: a page learns that the program runs from a script
    // tag's onload, which a browser does not fire for a text/plain reply
    // that forbids sniffing.
    if (!ping)
        common += "X-Content-Type-Options: nosniff\r\n";
    // Has no closing blank line yet: each branch adds its Content-Type and the blank line.
    // HandleUpdate gets only the common part, as it writes its own status line.
    const std::string head = "HTTP/1.1 200 OK\r\n" + common;

    // Only a command that runs counts as the dashboard's activity (a ping
    // only from the dashboard's own page): a hand-off refused (a foreign
    // page's image or form can ask for one without naming itself) does not
    // keep the periodic checks away.
    if (ping) {
        if (allowed)
            StoreRequestTime();
        request.Write(head + "Connection: close\r\nContent-Type: text/plain\r\n\r\n");
        return;
    }
    if (updateFile) {
        if (HandleUpdate(request, common, body))
            StoreRequestTime();
        return;
    }
    // Noted before the dispatch, so a long command counts from its start, and an unknown one
    // counts as well.
    StoreRequestTime();
    QueryParams params(100);
    GetRequestParams(request.query, params);
    JsonpReply reply(CallbackNameFor(params));
    // Matched on the raw bytes; the converted command serves only for the error text. An unknown
    // command is still answered with a 200 script, so the page's callback receives the error.
    if (!Dispatch(commandBytes, reply, params))
        HandleUnknownRequest(reply, command);
    request.Write(head + "Content-Type: application/javascript\r\n\r\n" + reply.Finish());
}

void MongooseThread::HandleUnknownRequest(JsonpReply& reply, const wxString& command)
{
    if (command.empty())
        reply.Line("Error", "No command specified", false);
    else
        reply.Line("Error", "Unknown command, " + command, false);
}

CVDeviceHandles MongooseThread::getDevice(const QueryParams& params)
{
    CVDeviceHandles handles;
    if (!m_manager)
        return handles;
    auto read = [&params](const char* name) {
        auto found = params.find(wxString(name));
        return found == params.end() ? wxString() : found->second;
    };
    const wxString btAddr = read("btAddr");
    wxString deviceId = read("deviceId");
    // Tests for a missing parameter, not an empty one: without deviceId, "00:11:22:AA:BB:CC"
    // becomes "Corvane_001122AABBCC", while an empty deviceId is looked up as it is.
    if (params.find(wxString("deviceId")) == params.end()) {
        wxString compact = btAddr;
        compact.Replace(":", "");
        deviceId = "Corvane_" + compact;
    }
    CVDevicesInfo info = m_manager->Info();
    long index = info.GetLocationOffset(deviceId);
    // A negative index means not found. The second lookup uses the address as sent, colons
    // included, and the index is used only on the info object that gave it.
    if (index < 0 && !btAddr.empty())
        index = info.GetBTAddressOffset(btAddr);
    if (index >= 0) {
        handles.device = info.GetDevice(static_cast<unsigned long>(index));
        handles.connection = info.GetUSBConnection(static_cast<unsigned long>(index));
        handles.utils = info.GetDeviceUtils(static_cast<unsigned long>(index));
    }
    return handles;
}
