/*
 * Runs HTTP transfers over one reusable libcurl handle per Backend. Public calls end up in DoUrl,
 * which resets the handle, sets all options again, performs the tries and reports transport
 * success separately from the HTTP status. While a transfer runs, libcurl calls back into the
 * object to store the body, move the progress dialog and approve the connection. Downloads wrap
 * DoUrl: they set the dialog and the size limit beforehand, restore both afterwards, and hand the
 * response buffer over to the caller on success. The response buffer, its limit and the dialog
 * pointer are unguarded members, so one object must not run two requests at once.
 */
#include "net/Backend.h"

#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "base/BuildConfig.h"
#include "base/CVLog.h"

#include <wx/progdlg.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <locale.h>
#include <mutex>
#include <sys/stat.h>

// Shared by all Backend objects and atomic, since they may live on different threads. DoUrl reads
// it once on entry, so switching it off does not interrupt a transfer that is already running.
std::atomic<bool> Backend::m_disabled{false};

namespace {

const char kCABundleName[] = "ca-bundle.crt";
const long kConnectTimeoutSecs = 60;
// Covers a whole download from connecting to the last byte, not just a stall. The local message
// and the reachability probe use the shorter request limit.
const unsigned kDownloadTimeoutSecs = 515;
const unsigned kRequestTimeoutSecs = 60;

void GlobalInitOnce()
{
    // libcurl's global setup must happen before other use of the library and is not safe to race
    // on every build. Backends may be created on several threads, so the first constructor does it
    // and the others wait.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool FileExists(const wxString& path)
{
    struct stat st;
    // Follows symbolic links, so a link to a regular file counts. A directory of that name, or a
    // path that cannot be examined, does not.
    return stat(path.utf8_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSuccess(long status)
{
    return status >= 200 && status <= 299;
}

// An address of this machine: 127.0.0.0/8 or ::1 (also IPv4-mapped).
bool IsLoopbackIp(const char* ip)
{
    if (!ip)
        return false;
    std::string text = ip;
    // URL parsing returns an IPv6 host in brackets, while the address of a connection comes
    // without them. "[::1]" and "::1" both have to be recognised.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsLoopbackHost(const char* host)
{
    // Compares the name as text and never looks it up. Another name that happens to resolve to
    // this machine is therefore not accepted.
    return host && (std::strcmp(host, "localhost") == 0 || IsLoopbackIp(host));
}

// A cookie value that cannot end its cookie or start another one.
bool IsCookieValue(const wxString& value)
{
    for (wxUniChar c : value) {
        if (!c.IsAscii())
            return false;
        char a = static_cast<char>(c.GetValue());
        // Covers control characters, the space, DEL and the characters with a meaning in cookie
        // syntax. An empty value passes, so callers test for that themselves.
        if (a <= 0x20 || a == 0x7F || a == '"' || a == ',' || a == ';' || a == '\\')
            return false;
    }
    return true;
}

bool HasLineBreak(const wxString& text)
{
    // A line break inside a name or value would end the header line and turn the rest into a
    // header of its own.
    return text.find_first_of("\r\n") != wxString::npos;
}

// The URL's scheme and host, lower case; false when it does not parse.
bool SplitUrl(const char* url, std::string* scheme, std::string* host)
{
    CURLU* u = curl_url();
    if (!u)
        return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK;
    char* part = nullptr;
    if (ok && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        *scheme = part;
        curl_free(part);
    } else {
        ok = false;
    }
    // Cleared because the scheme's text has just been freed; the pointer must not carry over into
    // the next query.
    part = nullptr;
    if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        *host = part;
        curl_free(part);
    } else {
        host->clear();
    }
    curl_url_cleanup(u);
    return ok;
}

// A figure with a decimal point whatever the process's language.
wxString FormatFigure(const char* format, double value)
{
    // Created once and kept for the life of the process. uselocale switches the calling thread
    // only, so other threads keep their number format. Under a language with decimal commas, plain
    // formatting would give "1,50" where error texts need "1.50".
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    locale_t previous = uselocale(cLocale);
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    uselocale(previous);
    return wxString::FromAscii(text);
}

} // namespace

wxString GetOSName()
{
    return "Unknown";
}

// The stored user name and password are taken only along with a stored first host. When the host
// falls back to the built-in one, both stay empty and DoUrl sends no authentication. The second
// host is chosen independently of this.
Backend::Backend(const wxString& certDir, AppStorage* store, const wxString& appVersion)
    : m_certDir(certDir), m_appVersion(appVersion), m_releaseDate(AppIdentity::GetAppReleaseDate())
{
    GlobalInitOnce();
    wxString host = store ? store->GetBackendHostUrl() : wxString();
    if (!host.empty()) {
        m_hostUrl = host;
        m_userName = store->GetBackendUserName();
        m_password = store->GetBackendPassword();
    } else {
        m_hostUrl = AppIdentity::GetHostURL(store);
    }
    wxString host2 = store ? store->GetBackendHostUrl2() : wxString();
    m_hostUrl2 = host2.empty() ? AppIdentity::GetHostURL2(store) : host2;
}

Backend::~Backend()
{
    // Frees a body that was never handed over. After a successful download into memory the members
    // are null, so the caller's buffer is not touched here.
    FreeResponse();
    if (m_curl)
        curl_easy_cleanup(m_curl);
}

void Backend::Enable(bool enable)
{
    m_disabled = !enable;
}

bool Backend::IsEnabled()
{
    return !m_disabled;
}

wxString Backend::GetCertFilename(const wxString& certDir)
{
    return certDir + "/" + kCABundleName;
}

wxString Backend::GetEffectiveCAFile(const wxString& certDir)
{
    wxString own = GetCertFilename(certDir);
    // The system path is returned without checking that it exists; IsInstalledOK makes that check
    // on the result.
    return FileExists(own) ? own : wxString(UPD_SYSTEM_CA_BUNDLE);
}

bool Backend::IsInstalledOK(const wxString& certDir)
{
    return FileExists(GetEffectiveCAFile(certDir));
}

wxString Backend::CurlCodeString(int code)
{
    if (code == CURL_LAST)
        return "N/A";
    return wxString::FromUTF8(curl_easy_strerror(static_cast<CURLcode>(code)));
}

wxString Backend::MakeUserAgent(const wxString& version, const wxString& releaseDate)
{
    wxString date = releaseDate.empty() ? wxString("unknown") : releaseDate;
    // Spaces and colons would split or blur the agent's product token, so a time like "10:20:30"
    // is written as "10-20-30".
    date.Replace(" ", "-");
    date.Replace(":", "-");
    return "libcurl-agent/" + (version.empty() ? wxString("unknown") : version) + "-" + date + " CorvaneClient (" +
           GetOSName() + ")";
}

wxString Backend::RedactUrl(const wxString& url)
{
    // Everything between "//" and the last "@" of the authority goes.
    size_t start = url.find("//");
    if (start == wxString::npos)
        return url;
    start += 2;
    size_t end = url.find_first_of("/?#", start);
    if (end == wxString::npos)
        end = url.length();
    size_t at = url.rfind('@', end);
    if (at == wxString::npos || at < start)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

wxString Backend::ShownUrl(const wxString& url)
{
    wxString shown = RedactUrl(url);
    size_t cut = shown.find_first_of("?#");
    if (cut == wxString::npos)
        return shown;
    return shown.substr(0, cut) + "?[redacted]";
}

bool Backend::MayCarryCredentials(const wxString& url)
{
    std::string scheme, host;
    // A URL that does not parse gets no credentials.
    if (!SplitUrl(url.utf8_str(), &scheme, &host))
        return false;
    return scheme == "https" || (scheme == "http" && IsLoopbackHost(host.c_str()));
}

// Resets pointer, length and capacity together, because WriteResponse relies on the three
// agreeing. It can be called repeatedly, as deleting null does nothing.
void Backend::FreeResponse()
{
    delete[] m_response;
    m_response = nullptr;
    m_responseLength = 0;
    m_responseCapacity = 0;
}

size_t Backend::WriteResponse(const char* data, size_t size)
{
    // Written as a subtraction so that a huge size cannot overflow a sum. The difference cannot
    // wrap: the length starts at 0 under each limit and never passes it. The flag lets the
    // download tell this refusal from other write errors.
    if (size > m_responseLimit - m_responseLength) {
        m_responseLimitHit = true;
        return 0; // ends the transfer
    }
    // Keep at least one zero byte after the data: replies are read as text.
    if (m_responseLength + size + 1 > m_responseCapacity) {
        // Growing to twice the old capacity plus the new data keeps copying rare. A first piece of
        // 1000 bytes allocates 2000; a further 1500 needs 2501, so the buffer grows to 2 * (1500 +
        // 2000) = 7000. The check below catches a doubling that wrapped around.
        size_t capacity = 2 * (size + m_responseCapacity);
        if (capacity < m_responseLength + size + 1)
            capacity = m_responseLength + size + 1;
        // The trailing parentheses zero the whole block, which provides the terminating zero byte
        // without writing it after each piece. A failed allocation returns null here instead of
        // throwing through libcurl's C code, and the 0 returned then ends the transfer.
        unsigned char* grown = new (std::nothrow) unsigned char[capacity]();
        if (!grown)
            return 0;
        if (m_response)
            std::memcpy(grown, m_response, m_responseLength);
        delete[] m_response;
        m_response = grown;
        m_responseCapacity = capacity;
    }
    std::memcpy(m_response + m_responseLength, data, size);
    m_responseLength += size;
    return size;
}

size_t Backend::s_WriteResponse(char* data, size_t size, size_t count, void* backend)
{
    // Static because libcurl needs a plain function pointer; the object arrives through the data
    // pointer DoUrl registered.
    return backend ? static_cast<Backend*>(backend)->WriteResponse(data, size * count) : 0;
}

size_t Backend::FileWrite(char* data, size_t size, size_t count, void* file)
{
    // fwrite counts items, while libcurl expects bytes. A short write, as on a full disk, then
    // differs from the size offered, and libcurl fails the transfer.
    return file ? std::fwrite(data, size, count, static_cast<FILE*>(file)) * size : 0;
}

int Backend::ProgressFunction(curl_off_t total, curl_off_t now)
{
    if (!m_dialog)
        return 0;
    bool goOn;
    // The total is 0 until the server has announced a length, and stays 0 if it never does, so the
    // dialog shows activity instead of a percentage.
    if (total == 0) {
        goOn = m_dialog->Pulse(wxEmptyString);
    } else {
        // Adding 0.5 rounds to the nearest whole number: 2 of 3 bytes gives 67.17, shown as 67.
        // The clamp keeps the value between 0 and 100 even if more arrives than was announced.
        double percent = static_cast<double>(now) * 100.0 / static_cast<double>(total) + 0.5;
        int value = percent < 0 ? 0 : percent > 100 ? 100 : static_cast<int>(percent);
        goOn = m_dialog->Update(value, wxEmptyString);
    }
    // A nonzero result makes libcurl abort, which is how the dialog's cancel button ends a
    // download.
    return goOn ? 0 : 1;
}

int Backend::s_ProgressFunction(void* backend, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t)
{
    return backend ? static_cast<Backend*>(backend)->ProgressFunction(dlTotal, dlNow) : 0;
}

// Called once a connection stands, before a request goes out on it. A request
// that a redirect started may use https, or http to this machine only: a
// redirect never downgrades a transfer to clear text on the network.
// Plain http needs both a host named as this machine and a connection to this
// machine: through a proxy on this machine the connection is local while the
// request goes on to the named host.
int Backend::CheckConnection(const char* primaryIp)
{
    long redirects = 0;
    char* url = nullptr;
    curl_easy_getinfo(m_curl, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(m_curl, CURLINFO_EFFECTIVE_URL, &url);
    // The caller's own URL is not judged here; only requests reached through a redirect are.
    if (redirects == 0)
        return CURL_PREREQFUNC_OK;
    std::string scheme, host;
    if (url && SplitUrl(url, &scheme, &host) &&
        (scheme == "https" || (scheme == "http" && IsLoopbackHost(host.c_str()) && IsLoopbackIp(primaryIp))))
        return CURL_PREREQFUNC_OK;
    CV_LOG_WARNING("refusing a redirect to %s", (const char*)RedactUrl(wxString::FromUTF8(url ? url : "")).utf8_str());
    return CURL_PREREQFUNC_ABORT;
}

int Backend::s_Prereq(void* backend, char* primaryIp, char*, int, int)
{
    // Unlike the other callbacks, a missing object refuses the request, because the connection
    // could not be checked.
    return backend ? static_cast<Backend*>(backend)->CheckConnection(primaryIp) : CURL_PREREQFUNC_ABORT;
}

// Options are set once and shared by all tries. A try that completes with a status outside 2xx is
// repeated like a transport failure. httpStatus is written only by tries that complete, so if the
// first try gets 500 and the second times out, the result is false while httpStatus still holds
// 500. Read the status only after a true result.
bool Backend::DoUrl(const char* url, const wxString& serverId, const wxString& jsessionId, long& httpStatus,
                    FILE* file, const char* postBody, bool headOnly, const BackendHeaders* headers, unsigned tries,
                    unsigned totalTimeoutSecs, wxString* errorText)
{
    if (m_disabled || !url)
        return false;
    if (m_curl) {
        // Drops the options of the previous request, such as its credentials, cookies or HEAD
        // mode, but keeps open connections and cached lookups for reuse. Each option a request
        // needs must therefore be set again below.
        curl_easy_reset(m_curl);
    } else {
        m_curl = curl_easy_init();
        if (!m_curl)
            return false;
    }
    CURL* c = m_curl;
    curl_easy_setopt(c, CURLOPT_URL, url);
    // Progress reporting is off by default in libcurl, and the progress function is not called
    // unless this is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Backend::s_ProgressFunction);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    if (file) {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Backend::FileWrite);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, file);
    } else {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Backend::s_WriteResponse);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    }

    // Cookies of the dashboard page's session; a value that would break out
    // of its cookie is not sent.
    wxString cookies;
    if (!serverId.empty() && IsCookieValue(serverId))
        cookies += "SERVERID=" + serverId + ";";
    if (!jsessionId.empty() && IsCookieValue(jsessionId))
        cookies += "JSESSIONID=" + jsessionId + ";";
    if (!cookies.empty())
        curl_easy_setopt(c, CURLOPT_COOKIE, (const char*)cookies.utf8_str());

    // libcurl does not copy this list, so it has to live until the last try is over.
    struct curl_slist* headerList = nullptr;
    bool hasContentType = false;
    if (headers) {
        for (const auto& h : *headers) {
            if (HasLineBreak(h.first) || HasLineBreak(h.second))
                continue;
            hasContentType = hasContentType || h.first == "Content-Type";
            headerList = curl_slist_append(headerList, (h.first + ": " + h.second).utf8_str());
        }
    }
    if (postBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The body is not copied either: the caller must keep it alive and zero-terminated during
        // the call, since its length is taken from the terminator. An empty text still makes a
        // POST; only null means none.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody);
        if (!hasContentType)
            headerList =
                curl_slist_append(headerList, "Content-Type: application/x-www-form-urlencoded; charset=utf-8");
    }

    if (!m_userName.empty() || !m_password.empty()) {
        // Basic authentication is plain text: only over https or on this machine.
        if (MayCarryCredentials(wxString::FromUTF8(url))) {
            curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(c, CURLOPT_USERNAME, (const char*)m_userName.utf8_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, (const char*)m_password.utf8_str());
        } else {
            CV_LOG_WARNING("credentials not sent over plain http to %s",
                           (const char*)RedactUrl(wxString::FromUTF8(url)).utf8_str());
        }
    }

    // (The library keeps its own copies of string options.)
    curl_easy_setopt(c, CURLOPT_USERAGENT, (const char*)MakeUserAgent(m_appVersion, m_releaseDate).utf8_str());
    if (headOnly)
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // With redirects off, a 3xx reply is an ordinary completed request whose status the caller
    // sees.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, m_followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps other schemes libcurl may support, such as file or ftp, out of both the first URL and
    // any redirect.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Backend::s_Prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
    // Applies to each try separately: three tries with 60 seconds each can take 180 seconds.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(totalTimeoutSecs));
    // Timeouts must not rely on signals, which are unsuitable in a program that runs transfers on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CAINFO, (const char*)GetEffectiveCAFile(m_certDir).utf8_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name; the peer check above only
    // validates its chain.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (headerList)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList);

    unsigned made = 0;
    bool completed = false;
    bool succeeded = false;
    CURLcode result = CURLE_OK;
    long status = 0;
    while (made < tries) {
        // Each try starts with an empty buffer, so the body of a failed one is not joined to the
        // next. A file gets no such rewind; the file downloads here ask for a single try.
        FreeResponse();
        result = curl_easy_perform(c);
        ++made;
        completed = result == CURLE_OK;
        if (!completed)
            continue;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        httpStatus = status;
        if (IsSuccess(status)) {
            succeeded = true;
            break;
        }
    }

    // The text describes the last try only. After a success, or when no try was made, the caller's
    // text stays unchanged.
    if (errorText && made > 0) {
        wxString shown = ShownUrl(wxString::FromUTF8(url));
        if (!completed)
            *errorText = wxString::Format("Backend::DoUrl failed, url = %s, num tries = %d, curl code = %s", shown,
                                          static_cast<int>(made), CurlCodeString(result));
        else if (!succeeded)
            *errorText = wxString::Format("Backend::DoUrl OK, url = %s, num tries = %d, http response = %d", shown,
                                          static_cast<int>(made), static_cast<int>(status));
    }
    curl_slist_free_all(headerList);
    // These two point into the caller's and this call's memory: leave neither behind.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    return completed;
}

bool Backend::IPCMessage(const wxString& command, const wxString& body, long& httpStatus, int port)
{
    wxString url = wxString::Format("http://127.0.0.1:%d/vintrel/", port) + command;
    // Keeps the converted text alive until DoUrl returns, because libcurl reads the body through
    // this pointer.
    const wxScopedCharBuffer text = body.utf8_str();
    return DoUrl(url.utf8_str(), wxString(), wxString(), httpStatus, nullptr, text.data(), false, nullptr, 1,
                 kRequestTimeoutSecs, nullptr);
}

// Any 2xx answer counts, while a completed request with another status moves on to the next URL.
// An empty first URL ends the probe at once, even if the second is usable.
bool Backend::HaveInternetConnection(const wxString& firstUrl, const wxString& secondUrl)
{
    for (const wxString* url : {&firstUrl, &secondUrl}) {
        if (url->empty())
            return false;
        long status = 0;
        bool completed = DoUrl(url->utf8_str(), wxString(), wxString(), status, nullptr, nullptr, true, nullptr, 1,
                               kRequestTimeoutSecs, nullptr);
        FreeResponse();
        if (completed && IsSuccess(status))
            return true;
    }
    return false;
}

bool Backend::DownloadToBuffer(const wxString& url, unsigned char*& data, size_t& length,
                               const BackendHeaders* headers, wxProgressDialog* dialog, wxString* errorText)
{
    return DownloadToFileOrBuffer(url, wxString(), &data, &length, kMaxBufferDownloadBytes, headers, dialog,
                                  errorText);
}

bool Backend::DownloadToBuffer(const wxString& url, unsigned char*& data, size_t& length, size_t maxBytes,
                               wxString* errorText)
{
    // The caller can lower the limit but not raise it above the general maximum.
    return DownloadToFileOrBuffer(url, wxString(), &data, &length, std::min(maxBytes, kMaxBufferDownloadBytes),
                                  nullptr, nullptr, errorText);
}

wxString Backend::GetLastEffectiveUrl() const
{
    char* url = nullptr;
    if (!m_curl || curl_easy_getinfo(m_curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return wxString();
    // The text belongs to the curl handle and would not survive its next use, so a copy is
    // returned.
    return wxString::FromUTF8(url);
}

bool Backend::DownloadToFile(const wxString& url, const wxString& path, wxProgressDialog* dialog,
                             wxString* errorText)
{
    return DownloadToFileOrBuffer(url, path, nullptr, nullptr, kMaxBufferDownloadBytes, nullptr, dialog, errorText);
}

// A non-empty path selects the file, otherwise both output pointers are required. The output
// pointers are assigned only on success; after a failure the body received so far stays in the
// object, where GetResponse can reach it.
bool Backend::DownloadToFileOrBuffer(const wxString& url, const wxString& path, unsigned char** data,
                                     size_t* length, size_t maxBytes, const BackendHeaders* headers,
                                     wxProgressDialog* dialog, wxString* errorText)
{
    if (url.empty())
        return false;
    FILE* file = nullptr;
    if (!path.empty()) {
        // Opening truncates an existing file before the transfer starts, so the old contents are
        // gone even if the request then fails.
        file = std::fopen(path.utf8_str(), "wb");
        if (!file)
            return false;
    } else if (!data || !length) {
        return false;
    }

    m_dialog = dialog;
    FreeResponse();
    // The limit is enforced in WriteResponse, so it has no effect on a download into a file.
    // Clearing the buffer first keeps the stored length below the new, possibly smaller limit.
    m_responseLimit = maxBytes;
    m_responseLimitHit = false;
    long status = 0;
    bool completed = DoUrl(url.utf8_str(), wxString(), wxString(), status, file, nullptr, false, headers, 1,
                           kDownloadTimeoutSecs, errorText);
    // The dialog belongs to the caller and may be gone before the next request, whose progress
    // calls would otherwise still use it. The limit returns to its default for the same reason:
    // later requests share this object.
    m_dialog = nullptr;
    m_responseLimit = kMaxBufferDownloadBytes;
    if (m_responseLimitHit) {
        completed = false;
        // Replaces DoUrl's text, which would only report a generic write error.
        if (errorText)
            *errorText = wxString::Format("Backend::DownloadToBuffer refused, url = %s, more than %lu bytes",
                                          ShownUrl(url), static_cast<unsigned long>(maxBytes));
    }
    if (file)
        std::fclose(file);

    // A completed transfer is not enough: a 404 with a readable error page is still a failed
    // download.
    bool ok = completed && IsSuccess(status);
    if (ok && !file) {
        if (!m_response) { // an empty body still hands over a (zero-terminated) buffer
            m_response = new unsigned char[1]();
            m_responseCapacity = 1;
        }
        *data = m_response;
        *length = m_responseLength;
        // Ownership has just passed to the caller. Without clearing these members, the next
        // request or the destructor would free the caller's buffer.
        m_response = nullptr;
        m_responseLength = 0;
        m_responseCapacity = 0;
    }
    if (!ok)
        AppendTransferFigures(errorText);
    return ok;
}

// Reads the figures libcurl keeps from the last transfer, so it must run before the handle is
// reset for another request. A figure that cannot be read is left out.
void Backend::AppendTransferFigures(wxString* errorText)
{
    if (!errorText || !m_curl)
        return;
    double start = 0;
    curl_off_t size = -1, downloaded = 0, speed = 0;
    if (curl_easy_getinfo(m_curl, CURLINFO_STARTTRANSFER_TIME, &start) == CURLE_OK)
        *errorText += FormatFigure(", start = %.2f sec", start);
    // libcurl reports -1 when the server gave no length, and the size is then omitted. 1572864
    // bytes show as 1.50 MB.
    if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK && size >= 0)
        *errorText += FormatFigure(", size = %.2f MB", static_cast<double>(size) / 1048576.0);
    if (curl_easy_getinfo(m_curl, CURLINFO_SIZE_DOWNLOAD_T, &downloaded) == CURLE_OK)
        *errorText += FormatFigure(", downloaded = %.2f MB", static_cast<double>(downloaded) / 1048576.0);
    // libcurl gives bytes per second: 131072 * 8 / 1024 shows as 1024.00 kbps.
    if (curl_easy_getinfo(m_curl, CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK)
        *errorText += FormatFigure(", speed = %.2f kbps", static_cast<double>(speed) * 8.0 / 1024.0);
}
