// The HTTP machinery under the local dashboard API: a small server on one
// loopback address and port, serving no files, running no scripts, answering
// no cross-origin preflights of its own and handling no form uploads. Every
// request goes to one handler on one of the server's request threads, which
// writes the whole reply itself (status line included); the connection is
// closed after each reply.
#ifndef LOCALHTTPSERVER_H
#define LOCALHTTPSERVER_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mg_connection;
struct mg_context;

// One request as the handler sees it. Belongs to the request thread that
// runs the handler; it lives until the handler returns.
class LocalHttpRequest {
public:
    std::string method;        // "GET", "POST", ...
    std::string uri;           // the path, percent-decoded, without the query
    std::string query;         // the raw text after "?", empty when none
    std::string remoteAddress; // the peer's address text ("127.0.0.1")
    int remotePort = 0;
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
    // refused before anything is read).
    BodyResult ReadBody(size_t maxBytes, std::string& body);

    // Writes the bytes as they are; false when the peer is gone.
    bool Write(const std::string& bytes);

    explicit LocalHttpRequest(mg_connection* connection = nullptr) : m_connection(connection) {}

private:
    mg_connection* m_connection;
};

class LocalHttpServer {
public:
    struct Options {
        std::string bindAddress = "127.0.0.1";
        int port = 48081;          // 0: any free port, read back with Port()
        int requestThreads = 16;   // requests served at once; more wait in the queue
        int listenBacklog = 512;   // connections waiting to be accepted
        int requestTimeoutMs = 10000;
        size_t maxHeaderBytes = 16384; // request line and headers together
    };
    using Handler = std::function<void(LocalHttpRequest&)>;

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

private:
    static int OnBeginRequest(mg_connection* connection);
    static int OnLogMessage(const mg_connection* connection, const char* message);

    Handler m_handler;
    mutable std::mutex m_lock; // guards the context and the port
    mg_context* m_context = nullptr;
    int m_port = 0;
};

#endif
