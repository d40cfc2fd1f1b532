#include "localapi/LocalHttpServer.h"

#include "base/CVLog.h"
#include "localapi/LoopbackPeer.h"

#include <civetweb.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

const int LocalHttpServer::kMaxRequestHeaders = MG_MAX_HEADERS;

namespace {

const char kUnreadableHead[] = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                                "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
                                "Request headers not readable.";
const char kTooManyHeaders[] = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
                               "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
                               "Too many request headers.";

// The request information of a connection that the library has accepted
// but not read from yet. The library fills in the peer's address and port
// and the server's port as soon as a request thread takes the connection,
// before it calls init_connection, but mg_get_request_info hands them out
// only once a request has been read. They are read where that call would
// return them: the request information follows three ints at the start of
// the connection object. The first request of each server checks that place
// against mg_get_request_info (see ConfirmRequestInfoPlace); until then, and
// when the check fails, a connection whose ends read back wrong is refused.
const size_t kRequestInfoOffset = 16;

const mg_request_info* EarlyRequestInfo(const mg_connection* connection)
{
    return reinterpret_cast<const mg_request_info*>(reinterpret_cast<const char*>(connection) + kRequestInfoOffset);
}

// The two ends of a new connection of the server on `serverAddress`:
// false when what the library holds does not read as an IPv4 peer of a
// connection to that address and `listeningPort`.
bool NewConnectionEnds(const mg_connection* connection, const sockaddr_in& serverAddress, int listeningPort,
                       sockaddr_in* peer, sockaddr_in* local)
{
    const mg_request_info* info = EarlyRequestInfo(connection);
    char address[sizeof(info->remote_addr)];
    std::memcpy(address, info->remote_addr, sizeof(address));
    address[sizeof(address) - 1] = '\0';
    std::memset(peer, 0, sizeof(*peer));
    if (info->server_port != listeningPort || info->remote_port <= 0 || info->remote_port > 65535 ||
        inet_pton(AF_INET, address, &peer->sin_addr) != 1)
        return false;
    peer->sin_family = AF_INET;
    peer->sin_port = htons(static_cast<uint16_t>(info->remote_port));
    *local = serverAddress;
    local->sin_port = htons(static_cast<uint16_t>(listeningPort));
    return true;
}

// The library parses the head of a request in place and stops at the first
// line it cannot read as a header (one that starts with a blank, ":" or a
// byte beyond ASCII), dropping that line and every one after it without a
// word. What it kept points into the head, each text cut where its line
// ended ("\r\n" becomes two ends of text); the head holds no other control
// characters (the library refuses them). So the request line and every kept
// header must end in "\r\n" and be followed by the next kept line, the last
// one by the empty line that ends the head ("\r", its "\n" cut too), or
// lines were dropped. A head with bare line feeds cannot be told whole and
// is refused as well; no browser sends one. The byte after the last line is
// looked at only when the head seen so far leaves room for it in the
// library's buffer of `bufferBytes`.
bool HeadReadWhole(const mg_request_info* info, size_t bufferBytes)
{
    const char* line = info->http_version;
    for (int i = 0; line && info->request_method && i <= info->num_headers; ++i) {
        const char* end = line + std::strlen(line);
        if (end[1] != '\0')
            return false; // a bare line feed
        if (i == info->num_headers)
            return static_cast<size_t>(end + 2 - info->request_method) < bufferBytes && end[2] == '\r';
        if (end + 2 != info->http_headers[i].name)
            return false;
        line = info->http_headers[i].value;
    }
    return false;
}

// True when the descriptor holds the socket with that inode.
bool IsSocket(int fd, ino_t inode)
{
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == inode;
}

// The descriptor of this process's socket with that inode; -1 when none.
// The `likely` descriptors are tried first (connections come and go on the
// same few numbers), then every open one. Only a connection that is to be
// ended is looked for, by its own request thread, while the library waits
// for it and so keeps it open.
int FindSocketDescriptor(ino_t inode, const std::vector<int>& likely)
{
    for (int fd : likely) {
        if (IsSocket(fd, inode))
            return fd;
    }
    DIR* descriptors = opendir("/proc/self/fd");
    if (!descriptors)
        return -1;
    int found = -1;
    while (const dirent* entry = readdir(descriptors)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != dirfd(descriptors) && IsSocket(static_cast<int>(fd), inode)) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(descriptors);
    return found;
}

// The descriptor of the server's end of a connection; -1 when none.
int FindConnectionSocket(const sockaddr_in& peer, const sockaddr_in& local, const std::vector<int>& likely)
{
    ino_t inode;
    return LoopbackSocketInode(local, peer, &inode) ? FindSocketDescriptor(inode, likely) : -1;
}

// Ends a connection with a reset, dropping whatever its peer has sent (once
// no other descriptor holds its socket), and puts an unconnected socket in
// place of its descriptor: the library, which still owns the descriptor,
// then fails at its first read and closes it.
bool AbortUnread(int fd)
{
    const int stand_in = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stand_in < 0)
        return false;
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    const bool replaced = dup3(stand_in, fd, O_CLOEXEC) == fd;
    close(stand_in);
    return replaced;
}

