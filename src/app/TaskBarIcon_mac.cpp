// The tray icon in the macOS build: the Dock icon, whose menu leaves "&Quit"
// to the menu-bar status item; the balloons are the status item's popup,
// which reports its clicks back here.
#include "app/TaskBarIcon.h"

#include "app/MacStatusBar.h"
#include "app/wxUpdApp.h"
#include "app/wxUpdFrame.h"

#include <wx/bmpbndl.h>

// The Dock's menu has no Quit; the status item asks for the full menu.
const bool TaskBarIcon::kQuitInEveryMenu = false;
const char* const TaskBarIcon::kStartImage = "/Graphics/corvane_icon.png";

namespace {
MacStatusBar* StatusItemOf(wxUpdApp* app)
{
    return app ? app->GetMacStatusBar() : nullptr;
}
} // namespace

bool TaskBarIcon::SetIcon(const wxBitmapBundle& icon, const wxString&)
{
    return icon.IsOk();
}

bool TaskBarIcon::RemoveIcon()
{
    return true;
}

void TaskBarIcon::StartBalloons() {}

void TaskBarIcon::EndBalloons() {}

bool TaskBarIcon::ShowNotificationBalloon(wxString title, wxString text)
{
    MacStatusBar* bar = StatusItemOf(m_app);
    if (!bar)
        return false;
    bar->PopupNotification(title + "\n\n" + text);
    return true;
}

bool TaskBarIcon::HideNotificationBalloon()
{
    MacStatusBar* bar = StatusItemOf(m_app);
    if (!bar)
        return false;
    bar->HideNotification();
    return true;
}

void TaskBarIcon::HandleBalloonClick()
{
    if (m_frame)
        m_frame->OnTaskBarEventRaised(e_tray_balloonClick);
}

void TaskBarIcon::HandleBalloonDismissal()
{
    if (m_frame)
        m_frame->OnTaskBarEventRaised(e_tray_balloonDismissed);
}
