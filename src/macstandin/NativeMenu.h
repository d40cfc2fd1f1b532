// The platform's native menu, in our stand-in of the macOS application
// frameworks (see NativeApplication.h): items with a UTF-8 title, a key
// equivalent, a target and an action, a represented object, an on/off state
// and a submenu, and a delegate asked to update the menu each time it opens.
// The platform enables an item that has a submenu, or a target and an
// action; it shows any other item disabled. On Linux the menu is shown as a
// toolkit menu built from it at each opening.
#ifndef NATIVEMENU_H
#define NATIVEMENU_H

#include <memory>
#include <string>
#include <vector>

class wxMenu;
class NativeMenu;
class NativeMenuItem;

// An object that can be an item's target. An item's action is one of its
// member functions, called with the item as sender.
class NativeActionTarget {
public:
    virtual ~NativeActionTarget() = default;
};
using NativeAction = void (NativeActionTarget::*)(NativeMenuItem* sender);

enum class NativeItemState { off, on };

class NativeMenuItem {
public:
    NativeMenuItem(const char* utf8Title, NativeAction action, const char* keyEquivalent);
    ~NativeMenuItem();
    NativeMenuItem(const NativeMenuItem&) = delete;
    NativeMenuItem& operator=(const NativeMenuItem&) = delete;
    static std::unique_ptr<NativeMenuItem> separatorItem();

    bool isSeparatorItem() const { return m_separator; }
    const std::string& title() const { return m_title; }
    void setTitle(const char* utf8Title) { m_title = utf8Title; }
    const std::string& keyEquivalent() const { return m_keyEquivalent; }
    NativeActionTarget* target() const { return m_target; }
    void setTarget(NativeActionTarget* target) { m_target = target; }
    NativeAction action() const { return m_action; }
    void setAction(NativeAction action) { m_action = action; }
    void* representedObject() const { return m_representedObject; }
    void setRepresentedObject(void* object) { m_representedObject = object; }
    NativeItemState state() const { return m_state; }
    void setState(NativeItemState state) { m_state = state; }
    NativeMenu* submenu() const { return m_submenu.get(); }
    void setSubmenu(std::unique_ptr<NativeMenu> submenu);

    // Whether the platform lets the user choose the item.
    bool isEnabled() const;
    // What the platform does when the user chooses the item: the action
    // sent to the target; nothing for a disabled item.
    void performAction();

private:
    NativeMenuItem() = default;

    bool m_separator = false;
    std::string m_title, m_keyEquivalent;
    NativeActionTarget* m_target = nullptr; // not owned
    NativeAction m_action = nullptr;
    void* m_representedObject = nullptr;    // not owned
    NativeItemState m_state = NativeItemState::off;
    std::unique_ptr<NativeMenu> m_submenu;
};

class NativeMenuDelegate {
public:
    virtual ~NativeMenuDelegate() = default;
    virtual void menuNeedsUpdate(NativeMenu* menu) = 0;
};

class NativeMenu {
public:
    NativeMenu() = default;
    NativeMenu(const NativeMenu&) = delete;
    NativeMenu& operator=(const NativeMenu&) = delete;

    void addItem(std::unique_ptr<NativeMenuItem> item);
    void removeAllItems();
    int numberOfItems() const { return int(m_items.size()); }
    NativeMenuItem* itemAtIndex(int index) const;
    NativeMenuDelegate* delegate() const { return m_delegate; }
    void setDelegate(NativeMenuDelegate* delegate) { m_delegate = delegate; }

    // What the platform does as the user opens the menu, before showing it:
    // the delegate brings it up to date.
    void willOpen();
    // Closes the menu while the user has it open; nothing when it is closed.
    void cancelTracking();
    // Linux: the toolkit menu showing this menu while it is open, else null.
    void setShownAs(wxMenu* menu) { m_shownAs = menu; }

    // Linux: the menu as a new toolkit menu (the caller owns it). Each item
    // that can be chosen gets the id firstId + its index in `chosen`.
    wxMenu* toToolkitMenu(int firstId, std::vector<NativeMenuItem*>& chosen) const;

private:
    std::vector<std::unique_ptr<NativeMenuItem>> m_items;
    NativeMenuDelegate* m_delegate = nullptr; // not owned
    wxMenu* m_shownAs = nullptr;              // not owned
};

#endif
