// The status item of the menu bar: the tray icon's full menu as the item's
// native menu (rebuilt from the toolkit menu each time it opens), the item's
// status graphic, and the notification balloons as a small popup attached to
// the item by an arrow. A click on the popup's close mark dismisses it (tray
// command 2), any other click on it is a balloon click (tray command 1); both
// go through the tray icon.
//
// Built on our own stand-in of the platform's status item, menu, text field
// and attached window (NativeApplication.h and its neighbours), which has
// Linux bodies on the toolkit. The Linux program keeps its tray icon and does
// not create this object.
#ifndef MACSTATUSBAR_H
#define MACSTATUSBAR_H

#include "macstandin/NativeMenu.h"
#include "macstandin/NativeTextField.h"

#include <wx/string.h>

#include <memory>
#include <vector>

class AttachedWindow;
class MacStatusBar;
class NativeStatusItem;
class TaskBarIcon;
class wxEvtHandler;
class wxMenu;

// The native menu's delegate: rebuilds the menu each time it opens.
class cvNSMenuHandler : public NativeMenuDelegate {
public:
    void setMacStatusBar(MacStatusBar* bar) { m_macStatusBar = bar; }
    void menuNeedsUpdate(NativeMenu* menu) override;

private:
    MacStatusBar* m_macStatusBar = nullptr;
};

// The target of every enabled native item: posts the toolkit item's menu
// command to the event handler (the tray icon).
class cvNSMenuItemTarget : public NativeActionTarget {
public:
    void setWxEvtHandler(wxEvtHandler* handler) { m_handler = handler; }
    wxEvtHandler* wxEvtHandlerOf() const { return m_handler; }
    void cvMenuItemAction(NativeMenuItem* sender);

private:
    wxEvtHandler* m_handler = nullptr;
};

// The popup's text field: a click on it is a click on the popup.
class customTextField : public NativeTextField {
public:
    using NativeTextField::NativeTextField;
    void setMacStatusBar(MacStatusBar* bar) { m_macStatusBar = bar; }
    void mouseDown(const NativeEvent& event) override;

private:
    MacStatusBar* m_macStatusBar = nullptr;
};

class MacStatusBar {
public:
    MacStatusBar();
    ~MacStatusBar();
    MacStatusBar(const MacStatusBar&) = delete;
    MacStatusBar& operator=(const MacStatusBar&) = delete;

    void SetTaskBarIcon(TaskBarIcon* icon);
    void SetFrontCarbonWindow(OpaqueWindowPtr* window, bool makeFront);
    void SetStatusGraphic(wxString imagePath, wxString text);
    void PopupNotification(wxString text);
    void HideNotification();
    void HandlePopupNotificationClick(bool onCloseMark);
    // Closes the item's menu if the user has it open: the program cannot end
    // while the platform tracks it.
    void CancelMenuTracking();
    // `menu` is the native menu (NativeMenu*).
    void RebuildNSMenu(void* menu);
    void FillNSMenuFromWxMenu(void* menu, wxMenu* wxmenu);

    // What the object shows, for those that look at it.
    NativeStatusItem* GetStatusItem() const { return m_statusItem.get(); }
    NativeMenu* GetNSMenu() const { return m_menu.get(); }
    AttachedWindow* GetPopupWindow() const { return m_popupWindow.get(); }
    customTextField* GetPopupTextField() const { return m_popupTextField.get(); }

private:
    std::unique_ptr<NativeStatusItem> m_statusItem;
    std::unique_ptr<NativeMenu> m_menu;
    std::unique_ptr<cvNSMenuHandler> m_menuHandler;
    std::unique_ptr<AttachedWindow> m_popupWindow;
    std::unique_ptr<customTextField> m_popupTextField;
    std::unique_ptr<wxMenu> m_wxMenu; // the toolkit menu the native menu was last built from
    TaskBarIcon* m_taskBarIcon = nullptr;
    std::unique_ptr<cvNSMenuItemTarget> m_menuItemTarget;
    // Targets replaced while items of the native menu still point at them;
    // they go when the menu is next rebuilt.
    std::vector<std::unique_ptr<cvNSMenuItemTarget>> m_replacedItemTargets;
    std::unique_ptr<NativeAutoreleasePool> m_pool;
};

#endif
