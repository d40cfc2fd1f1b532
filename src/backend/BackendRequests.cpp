// The XML half of the backend protocol: which request each operation sends
// (path, query or form fields, cookies, tries) and how the answer becomes a
// reply object.
#include "net/Backend.h"

#include "backend/BackendReplies.h"
#include "backend/SystemConfig.h"
#include "base/CVLog.h"
#include "base/XmlParse.h"
#include "settings/AppIdentity.h"

#include <tinyxml.h>

#include <memory>
#include <string>

// The values of one form request, in the order the form sends them.
struct BackendFormFields {
    // The device values may be empty here; PostBackendData substitutes "recover" for the address,
    // versions and date when it builds the body.
    wxString btAddr;
    wxString fwVersion;
    wxString hwVersion;
    wxString serialNumber;
    wxString mfgDate;
    wxString appId;
    wxString os;
    wxString syncToken;
    wxString session;
    wxString dashboardId;
    // These two never enter the form body: PostBackendData hands them to DoUrl as separate
    // arguments.
    wxString serverId;   // cookie
    wxString jsessionId; // cookie
};

namespace {

// The fields that name a device and the caller's session in the device
// requests; each request adds its own.
BackendFormFields DeviceFormFields(const wxString& btAddr, const wxString& fwVersion, const wxString& hwVersion,
                                   const wxString& mfgDate, const wxString& session, const wxString& serverId,
                                   const wxString& jsessionId, const wxString& dashboardId)
{
    // The serial number, app id, system name and sync token stay empty here. PostBackendData still
    // sends an empty serial number but leaves out the other three, so a request sets only those it
    // needs.
    BackendFormFields fields;
    fields.btAddr = btAddr;
    fields.fwVersion = fwVersion;
    fields.hwVersion = hwVersion;
    fields.mfgDate = mfgDate;
    fields.session = session;
    fields.dashboardId = dashboardId;
    fields.serverId = serverId;
    fields.jsessionId = jsessionId;
    return fields;
}

const unsigned kRequestTimeoutSecs = 60;
const char kApiPrefix[] = "/cv2/api/";
const long kStatusDefaults = 417;

// Percent-encoded UTF-8: every byte but the unreserved URL characters becomes
// "%XX" (a blank "%20", never "+").
std::string Encode(const wxString& value)
{
    // The buffer must stay in a local variable, since the pointer passed to curl below refers into
    // it.
    const wxScopedCharBuffer utf8 = value.utf8_str();
    if (utf8.length() == 0)
        return std::string();
    // For example, "a b&c" becomes "a%20b%26c", so a value cannot end its own pair early. A null
    // result from curl gives an empty text, and the memory curl allocated must go back through
    // curl_free.
    char* escaped = curl_easy_escape(nullptr, utf8.data(), static_cast<int>(utf8.length()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
}

// A device that is in recovery mode has no address, versions or date.
wxString FixHeadsetProperty(const wxString& value)
{
    return value.empty() ? wxString("recover") : value;
}

// Gives a request without a session the fixed value "testID", so the session field is never sent
// empty.
wxString SessionValue(const wxString& session)
{
    return session.empty() ? wxString("testID") : session;
}

// The element as one line of XML, without indentation or line breaks.
std::string CompactXml(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    // Must be set before Accept, which writes the text as it walks the element; the default mode
    // would add indentation and line breaks.
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.Str();
}

// "<host>/cv2/api/<path>" followed by name=value pairs, the first after "?"
// unless the path already has a query.
class QueryUrl {
public:
    // The temporary UTF-8 buffer lives until the string has copied it, so no pointer into the host
    // text is kept.
    QueryUrl(const wxString& host, const char* path) : m_url(host.utf8_str().data())
    {
        m_url += kApiPrefix;
        m_url += path;
        // With "Update?do=dashboard" the first Add continues with "&"; with a bare path such as
        // "Cfg" it would begin with "?".
        m_hasQuery = m_url.find('?') != std::string::npos;
    }
    // Only the value is encoded, so the name must already be fit for a URL. Returning the object
    // itself lets calls be chained, and the pairs keep the order of the calls.
    QueryUrl& Add(const char* name, const wxString& value)
    {
        m_url += m_hasQuery ? '&' : '?';
        m_hasQuery = true;
        m_url += name;
        m_url += '=';
        m_url += Encode(value);
        return *this;
    }
    const char* c_str() const { return m_url.c_str(); }

private:
    std::string m_url;
    bool m_hasQuery = false;
};

// Logs why an answer was rejected and, when the caller passed an error text, appends the reason to
// what it already holds. The HTTP status and size go only to the log.
void Refuse(const char* request, const char* reason, long status, size_t length, wxString* errorText)
{
    CV_LOG_WARNING("%s: reply refused, %s (HTTP %ld, %zu bytes)", request, reason, status, length);
    if (errorText)
        *errorText += wxString::Format("%s: the reply is %s", request, reason);
}

// The reply rule of every XML request: no transfer, no reply; HTTP 417, a
// reply at its defaults; otherwise the body must be XML, and the reply is
// built from it whatever the status (a document of another root leaves the
// reply at its defaults).
template <class Reply, class... Extra>
Reply* MakeReply(const Backend& backend, const char* request, bool completed, long status, wxString* errorText,
                 const Extra&... extra)
{
    // Null tells the caller there is no usable answer, whereas a reply at its defaults means the
    // backend did answer. Callers have to handle both, and they own the object they receive.
    if (!completed)
        return nullptr;
    // Tested before the body, so a 417 with an empty body still gives a reply instead of being
    // refused. For an outcome reply this means IsOK() is false.
    if (status == kStatusDefaults)
        return new Reply(nullptr, extra...);
    // The body is read from the backend object, so this has to run before another request on the
    // same object can replace it.
    const size_t length = backend.GetResponseLength();
    if (length == 0 || !backend.GetResponse()) {
        Refuse(request, "empty", status, 0, errorText);
        return nullptr;
    }
    // The parsed document is freed when this function returns; a reply must therefore copy
    // whatever it keeps from it.
    std::unique_ptr<TiXmlDocument> document(XmlParseDocument(backend.GetResponse(), length));
    if (!document) {
        Refuse(request, "not XML", status, length, errorText);
        return nullptr;
    }
    const TiXmlElement* root = document->RootElement();
    // This only logs. The document still goes to the reply's constructor, and the caller gets an
    // object, not null.
    if (!root || root->ValueStr() != BackendResponse::kRootElement)
        CV_LOG_WARNING("%s: the reply's root is not %s (HTTP %ld): every field stays at its default", request,
                       BackendResponse::kRootElement, status);
    return new Reply(document.get(), extra...);
}

} // namespace

// Adds one name=value pair to a form body, encoding the value but not the name. True also covers a
// pair skipped for being empty, so it does not prove that the body grew; false means a missing
// body or name.
bool Backend::AppendPostData(std::string* body, const char* name, const wxString& value, bool skipEmpty)
{
    if (!body || !name)
        return false;
    if (skipEmpty && value.empty())
        return true;
    // The separator depends on the body so far, so the first pair gets none even if earlier fields
    // were skipped: "bt_addr=recover", then "&fm_ver=recover".
    if (!body->empty())
        *body += '&';
    *body += name;
    *body += '=';
    *body += Encode(value);
    return true;
}

// Form for text that is already UTF-8, such as printed XML. It converts the text and uses the
// overload above with skipping off, so an empty text still sends its name.
bool Backend::AppendPostData(std::string* body, const char* name, const char* utf8Value)
{
    if (!body || !name || !utf8Value)
        return false;
    return AppendPostData(body, name, wxString::FromUTF8(utf8Value), false);
}

// Builds the whole form in a fixed order and posts it to "<host>/cv2/api/<pathName>?do=<action>".
// The document and the counters are optional and are only read here; they stay the caller's. The
// result is DoUrl's, and callers pass it to MakeReply together with the status.
bool Backend::PostBackendData(long& httpStatus, const char* pathName, const std::string& action,
                              const char* documentField, const TiXmlDocument* document, const TiXmlElement* counters,
                              const BackendFormFields& fields, unsigned tries, wxString* errorText)
{
    // Cleared first, so an old value in the caller's variable cannot be taken for this request's
    // status.
    httpStatus = 0;
    std::string body;
    AppendPostData(&body, "bt_addr", FixHeadsetProperty(fields.btAddr), false);
    AppendPostData(&body, "fm_ver", FixHeadsetProperty(fields.fwVersion), false);
    AppendPostData(&body, "hw_ver", FixHeadsetProperty(fields.hwVersion), false);
    // Sent even when empty and without the "recover" substitute that its neighbours get.
    AppendPostData(&body, "serialNumber", fields.serialNumber, false);
    AppendPostData(&body, "mfg_date", FixHeadsetProperty(fields.mfgDate), false);
    AppendPostData(&body, "app_id", fields.appId, true);
    AppendPostData(&body, "app_ver", m_appVersion, true);
    // An empty release date is not handed to ReformatDate; it stays empty and the pair is skipped.
    AppendPostData(&body, "rls_date", m_releaseDate.empty() ? wxString() : AppIdentity::ReformatDate(m_releaseDate),
                   true);
    AppendPostData(&body, "os", fields.os, true);
    const TiXmlElement* root = document ? document->RootElement() : nullptr;
    // A null field name, a null document or a document without a root leaves this field out, which
    // is how requests without settings use the same form. The printed text is a temporary that
    // lives until the call ends.
    if (documentField && root)
        AppendPostData(&body, documentField, CompactXml(*root).c_str());
    if (counters)
        AppendPostData(&body, "counters", CompactXml(*counters).c_str());
    // Left out when there is no token, so a plain backup carries no timestamp while a sync
    // confirmation does.
    AppendPostData(&body, "timestamp", fields.syncToken, true);
    AppendPostData(&body, "session", SessionValue(fields.session), false);
    AppendPostData(&body, "dashboardId", fields.dashboardId, false);

    std::string url = m_hostUrl.utf8_str().data();
    url += kApiPrefix;
    url += pathName;
    url += "?do=";
    // The action is inserted as it stands, which lets a caller add further pairs, as in
    // "getAppSettings&app_id=phonebook". The caller must therefore encode any variable part
    // itself.
    url += action;
    return DoUrl(url.c_str(), fields.serverId, fields.jsessionId, httpStatus, nullptr, body.c_str(), false, nullptr,
                 tries, kRequestTimeoutSecs, errorText);
}

// Sends the firmware check as a request without a form body, with the session cookies, a single
// try and no error text.
bool Backend::DoUrlForFirmwareCheck(const char* url, const wxString& serverId, const wxString& jsessionId,
                                    long& httpStatus)
{
    return DoUrl(url, serverId, jsessionId, httpStatus, nullptr, nullptr, false, nullptr, 1, kRequestTimeoutSecs,
                 nullptr);
}

// ---------------------------------------------------------------- query requests

BackendGetConfigurationResponse* Backend::GetConfiguration()
{
    // Needs no device or session: both cookies are empty and no pairs are added to the path.
    QueryUrl url(m_hostUrl, "Cfg");
    long status = 0;
    bool completed = DoUrl(url.c_str(), wxString(), wxString(), status, nullptr, nullptr, false, nullptr, 1,
                           kRequestTimeoutSecs, nullptr);
    return MakeReply<BackendGetConfigurationResponse>(*this, "Backend::GetConfiguration", completed, status, nullptr);
}

BackendCheckAppUpdateResponse* Backend::CheckAppUpdateAvailable(const wxString& appId, const wxString& dashboardId)
{
    // The path already holds a query, so every pair added below is joined with "&".
    QueryUrl url(m_hostUrl, "Update?do=dashboard");
    url.Add("app_ver", m_appVersion)
        .Add("app_id", appId)
        .Add("os", GetOSName())
        .Add("rls_date", AppIdentity::ReformatDate(m_releaseDate))
        .Add("dashboardId", dashboardId);
    long status = 0;
    bool completed = DoUrl(url.c_str(), wxString(), wxString(), status, nullptr, nullptr, false, nullptr, 1,
                           kRequestTimeoutSecs, nullptr);
    return MakeReply<BackendCheckAppUpdateResponse>(*this, "Backend::CheckAppUpdateAvailable", completed, status,
                                                    nullptr);
}

// Asks about one device within a session. Address and versions missing in recovery mode are sent
// as "recover", and an empty session as "testID". The two cookies travel beside the query through
// DoUrlForFirmwareCheck.
BackendCheckFirmwareUpdateResponse* Backend::CheckFirmwareUpdateAvailable(const wxString& btAddr,
                                                                          const wxString& fwVersion,
                                                                          const wxString& hwVersion,
                                                                          const wxString& session,
                                                                          const wxString& serverId,
                                                                          const wxString& jsessionId,
                                                                          const wxString& appId,
                                                                          const wxString& dashboardId)
{
    QueryUrl url(m_hostUrl, "Update?do=device");
    url.Add("bt_addr", FixHeadsetProperty(btAddr))
        .Add("hw_ver", FixHeadsetProperty(hwVersion))
        .Add("fm_ver", FixHeadsetProperty(fwVersion))
        .Add("app_ver", m_appVersion)
        .Add("app_id", appId)
        .Add("rls_date", AppIdentity::ReformatDate(m_releaseDate))
        .Add("dashboardId", dashboardId)
        .Add("session", SessionValue(session));
    long status = 0;
    bool completed = DoUrlForFirmwareCheck(url.c_str(), serverId, jsessionId, status);
    return MakeReply<BackendCheckFirmwareUpdateResponse>(*this, "Backend::CheckFirmwareUpdateAvailable", completed,
                                                         status, nullptr);
}

BackendGetDashboardIdResponse* Backend::GetDashboardId(const wxString& appId)
{
    // No dashboard id is sent, since it is what this request asks for.
    QueryUrl url(m_hostUrl, "Update?do=getDashboardId");
    url.Add("app_ver", m_appVersion)
        .Add("app_id", appId)
        .Add("os", GetOSName())
        .Add("rls_date", AppIdentity::ReformatDate(m_releaseDate));
    long status = 0;
    bool completed = DoUrl(url.c_str(), wxString(), wxString(), status, nullptr, nullptr, false, nullptr, 1,
                           kRequestTimeoutSecs, nullptr);
    return MakeReply<BackendGetDashboardIdResponse>(*this, "Backend::GetDashboardId", completed, status, nullptr);
}

BackendOKResponse* Backend::ConfirmDashboard(const wxString& appId, const wxString& dashboardId)
{
    // This host's report from an object made for the request and not filled.
    std::string report;
    // Both steps may yield null; the report then stays empty and the confirmation is still sent,
    // with an empty "sysConfig". The smart pointers free both objects on return.
    std::unique_ptr<SystemConfig> config(SystemConfig::Create());
    std::unique_ptr<TiXmlDocument> document(config ? config->GetConfigInfoXML() : nullptr);
    if (document && document->RootElement())
        report = CompactXml(*document->RootElement());

    // The dashboard id goes under the name "id" here, not "dashboardId" as in the update check.
    QueryUrl url(m_hostUrl, "Update?do=dashboardConfirmation");
    url.Add("app_ver", m_appVersion)
        .Add("app_id", appId)
        .Add("os", GetOSName())
        .Add("rls_date", AppIdentity::ReformatDate(m_releaseDate))
        .Add("id", dashboardId)
        .Add("sysConfig", wxString::FromUTF8(report.c_str()));
    long status = 0;
    bool completed = DoUrl(url.c_str(), wxString(), wxString(), status, nullptr, nullptr, false, nullptr, 1,
                           kRequestTimeoutSecs, nullptr);
    return MakeReply<BackendOKResponse>(*this, "Backend::ConfirmDashboard", completed, status, nullptr);
}

BackendFirmwareChoicesAvailableResponse* Backend::CheckFirmwareChoicesAvailable(const wxString& hwVersion)
{
    // The "id" pair in this fixed query is deliberately complete though empty; the hardware
    // version follows it as one more pair, "recover" if it is unknown.
    QueryUrl url(m_hostUrl, "Store?do=appList&id=&type=dfu&details=true");
    url.Add("hw_ver", FixHeadsetProperty(hwVersion));
    long status = 0;
    bool completed = DoUrl(url.c_str(), wxString(), wxString(), status, nullptr, nullptr, false, nullptr, 1,
                           kRequestTimeoutSecs, nullptr);
    return MakeReply<BackendFirmwareChoicesAvailableResponse>(*this, "Backend::CheckFirmwareChoicesAvailable",
                                                              completed, status, nullptr);
}

// ---------------------------------------------------------------- form requests

BackendOKResponse* Backend::ConfirmFirmwareUpdate(const TiXmlDocument* settings, const wxString& btAddr,
                                                  const wxString& fwVersion, const wxString& hwVersion,
                                                  const wxString& mfgDate, const wxString& session,
                                                  const wxString& serverId, const wxString& jsessionId,
                                                  const wxString& appId, const wxString& dashboardId)
{
    // The app id travels as a form field here, unlike in the app settings requests, which put it
    // in the URL. Null settings are allowed and simply leave out "prefs".
    BackendFormFields fields = DeviceFormFields(btAddr, fwVersion, hwVersion, mfgDate, session, serverId, jsessionId,
                                                     dashboardId);
    fields.appId = appId;
    long status = 0;
    bool completed = PostBackendData(status, "Update", "deviceConfirmation", "prefs", settings, nullptr, fields, 1,
                                     nullptr);
    return MakeReply<BackendOKResponse>(*this, "Backend::ConfirmFirmwareUpdate", completed, status, nullptr);
}

// Sends only the common device and session fields, without settings or counters. The reply is null
// when no usable answer came, so test it before calling IsOK().
BackendOKResponse* Backend::ResetDeviceSettings(const wxString& btAddr, const wxString& fwVersion,
                                                const wxString& hwVersion, const wxString& mfgDate,
                                                const wxString& session, const wxString& serverId,
                                                const wxString& jsessionId, const wxString& dashboardId)
{
    BackendFormFields fields = DeviceFormFields(btAddr, fwVersion, hwVersion, mfgDate, session, serverId, jsessionId,
                                                     dashboardId);
    long status = 0;
    bool completed = PostBackendData(status, "Device", "resetDevice", nullptr, nullptr, nullptr, fields, 1, nullptr);
    return MakeReply<BackendOKResponse>(*this, "Backend::ResetDeviceSettings", completed, status, nullptr);
}

BackendOKResponse* Backend::BackupOrConfirmSyncDeviceSettings(
    const TiXmlDocument* document, const TiXmlElement* counters, const wxString& btAddr, const wxString& fwVersion,
    const wxString& hwVersion, const wxString& serialNumber, const wxString& mfgDate, const wxString& session,
    const wxString& serverId, const wxString& jsessionId, const wxString& dashboardId, const wxString& appId,
    const wxString& syncToken, wxString* errorText)
{
    // Checked before the form is built, because PostBackendData would turn an empty address into
    // "recover" and leave out missing settings. The refusal returns null, sends nothing and leaves
    // the error text untouched.
    if (btAddr.empty() || !document || !document->RootElement())
        return nullptr;
    std::string action;
    const char* documentField;
    if (appId.empty()) {
        // The token alone decides between the two: empty means "backup", anything else
        // "confirmSync". The app branch follows the same rule.
        action = syncToken.empty() ? "backup" : "confirmSync";
        documentField = "prefs";
    } else {
        // For the app "phonebook" with a token this gives "confirmAppSettings&app_id=phonebook".
        // The id is encoded because the action enters the URL unchanged.
        action = std::string(syncToken.empty() ? "backupAppSettings" : "confirmAppSettings") + "&app_id=" +
                 Encode(appId);
        documentField = "appSettings";
    }
    BackendFormFields fields = DeviceFormFields(btAddr, fwVersion, hwVersion, mfgDate, session, serverId, jsessionId,
                                                     dashboardId);
    // The app id is not copied into the fields, as the action already carries it; only the serial
    // number and token are added.
    fields.serialNumber = serialNumber;
    fields.syncToken = syncToken;
    long status = 0;
    bool completed =
        PostBackendData(status, "Device", action, documentField, document, counters, fields, 1, errorText);
    return MakeReply<BackendOKResponse>(*this, "Backend::BackupOrConfirmSyncDeviceSettings", completed, status,
                                        errorText);
}

// Downloads device settings when the app id is empty, or the phonebook's when it is exactly
// "phonebook". The action and the element name are chosen together, because the reply looks in the
// answer for that element only. The sync flag matters only for device settings.
BackendGetDeviceSettingsResponse* Backend::GetDeviceSettings(const wxString& btAddr, const wxString& fwVersion,
                                                             const wxString& hwVersion, const wxString& mfgDate,
                                                             const wxString& session, const wxString& serverId,
                                                             const wxString& jsessionId,
                                                             const wxString& dashboardId, const wxString& appId,
                                                             bool sync, wxString* errorText)
{
    std::string action;
    wxString elementName;
    if (appId.empty()) {
        action = sync ? "sync" : "getPrefs";
        elementName = "CVSettings";
    } else if (appId == "phonebook") {
        action = "getAppSettings&app_id=" + Encode(appId);
        elementName = "PhoneBook";
    } else {
        // Returns before anything is sent and without adding to the error text, so null here does
        // not imply a failed transfer.
        return nullptr; // no other app keeps settings with the backend
    }
    BackendFormFields fields = DeviceFormFields(btAddr, fwVersion, hwVersion, mfgDate, session, serverId, jsessionId,
                                                     dashboardId);
    long status = 0;
    // This download passes 2 as its number of tries, where the other form requests pass 1.
    bool completed = PostBackendData(status, "Device", action, nullptr, nullptr, nullptr, fields, 2, errorText);
    return MakeReply<BackendGetDeviceSettingsResponse>(*this, "Backend::GetDeviceSettings", completed, status,
                                                       errorText, elementName);
}
