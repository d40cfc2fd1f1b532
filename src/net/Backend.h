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
#include <string>

class AppStorage;
class CVDevice;
class TiXmlDocument;
class TiXmlElement;
class wxProgressDialog;

// Replies of the backend's XML requests (backend layer, backend/BackendReplies.h).
class BackendCheckAppUpdateResponse;
class BackendCheckFirmwareUpdateResponse;
class BackendFirmwareChoicesAvailableResponse;
class BackendGetConfigurationResponse;
class BackendGetDashboardIdResponse;
class BackendGetDeviceSettingsResponse;
class BackendOKResponse;
// The values of one form request (backend layer).
struct BackendFormFields;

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
    // The URL as error texts show it: RedactUrl, and a query or fragment
    // (which may carry sessions and tokens) replaced by "?[redacted]".
    static wxString ShownUrl(const wxString& url);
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

    // ---- Requests of the backend service, made over DoUrl; defined in the
    // backend layer (backend/BackendRequests.cpp, backend/BackendCallerID.cpp).
    //
    // XML requests under "/cv2/api/" on the host URL. Each returns a new
    // reply that the caller deletes, or null when the transfer failed (or the
    // client is disabled) or the body is not XML; HTTP 417 gives a reply with
    // every field at its default. Empty Bluetooth address, versions and
    // manufacturing date are sent as "recover", an empty session as "testID".
    BackendGetConfigurationResponse* GetConfiguration();
    BackendCheckAppUpdateResponse* CheckAppUpdateAvailable(const wxString& appId, const wxString& dashboardId);
    BackendCheckFirmwareUpdateResponse* CheckFirmwareUpdateAvailable(const wxString& btAddr,
                                                                     const wxString& fwVersion,
                                                                     const wxString& hwVersion,
                                                                     const wxString& session, const wxString& serverId,
                                                                     const wxString& jsessionId, const wxString& appId,
                                                                     const wxString& dashboardId);
    BackendGetDashboardIdResponse* GetDashboardId(const wxString& appId);
    // Sends this host's facts report (an unfilled SystemConfig) as "sysConfig".
    BackendOKResponse* ConfirmDashboard(const wxString& appId, const wxString& dashboardId);
    BackendFirmwareChoicesAvailableResponse* CheckFirmwareChoicesAvailable(const wxString& hwVersion);
    // `settings`: the device's settings document after the update (its root
    // element is sent as "prefs"); may be null.
    BackendOKResponse* ConfirmFirmwareUpdate(const TiXmlDocument* settings, const wxString& btAddr,
                                             const wxString& fwVersion, const wxString& hwVersion,
                                             const wxString& mfgDate, const wxString& session,
                                             const wxString& serverId, const wxString& jsessionId,
                                             const wxString& appId, const wxString& dashboardId);
    BackendOKResponse* ResetDeviceSettings(const wxString& btAddr, const wxString& fwVersion,
                                           const wxString& hwVersion, const wxString& mfgDate,
                                           const wxString& session, const wxString& serverId,
                                           const wxString& jsessionId, const wxString& dashboardId);
    // Backup (no sync token) or sync confirmation (with one) of a settings
    // document ("prefs", with the usage `counters` element when given), or of
    // an app's document ("appSettings") when `appId` is given. Null without a
    // request when the address is empty or there is no document.
    BackendOKResponse* BackupOrConfirmSyncDeviceSettings(const TiXmlDocument* document, const TiXmlElement* counters,
                                                         const wxString& btAddr, const wxString& fwVersion,
                                                         const wxString& hwVersion, const wxString& serialNumber,
                                                         const wxString& mfgDate, const wxString& session,
                                                         const wxString& serverId, const wxString& jsessionId,
                                                         const wxString& dashboardId, const wxString& appId,
                                                         const wxString& syncToken, wxString* errorText);
    // The device settings ("CVSettings"; a sync when `sync`), or the
    // phonebook app's document ("PhoneBook") when `appId` is "phonebook";
    // null without a request for any other app.
    BackendGetDeviceSettingsResponse* GetDeviceSettings(const wxString& btAddr, const wxString& fwVersion,
                                                        const wxString& hwVersion, const wxString& mfgDate,
                                                        const wxString& session, const wxString& serverId,
                                                        const wxString& jsessionId, const wxString& dashboardId,
                                                        const wxString& appId, bool sync, wxString* errorText);

    // Device forms: the device supplies the Bluetooth address, versions,
    // manufacturing date (and for a backup the serial number and the
    // document). Each returns null for a null device.
    BackendOKResponse* ResetDeviceSettings(CVDevice* device, const wxString& session, const wxString& serverId,
                                           const wxString& jsessionId, const wxString& dashboardId);
    // Without `appId`: the settings document (with its serial-flash part and
    // the usage counters for a backup, without both for a sync
    // confirmation); with it, the app's listing. After a backup the backend
    // answered OK the device's usage counters are cleared.
    BackendOKResponse* BackupOrConfirmSyncDeviceSettings(const wxString& session, const wxString& serverId,
                                                         const wxString& jsessionId, const wxString& dashboardId,
                                                         CVDevice* device, const wxString& appId, bool sync,
                                                         const wxString& syncToken, wxString* errorText);
    BackendGetDeviceSettingsResponse* GetDeviceSettings(const wxString& session, const wxString& serverId,
                                                        const wxString& jsessionId, const wxString& dashboardId,
                                                        CVDevice* device, const wxString& appId, bool sync,
                                                        wxString* errorText);

    // Caller-ID partitions: JSON requests under "/ocv/api/caller_id/" on the
    // second host URL, with the installation's API token and the caller's
    // auth token (the dashboard session). Failures append their reason to
    // `errorText` when given.
    //
    // Has the service build the device's partition image and downloads it:
    // on success `data` (delete[] by the caller) and `length` receive it;
    // on failure both are left as they were.
    bool CreateCallerIDPartition(const char* authToken, const char* deviceId, unsigned char*& data, size_t& length,
                                 wxString* errorText);
    bool ResetCallerID(const char* authToken, const char* deviceId, wxString* errorText);
    // True when the service confirms the checksum read back from the device.
    bool VerifyCallerIDPartition(const char* authToken, const char* deviceId, const char* md5sum,
                                 wxString* errorText);
    // The file in the certificate (resources) directory that holds the
    // installation's API token of the caller-ID service.
    static const char* const kCallerIDApiTokenFile;

    const wxString& GetHostUrl() const { return m_hostUrl; }
    const wxString& GetHostUrl2() const { return m_hostUrl2; }
    const wxString& GetAppVersion() const { return m_appVersion; }
    const wxString& GetReleaseDate() const { return m_releaseDate; }
    // Where the last request ended, after redirects; empty before any.
    wxString GetLastEffectiveUrl() const;
    // Body of the last try of the last request: zero-terminated, null when none.
    const char* GetResponse() const { return reinterpret_cast<const char*>(m_response); }
    size_t GetResponseLength() const { return m_responseLength; }

