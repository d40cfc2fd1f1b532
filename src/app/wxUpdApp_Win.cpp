// The exit hand-over of the Windows build (wxMSW only): the installer that
// the self-update started suspended runs once the program has shut down.
// When it cannot be resumed it is terminated (backend/InstallerHandover_win);
// exits that never reach OnExit terminate it through the record's own end.
#include "app/wxUpdApp.h"
#include "backend/InstallerHandover_win.h"

#include <wx/log.h>

int wxUpdApp::OnExit()
{
    int result = wxApp::OnExit();
    InstallerHandover& handover = InstallerHandover::Process();
    if (handover.Holding() && !handover.Resume())
        wxLogSysError("Failed to resume installer");
    return result;
}
