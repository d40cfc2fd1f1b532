// The local dashboard API: a small HTTP server on the loopback address
// through which the dashboard page in the user's browser, and a second
// instance of the program, drive the running program. Commands are GETs of
// "/vintrel/<command>" whose replies are scripts calling a function the page
// names (JSONP). Every request first passes the gate: only this user's
// processes on this computer, only requests that name this server in their
// Host header, only GET and POST, and for every command but "ping" only
// pages of an allowed origin (named by the Origin header, or else by the
// Referer). The one command of a second instance, "__updateFile", is the
// exception: it is taken only from a request that names no origin and no
// page at all.
//
// The commands (LocalApiCommands.cpp) start updates only from https
// addresses of the backend's or the dashboard's origin, and pass session
// values on only when they are cookie-safe.
//
// The shipped start-up keeps the server off (LocalApiOptions::enabled).
// The main frame owns the server: it calls StartIfEnabled with itself (or
// the application) as the LocalApiAppHooks, and deletes the server before
// the hooks go away; deleting it stops it and waits for its request threads.
#ifndef MONGOOSETHREAD_H
#define MONGOOSETHREAD_H

#include "base/CVObject.h"
#include "localapi/LocalApiGate.h"
#include "localapi/LocalHttpServer.h"
#include "localapi/RefusalTally.h"

#include <wx/string.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class AppStorage;
class CVDevice;
class CVDeviceBackendUtils;
class CVDevicesManager;
class CVUSBConnection;
class LocalHttpRequest;
class SystemConfig;

// What the server needs of the application. The application implements it;
// every call that changes or shows GUI state runs on the main thread.
class LocalApiAppHooks {
public:
    virtual ~LocalApiAppHooks() = default;
    // The server's self-test could not reach it: the application asks the
    // user what to do, on the main thread. Returns without waiting.
    virtual void HandleMongooseUnreachableError() = 0;
    // Changes the program's language on the main thread and waits for the
    // result (true when a catalog was loaded).
    virtual bool ResetLanguage(const wxString& language) = 0;
    // Runs the silent self-update on the main thread and waits until it returns.
    virtual void StartForceSilentAppSelfUpdate() = 0;
    // 0 none, 1 in progress, 2 failed (a failure is reported once).
    virtual int GetAppSelfUpdateStatus() = 0;
    // Starts an update from a local file on the main thread; returns
    // without waiting.
    virtual void OpenUpdateFile(const wxString& path) = 0;
    // Called by MongooseThread::Stop before it waits for the request
    // threads: from then on every call above that waits for the main thread
    // returns at once (the main thread is the one stopping the server).
    virtual void CancelMainThreadWaits() = 0;
};

// How the server is run.
struct LocalApiOptions {
    static constexpr int kDefaultPort = 48081;
    // kDefaultPort, unless a test has named another (LocalApiTestPort).
    static int DefaultPort();

    // The shipped start-up leaves the server off.
    bool enabled = false;
    // 0: any free port (read back with MongooseThread::Port).
    int port = DefaultPort();
    // Requests served at the same time; more wait in the queue.
    int requestThreads = 16;
    // Largest request body taken (the path of an update file).
    size_t maxBodyBytes = 4096;
    // Wait before the server asks itself for "ping".
    int selfTestDelayMs = 2000;
    // The longest a connection may take to deliver its request before it
    // loses its request thread.
    int requestTimeoutMs = 2000;
    // How long a refused connection is held open, unread, before it is
    // reset: another user who re-opens each one is slowed to that pace.
    int refusalHoldMs = 2000;
    // An origin besides the dashboard's that may drive the API, as
    // "scheme://host[:port]"; the setting "localApiDeveloperOrigin" can
    // name one more.
    std::string developerOrigin;
    // The user whose processes may call; -1: the user running the program.
    long allowedUid = -1;
    // The clock of the request time; null: the system's.
    std::function<std::time_t()> clock;
};

// Tests only: while one lives, options made from then on name `port` (0: any
// free port) in place of kDefaultPort, so that a test of a whole frame or
// program never needs the fixed port to be free. The program makes none.
class LocalApiTestPort {
public:
    explicit LocalApiTestPort(int port);
    ~LocalApiTestPort();
    LocalApiTestPort(const LocalApiTestPort&) = delete;
    LocalApiTestPort& operator=(const LocalApiTestPort&) = delete;

private:
    int m_previous;
};

// A device found by the lookup: all null when none was found.
struct CVDeviceHandles {
    CVObjPtr<CVDevice> device;
    CVObjPtr<CVUSBConnection> connection;
    CVObjPtr<CVDeviceBackendUtils> utils;
};

class MongooseThread {
public:
    // The dashboard's origin, the only one allowed besides the developer's.
    static std::string DashboardOrigin();

    MongooseThread(CVDevicesManager* manager, const wxString& resourcesDir, AppStorage* store,
                   SystemConfig* hostFacts, LocalApiAppHooks* hooks, const LocalApiOptions& options = LocalApiOptions());
    // Stops the server when it runs.
    ~MongooseThread();
    MongooseThread(const MongooseThread&) = delete;
    MongooseThread& operator=(const MongooseThread&) = delete;

