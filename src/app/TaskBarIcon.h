// The program's tray icon (on Linux an icon in the desktop's system tray,
// standing in for the status item of the menu bar): its popup menu, the
// notification balloons, and every menu choice, balloon click, balloon
// dismissal or time-out and double-click turned into one tray command id for
// the main frame (wxUpdFrame::OnTaskBarEventRaised).
#ifndef TASKBARICON_H
#define TASKBARICON_H

#include <wx/taskbar.h>
#include <wx/timer.h>

#include <functional>
#include <memory>

class wxUpdFrame;
class wxUpdApp;
class wxMenu;
class wxNotificationMessage;
class wxCommandEvent;
class wxTaskBarIconEvent;

// The integer commands of the tray menu and balloons.
enum TrayCommandId {
    e_tray_balloonClick = 1,
    e_tray_balloonDismissed = 2,
    e_tray_about = 3,
    e_tray_quit = 4,
    e_tray_autoStart = 6,
    e_tray_myDevices = 7,
    e_tray_updateDfu = 8,
    e_tray_updateCvz = 11,
};

class TaskBarIcon : public wxTaskBarIcon {
public:
    TaskBarIcon();
    ~TaskBarIcon() override;

    void SetUpdFrame(wxUpdFrame* frame) { m_frame = frame; }
    void SetTaskbarAppReference(wxUpdApp* app) { m_app = app; }

    wxMenu* CreatePopupMenu() override;
    // A new menu the caller owns. On Linux the menu always ends with
    // "&Quit", as on Windows.
    virtual wxMenu* CreatePopupMenuWithOptions(bool fullMenu);
    virtual wxMenu* CreateDevelopmentSubmenu();

#ifdef __WXGTK__
    // Shows the menu; the toolkit returns only once the menu is closed,
    // running the events meanwhile in a loop of its own.
    bool PopupMenu(wxMenu* menu) override;
#endif
    // Takes the popup menu down if it is open: the toolkit shows it in a
    // loop of its own, and the program cannot end before that loop returns.
    // `then` runs (from the event loop) once the toolkit is done with the
    // menu and this icon, so it may delete the icon. False, and `then` is
    // dropped, when no menu is open.
    bool DismissPopupMenu(std::function<void()> then);

    // Shows a notification with the title and text; false when nothing could
    // be shown. A new balloon replaces the one shown. A balloon nobody
    // clicks is dismissed after kBalloonTimeoutMs (tray command 2).
    bool ShowNotificationBalloon(wxString title, wxString text);
    bool HideNotificationBalloon();
    bool IsBalloonShown() const { return m_balloon != nullptr; }
    void HandleBalloonClick();
    void HandleBalloonDismissal();

    static constexpr int kBalloonTimeoutMs = 10000;

private:
    void RaiseTaskBarEvent(wxCommandEvent& event);
    void OnLeftButtonDClick(wxTaskBarIconEvent& event);
    void OnBalloonTimer(wxTimerEvent& event);
    void DropBalloon();

    wxUpdFrame* m_frame = nullptr;
    wxUpdApp* m_app = nullptr;
    std::unique_ptr<wxNotificationMessage> m_balloon;
    wxTimer m_balloonTimer;
    wxMenu* m_shownMenu = nullptr; // the popup menu while it is open
    std::function<void()> m_afterPopup;
};

#endif
