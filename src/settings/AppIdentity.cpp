/*
 * Works out where the application is installed and derives from that its resource paths and its
 * version, and builds the web addresses from settings or built-in hosts. The install directory is
 * the root of the path functions: the resources path is appended to it, and the version is read
 * from a property list below that. Directory and version are computed once under a once_flag, so
 * threads may ask at the same time; the addresses are built anew on each call.
 */
#include "settings/AppIdentity.h"

#include "settings/AppStorage.h"
#include "base/BuildConfig.h"
#include "base/CVLog.h"

#include <wx/filename.h>
#include <wx/utils.h>

#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace AppIdentity {

const char* const kMessageCatalog = "upd-messages";
const char* const kFrameResource = "ID_COMPANIONFRAME";
const char* const kResourcesFolder = "resources-upd";

namespace {

wxString StringPref(const AppStorage* store, const char* key)
{
    // A null store looks like an unset value, so callers fall back to the built-in host in both
    // cases.
    return store ? store->GetStringPref(key) : wxString();
}

// An empty text would come back as a bare scheme, so callers choose the default host before
// calling.
wxString WithScheme(wxString url)
{
    if (!url.StartsWith("http://") && !url.StartsWith("https://"))
        url = "https://" + url;
    return url;
}

// Up to `count` characters from `first`; shorter or empty near the end.
wxString Slice(const wxString& text, size_t first, size_t count)
{
    // The length test keeps substr from starting past the end; a count reaching beyond the end is
    // simply cut.
    return first < text.length() ? text.substr(first, count) : wxString();
}

// The decimal number the text begins with after blanks; 0 when none.
int LeadingNumber(const wxString& text)
{
    size_t i = 0;
    while (i < text.length() && text[i] == ' ')
        ++i;
    int value = 0;
    // "2015" builds up as 2, 20, 201, 2015. Overflow is not checked; ReformatDate passes at most
    // four characters.
    for (; i < text.length() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

} // namespace

wxString GetInstallDir()
{
    static std::once_flag once;
    static wxString installDir;
    std::call_once(once, [] {
        wxString raw = PlatformGetInstallDir();
        // DirName takes the whole path as a directory. Otherwise the last component would count as
        // a file name and GetPath would drop it.
        wxFileName name = wxFileName::DirName(raw);
        // A relative path is resolved against the working directory of this moment, and the cached
        // result no longer depends on it. SetWorkingDir gets the path before it changes that
        // directory.
        if (name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE)) {
            installDir = name.GetPath();
        } else {
            CV_LOG_ERROR("Failed to make install dir absolute");
            installDir = raw;
        }
    });
    return installDir;
}

bool SetWorkingDir()
{
    return wxSetWorkingDirectory(GetInstallDir());
}

wxString GetResourcesPath()
{
    return GetInstallDir() + "/" + kResourcesFolder;
}

wxString GetVersionPlistPath()
{
    return GetResourcesPath() + "/upd-Info.plist";
}

wxString GetMessagesPath()
{
    return GetResourcesPath() + "/messages";
}

wxString GetXrcPath()
{
    return GetResourcesPath() + "/Upd.xrc";
}

wxString GetDictKeyStringFromPlist(const wxString& path, const wxString& key)
{
    TiXmlDocument doc;
    if (!doc.LoadFile(path.utf8_str()))
        return wxString();
    const TiXmlElement* root = doc.RootElement();
    const TiXmlElement* dict = root ? root->FirstChildElement("dict") : nullptr;
    if (!dict)
        return wxString();
    const wxScopedCharBuffer wanted = key.utf8_str();
    // Keys and values are siblings in a property list, so the value is looked for after its key,
    // not inside it. A matching key that yields no text does not end the search.
    for (const TiXmlElement* k = dict->FirstChildElement("key"); k; k = k->NextSiblingElement("key")) {
        const char* text = k->GetText();
        if (!text || std::strcmp(text, wanted) != 0)
            continue;
        const TiXmlElement* value = k->NextSiblingElement("string");
        if (value && value->GetText())
            return wxString::FromUTF8(value->GetText());
    }
    return wxString();
}

wxString GetAppId()
{
    return "upd";
}

wxString GetAppReleaseDate()
{
    // Both macros are fixed when this source file is compiled, so the result stays the same until
    // it is compiled again.
    return wxString(__DATE__) + " " + __TIME__;
}

wxString GetAppVersion()
{
    static std::once_flag once;
    static wxString version;
    // A missing version is cached as well: the file is not tried again in this process.
    std::call_once(once, [] { version = GetDictKeyStringFromPlist(GetVersionPlistPath(), "CFBundleVersion"); });
    return version;
}

wxString GetHostURL(const AppStorage* store)
{
    wxString url = StringPref(store, "backendHostUrl");
    return WithScheme(url.empty() ? wxString(UPD_DEFAULT_BACKEND_HOST) : url);
}

wxString GetHostURL2(const AppStorage* store)
{
    wxString url = StringPref(store, "backendHostUrl2");
    return WithScheme(url.empty() ? wxString(UPD_DEFAULT_WEBSITE_HOST) : url);
}

wxString GetOrbitaURL(const AppStorage* store)
{
    wxString host = GetHostURL2(store);
    return host.empty() ? wxString() : host + "/devices";
}

void LaunchOrbitaWebSite(const AppStorage* store)
{
    wxString url = GetOrbitaURL(store);
    if (!url.empty())
        wxLaunchDefaultBrowser(url);
}

wxString ReformatDate(const wxString& date)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int year = LeadingNumber(Slice(date, 7, 4));
    // In "May  1 2015" these two characters are " 1", because __DATE__ pads a short day with a
    // blank, which LeadingNumber skips.
    int day = LeadingNumber(Slice(date, 4, 2));
    int month = 0;
    wxString name = Slice(date, 0, 3);
    // The loop stops at the first match: "May" matches at index 4 and gives month 5. An unknown
    // name leaves 0.
    for (int m = 0; m < 12 && month == 0; ++m)
        if (name == kMonths[m])
            month = m + 1;
    // Missing parts print as zeros, so an empty date gives "0000-00-00".
    return wxString::Format("%04d-%02d-%02d", year, month, day);
}

} // namespace AppIdentity
