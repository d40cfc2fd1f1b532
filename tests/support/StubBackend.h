// A stand-in for the backend web service on a loopback port, on top of
// StubHttpServer: it knows every request of the XML protocol under
// "/cv2/api/" and the caller-ID service under "/ocv/api/caller_id/", answers
// each with a canned reply, serves the files those replies name under
// "/files/", and can be told to fail any request in the ways a real server
// fails. Every request is recorded.
//
// Requests are named as the service dispatches them: "Cfg",
// "Update:dashboard", "Update:device", "Update:getDashboardId",
// "Update:dashboardConfirmation", "Update:deviceConfirmation",
// "Store:appList", "Device:<action>", "caller_id/create_partition",
// "caller_id/verify_partition", "caller_id/reset", "files/<name>", "ping".
#ifndef STUBBACKEND_H
#define STUBBACKEND_H

#include "StubHttpServer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class StubBackend {
public:
    enum class Fault {
        None,
        Status417,     // 417 with a body the client must not read
        Html500,       // 500 with an HTML page that is not well-formed XML
        ForeignXml500, // 500 with well-formed XML of another root
        EmptyBody,     // 200 without a body
        NotJson,       // 200 with text that is neither JSON nor XML
        Truncated,     // 200 with the canned body cut in half (a complete transfer)
        CutTransfer,   // the canned body announced whole, half sent, connection closed
        Reset,         // the connection reset once the request is read
        NotFound,      // 404
        Redirect,      // 302 to "/files/elsewhere" on the same server
        Status201,     // the canned body with status 201
    };

    // The API token the caller-ID service accepts (64 letters and digits).
    static const char* const kApiToken;

    // With `tls` the service speaks https (BaseUrl then starts "https://").
    explicit StubBackend(const StubTls* tls = nullptr);

    std::string BaseUrl() const { return m_server.BaseUrl(); }
    int Port() const { return m_server.Port(); }
    StubHttpServer& Server() { return m_server; }

    // The next `times` answers to the named request fail so (-1: all of them).
    void SetFault(const std::string& request, Fault fault, int times = -1);
    void ClearFaults();
    // Replaces the canned answer of a request (status and body).
    void SetAnswer(const std::string& request, int status, const std::string& body);
    void ClearAnswers();
    // OK answers carry <ErrorReason>Invalid Session</ErrorReason>.
    void SetBadSession(bool bad);
    // The caller-ID partition image served at "/files/p.xuvbin", and the
    // checksum the verify request must send for the service to confirm it.
    void SetPartition(const std::string& image, const std::string& md5);
    // The location the create request names (default: this server's image).
    void SetPartitionLocation(const std::string& url);

    // Answers to the named request stop after `bytes` bytes of their body
    // until Server().Release() (0: answer whole again).
    void SetHoldAt(const std::string& request, size_t bytes);
    // Waits until the named request has arrived `count` times in all; false
    // when that did not happen within `limit`.
    bool WaitForRequest(const std::string& request, size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    std::vector<StubRequest> Requests() const { return m_server.Requests(); }
    size_t RequestCount() const { return m_server.RequestCount(); }
    void ClearRequests() { m_server.ClearRequests(); }
    // Names of the recorded requests, in arrival order.
    std::vector<std::string> RequestNames() const;
    // Whether any file under "/files/" was fetched (a download).
    bool AnyFileFetched() const;

    static std::string RequestName(const StubRequest& request);
    // name=value pairs of a query or form body, values as sent (still encoded).
    static std::vector<std::pair<std::string, std::string>> Fields(const std::string& text);
    // Percent-decoding ("+" stays "+").
    static std::string Decode(const std::string& text);
    // Writes kApiToken where a Backend with that certificate directory looks for it.
    static void InstallApiToken(const std::string& certDir);

    // The canned answers.
    static std::string SettingsElement();  // <CVSettings>...</CVSettings>
    static std::string PhoneBookElement(); // <PhoneBook>...</PhoneBook>

private:
    StubReply Answer(const StubRequest& request);
    StubReply Canned(const std::string& name, const StubRequest& request);
    StubReply CallerId(const std::string& name, const StubRequest& request);
    std::string Ok(const std::string& inner = std::string()) const;

    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<Fault, int>> m_faults;
    std::map<std::string, std::pair<int, std::string>> m_answers;
    std::map<std::string, size_t> m_holdAt;
    std::map<std::string, size_t> m_arrived;
    mutable std::condition_variable m_arrival;
    bool m_badSession = false;
    std::string m_image;
    std::string m_md5;
    std::string m_location;
    // Last, so that it is destroyed first: its threads answer from the members above.
    StubHttpServer m_server;
};

#endif