// What init_connection leaves as the connection's data: a refused one is
// never served, even if the library went on to read from it.
char g_refusedConnection;

// How many refused connections may be held: never more than half the files
// the process may open, so that the program and the owner's connections
// keep the other half.
size_t HoldCapacity(size_t wanted)
{
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    if (files.rlim_cur == RLIM_INFINITY)
        return wanted;
    return std::min<size_t>(wanted, static_cast<size_t>(files.rlim_cur / 2));
}

} // namespace

const std::string* LocalHttpRequest::Header(const std::string& name) const
{
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
            return &header.second;
    }
    return nullptr;
}

int LocalHttpRequest::HeaderCount(const std::string& name) const
{
    int count = 0;
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
            ++count;
    }
    return count;
}

LocalHttpRequest::BodyResult LocalHttpRequest::ReadBody(size_t maxBytes, std::string& body)
{
    body.clear();
    if (contentLength == 0)
        return BodyResult::Ok;
    if (contentLength > 0 && static_cast<unsigned long long>(contentLength) > maxBytes)
        return BodyResult::TooLarge;
    if (!m_connection)
        return BodyResult::Ok;
    // Without an announced length (a chunked body) read one byte past the
    // limit to tell a body of exactly the limit from a longer one. The
    // library waits for every byte asked of it (each with its own time-out),
    // so it is asked for one at a time and the deadline is checked between.
    while (body.size() <= maxBytes) {
        char byte;
        const int got = mg_read(m_connection, &byte, 1);
        if (got < 0)
            return BodyResult::Failed;
        if (got == 0)
            break;
        body += byte;
        const bool whole = contentLength > 0 && body.size() == static_cast<size_t>(contentLength);
        if (!whole && std::chrono::steady_clock::now() > m_deadline) {
            // The library would otherwise wait for the rest of the body.
            EndConnection();
            return BodyResult::Failed;
        }
    }
    if (body.size() > maxBytes)
        return BodyResult::TooLarge;
    if (contentLength > 0 && body.size() != static_cast<size_t>(contentLength))
        return BodyResult::Failed;
    return BodyResult::Ok;
}

void LocalHttpRequest::EndConnection()
{
    sockaddr_in peer, local;
    std::memset(&peer, 0, sizeof(peer));
    std::memset(&local, 0, sizeof(local));
    peer.sin_port = htons(static_cast<uint16_t>(remotePort));
    local.sin_port = htons(static_cast<uint16_t>(localPort));
    int fd = -1;
    if (inet_pton(AF_INET, remoteAddress.c_str(), &peer.sin_addr) == 1 &&
        inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) == 1)
        fd = FindConnectionSocket(peer, local, {});
    if (fd < 0 || !AbortUnread(fd))
        mg_close_connection(m_connection);
}

bool LocalHttpRequest::Write(const std::string& bytes)
{
    if (bytes.empty())
        return true;
    if (!m_connection)
        return false;
    return mg_write(m_connection, bytes.data(), bytes.size()) == static_cast<int>(bytes.size());
}

std::vector<int> LocalHttpServer::RecentDescriptors::Recent() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_descriptors;
}

