// The application's Linux-only steps: the session's end and Ctrl+C close the
// program normally; the frame stays hidden behind the tray icon; a program
// started from a terminal keeps its standard streams.
#include "app/wxUpdApp.h"
#include "app/wxUpdFrame.h"

#include <wx/frame.h>

#include <csignal>
#include <cstdio>

void wxUpdApp::PlatformStartUp()
{
    // Asked to end by the session or a terminal: the normal shutdown (handled
    // from the event loop, also when the request comes during start-up).
    SetSignalHandler(SIGTERM, OnTerminateSignal);
    SetSignalHandler(SIGINT, OnTerminateSignal);
}

void wxUpdApp::OnTerminateSignal(int)
{
    // A command-line action that had not reported did not succeed.
    wxUpdApp& app = wxGetApp();
    if (wxUpdFrame* frame = app.GetFrame())
        frame->StopCommandLine();
    app.ExitWithCode(app.GetExitCode());
}

void wxUpdApp::OnAnotherInstanceRunning()
{
    std::fputs("Updater is already running\n", stderr);
}

void wxUpdApp::SetUpStandardStreams() {}

void wxUpdApp::AttachStatusItem(wxUpdFrame&) {}

void wxUpdApp::FinishStartUp() {}

void wxUpdApp::PlatformExit() {}

void wxUpdApp::BringAppFrameToFront(wxFrame* frame)
{
    // The frame lives hidden behind the tray icon; raising a hidden window
    // would show it (an empty frame behind every later dialog).
    if (frame && frame->IsShown())
        frame->Raise();
}
