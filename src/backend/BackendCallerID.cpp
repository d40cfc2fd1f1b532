// The caller-ID partition service on the second backend host: JSON requests
// that have the service build a device's caller-ID partition image, confirm
// the checksum read back from the device, or reset the device's caller-ID
// state.
#include "net/Backend.h"

#include "backend/CallerIDReply.h"
#include "base/CVLog.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char* const Backend::kCallerIDApiTokenFile = "caller-id-api-token";

namespace {

const unsigned kRequestTimeoutSecs = 60;
const size_t kApiTokenChars = 64;

bool IsSuccess(long status)
{
    return status >= 200 && status <= 299;
}

// A header value the service can take as a token: letters, digits and
// "-._~+/", then any "=" padding (token68). Nothing that could end the header.
bool IsAuthToken(const char* token)
{
    // The cast keeps a negative char out of isalnum, where it is undefined. Testing *p first
    // matters too: strchr would find its own string's terminator, and the loop would run past the
    // end of the token.
    const char* p = token;
    while (*p && (std::isalnum(static_cast<unsigned char>(*p)) || std::strchr("-._~+/", *p)))
        ++p;
    while (*p == '=')
        ++p;
    // "ab+c==" reaches its terminator and passes; "ab=c" stops at the c and fails, as does
    // anything holding a space or a line break.
    return *p == '\0';
}

// Scheme, host and port (the scheme's default when none is written), lower case.
bool UrlOrigin(const wxString& url, std::string* origin)
{
    CURLU* u = curl_url();
    if (!u)
        return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url.utf8_str(), 0) == CURLUE_OK;
    std::string parts;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (!ok || curl_url_get(u, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
            ok = false;
            break;
        }
        for (char* c = text; *c; ++c)
            parts += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        // The separator keeps the parts apart: without it, host1 on port 443 and host on port 1443
        // would both end in host1443.
        parts += '|';
        curl_free(text);
    }
    curl_url_cleanup(u);
    if (ok)
        *origin = parts;
    return ok;
}

// Under https, "Host" with no port and "host" with port 443 both become "https|host|443|" and
// match. A URL that cannot be parsed matches nothing, not even itself.
bool SameOrigin(const wxString& a, const wxString& b)
{
    std::string originA, originB;
    return UrlOrigin(a, &originA) && UrlOrigin(b, &originB) && originA == originB;
}

void Append(wxString* errorText, const wxString& text)
{
    if (errorText)
        *errorText += text;
}

// Requests that carry the tokens follow no redirect: the tokens stay with
// the host they were meant for.
class NoRedirects {
public:
    // m_saved takes the old value before the flag is cleared, and the destructor puts it back on
    // every way out of the scope, so the setting is changed for one request only. With active
    // false the flag is left as it was.
    explicit NoRedirects(bool& follow, bool active = true) : m_follow(follow), m_saved(follow)
    {
        if (active)
            m_follow = false;
    }
    ~NoRedirects() { m_follow = m_saved; }

private:
    bool& m_follow;
    bool m_saved;
};

} // namespace

// Succeeds only for exactly 64 letters or digits, counted after trailing white space is dropped;
// on failure *token is left alone.
bool Backend::ReadCallerIDApiToken(wxString* token) const
{
    const wxString path = m_certDir + "/" + kCallerIDApiTokenFile;
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    const int fd = ::open(path.utf8_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // The 8 spare bytes leave room for a line end and let an overlong token show: 64 characters
    // and a newline read as 65 and trim to 64, while 70 letters stay 70 and are refused.
    char text[kApiTokenChars + 8];
    ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0)
        return false;
    size_t length = static_cast<size_t>(n);
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1])))
        --length;
    if (length != kApiTokenChars)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!std::isalnum(static_cast<unsigned char>(text[i])))
            return false;
    *token = wxString::FromAscii(text, length);
    return true;
}

