// The program's tray icon (on Linux an icon in the desktop's system tray,
// standing in for the status item of the menu bar; in the macOS build the
// Dock icon, with the status item showing its menu and balloons): its popup
// menu, the notification balloons, and every menu choice, balloon click,
// balloon dismissal or time-out and double-click turned into one tray command
// id for the main frame (wxUpdFrame::OnTaskBarEventRaised).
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
    // A new menu the caller owns. It ends with "&Quit" when `fullMenu` is
    // set (the status item's menu) or kQuitInEveryMenu (on Linux and
    // Windows, where this icon's menu is the only one).
    virtual wxMenu* CreatePopupMenuWithOptions(bool fullMenu);
    static const bool kQuitInEveryMenu;
    // The image the icon starts with, under the resources folder.
    static const char* const kStartImage;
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

#ifdef UPD_MAC_FLAVOUR
    // The Dock icon. This build has no Dock (the menu-bar status item is the
    // program's face): nothing is shown.
    bool SetIcon(const wxBitmapBundle& icon, const wxString& tooltip = wxString()) override;
    bool RemoveIcon() override;
#endif

    // Shows a notification with the title and text; false when nothing could
    // be shown. A new balloon replaces the one shown. A click on it raises
    // tray command 1, its dismissal or time-out tray command 2.
    // (TaskBarIcon_linux.cpp: a desktop notification; TaskBarIcon_mac.cpp:
    // the popup of the application's menu-bar status item;
    // TaskBarIcon_Win.cpp: the shell's balloon on the toolkit's tray icon.)
    bool ShowNotificationBalloon(wxString title, wxString text);
    // Takes the shown balloon away without a tray command.
    bool HideNotificationBalloon();

#ifdef __WXMSW__
    // Sends the balloon (title, text, time-out in ms, the shell's info flags)
    // to the shell; false when the icon is not installed or the shell refused.
    bool ShowBalloon(const wxString& title, const wxString& text, unsigned timeoutMs, int infoFlags);

protected:
    // The tray icon's own messages: the shell's balloon click and time-out
    // become tray commands 1 and 2; the rest go to the toolkit.
    WXLRESULT WindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam) override;
#else
    void HandleBalloonClick();
    void HandleBalloonDismissal();
#endif
#if !defined(__WXMSW__) && !defined(UPD_MAC_FLAVOUR)
    bool IsBalloonShown() const { return m_balloon != nullptr; }

    // A balloon nobody clicks is dismissed after this long.
    static constexpr int kBalloonTimeoutMs = 10000;
#endif

private:
    void RaiseTaskBarEvent(wxCommandEvent& event);
    void OnLeftButtonDClick(wxTaskBarIconEvent& event);
    // The platform's balloons are set up with the icon and taken down with it.
    void StartBalloons();
    void EndBalloons();

    wxUpdFrame* m_frame = nullptr;
    wxUpdApp* m_app = nullptr;
    wxMenu* m_shownMenu = nullptr; // the popup menu while it is open
    std::function<void()> m_afterPopup;
#if !defined(__WXMSW__) && !defined(UPD_MAC_FLAVOUR)
    void OnBalloonTimer(wxTimerEvent& event);
    void DropBalloon();

    std::unique_ptr<wxNotificationMessage> m_balloon;
    wxTimer m_balloonTimer{this};
#endif
};

#endif
