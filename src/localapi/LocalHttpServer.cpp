#include "localapi/LocalHttpServer.h"

#include "base/CVLog.h"

#include <civetweb.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

const int LocalHttpServer::kMaxRequestHeaders = MG_MAX_HEADERS;

namespace {

const char kTooManyHeaders[] = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
                               "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
                               "Too many request headers.";

// A connection of the server on `localPort`: an IPv4 socket whose local end
// is that port and which has a peer (the listening socket has none).
bool IsAcceptedSocket(int fd, int localPort, sockaddr_in* peer, sockaddr_in* local)
{
    socklen_t length = sizeof(*local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(local), &length) != 0 || length != sizeof(*local) ||
        local->sin_family != AF_INET || ntohs(local->sin_port) != localPort)
        return false;
    length = sizeof(*peer);
    return getpeername(fd, reinterpret_cast<sockaddr*>(peer), &length) == 0 && length == sizeof(*peer) &&
           peer->sin_family == AF_INET;
}

// An accepted connection found among the process's open files.
struct AcceptedSocket {
    int fd;
    ino_t inode;
    sockaddr_in peer;
    sockaddr_in local;
};

// Every connection of the server on `localPort` open in this process; false
// when the open files cannot be listed. The descriptors belong to other
// threads and may close meanwhile: they are only looked at here.
bool ListAcceptedSockets(int localPort, std::vector<AcceptedSocket>* sockets)
{
    DIR* descriptors = opendir("/proc/self/fd");
    if (!descriptors)
        return false;
    while (const dirent* entry = readdir(descriptors)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(descriptors))
            continue;
        struct stat info;
        AcceptedSocket socket;
        if (fstat(static_cast<int>(fd), &info) == 0 && S_ISSOCK(info.st_mode) &&
            IsAcceptedSocket(static_cast<int>(fd), localPort, &socket.peer, &socket.local)) {
            socket.fd = static_cast<int>(fd);
            socket.inode = info.st_ino;
            sockets->push_back(socket);
        }
    }
    closedir(descriptors);
    return true;
}

// Shuts the socket (never closes it: the descriptor stays the library's,
// which then reads its end at once and closes it), after checking that the
// descriptor still holds the socket it was found with.
void ShutSocket(int fd, ino_t inode)
{
    struct stat again;
    if (fstat(fd, &again) == 0 && again.st_ino == inode)
        shutdown(fd, SHUT_RDWR);
}

// Ends the connection of a request from the server's side: the library would
// otherwise wait for the rest of a body announced but never sent.
void ShutRequestConnection(const LocalHttpRequest& request)
{
    in_addr remote;
    std::vector<AcceptedSocket> sockets;
    if (inet_pton(AF_INET, request.remoteAddress.c_str(), &remote) != 1 ||
        !ListAcceptedSockets(request.localPort, &sockets))
        return;
    for (const AcceptedSocket& socket : sockets) {
        if (socket.peer.sin_addr.s_addr == remote.s_addr && ntohs(socket.peer.sin_port) == request.remotePort)
            ShutSocket(socket.fd, socket.inode);
    }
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
            ShutRequestConnection(*this);
            return BodyResult::Failed;
        }
    }
    if (body.size() > maxBytes)
        return BodyResult::TooLarge;
    if (contentLength > 0 && body.size() != static_cast<size_t>(contentLength))
        return BodyResult::Failed;
    return BodyResult::Ok;
}

bool LocalHttpRequest::Write(const std::string& bytes)
{
    if (bytes.empty())
        return true;
    if (!m_connection)
        return false;
    return mg_write(m_connection, bytes.data(), bytes.size()) == static_cast<int>(bytes.size());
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
    m_requestTime = std::chrono::milliseconds(std::max(1, options.requestTimeoutMs));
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
    mg_context* context = mg_start2(&init, &errorData);
    if (!context) {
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
}

int LocalHttpServer::OnBeginRequest(mg_connection* connection)
{
    const mg_request_info* info = mg_get_request_info(connection);
    auto* server = static_cast<LocalHttpServer*>(info ? info->user_data : nullptr);
    if (!server)
        return 0;
    // The library bounds the wait for the headers; the body gets as long again.
    LocalHttpRequest request(connection, std::chrono::steady_clock::now() + server->m_requestTime);
    request.method = info->request_method ? info->request_method : "";
    request.uri = info->local_uri ? info->local_uri : "";
    request.query = info->query_string ? info->query_string : "";
    request.remoteAddress = info->remote_addr;
    request.remotePort = info->remote_port;
    request.localPort = info->server_port;
    request.contentLength = info->content_length;
    // The library dropped any header beyond the ones it keeps: what is left
    // cannot be judged (an Origin may be among the dropped ones).
    if (info->num_headers >= kMaxRequestHeaders) {
        request.Write(kTooManyHeaders);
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
    if (server)
        server->AdmitNewConnections(connection);
    return 0;
}

// The library hands a new connection to a request thread, which calls this
// before it reads anything, but names neither the connection's socket nor
// its peer yet. So every accepted socket of this server in the process is
// looked at: the new one is among them, and any other not judged yet (one
// still waiting for a thread) is judged now too. Judged sockets are known by
// their inode until they are gone. A refused socket is shut, never closed:
// its descriptor stays the library's, which reads the end at once and closes
// it; the shutdown follows a check that the descriptor still holds that socket.
void LocalHttpServer::AdmitNewConnections(const mg_connection* connection)
{
    if (!m_admit)
        return;
    if (m_listeningPort.load() == 0) {
        mg_server_port ports[4];
        std::memset(ports, 0, sizeof(ports));
        if (mg_get_server_ports(mg_get_context(connection), 4, ports) > 0)
            m_listeningPort = ports[0].port;
    }
    std::lock_guard<std::mutex> guard(m_admissionLock);
    std::vector<AcceptedSocket> sockets;
    if (!ListAcceptedSockets(m_listeningPort.load(), &sockets)) {
        CV_LOG_ERROR("local HTTP server: cannot list the open files; new connections are not judged");
        return;
    }
    std::unordered_set<ino_t> open;
    for (const AcceptedSocket& socket : sockets) {
        open.insert(socket.inode);
        if (m_admitted.count(socket.inode) || m_refused.count(socket.inode))
            continue;
        if (m_admit(socket.peer, socket.local)) {
            m_admitted.insert(socket.inode);
            continue;
        }
        m_refused.insert(socket.inode);
        ShutSocket(socket.fd, socket.inode);
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &socket.peer.sin_addr, address, sizeof(address));
        CV_LOG_DEBUG("local HTTP server: refused the connection from %s:%d", address, ntohs(socket.peer.sin_port));
    }
    for (auto* judged : {&m_admitted, &m_refused}) {
        for (auto it = judged->begin(); it != judged->end();)
            it = open.count(*it) ? std::next(it) : judged->erase(it);
    }
}

int LocalHttpServer::OnLogMessage(const mg_connection*, const char* message)
{
    CV_LOG_DEBUG("local HTTP server: %s", message ? message : "");
    return 1;
}
