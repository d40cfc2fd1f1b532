// Tray balloons of the Windows build, over the toolkit's tray icon (wxMSW
// only: the icon's window and id are the toolkit's). The request itself and
// the notification mapping are app/TrayBalloon_win.cpp, tested on their own.
#include "app/TaskBarIcon.h"
#include "app/TrayBalloon_win.h"
#include "app/wxUpdFrame.h"

bool TaskBarIcon::ShowBalloon(const wxString& title, const wxString& text, unsigned timeoutMs, int infoFlags)
{
    if (!IsIconInstalled())
        return false;
    NOTIFYICONDATAW request = BalloonRequest(GetHwndOf(m_win), (UINT)m_iconAdded, title.ToStdWstring(),
                                             text.ToStdWstring(), timeoutMs, (DWORD)infoFlags);
    return Shell_NotifyIconW(NIM_MODIFY, &request) == TRUE;
}

bool TaskBarIcon::ShowNotificationBalloon(const wxString& title, const wxString& text)
{
    return ShowBalloon(title, text, 0xFFFFFFFF, NIIF_INFO);
}

void TaskBarIcon::HideNotificationBalloon() { ShowBalloon(wxString(), wxString(), 0xFFFFFFFF, NIIF_INFO); }

WXLRESULT TaskBarIcon::WindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam)
{
    int command = BalloonNotificationToTrayCommand((LPARAM)lParam);
    if (command != 0 && m_frame) {
        m_frame->OnTaskBarEventRaised(command);
        return 1;
    }
    return wxTaskBarIcon::WindowProc(message, wParam, lParam);
}
