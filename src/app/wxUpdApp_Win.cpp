// The application's Windows-only steps: the console of the command prompt
// that started the program, the dashboard opened at start, the frame shown,
// and the downloaded installer let run once the program has shut down. The
// Win32 halves are app/ConsoleStreams_win.cpp and
// backend/InstallerHandover_win.cpp, tested under wine.
#include "app/wxUpdApp.h"

#include "app/ConsoleStreams_win.h"
#include "backend/InstallerHandover_win.h"

#include <wx/frame.h>
#include <wx/log.h>
#include <wx/utils.h>

void wxUpdApp::PlatformStartUp() {}

void wxUpdApp::OnAnotherInstanceRunning()
{
    // The running instance is reached through the dashboard.
    LaunchOrbitaWebSite();
    wxMilliSleep(500);
}

void wxUpdApp::SetUpStandardStreams()
{
    if (AttachParentConsoleStreams(!m_cmdLine.keepStdout, !m_cmdLine.keepStderr))
        wxLog::SetLogLevel(10000);
}

// The notification area's icon shows the menu and the balloons itself.
void wxUpdApp::AttachStatusItem(wxUpdFrame&) {}

void wxUpdApp::FinishStartUp()
{
    if (!m_cmdLine.noBrowser)
        LaunchOrbitaWebSite();
}

void wxUpdApp::PlatformExit()
{
    // The installer the self-update started suspended runs now; one that
    // cannot be resumed is terminated.
    InstallerHandover& handover = InstallerHandover::Process();
    if (handover.Holding() && !handover.Resume())
        wxLogSysError("Failed to resume installer");
}

void wxUpdApp::BringAppFrameToFront(wxFrame* frame)
{
    if (frame)
        SetForegroundWindow((HWND)frame->GetHWND());
}
