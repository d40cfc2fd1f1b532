// Tray balloons of the Windows build, over the toolkit's own tray icon
// (wxMSW only; never compiled by the Linux build). The request and the
// notification mapping are app/TrayBalloon_win.cpp, tested under wine.
//
// The Windows build declares, in TaskBarIcon (under __WXMSW__):
//   bool ShowBalloon(const wxString& title, const wxString& text, unsigned timeoutMs, int infoFlags);
//   WXLRESULT WindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam);
// and takes ShowNotificationBalloon and HideNotificationBalloon from here in
// place of the notification-message bodies of TaskBarIcon.cpp.
#include "app/TaskBarIcon.h"
#include "app/TrayBalloon_win.h"
#include "app/wxUpdFrame.h"

namespace {
// The id under which the toolkit's MSW tray icon adds its icon to the shell.
const UINT kToolkitTrayIconId = 99;
}  // namespace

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
    return ShowBalloon(title, text, 0xFFFFFFFF, NIIF_INFO);
}

bool TaskBarIcon::HideNotificationBalloon()
{
    // An empty balloon removes the one shown; no tray command follows.
    return ShowBalloon(wxString(), wxString(), 0xFFFFFFFF, NIIF_INFO);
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
