// The native menu stand-in (NativeMenu.h) and its Linux showing as a toolkit menu.
#include "macstandin/NativeMenu.h"

#include <wx/menu.h>

#include <dlfcn.h>

typedef struct _GtkMenu GtkMenu;

NativeMenuItem::NativeMenuItem(const char* utf8Title, NativeAction action, const char* keyEquivalent)
    : m_title(utf8Title ? utf8Title : ""), m_keyEquivalent(keyEquivalent ? keyEquivalent : ""), m_action(action)
{
}

NativeMenuItem::~NativeMenuItem() = default;

std::unique_ptr<NativeMenuItem> NativeMenuItem::separatorItem()
{
    std::unique_ptr<NativeMenuItem> item(new NativeMenuItem);
    item->m_separator = true;
    return item;
}

void NativeMenuItem::setSubmenu(std::unique_ptr<NativeMenu> submenu)
{
    m_submenu = std::move(submenu);
}

bool NativeMenuItem::isEnabled() const
{
    if (m_separator)
        return false;
    return m_submenu || (m_target && m_action);
}

void NativeMenuItem::performAction()
{
    if (!m_separator && m_target && m_action)
        (m_target->*m_action)(this);
}

void NativeMenu::addItem(std::unique_ptr<NativeMenuItem> item)
{
    if (item)
        m_items.push_back(std::move(item));
}

void NativeMenu::removeAllItems()
{
    m_items.clear();
}

NativeMenuItem* NativeMenu::itemAtIndex(int index) const
{
    return index >= 0 && index < numberOfItems() ? m_items[size_t(index)].get() : nullptr;
}

void NativeMenu::willOpen()
{
    if (m_delegate)
        m_delegate->menuNeedsUpdate(this);
}

void NativeMenu::cancelTracking()
{
    if (!m_shownAs || !m_shownAs->m_menu)
        return;
    // The toolkit has no call of its own for it: GTK's, from the GTK library
    // the toolkit has loaded. Hiding the menu ends the toolkit's loop.
    using PopdownFunction = void (*)(GtkMenu*);
    static const PopdownFunction popdown =
        reinterpret_cast<PopdownFunction>(dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
    if (popdown)
        popdown(reinterpret_cast<GtkMenu*>(m_shownAs->m_menu));
}

wxMenu* NativeMenu::toToolkitMenu(int firstId, std::vector<NativeMenuItem*>& chosen) const
{
    auto* menu = new wxMenu;
    for (const auto& item : m_items) {
        if (item->isSeparatorItem()) {
            menu->AppendSeparator();
            continue;
        }
        // The title is shown as it is: no mnemonics in a native title.
        wxString title = wxString::FromUTF8(item->title());
        title.Replace("&", "&&");
        wxMenuItem* shown;
        if (item->submenu()) {
            shown = menu->AppendSubMenu(item->submenu()->toToolkitMenu(firstId, chosen), title);
        } else {
            const int id = firstId + int(chosen.size());
            chosen.push_back(item.get());
            const bool on = item->state() == NativeItemState::on;
            shown = on ? menu->AppendCheckItem(id, title) : menu->Append(id, title);
            if (on)
                shown->Check(true);
        }
        shown->Enable(item->isEnabled());
    }
    return menu;
}
