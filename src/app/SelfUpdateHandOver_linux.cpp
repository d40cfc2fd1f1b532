// Linux: a downloaded update is never run. The package goes to the desktop's
// own opener (xdg-open, an argument vector, no shell), which shows it in the
// system's installer or archive tool; the user decides there. Only a file
// that came over https from one of the backend's hosts is handed on.
#include "app/SelfUpdateHandOver.h"

#include "app/wxAppSelfUpdate.h"
#include "base/CVLog.h"

#include <wx/utils.h>

#include <mutex>

namespace {

std::mutex g_launcherLock;
SelfUpdateLauncher g_launcher;

bool LaunchDetached(const std::vector<wxString>& argv)
{
    std::vector<const wchar_t*> args;
    for (const wxString& a : argv)
        args.push_back(a.wc_str());
    args.push_back(nullptr);
    return wxExecute(args.data(), wxEXEC_ASYNC) > 0;
}

struct Origin {
    wxString scheme;
    wxString host;
    long port = 0;
};

// Scheme, host (lower case) and port (the scheme's default when none is
// named) of an absolute http or https address; false for anything else.
bool ParseOrigin(const wxString& url, Origin& origin)
{
    const int colon = url.Find("://");
    if (colon == wxNOT_FOUND)
        return false;
    origin.scheme = url.Left(colon).Lower();
    long defaultPort = origin.scheme == "https" ? 443 : origin.scheme == "http" ? 80 : 0;
    if (!defaultPort)
        return false;
    wxString authority = url.Mid(colon + 3).BeforeFirst('/').BeforeFirst('?').BeforeFirst('#');
    authority = authority.AfterLast('@');
    wxString host = authority, port;
    if (authority.StartsWith("[")) {
        host = authority.BeforeFirst(']') + "]";
        port = authority.AfterFirst(']').AfterFirst(':');
    } else if (authority.Contains(":")) {
        host = authority.BeforeLast(':');
        port = authority.AfterLast(':');
    }
    origin.host = host.Lower();
    origin.port = defaultPort;
    if (!port.empty() && (!port.ToLong(&origin.port) || origin.port <= 0 || origin.port > 65535))
        return false;
    return !origin.host.empty();
}

// An https address on the host and port of one of the backend's hosts.
bool FromBackendOverHttps(const wxString& url, const SelfUpdateDownload& download)
{
    Origin origin;
    if (!ParseOrigin(url, origin) || origin.scheme != "https")
        return false;
    for (const wxString& hostUrl : {download.hostUrl, download.hostUrl2}) {
        Origin backend;
        if (ParseOrigin(hostUrl, backend) && backend.host == origin.host && backend.port == origin.port)
            return true;
    }
    return false;
}

} // namespace

void SetSelfUpdateLauncherForTesting(SelfUpdateLauncher launcher)
{
    std::lock_guard<std::mutex> lock(g_launcherLock);
    g_launcher = std::move(launcher);
}

eSelfUpdateHandOver HandOverSelfUpdate(const SelfUpdateDownload& download, wxWindow*)
{
    // Redirects may have taken the transfer elsewhere: where it ended counts too.
    if (!FromBackendOverHttps(download.url, download) ||
        (!download.effectiveUrl.empty() && !FromBackendOverHttps(download.effectiveUrl, download))) {
        CV_LOG_ERROR("not handing over %s: an update is taken only over https from the backend's hosts",
                     (const char*)download.path.utf8_str());
        return e_selfUpdateNotHandedOver;
    }
    const wxString package = UnzipIfNeeded(download.directory, download.path);
    SelfUpdateLauncher launcher;
    {
        std::lock_guard<std::mutex> lock(g_launcherLock);
        launcher = g_launcher;
    }
    const std::vector<wxString> argv = {"xdg-open", package};
    CV_LOG_INFO("Launching update %s", (const char*)package.utf8_str());
    if (!(launcher ? launcher(argv) : LaunchDetached(argv))) {
        CV_LOG_ERROR("cannot start xdg-open for %s", (const char*)package.utf8_str());
        return e_selfUpdateNotHandedOver;
    }
    return e_selfUpdateHandedOver;
}
