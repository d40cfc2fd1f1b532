// The install directory of the Windows build: the registry value "Path" of
// HKEY_LOCAL_MACHINE\Software\Corvane Updater as stored, else the running
// program's folder (settings/InstallDir_win.cpp, tested under wine).
// GetInstallDir normalises and caches it.
#include "settings/AppIdentity.h"

#include "settings/InstallDir_win.h"

wxString AppIdentity::PlatformGetInstallDir() { return wxString(WinInstallDir().c_str()); }
