// A loopback HTTP/1.1 server for tests of the HTTP client: it listens on an
// ephemeral port of 127.0.0.1, records every request, and answers each path
// with a scripted sequence of replies (or a handler), including faults that a
// real server shows: error statuses, empty bodies, reset connections,
// redirects, chunked and slowly trickled bodies, bodies held part-way until
// the test lets them go on. Each reply closes the connection.
#ifndef STUBHTTPSERVER_H
#define STUBHTTPSERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct StubRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw text after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    // First header of that name (case-insensitive), empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    // Number of headers of that name.
    int HeaderCount(const std::string& name) const;
};

struct StubReply {
    enum class Fault {
        None,
        ResetConnection,  // read the request, then close with a TCP reset
        CloseWithoutReply // read the request, then close cleanly without answering
    };

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Fault fault = Fault::None;
    bool chunked = false;           // send the body with chunked transfer coding
    size_t sendBlock = 0;           // when not 0: send the body in blocks of this size...
    int blockDelayMs = 0;           // ...with this pause between blocks
    bool omitContentLength = false; // (not chunked) end the body by closing
    size_t holdAt = 0;              // when not 0: stop after this many body bytes until Release()

    static StubReply Status(int status, std::string body = std::string());
    static StubReply Redirect(int status, const std::string& location);
    static StubReply Reset();
};

// Certificate chain and key (PEM files) for a server that speaks HTTPS.
struct StubTls {
    std::string certificateFile;
    std::string keyFile;
};

class StubHttpServer {
public:
    using Handler = std::function<StubReply(const StubRequest&)>;

    // Listens on an ephemeral port of `bindAddress` (an IPv4 address text);
    // with `tls`, every connection speaks TLS first.
    explicit StubHttpServer(const std::string& bindAddress = "127.0.0.1", const StubTls* tls = nullptr);
    ~StubHttpServer();
    StubHttpServer(const StubHttpServer&) = delete;
    StubHttpServer& operator=(const StubHttpServer&) = delete;

    int Port() const { return m_port; }
    // "http://<address>:<port>" ("https://..." with TLS)
    std::string BaseUrl() const;
    // Connections whose TLS handshake failed (the client refused the certificate).
    size_t FailedHandshakes() const { return m_failedHandshakes; }
    // The server notices a refused handshake only after the client has given
    // up, so a test waits for the count instead of reading it at once. True
    // when at least `count` failures were seen within `limit`.
    bool WaitForFailedHandshakes(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Replies for a path, used in order; the last one repeats.
    void SetReplies(const std::string& path, std::vector<StubReply> replies);
    void SetReply(const std::string& path, StubReply reply) { SetReplies(path, {std::move(reply)}); }
    // A handler for a path (wins over scripted replies).
    void SetHandler(const std::string& path, Handler handler);
    // The answer for paths without replies or handler (default: 404).
    void SetDefaultReply(StubReply reply);

    // Replies stopped at their hold point now; Release lets them and every
    // later one go on (destruction does too).
    size_t Holding() const;
    // Waits until at least `count` replies are stopped at their hold point;
    // false when that did not happen within `limit`.
    bool WaitForHolding(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60));
    void Release();

    std::vector<StubRequest> Requests() const;
    size_t RequestCount() const;
    void ClearRequests();

private:
    void AcceptLoop();
    void Serve(int fd);
    StubReply ReplyFor(const StubRequest& request);

    std::string m_address;
    void* m_tls = nullptr; // SSL_CTX
    std::atomic<size_t> m_failedHandshakes{0};
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<StubRequest> m_requests;
    std::map<std::string, std::vector<StubReply>> m_replies;
    std::map<std::string, size_t> m_replyIndex;
    std::map<std::string, Handler> m_handlers;
    StubReply m_default;
    std::condition_variable m_holdChanged;
    size_t m_holding = 0;
    bool m_released = false;
};

#endif
