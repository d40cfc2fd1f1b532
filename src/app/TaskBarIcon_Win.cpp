// The tray's balloons in the Windows build: the shell's balloon on the
// toolkit's own tray icon, its click and time-out read from the icon's
// messages. Filling the request and reading the notification are
// app/TrayBalloon_win.cpp, tested under wine.
#include "app/TaskBarIcon.h"

#include "app/TrayBalloon_win.h"
#include "app/wxUpdFrame.h"

namespace {
// The id under which the toolkit's tray icon adds its icon to the shell.
const UINT kToolkitTrayIconId = 99;
// The shell keeps the balloon up for as long as it allows.
const unsigned kBalloonTimeoutMs = 0xFFFFFFFF;
}  // namespace

// The notification area's menu is the program's only one.
const bool TaskBarIcon::kQuitInEveryMenu = true;
const char* const TaskBarIcon::kStartImage = "/Graphics/cvconsGrey.png";

void TaskBarIcon::StartBalloons() {}

void TaskBarIcon::EndBalloons() {}

bool TaskBarIcon::ShowBalloon(const wxString& title, const wxString& text, unsigned timeoutMs, int infoFlags)
{
    if (!IsIconInstalled() || !m_win)
        return false;
    NOTIFYICONDATAW request = BalloonRequest((HWND)m_win->GetHWND(), kToolkitTrayIconId, title.ToStdWstring(),
                                             text.ToStdWstring(), timeoutMs, (DWORD)infoFlags);
    return Shell_NotifyIconW(NIM_MODIFY, &request) == TRUE;
}

bool TaskBarIcon::ShowNotificationBalloon(wxString title, wxString text)
{
    return ShowBalloon(title, text, kBalloonTimeoutMs, NIIF_INFO);
}

bool TaskBarIcon::HideNotificationBalloon()
{
    // An empty balloon removes the one shown; no tray command follows.
    return ShowBalloon(wxString(), wxString(), kBalloonTimeoutMs, NIIF_INFO);
}

WXLRESULT TaskBarIcon::WindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam)
{
    int command = BalloonNotificationToTrayCommand((LPARAM)lParam);
    if (command != 0 && m_frame) {
        m_frame->OnTaskBarEventRaised(command);
        return 1;
    }
    return wxTaskBarIcon::WindowProc(message, wParam, lParam);
}