void LocalHttpServer::RecentDescriptors::Remember(int fd)
{
    // The latest first: a new connection mostly takes a number just freed.
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = std::find(m_descriptors.begin(), m_descriptors.end(), fd);
    if (found == m_descriptors.end()) {
        if (m_descriptors.size() == kKept)
            m_descriptors.pop_back();
        m_descriptors.insert(m_descriptors.begin(), fd);
    } else {
        std::rotate(m_descriptors.begin(), found, found + 1);
    }
}

LocalHttpServer::LocalHttpServer(Handler handler) : m_handler(std::move(handler)) {}

LocalHttpServer::~LocalHttpServer()
{
    Stop();
}

bool LocalHttpServer::Start(const Options& options, std::string* error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_context) {
        if (error)
            *error = "the server already runs";
        return false;
    }
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mg_init_library(0); });

    const std::string ports = options.bindAddress + ":" + std::to_string(options.port);
    const std::string threads = std::to_string(std::max(1, options.requestThreads));
    const std::string backlog = std::to_string(std::max(1, options.listenBacklog));
    const std::string timeout = std::to_string(std::max(1, options.requestTimeoutMs));
    const std::string headerBytes = std::to_string(options.maxHeaderBytes);
    m_admit = options.admit;
    std::memset(&m_bindAddress, 0, sizeof(m_bindAddress));
    m_bindAddress.sin_family = AF_INET;
    if (inet_pton(AF_INET, options.bindAddress.c_str(), &m_bindAddress.sin_addr) != 1) {
        if (error)
            *error = "not an IPv4 address: " + options.bindAddress;
        return false;
    }
    m_requestTime = std::chrono::milliseconds(std::max(1, options.requestTimeoutMs));
    m_maxHeaderBytes = options.maxHeaderBytes;
    m_listeningPort = 0;
    // No document root: whatever the handler does not answer is answered 404
    // by the library, which then serves no files, listings or scripts. The
    // library's own cross-origin answers are switched off; the handler decides.
    const char* settings[] = {
        "listening_ports", ports.c_str(),
        "num_threads", threads.c_str(),
        "listen_backlog", backlog.c_str(),
        "request_timeout_ms", timeout.c_str(),
        "max_request_size", headerBytes.c_str(),
        "enable_keep_alive", "no",
        "access_control_allow_origin", "",
        "access_control_allow_methods", "",
        "access_control_allow_headers", "",
        nullptr,
    };
    mg_callbacks callbacks;
    std::memset(&callbacks, 0, sizeof(callbacks));
    callbacks.begin_request = &LocalHttpServer::OnBeginRequest;
    callbacks.init_connection = &LocalHttpServer::OnInitConnection;
    callbacks.log_message = &LocalHttpServer::OnLogMessage;

    mg_init_data init;
    std::memset(&init, 0, sizeof(init));
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = settings;
    mg_error_data errorData;
    std::memset(&errorData, 0, sizeof(errorData));
    char errorText[256] = "";
    errorData.text = errorText;
    errorData.text_buffer_size = sizeof(errorText);
    m_heldRefusals.Start(HoldCapacity(options.maxHeldRefusals),
                         std::chrono::milliseconds(std::max(0, options.refusalHoldMs)));
    mg_context* context = mg_start2(&init, &errorData);
    if (!context) {
        m_heldRefusals.Stop();
        if (error)
            *error = std::string("cannot listen on ") + ports + ": " + errorText;
        return false;
    }
    mg_server_port listening[4];
    std::memset(listening, 0, sizeof(listening));
    int count = mg_get_server_ports(context, 4, listening);
    m_port = count > 0 ? listening[0].port : 0;
    m_listeningPort = m_port;
    m_context = context;
    return true;
}

bool LocalHttpServer::IsRunning() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_context != nullptr;
}

int LocalHttpServer::Port() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_port;
}

void LocalHttpServer::Stop()
{
    mg_context* context;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        context = m_context;
        m_context = nullptr;
        m_port = 0;
    }
    // Outside the lock: request threads may ask for the port while they end.
    if (context)
        mg_stop(context);
    m_heldRefusals.Stop();
    m_refusals.Flush();
}

