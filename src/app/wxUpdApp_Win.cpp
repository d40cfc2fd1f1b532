// Built only with the toolkit's Windows port; the hand-over itself is
// backend/InstallerHandover_win.cpp, tested under wine.
#include "app/wxUpdApp_Win.h"

#include "backend/InstallerHandover_win.h"

#include <wx/log.h>

void HandOverToInstallerAtExit()
{
    InstallerHandover& handover = InstallerHandover::Process();
    if (handover.Holding() && !handover.Resume())
        wxLogSysError("Failed to resume installer");
}