// The common path of the three requests below. Both tokens are checked before anything is sent.
// True means that *value holds the named reply member; *headers still holds both tokens then, so a
// caller that reuses it must decide where they may go.
bool Backend::PostCallerIDRequest(const char* operation, const char* path, const std::string& json,
                                  const char* authToken, const char* member, const char* noAnswerText,
                                  const char* notFoundText, std::string* value, BackendHeaders* headers,
                                  wxString* errorText)
{
    wxString apiToken;
    if (!ReadCallerIDApiToken(&apiToken)) {
        Append(errorText, wxString::Format("%s: the installation has no API token for the caller-ID service",
                                           operation));
        return false;
    }
    if (!authToken || !IsAuthToken(authToken)) {
        Append(errorText, wxString::Format("%s: the auth token holds characters a token cannot have", operation));
        return false;
    }
    headers->clear();
    (*headers)["Accept"] = "application/json";
    (*headers)["Content-Type"] = "application/json"; // (so the transport adds no form type)
    (*headers)["x-ocv-api-token"] = apiToken;
    (*headers)["x-ocv-auth-token"] = wxString::FromAscii(authToken);

    std::string url = m_hostUrl2.utf8_str().data();
    url += path;
    long status = 0;
    bool completed;
    {
        NoRedirects noRedirects(m_followRedirects);
        completed = DoUrl(url.c_str(), wxString(), wxString(), status, nullptr, json.c_str(), false, headers, 1,
                          kRequestTimeoutSecs, errorText);
    }
    // With redirects off, a 302 stays outside 200 to 299 and fails here instead of being followed.
    if (!completed || !IsSuccess(status)) {
        Append(errorText, "DoURL failed");
        return false;
    }
    if (GetResponseLength() == 0 || !GetResponse()) {
        Append(errorText, noAnswerText);
        return false;
    }
    // Parse errors end here, as a failed request; nothing is kept from the body.
    std::string parseError;
    switch (ReadCallerIDReplyMember(GetResponse(), GetResponseLength(), member, value, &parseError)) {
    case CallerIDReplyMember::Found:
        return true;
    case CallerIDReplyMember::Missing:
        Append(errorText, notFoundText);
        return false;
    case CallerIDReplyMember::NotJson:
        break;
    }
    CV_LOG_WARNING("%s: reply refused, not JSON (%s, %zu bytes)", operation, parseError.c_str(), GetResponseLength());
    Append(errorText, wxString::Format("%s: the reply is not JSON (%s)", operation, wxString::FromUTF8(parseError)));
    return false;
}

bool Backend::CreateCallerIDPartition(const char* authToken, const char* deviceId, unsigned char*& data,
                                      size_t& length, wxString* errorText)
{
    const std::string json = "{\"device_id\":" + CallerIDJsonString(deviceId) + "}";
    BackendHeaders headers;
    std::string location;
    if (!PostCallerIDRequest("caller_id/create_partition", "/ocv/api/caller_id/create_partition", json, authToken,
                             "xuvbin", "no response from backend", "json xuvbin not found", &location, &headers,
                             errorText))
        return false;
    // The member can be present yet empty, which the request above counts as found.
    if (location.empty()) {
        Append(errorText, "Unable to retrieve partition location to download");
        return false;
    }

    // The image comes from wherever the reply says; the tokens go only to
    // the second host itself.
    const wxString url = wxString::FromUTF8(location.c_str());
    headers["Accept"] = "application/octet-stream";
    // A location that cannot be parsed also counts as foreign, so the tokens are removed before
    // the download.
    const bool ownHost = SameOrigin(url, m_hostUrl2);
    if (!ownHost) {
        headers.erase("x-ocv-api-token");
        headers.erase("x-ocv-auth-token");
    }
    unsigned char* image = nullptr;
    size_t imageLength = 0;
    bool downloaded;
    {
        // Redirects are held back only while the tokens are still in the headers; without them the
        // existing setting applies.
        NoRedirects noRedirects(m_followRedirects, ownHost);
        downloaded = DownloadToBuffer(url, image, imageLength, &headers, nullptr, errorText);
    }
    if (!downloaded) {
        Append(errorText, "Download xuvbin failed");
        return false;
    }
    // The outputs are set only here, so a failed call leaves the caller's data and length
    // unchanged.
    data = image;
    length = imageLength;
    return true;
}

bool Backend::ResetCallerID(const char* authToken, const char* deviceId, wxString* errorText)
{
    const std::string json = "{\"device_id\": " + CallerIDJsonString(deviceId) + "}";
    BackendHeaders headers;
    std::string answered;
    if (!PostCallerIDRequest("caller_id/reset", "/ocv/api/caller_id/reset", json, authToken, "device_id",
                             "no response from backend", "json device_id not found", &answered, &headers, errorText))
        return false;
    // A 2xx reply is not enough: it must name the same device, compared exactly, so ab12 does not
    // match AB12. The null test comes first because comparing a std::string with a null pointer is
    // undefined.
    if (!deviceId || answered != deviceId) {
        Append(errorText, "unable to reset for this device");
        return false;
    }
    return true;
}

bool Backend::VerifyCallerIDPartition(const char* authToken, const char* deviceId, const char* md5sum,
                                      wxString* errorText)
{
    const std::string json =
        "{\"device_id\":" + CallerIDJsonString(deviceId) + ", \"md5sum\":" + CallerIDJsonString(md5sum) + "}";
    BackendHeaders headers;
    std::string match;
    if (!PostCallerIDRequest("caller_id/verify_partition", "/ocv/api/caller_id/verify_partition", json, authToken,
                             "md5sum_match", "cannot verify md5sum", "json md5sum_match not found", &match, &headers,
                             errorText))
        return false;
    // The verdict must be exactly "true"; "True" or "1" counts as a mismatch.
    if (match != "true") {
        Append(errorText, "md5sum does not match");
        return false;
    }
    return true;
}
