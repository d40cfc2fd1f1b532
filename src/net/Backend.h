// The program's only HTTP client: backend requests, downloads, the
// reachability probe and the hand-off message to a running instance all go
// through DoUrl. A Backend lives on one thread for one job; the process-wide
// switch Enable(false) makes every transfer fail before any network traffic.
#ifndef BACKEND_H
#define BACKEND_H

#include <wx/string.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <map>

class AppStorage;
class wxProgressDialog;

// Extra request headers, sent in the map's key order as "key: value".
typedef std::map<wxString, wxString> BackendHeaders;

// "Unknown" on this platform (the backend picks installers by this name).
wxString GetOSName();

class Backend {
public:
    // The local API port of a running instance (the hand-off message).
    static const int kLocalApiPort = 48081;
    // Redirects a request may follow.
    static const long kMaxRedirects = 5;
    // Largest body a download into memory takes unless the caller names a
    // smaller limit: everything fetched into memory is written to a device
    // or parsed, and none of it comes near this.
    static constexpr size_t kMaxBufferDownloadBytes = size_t(64) << 20;

    // `certDir` holds "ca-bundle.crt"; `store` (may be null) may name the hosts
    // and credentials; `appVersion` goes into the user agent and requests.
    Backend(const wxString& certDir, AppStorage* store, const wxString& appVersion);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    static void Enable(bool enable);
    static bool IsEnabled();

    // certDir + "/ca-bundle.crt".
    static wxString GetCertFilename(const wxString& certDir);
    // The bundle transfers verify against: the installation's own one, else the system's.
    static wxString GetEffectiveCAFile(const wxString& certDir);
    // Whether a CA bundle for the transfers exists.
    static bool IsInstalledOK(const wxString& certDir);
    // The library's text for a result code; "N/A" for its end-of-list code.
    static wxString CurlCodeString(int code);
    // "libcurl-agent/<version>-<date> CorvaneClient (<OS>)", "unknown" for empty parts.
    static wxString MakeUserAgent(const wxString& version, const wxString& releaseDate);
    // The URL without user name and password, for error texts and logs.
    static wxString RedactUrl(const wxString& url);
    // Whether basic-auth credentials may travel to that URL: https, or a loopback host.
    static bool MayCarryCredentials(const wxString& url);

    // One request, tried up to `tries` times until a 2xx status. True when the
    // last try completed at the transport level (whatever its status); the
    // status then holds its HTTP status. The body goes to `file` when given,
    // else to the response buffer. A POST when `postBody` is given, HEAD with
    // `headOnly`. On failure `errorText` (when given) is replaced by a description.
    bool DoUrl(const char* url, const wxString& serverId, const wxString& jsessionId, long& httpStatus, FILE* file,
               const char* postBody, bool headOnly, const BackendHeaders* headers, unsigned tries,
               unsigned totalTimeoutSecs, wxString* errorText);

    // POSTs `body` to the local API of a running instance: "/vintrel/" + command.
    bool IPCMessage(const wxString& command, const wxString& body, long& httpStatus, int port = kLocalApiPort);

    // HEAD each URL in turn; true at the first 2xx. An empty URL ends the probe with false.
    bool HaveInternetConnection(const wxString& firstUrl, const wxString& secondUrl);

    // Downloads into memory; on success `data` (delete[] by the caller, always
    // followed by a zero byte) and `length` receive the body.
    bool DownloadToBuffer(const wxString& url, unsigned char*& data, size_t& length, const BackendHeaders* headers,
                          wxProgressDialog* dialog, wxString* errorText);
    // The same without headers and dialog, refusing a body longer than
    // `maxBytes` (capped at kMaxBufferDownloadBytes): the transfer stops as
    // soon as it is exceeded.
    bool DownloadToBuffer(const wxString& url, unsigned char*& data, size_t& length, size_t maxBytes,
                          wxString* errorText);
    // Downloads into a file (left as written on failure).
    bool DownloadToFile(const wxString& url, const wxString& path, wxProgressDialog* dialog, wxString* errorText);

    const wxString& GetHostUrl() const { return m_hostUrl; }
    const wxString& GetHostUrl2() const { return m_hostUrl2; }
    const wxString& GetAppVersion() const { return m_appVersion; }
    const wxString& GetReleaseDate() const { return m_releaseDate; }
    // Body of the last try of the last request: zero-terminated, null when none.
    const char* GetResponse() const { return reinterpret_cast<const char*>(m_response); }
    size_t GetResponseLength() const { return m_responseLength; }

private:
    bool DownloadToFileOrBuffer(const wxString& url, const wxString& path, unsigned char** data, size_t* length,
                                size_t maxBytes, const BackendHeaders* headers, wxProgressDialog* dialog,
                                wxString* errorText);
    void AppendTransferFigures(wxString* errorText);
    void FreeResponse();
    size_t WriteResponse(const char* data, size_t size);
    int ProgressFunction(curl_off_t total, curl_off_t now);
    int CheckConnection(const char* primaryIp);

    static size_t s_WriteResponse(char* data, size_t size, size_t count, void* backend);
    static size_t FileWrite(char* data, size_t size, size_t count, void* file);
    static int s_ProgressFunction(void* backend, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                  curl_off_t ulNow);
    static int s_Prereq(void* backend, char* primaryIp, char* localIp, int primaryPort, int localPort);

    CURL* m_curl = nullptr;
    wxString m_certDir;
    wxString m_hostUrl;
    wxString m_hostUrl2;
    wxString m_userName;
    wxString m_password;
    wxString m_appVersion;
    wxString m_releaseDate;
    wxProgressDialog* m_dialog = nullptr;
    unsigned char* m_response = nullptr;
    size_t m_responseLength = 0;
    size_t m_responseCapacity = 0;
    // Bodies into the response buffer stop at this many bytes.
    size_t m_responseLimit = kMaxBufferDownloadBytes;
    bool m_responseLimitHit = false;

    static std::atomic<bool> m_disabled;
};

#endif
