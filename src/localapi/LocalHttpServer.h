// The HTTP machinery under the local dashboard API: a small server on one
// loopback address and port, serving no files, running no scripts, answering
// no cross-origin preflights of its own and handling no form uploads. Every
// request goes to one handler on one of the server's request threads, which
// writes the whole reply itself (status line included); the connection is
// closed after each reply.
//
// A connection is judged by the admission check from its two ends as soon as
// a request thread takes it, before anything is read from it: a refused one
// is never read and never reaches the handler, and its request thread is
// free at once; the connection is held open a while and then reset (see
// HeldConnections); refusals are logged as a count (RefusalTally). A
// request whose headers the library could not read whole is refused and
// never reaches the handler, so no header can be pushed out of sight: 431
// when it kept as many headers as it can hold (it drops the rest), 400 when
// a line it cannot parse ended its reading early.
#ifndef LOCALHTTPSERVER_H
#define LOCALHTTPSERVER_H

#include "localapi/HeldConnections.h"
#include "localapi/RefusalTally.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mg_connection;
struct mg_context;
struct mg_request_info;

// One request as the handler sees it. Belongs to the request thread that
// runs the handler; it lives until the handler returns.
class LocalHttpRequest {
public:
    std::string method;        // "GET", "POST", ...
    std::string uri;           // the path, percent-decoded, without the query
    std::string query;         // the raw text after "?", empty when none
    std::string remoteAddress; // the peer's address text ("127.0.0.1")
    int remotePort = 0;
    std::string localAddress;  // the server's address the request arrived on
    int localPort = 0;         // the server's port the request arrived on
    long long contentLength = -1; // the body's announced length, -1 when not given
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order

    // First header of that name (case-insensitive); null when absent.
    const std::string* Header(const std::string& name) const;
    // Number of headers of that name.
    int HeaderCount(const std::string& name) const;

    enum class BodyResult { Ok, TooLarge, Failed };
    // Reads the whole body into `body`, refusing one longer than `maxBytes`
    // without reading past the limit (an announced length above it is
    // refused before anything is read). A body still incomplete when the
    // request's time is up fails, however steadily its bytes trickle in.
    BodyResult ReadBody(size_t maxBytes, std::string& body);

    // Writes the bytes as they are; false when the peer is gone.
    bool Write(const std::string& bytes);

    explicit LocalHttpRequest(mg_connection* connection = nullptr,
                              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
        : m_connection(connection), m_deadline(deadline)
    {
    }

private:
    // Ends the connection from the server's side, dropping what is unread.
    void EndConnection();

    mg_connection* m_connection;
    std::chrono::steady_clock::time_point m_deadline;
};

class LocalHttpServer {
public:
    struct Options {
        std::string bindAddress = "127.0.0.1";
        int port = 48081;          // 0: any free port, read back with Port()
        int requestThreads = 16;   // requests served at once; more wait in the queue
        int listenBacklog = 512;   // connections waiting to be accepted
        // The longest a connection may take to deliver its request (and
        // to take each part of the reply); it then loses its thread.
        int requestTimeoutMs = 2000;
        size_t maxHeaderBytes = 16384; // request line and headers together
        // How long a refused connection is held open before it is reset,
        // and how many are held at most (fewer when the process may open
        // few files: they never take more than half of them).
        int refusalHoldMs = 2000;
        size_t maxHeldRefusals = 512;
        // Decides on each new connection from its two ends before anything
        // is read; a refused one is closed unanswered. Null: all admitted.
        std::function<bool(const sockaddr_in& peer, const sockaddr_in& local)> admit;
    };
    using Handler = std::function<void(LocalHttpRequest&)>;
    // The most request headers the library keeps; a request with this many
    // may have lost some and is refused.
    static const int kMaxRequestHeaders;

    explicit LocalHttpServer(Handler handler);
    // Stops the server when it runs.
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Starts listening. False (and a text in *error) when the address or
    // port cannot be taken; nothing then runs.
    bool Start(const Options& options, std::string* error);
    bool IsRunning() const;
    // The port listened on (the one chosen when asked for port 0); 0 when
    // not running.
    int Port() const;
    // Stops listening and waits until every request thread has ended.
    void Stop();
    // Connections refused by the admission check so far.
    unsigned long long RefusedConnections() const { return m_refusals.Total(); }
    // Refused connections held open now.
    size_t HeldRefusedConnections() const { return m_heldRefusals.Count(); }
    // Waits until that many refused connections are held, for a caller that
    // must know a refusal took effect before it goes on; false when `limit`
    // passed first.
    bool WaitForHeldRefusedConnections(size_t count, std::chrono::milliseconds limit) const
    {
        return m_heldRefusals.WaitForCount(count, limit);
    }

private:
    static int OnBeginRequest(mg_connection* connection);
    static int OnInitConnection(const mg_connection* connection, void** connectionData);
    static int OnLogMessage(const mg_connection* connection, const char* message);
    // Judges a new connection (see the .cpp); false: refused.
    bool Admits(const mg_connection* connection);
    // Checks on the first request where the library keeps a connection's
    // addresses before the request is read.
    void ConfirmRequestInfoPlace(const mg_connection* connection, const mg_request_info* info);

    Handler m_handler;
    std::chrono::milliseconds m_requestTime{0};
    size_t m_maxHeaderBytes = 0;
    mutable std::mutex m_lock; // guards the context and the port
    mg_context* m_context = nullptr;
    int m_port = 0;

    // Set before the library starts; read on its threads.
    std::function<bool(const sockaddr_in&, const sockaddr_in&)> m_admit;
    sockaddr_in m_bindAddress{};
    std::atomic<int> m_listeningPort{0};
    enum class RequestInfoPlace { Unconfirmed, Right, Wrong };
    std::atomic<RequestInfoPlace> m_requestInfoPlace{RequestInfoPlace::Unconfirmed};
    // The descriptor numbers of the latest refused connections: new ones
    // mostly take the same numbers again.
    class RecentDescriptors {
    public:
        std::vector<int> Recent() const;
        void Remember(int fd);

    private:
        static const size_t kKept = 64;
        mutable std::mutex m_lock;
        std::vector<int> m_descriptors; // the latest first
    };
    RecentDescriptors m_refusedDescriptors;
    HeldConnections m_heldRefusals;
    RefusalTally m_refusals{"connection(s) from another user or an unidentified peer", std::chrono::seconds(5)};
};

#endif