private:
    bool DownloadToFileOrBuffer(const wxString& url, const wxString& path, unsigned char** data, size_t* length,
                                size_t maxBytes, const BackendHeaders* headers, wxProgressDialog* dialog,
                                wxString* errorText);
    void AppendTransferFigures(wxString* errorText);
    // Requests of the backend service (backend layer).
    bool DoUrlForFirmwareCheck(const char* url, const wxString& serverId, const wxString& jsessionId,
                               long& httpStatus);
    bool PostBackendData(long& httpStatus, const char* pathName, const std::string& action,
                         const char* documentField, const TiXmlDocument* document, const TiXmlElement* counters,
                         const BackendFormFields& fields, unsigned tries, wxString* errorText);
    static bool AppendPostData(std::string* body, const char* name, const wxString& value, bool skipEmpty);
    static bool AppendPostData(std::string* body, const char* name, const char* utf8Value);
    bool PostCallerIDRequest(const char* operation, const char* path, const std::string& json,
                             const char* authToken, const char* member, const char* noAnswerText,
                             const char* notFoundText, std::string* value, BackendHeaders* headers,
                             wxString* errorText);
    bool ReadCallerIDApiToken(wxString* token) const;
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
    // Off for requests that carry tokens: a redirect could take them elsewhere.
    bool m_followRedirects = true;

    static std::atomic<bool> m_disabled;
};

#endif