    // The start-up's entry: a running server when the options enable it,
    // null when they do not or when the port is taken (nothing is reported
    // to the user; the program goes on without the local API).
    static std::unique_ptr<MongooseThread> StartIfEnabled(CVDevicesManager* manager, const wxString& resourcesDir,
                                                          AppStorage* store, SystemConfig* hostFacts,
                                                          LocalApiAppHooks* hooks, const LocalApiOptions& options);

    // Starts listening and the server thread, which after the self-test
    // delay asks the server for "ping" and, when that fails, has the
    // application ask the user (once). False when the port is taken.
    bool Start();
    // Stops the server thread and the server; returns when every request
    // thread has ended. Call it from the thread that started the server.
    void Stop();
    bool IsRunning() const { return m_server.IsRunning(); }
    int Port() const { return m_server.Port(); }
    // Connections refused before anything was read from them, so far.
    unsigned long long RefusedConnections() const { return m_server.RefusedConnections(); }

    // True when a command ran at most `seconds` (rounded) seconds ago (a
    // ping, a refusal or a hand-off that was not taken does not count).
    bool IsActive(float seconds);
    // Waits (bounded) for the end of the self-test; true when it ended,
    // with its result in *passed.
    bool WaitForSelfTest(std::chrono::milliseconds limit, bool* passed);

    // The gate and the dispatch of one request (on a request thread).
    void HandleCommand(LocalHttpRequest& request);
    // The device named by "deviceId" (or the serial form of "btAddr"), else
    // by the address "btAddr".
    CVDeviceHandles getDevice(const QueryParams& params);

    const wxString& ResourcesDir() const { return m_resourcesDir; }
    AppStorage* Store() const { return m_store; }

    static void GetRequestParams(const std::string& query, QueryParams& params) { ParseQueryString(query, params); }
    // The host facts' lines of a script reply, every value escaped; empty
    // without host facts.
    static std::string InitJsonHeader(SystemConfig* hostFacts);

private:
    void Entry();
    void HandleRequest(LocalHttpRequest& request);
    bool IsOwnUser(const LocalHttpRequest& request) const;
    // A new connection: only from the loopback address, by the allowed user.
    bool AdmitConnection(const sockaddr_in& peer, const sockaddr_in& local) const;
    std::time_t Now() const;
    void StoreRequestTime();
    void HandleUnknownRequest(JsonpReply& reply, const wxString& command);

    // The commands; each fills the script reply (see LocalApiCommands.cpp).
    void HandleJSONInfoRequest(JsonpReply& reply, const QueryParams& params);
    void HandleJSONUpdateOrResetRequest(JsonpReply& reply, const QueryParams& params, bool reset);
    void HandleJSONUpdateStatusRequest(JsonpReply& reply, const QueryParams& params);
    void HandleJSONSyncOrBackupRequest(JsonpReply& reply, const QueryParams& params, bool sync);
    void HandleJSONSyncOrBackupStatusRequest(JsonpReply& reply, const QueryParams& params);
    void HandleJSONCheckForUpdateRequest(JsonpReply& reply, const QueryParams& params);
    void HandleJSONCheckForUpdateStatus(JsonpReply& reply, const QueryParams& params);
    void HandleJSONIsConnectedRequest(JsonpReply& reply);
    void HandleJSONUpdateClient(JsonpReply& reply);
    void HandleJSONClientUpdateStatus(JsonpReply& reply);
    void HandleJSONSwitchDeviceOrbitaMode(JsonpReply& reply, const QueryParams& params);
    void HandleJSONResetLang(JsonpReply& reply, const QueryParams& params);
    // The update-file hand-off of a second instance: writes its own reply;
    // true when the file was handed to the application.
    bool HandleUpdate(LocalHttpRequest& request, const std::string& commonHeaders, const std::string& body);
    // Dispatches a script command; false for a command that is not one.
    bool Dispatch(const std::string& command, JsonpReply& reply, const QueryParams& params);
    // The lines of a script reply that are shared by several commands.
    void NoDeviceLines(JsonpReply& reply);
    void VersionLines(JsonpReply& reply);

    CVDevicesManager* m_manager;
    wxString m_resourcesDir;
    AppStorage* m_store;
    LocalApiAppHooks* m_hooks;
    LocalApiOptions m_options;
    std::string m_jsonHeader;
    OriginAllowList m_allowedOrigins;
    uid_t m_allowedUid;

    // Held while a "jsonIsConnected" reply is built: one caller at a time,
    // the others get a busy reply at once. Taken before the device list's lock.
    std::mutex m_statusCallGuard;
    // One update start at a time: the check that none runs and the start.
    std::mutex m_updateStartLock;
    // An update status read together with its clearing, so that a failure
    // is reported once.
    std::mutex m_updateStatusLock;

    std::mutex m_lastRequestLock;
    bool m_haveRequestTime = false;
    std::time_t m_lastRequestTime = 0;

    RefusalTally m_refusedRequests{"request(s) from another user or an unidentified peer", std::chrono::seconds(5)};
    LocalHttpServer m_server;
    std::thread m_thread;
    std::mutex m_stateLock; // guards the flags below
    std::condition_variable m_stateChanged;
    bool m_stopRequested = false;
    bool m_selfTestDone = false;
    bool m_selfTestPassed = false;
};

#endif