int LocalHttpServer::OnBeginRequest(mg_connection* connection)
{
    const mg_request_info* info = mg_get_request_info(connection);
    auto* server = static_cast<LocalHttpServer*>(info ? info->user_data : nullptr);
    if (!server)
        return 0;
    if (mg_get_user_connection_data(connection) == &g_refusedConnection)
        return 1; // closed unanswered
    server->ConfirmRequestInfoPlace(connection, info);
    // The library bounds the wait for the headers; the body gets as long again.
    LocalHttpRequest request(connection, std::chrono::steady_clock::now() + server->m_requestTime);
    request.method = info->request_method ? info->request_method : "";
    request.uri = info->local_uri ? info->local_uri : "";
    request.query = info->query_string ? info->query_string : "";
    request.remoteAddress = info->remote_addr;
    request.remotePort = info->remote_port;
    request.localPort = info->server_port;
    char local[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &server->m_bindAddress.sin_addr, local, sizeof(local));
    request.localAddress = local;
    request.contentLength = info->content_length;
    // The library dropped any header beyond the ones it keeps: what is left
    // cannot be judged (an Origin may be among the dropped ones).
    if (info->num_headers >= kMaxRequestHeaders) {
        request.Write(kTooManyHeaders);
        return 1;
    }
    if (!HeadReadWhole(info, server->m_maxHeaderBytes)) {
        request.Write(kUnreadableHead);
        return 1;
    }
    for (int i = 0; i < info->num_headers && i < MG_MAX_HEADERS; ++i) {
        const mg_header& header = info->http_headers[i];
        request.headers.emplace_back(header.name ? header.name : "", header.value ? header.value : "");
    }
    server->m_handler(request);
    // Handled: the library writes nothing more and closes the connection.
    return 1;
}

int LocalHttpServer::OnInitConnection(const mg_connection* connection, void** connectionData)
{
    *connectionData = nullptr;
    mg_context* context = mg_get_context(connection);
    auto* server = static_cast<LocalHttpServer*>(context ? mg_get_user_data(context) : nullptr);
    if (server && !server->Admits(connection))
        *connectionData = &g_refusedConnection;
    return 0;
}

// Judges a new connection by its two ends before the library reads from it.
bool LocalHttpServer::Admits(const mg_connection* connection)
{
    if (!m_admit)
        return true;
    if (m_listeningPort.load() == 0) { // a connection before Start has returned
        mg_server_port ports[4];
        std::memset(ports, 0, sizeof(ports));
        if (mg_get_server_ports(mg_get_context(connection), 4, ports) > 0)
            m_listeningPort = ports[0].port;
    }
    sockaddr_in peer, local;
    const bool known = m_requestInfoPlace.load() != RequestInfoPlace::Wrong &&
                       NewConnectionEnds(connection, m_bindAddress, m_listeningPort.load(), &peer, &local);
    if (known && m_admit(peer, local))
        return true;
    m_refusals.Note();
    // Taken from the library before anything is read, so the request
    // thread is free at once; the socket itself is held a while under a
    // descriptor of its own, then reset (what the peer sent is dropped).
    const int fd = known ? FindConnectionSocket(peer, local, m_refusedDescriptors.Recent()) : -1;
    if (fd >= 0)
        m_refusedDescriptors.Remember(fd);
    const int held = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd >= 0 && AbortUnread(fd)) {
        if (held >= 0)
            m_heldRefusals.Hold(held);
        return false;
    }
    if (held >= 0)
        close(held);
    mg_close_connection(const_cast<mg_connection*>(connection));
    return false;
}

void LocalHttpServer::ConfirmRequestInfoPlace(const mg_connection* connection, const mg_request_info* info)
{
    if (m_requestInfoPlace.load() != RequestInfoPlace::Unconfirmed)
        return;
    const bool right = info == EarlyRequestInfo(connection);
    if (m_requestInfoPlace.exchange(right ? RequestInfoPlace::Right : RequestInfoPlace::Wrong) ==
            RequestInfoPlace::Unconfirmed &&
        !right)
        CV_LOG_ERROR("local HTTP server: this CivetWeb keeps a connection's addresses elsewhere; every connection "
                     "is refused");
}

int LocalHttpServer::OnLogMessage(const mg_connection*, const char* message)
{
    CV_LOG_DEBUG("local HTTP server: %s", message ? message : "");
    return 1;
}
