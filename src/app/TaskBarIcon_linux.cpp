// The tray's balloons on Linux: a desktop notification of the toolkit, with
// a timer standing in for a time-out the notification server may not report.
#include "app/TaskBarIcon.h"

#include "app/wxUpdFrame.h"
#include "base/CVLog.h"

#include <wx/notifmsg.h>

// As on Windows, the tray's menu is the only one: it always offers Quit.
const bool TaskBarIcon::kQuitInEveryMenu = true;
const char* const TaskBarIcon::kStartImage = "/Graphics/cvconsGrey.png";

void TaskBarIcon::StartBalloons()
{
    Bind(wxEVT_TIMER, &TaskBarIcon::OnBalloonTimer, this, m_balloonTimer.GetId());
}

void TaskBarIcon::EndBalloons()
{
    m_balloonTimer.Stop();
    DropBalloon();
}

bool TaskBarIcon::ShowNotificationBalloon(wxString title, wxString text)
{
    DropBalloon();
    m_balloon.reset(new wxNotificationMessage(title, text));
    m_balloon->Bind(wxEVT_NOTIFICATION_MESSAGE_CLICK, [this](wxCommandEvent&) { HandleBalloonClick(); });
    m_balloon->Bind(wxEVT_NOTIFICATION_MESSAGE_DISMISSED, [this](wxCommandEvent&) { HandleBalloonDismissal(); });
    if (!m_balloon->Show(kBalloonTimeoutMs / 1000)) {
        CV_LOG_WARNING("The notification could not be shown");
        m_balloon.reset();
        return false;
    }
    // The toolkit does not always tell when a notification times out: this
    // timer stands in for it.
    m_balloonTimer.StartOnce(kBalloonTimeoutMs);
    return true;
}

bool TaskBarIcon::HideNotificationBalloon()
{
    m_balloonTimer.Stop();
    if (!m_balloon)
        return false;
    DropBalloon();
    return true;
}

void TaskBarIcon::DropBalloon()
{
    if (m_balloon) {
        m_balloon->Close();
        m_balloon.reset();
    }
}

void TaskBarIcon::HandleBalloonClick()
{
    m_balloonTimer.Stop();
    CallAfter([this] { DropBalloon(); });
    if (m_frame)
        m_frame->OnTaskBarEventRaised(e_tray_balloonClick);
}

void TaskBarIcon::HandleBalloonDismissal()
{
    m_balloonTimer.Stop();
    CallAfter([this] { DropBalloon(); });
    if (m_frame)
        m_frame->OnTaskBarEventRaised(e_tray_balloonDismissed);
}

void TaskBarIcon::OnBalloonTimer(wxTimerEvent&) { HandleBalloonDismissal(); }
