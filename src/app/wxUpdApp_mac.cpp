// The application's macOS-only steps: the program lives in the menu bar (the
// status item, made at start unless "noTaskbarMenu" was given, attached to
// the hidden frame's window and showing the tray icon's menu), bringing it
// to the front activates the whole program; as on Linux, the session's end
// and Ctrl+C close it normally and a program started from a terminal keeps
// its standard streams.
#include "app/wxUpdApp.h"

#include "app/MacStatusBar.h"
#include "app/wxUpdFrame.h"
#include "macstandin/NativeApplication.h"

#include <csignal>
#include <cstdio>

void wxUpdApp::PlatformStartUp()
{
    SetSignalHandler(SIGTERM, OnTerminateSignal);
    SetSignalHandler(SIGINT, OnTerminateSignal);
    if (!m_cmdLine.noTaskbarMenu)
        m_macStatusBar = new MacStatusBar;
}

void wxUpdApp::OnTerminateSignal(int)
{
    wxGetApp().ExitWithCode(0);
}

void wxUpdApp::OnAnotherInstanceRunning()
{
    std::fputs("Updater is already running\n", stderr);
}

void wxUpdApp::SetUpStandardStreams() {}

void wxUpdApp::AttachStatusItem(wxUpdFrame& frame)
{
    if (!m_macStatusBar)
        return;
    m_macStatusBar->SetFrontCarbonWindow(NativeWindowRefOf(&frame), false);
    m_macStatusBar->SetTaskBarIcon(frame.GetTaskBarIcon());
}

void wxUpdApp::FinishStartUp() {}

void wxUpdApp::PlatformExit() {}

void wxUpdApp::BringAppFrameToFront(wxFrame*)
{
    // The whole program comes to the front; the hidden frame stays hidden.
    NativeApplication::activateIgnoringOtherApps();
}
