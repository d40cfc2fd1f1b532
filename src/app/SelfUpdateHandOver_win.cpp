// Windows (wxMSW only): installers of ours still running are stopped, then
// the downloaded installer is started suspended and kept in the process-wide
// hand-over record; the program's exit resumes it (HandOverToInstallerAtExit),
// so it runs only once the program has shut down. The checks and the launch
// are backend/InstallerHandover_win.cpp, tested under wine.
#include "app/SelfUpdateHandOver.h"

#include "backend/InstallerHandover_win.h"

#include <wx/window.h>

eSelfUpdateHandOver HandOverSelfUpdate(const SelfUpdateDownload& download, wxWindow* parent)
{
    HWND window = parent ? static_cast<HWND>(parent->GetHWND()) : nullptr;
    bool userTold = false;
    if (StartDownloadedInstaller(download.directory.ToStdWstring(), download.fileName.ToStdWstring(), window,
                                 InstallerHandover::Process(), &userTold))
        return e_selfUpdateHandedOver;
    return userTold ? e_selfUpdateNotHandedOverTold : e_selfUpdateNotHandedOver;
}

// The Windows hand-over starts no program through a launcher.
void SetSelfUpdateLauncherForTesting(SelfUpdateLauncher) {}
