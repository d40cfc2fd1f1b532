// Who and where the application is: install and resources directories, the
// build's version and release date, the application id, and the addresses of
// the backend and of the dashboard web site. Usable from any thread and before
// the application object exists (the backend client needs them).
#ifndef APPIDENTITY_H
#define APPIDENTITY_H

#include <wx/string.h>

class AppStorage;

namespace AppIdentity {

// The installation's top directory, uncached and as found. Linux
// (AppIdentity_linux.cpp): the nearest of the executable's directory and its
// parents that holds "resources-upd" with the version list in it (an
// installed tree and a build tree alike), else the executable's directory.
// Windows (AppIdentity_Win.cpp): the registry value "Path" of
// HKEY_LOCAL_MACHINE\Software\Corvane Updater as stored, else the
// executable's directory.
wxString PlatformGetInstallDir();
// The same, normalised (made absolute, ".." and "~" resolved) and cached for
// the life of the process.
wxString GetInstallDir();
// Makes the install directory the working directory; false when that failed.
bool SetWorkingDir();

// Install directory + "/" + kResourcesFolder ("resources-upd").
wxString GetResourcesPath();
extern const char* const kResourcesFolder;
// The version property list: resources + "/upd-Info.plist".
wxString GetVersionPlistPath();
// Message catalogs: resources + "/messages", catalog "upd-messages".
wxString GetMessagesPath();
extern const char* const kMessageCatalog;
// Window resources: resources + "/Upd.xrc", frame "ID_COMPANIONFRAME".
wxString GetXrcPath();
extern const char* const kFrameResource;

// One string value of the top-level dictionary of a property list; empty when
// the file does not parse or holds no such key.
wxString GetDictKeyStringFromPlist(const wxString& path, const wxString& key);

// "upd".
wxString GetAppId();
// The build's date and time, "May  1 2015 12:37:19".
wxString GetAppReleaseDate();
// "CFBundleVersion" of the version property list, read once; empty when missing.
wxString GetAppVersion();

// The backend's base URL: the settings value "backendHostUrl" (store may be
// null), else the built-in host; "https://" is put in front unless it begins
// with "http://" or "https://".
wxString GetHostURL(const AppStorage* store);
// The same for "backendHostUrl2" and the built-in dashboard web-site host.
wxString GetHostURL2(const AppStorage* store);
// The dashboard's device page, GetHostURL2 + "/devices"; empty without a host.
wxString GetOrbitaURL(const AppStorage* store);
// Opens the dashboard's device page in the default browser.
void LaunchOrbitaWebSite(const AppStorage* store);

// "May  1 2015 ..." -> "2015-05-01": year from characters 7-10, month from the
// English abbreviation in characters 0-2, day from characters 4-5 (0 for what
// is not there).
wxString ReformatDate(const wxString& date);

} // namespace AppIdentity

#endif
