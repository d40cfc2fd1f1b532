// The platform's hand-over of a downloaded application update: the last step
// of wxAppSelfUpdate::PerformSelfUpdate, once the file is complete and no
// device is busy. Each platform has its own body beside this header
// (SelfUpdateHandOver_linux.cpp, SelfUpdateHandOver_win.cpp).
#ifndef SELFUPDATEHANDOVER_H
#define SELFUPDATEHANDOVER_H

#include <wx/string.h>

#include <functional>
#include <vector>

class wxWindow;

// A downloaded update and where it came from.
struct SelfUpdateDownload {
    wxString url;          // the address asked for
    wxString effectiveUrl; // where the transfer ended, after redirects
    wxString directory;    // the download folder ("temp" of the storage directory)
    wxString fileName;     // the last path segment of the address
    wxString path;         // directory, separator, file name
    wxString hostUrl;      // the backend's hosts, as the client used them
    wxString hostUrl2;
};

enum eSelfUpdateHandOver {
    e_selfUpdateHandedOver,  // the installer has it: the application closes
    e_selfUpdateNotHandedOver,
    e_selfUpdateNotHandedOverTold, // failed, and the user has been told why already
};

// Main thread. Shows nothing itself except what the platform's own steps
// show (a running installer that cannot be stopped, on Windows); the caller
// tells the user about every other failure.
eSelfUpdateHandOver HandOverSelfUpdate(const SelfUpdateDownload& download, wxWindow* parent);

// Starts a program from an argument vector without a shell and without
// waiting for it; true when it started.
typedef std::function<bool(const std::vector<wxString>& argv)> SelfUpdateLauncher;
// Replaces the launcher of the hand-over (tests record the hand-over instead
// of opening an installer); an empty function brings back the real one.
void SetSelfUpdateLauncherForTesting(SelfUpdateLauncher launcher);

#endif
