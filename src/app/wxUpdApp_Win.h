// The exit hand-over of the Windows build (wxMSW only): wxUpdApp::OnExit
// calls it after the toolkit's base OnExit.
#ifndef WXUPDAPP_WIN_H
#define WXUPDAPP_WIN_H

// Lets the installer that the self-update started suspended run now that the
// program has shut down; one that cannot be resumed is terminated (and the
// failure logged with the system's message). Exits that never reach OnExit
// terminate it through the hand-over record's own end.
void HandOverToInstallerAtExit();

#endif
