/*
 * Builds the tray popup menu from the current device and update state, and passes menu choices and
 * left double-clicks to the main frame as tray command ids. The menu is made anew on each request,
 * so its texts, ticks and greyed entries are those of the moment it opens. On GTK the open menu is
 * also remembered, so that DismissPopupMenu can close it and have PopupMenu schedule the follow-up
 * once the toolkit has let go of it.
 */
#include "app/TaskBarIcon.h"

#include "app/TrayCommands.h"

#include "app/wxUpdApp.h"
#include "app/wxUpdFrame.h"
#include "base/CVLog.h"
#include "settings/AppStorage.h"

#include <wx/menu.h>
#include <wx/notifmsg.h> // destroys the Linux balloon member

#ifdef __WXGTK__
#include <dlfcn.h>

typedef struct _GtkMenu GtkMenu;
#endif

TaskBarIcon::TaskBarIcon()
{
    // Bound without an id, so a choice of any entry arrives here and its id becomes the command
    // unchanged.
    Bind(wxEVT_MENU, &TaskBarIcon::RaiseTaskBarEvent, this);
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &TaskBarIcon::OnLeftButtonDClick, this);
    StartBalloons();
}

TaskBarIcon::~TaskBarIcon()
{
    // Runs while the members are still alive: on Linux it stops the timer and closes the balloon,
    // whose handlers capture this object.
    EndBalloons();
}

void TaskBarIcon::RaiseTaskBarEvent(wxCommandEvent& event)
{
    if (m_frame)
        m_frame->OnTaskBarEventRaised(event.GetId());
}

void TaskBarIcon::OnLeftButtonDClick(wxTaskBarIconEvent&)
{
    wxUpdApp::BringAppFrameToFront(m_frame);
    if (m_frame)
        m_frame->OnTaskBarEventRaised(e_tray_myDevices);
}

wxMenu* TaskBarIcon::CreatePopupMenu() { return CreatePopupMenuWithOptions(false); }

wxMenu* TaskBarIcon::CreatePopupMenuWithOptions(bool fullMenu)
{
    auto* menu = new wxMenu;
    unsigned percent = 0;
    // Read once, so the status line, the update entries and Quit agree within one menu.
    const bool midUpdate = m_frame && m_frame->DeviceIsMidUpdate(&percent);
    wxString status;
    if (midUpdate)
        status = _("Corvane Updating Now") + wxString::Format(": %d%%", (int)(m_frame ? m_frame->GetFWUpdateProgressPercent() : 0));
    else if (m_frame && (m_frame->IsDevicePresent() || m_frame->IsDongleOnlyPresent()))
        status = _("Corvane Plugged In");
    else
        status = _("Corvane Not Plugged In");
    menu->AppendCheckItem(wxID_ANY, status)->Enable(false);
    menu->AppendSeparator();
    const bool canUpdate = m_frame && m_frame->NumDevices() > 0 && !midUpdate;
    menu->AppendCheckItem(wxID_ANY, _("Big Tolvan"))->Enable(false);
    menu->AppendCheckItem(e_tray_updateDfu, "  Update from local DFU package")->Enable(canUpdate);
    menu->AppendSeparator();
    menu->AppendCheckItem(wxID_ANY, _("Mini Tolvan / KIRO by Corvane"))->Enable(false);
    menu->AppendCheckItem(e_tray_updateCvz, "  Update from local CVZ package")->Enable(canUpdate);
    menu->AppendSeparator();
    menu->AppendCheckItem(e_tray_autoStart, _("Auto-Start Corvane Updater"))
        ->Check(AppStorage::GetLaunchAppUponComputerStarts());
    menu->Append(e_tray_myDevices, _("My Devices"));
    menu->Append(e_tray_about, _("About..."));
    if (fullMenu || kQuitInEveryMenu) {
        menu->AppendSeparator();
        // Greyed during an update, so the program cannot be quit from this menu midway.
        menu->Append(e_tray_quit, _("&Quit"))->Enable(!midUpdate);
    }
    menu->UpdateUI();
    return menu;
}

#ifdef __WXGTK__
bool TaskBarIcon::PopupMenu(wxMenu* menu)
{
    // Keeps the outer menu for nested calls. If B opens while A is shown, m_shownMenu goes back to
    // A when B closes, and the follow-up waits until A has closed too.
    wxMenu* const outer = m_shownMenu;
    m_shownMenu = menu;
    const bool shown = wxTaskBarIcon::PopupMenu(menu);
    m_shownMenu = outer;
    if (!m_shownMenu && m_afterPopup) {
        // The toolkit still uses the menu and this icon on return: what was
        // asked for runs from the event loop.
        CallAfter(m_afterPopup);
        m_afterPopup = nullptr;
    }
    return shown;
}
#endif

bool TaskBarIcon::DismissPopupMenu(std::function<void()> then)
{
#ifdef __WXGTK__
    if (!m_shownMenu)
        return false;
    // Stored before the menu is closed, because PopupMenu looks for it as soon as the toolkit's
    // loop returns. A second call before then replaces the first callback.
    m_afterPopup = std::move(then);
    if (!m_shownMenu->m_menu)
        return true;
    // The toolkit has no call of its own for it: GTK's, from the GTK library
    // the toolkit has loaded. Hiding the menu ends the toolkit's loop.
    using PopdownFunction = void (*)(GtkMenu*);
    static const PopdownFunction popdown =
        reinterpret_cast<PopdownFunction>(dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
    // Still true without the GTK function: the callback stays stored and runs when the user closes
    // the menu.
    if (!popdown) {
        CV_LOG_ERROR("The tray menu cannot be closed: no gtk_menu_popdown");
        return true;
    }
    CV_LOG_INFO("Closing the open tray menu");
    popdown(reinterpret_cast<GtkMenu*>(m_shownMenu->m_menu));
    return true;
#else
    return false;
#endif
}

wxMenu* TaskBarIcon::CreateDevelopmentSubmenu()
{
    // No menu attaches the development commands in this release.
    return BuildTrayDevelopmentMenu(m_app ? m_app->GetAppStorage() : nullptr);
}
