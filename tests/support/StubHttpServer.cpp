/*
 * Serves scripted HTTP/1.1 replies over plain TCP or TLS, one request per connection. An accept
 * thread starts a thread for each connection; that thread reads and parses the request, gets a
 * reply from ReplyFor, sends it with any delay, hold or fault it asks for, and closes. m_mutex
 * guards the recorded requests, the reply tables, the hold state and the thread list, and it is
 * not held while a handler runs or bytes are sent. The destructor must release held replies before
 * it joins the threads.
 */
#include "StubHttpServer.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* ReasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// One accepted connection, plain or TLS.
struct Connection {
    // Nothing here closes itself: each way out of Serve has to release the descriptor and, with
    // TLS, the SSL object.
    int fd;
    SSL* ssl;

    ssize_t Receive(char* buf, size_t size)
    {
        if (ssl) {
            int n = SSL_read(ssl, buf, static_cast<int>(size));
            // SSL_read reports closure and errors as zero or less, and both become -1. A plain
            // recv returns 0 at the end of the stream, so callers test for n <= 0.
            return n > 0 ? n : -1;
        }
        return ::recv(fd, buf, size, 0);
    }
};

bool SendAll(Connection& c, const char* data, size_t length)
{
    // One call may take only part of the data: if 4 of 10 bytes go out, the next round sends the
    // remaining 6 from data + 4.
    while (length > 0) {
        ssize_t n;
        if (c.ssl) {
            int w = SSL_write(c.ssl, data, static_cast<int>(length));
            n = w > 0 ? w : -1;
        } else {
            // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and
            // could end the process; with it the call just fails.
            n = ::send(c.fd, data, length, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
        }
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(Connection& c, const std::string& s)
{
    return SendAll(c, s.data(), s.size());
}

void Close(Connection& c, bool reset)
{
    if (reset) {
        // Lingering for zero seconds makes close drop unsent data and send a TCP reset instead of
        // an orderly end. The TLS goodbye is skipped in that case.
        linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (c.ssl) {
        SSL_shutdown(c.ssl);
    }
    // Freeing the SSL object does not close a descriptor given through SSL_set_fd, so it is closed
    // separately.
    if (c.ssl)
        SSL_free(c.ssl);
    ::close(c.fd);
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    // A string holding only a carriage return has b = 0 and e = npos; e - b + 1 then wraps to 0
    // and the result is empty.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

std::string StubRequest::Header(const std::string& name) const
{
    // Names compare without regard to case and the first match wins. An absent header reads like
    // an empty one; HasHeader tells them apart.
    for (auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return std::string();
}

bool StubRequest::HasHeader(const std::string& name) const
{
    return HeaderCount(name) > 0;
}

int StubRequest::HeaderCount(const std::string& name) const
{
    int count = 0;
    for (auto& h : headers)
        count += strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return count;
}

StubReply StubReply::Status(int status, std::string body)
{
    StubReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

StubReply StubReply::Redirect(int status, const std::string& location)
{
    StubReply r;
    r.status = status;
    r.headers.emplace_back("Location", location);
    return r;
}

StubReply StubReply::Reset()
{
    StubReply r;
    r.fault = Fault::ResetConnection;
    return r;
}

StubHttpServer::StubHttpServer(const std::string& bindAddress, const StubTls* tls) : m_address(bindAddress)
{
    if (tls) {
        // TLS writes cannot ask for MSG_NOSIGNAL: a client that hangs up
        // early must not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            // SSL_CTX_free accepts null, so this also covers a context that could not be created.
            SSL_CTX_free(ctx);
            throw std::runtime_error("stub server: cannot load " + tls->certificateFile);
        }
        m_tls = ctx;
    }
    m_default = StubReply::Status(404, "not found");
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        throw std::runtime_error("stub server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // inet_pton takes numeric addresses only; a host name such as "localhost" ends up here.
    if (::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("stub server: bad address " + bindAddress);
    // Port 0 lets the system pick a free port, so several servers can run side by side.
    // getsockname then reads the chosen one back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("stub server: cannot listen on " + bindAddress);
    }
    m_port = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket at once. Clients that connect
    // before it runs wait in the listen queue.
    m_acceptThread = std::thread(&StubHttpServer::AcceptLoop, this);
}

StubHttpServer::~StubHttpServer()
{
    m_stop = true;
    // Threads stopped at a hold point would otherwise block the joins below for good.
    Release();
    // Once the accept thread has ended, no connection can be added to the list that is taken next.
    m_acceptThread.join();
    ::close(m_listenFd);
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are moved out so that they can be joined without the lock, which they may
        // still need to finish their requests.
        connections.swap(m_connections);
    }
    for (auto& t : connections)
        t.join();
    // Freed after the joins, since connection threads create their SSL objects from it.
    SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
}

std::string StubHttpServer::BaseUrl() const
{
    return (m_tls ? "https://" : "http://") + m_address + ":" + std::to_string(m_port);
}

void StubHttpServer::SetReplies(const std::string& path, std::vector<StubReply> replies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[path] = std::move(replies);
    // A new script starts from its first reply, however far the old one had got.
    m_replyIndex[path] = 0;
}

void StubHttpServer::SetHandler(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[path] = std::move(handler);
}

void StubHttpServer::SetDefaultReply(StubReply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = std::move(reply);
}

std::vector<StubRequest> StubHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t StubHttpServer::RequestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

void StubHttpServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void StubHttpServer::AcceptLoop()
{
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The 50 ms limit lets the loop notice m_stop even when no client connects.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A client that goes silent fails a read after 5 seconds, which also keeps the destructor
        // from waiting on it forever.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.emplace_back(&StubHttpServer::Serve, this, fd);
    }
}

StubReply StubHttpServer::ReplyFor(const StubRequest& request)
{
    // The handler is copied and called after the lock is dropped, so it can call Requests and the
    // like without a deadlock, and slow handlers do not block other connections.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
        auto h = m_handlers.find(request.path);
        if (h != m_handlers.end()) {
            handler = h->second;
        } else {
            auto r = m_replies.find(request.path);
            if (r == m_replies.end() || r->second.empty())
                return m_default;
            size_t& index = m_replyIndex[request.path];
            // The last reply repeats once the script runs out: with two replies, the third request
            // has index 2 and gets min(2, 1) = 1.
            StubReply reply = r->second[std::min(index, r->second.size() - 1)];
            ++index;
            return reply;
        }
    }
    return handler(request);
}

size_t StubHttpServer::Holding() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_holding;
}

bool StubHttpServer::WaitForHolding(size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_holdChanged.wait_for(lock, limit, [&] { return m_holding >= count; });
}

void StubHttpServer::Release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that a thread about to wait cannot miss it. It is not lowered
        // here, so a hold reached afterwards passes straight through.
        m_released = true;
    }
    m_holdChanged.notify_all();
}

bool StubHttpServer::WaitForFailedHandshakes(size_t count, std::chrono::milliseconds limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The counter is raised without the condition variable, so it is polled every 5 ms.
    while (m_failedHandshakes < count) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void StubHttpServer::Serve(int fd)
{
    Connection conn{fd, nullptr};
    if (m_tls) {
        conn.ssl = SSL_new(static_cast<SSL_CTX*>(m_tls));
        SSL_set_fd(conn.ssl, fd);
        if (SSL_accept(conn.ssl) != 1) {
            ERR_clear_error();
            ++m_failedHandshakes;
            Close(conn, false);
            return;
        }
    }

    // Request head.
    std::string data;
    char buf[16384];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = conn.Receive(buf, sizeof buf);
        // Tested before the append, so a head may pass 1 MiB by up to one buffer. Such a
        // connection is closed unanswered and unrecorded.
        if (n <= 0 || data.size() > (1u << 20)) {
            Close(conn, false);
            return;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    StubRequest request;
    std::string head = data.substr(0, headEnd);
    // The last read may have brought the start of the body along; 4 is the length of the
    // blank-line marker.
    std::string rest = data.substr(headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    request.method = requestLine.substr(0, sp1);
    // For "GET /ping?a=1 HTTP/1.1" the spaces are at 3 and 13, so the target is the 9 characters
    // between them. It splits into the path "/ping" and the query "a=1".
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos)
        request.query = target.substr(q + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        // Splitting at the first colon keeps a port in a Host value intact. Lines without a colon
        // are skipped.
        if (colon != std::string::npos)
            request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        pos = end + 2;
    }

    // Body (by Content-Length; the client under test never sends chunked bodies).
    size_t length = 0;
    std::string cl = request.Header("Content-Length");
    if (!cl.empty())
        length = std::stoul(cl);
    // A client that sent this header may hold its body back until told to go on. If the body is
    // already here, the interim reply is left out.
    if (strcasecmp(request.Header("Expect").c_str(), "100-continue") == 0 && rest.size() < length)
        SendAll(conn, "HTTP/1.1 100 Continue\r\n\r\n");
    while (rest.size() < length) {
        ssize_t n = conn.Receive(buf, sizeof buf);
        // If the client stops early or times out, the request is still recorded and answered with
        // the part that came.
        if (n <= 0)
            break;
        rest.append(buf, static_cast<size_t>(n));
    }
    request.body = rest.substr(0, length);

    StubReply reply = ReplyFor(request);

    if (reply.fault != StubReply::Fault::None) {
        Close(conn, reply.fault == StubReply::Fault::ResetConnection);
        return;
    }

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
    for (auto& h : reply.headers)
        out += h.first + ": " + h.second + "\r\n";
    // The body's end is marked by chunks, by its length or, when neither is sent, by the closing
    // connection. With the length omitted, a handler can announce a false one in its own headers.
    if (reply.chunked)
        out += "Transfer-Encoding: chunked\r\n";
    else if (!reply.omitContentLength)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    bool ok = SendAll(conn, out);
    if (ok && request.method != "HEAD") {
        // Without a block size the whole body is one block.
        size_t block = reply.sendBlock ? reply.sendBlock : std::max<size_t>(reply.body.size(), 1);
        for (size_t off = 0, n = 0; ok && off < reply.body.size(); off += n) {
            if (off > 0 && reply.blockDelayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.blockDelayMs));
            // Needs an exact match, which the trimming below ensures. For 206 bytes in blocks of
            // 64 held at 100, it sends 64 and 36, waits, then sends 64 and 42. A hold point at or
            // past the body's end has no effect. Waiting gives up the mutex, so other connections
            // carry on.
            if (reply.holdAt > 0 && off == reply.holdAt) {
                std::unique_lock<std::mutex> lock(m_mutex);
                ++m_holding;
                m_holdChanged.notify_all();
                m_holdChanged.wait(lock, [this] { return m_released; });
                --m_holding;
            }
            n = std::min(block, reply.body.size() - off);
            if (reply.holdAt > off && reply.holdAt < off + n)
                n = reply.holdAt - off; // the block ends at the hold point
            if (reply.chunked) {
                char size[32];
                // Chunk sizes are hexadecimal: 206 bytes are announced as "ce".
                std::snprintf(size, sizeof size, "%zx\r\n", n);
                ok = SendAll(conn, size) && SendAll(conn, reply.body.data() + off, n) && SendAll(conn, "\r\n");
            } else {
                ok = SendAll(conn, reply.body.data() + off, n);
            }
        }
        // The closing zero chunk is sent only if every block went out.
        if (ok && reply.chunked)
            SendAll(conn, "0\r\n\r\n");
    }
    // Close sends the TLS goodbye and frees the SSL object. A plain connection instead ends its
    // sending side and reads until the client closes, fails or stays silent for 5 seconds.
    if (conn.ssl) {
        Close(conn, false);
        return;
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}
