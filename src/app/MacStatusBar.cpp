/*
 * Keeps a status item with a native menu and at most one notification popup, and passes the user's
 * actions to the tray icon. When the menu opens, its delegate calls RebuildNSMenu, which asks the
 * tray icon for a toolkit menu and copies it item by item into the native one. A chosen item comes
 * back through cvMenuItemAction as a queued menu event, and a popup click through
 * HandlePopupNotificationClick. Native items hold plain pointers to toolkit items and to the
 * action target, so both must outlive them.
 */
#include "app/MacStatusBar.h"

#include "macstandin/AttachedWindow.h"
#include "macstandin/NativeStatusItem.h"
#include "app/TaskBarIcon.h"

#include <wx/menu.h>

#include <cstdio>

namespace {

// The popup's close mark and its place.
const wxUniChar kCloseMark(0x2A02);
// Measured from the window's left edge; a click at exactly 30 still counts as on the mark.
const double kCloseMarkWidth = 30;
const double kCloseMarkDrop = 9;  // below the text field's height, from the window's bottom

// The popup's measures, in points.
const NativeRect kTextFieldFrame{{10, 10}, {400, 17}};
const char* const kPopupFontName = "Lucida Grande";
const double kPopupFontSize = 12;
const double kPopupDistance = 2;
const double kPopupBorderWidth = 0;
const double kPopupViewMargin = 12;
const double kPopupArrowBaseWidth = 20;
const double kPopupArrowHeight = 16;
const double kPopupCornerRadius = 8;

} // namespace

// The status item's own window, as a category of the status item class adds it.
namespace myExtension {
NativeRect getPosition(const NativeStatusItem& item)
{
    // Without a window this is an empty rectangle at the origin, and a popup would then attach at
    // (-2, 0).
    return item.windowFrame().value_or(NativeRect{});
}
} // namespace myExtension

void cvNSMenuHandler::menuNeedsUpdate(NativeMenu* menu)
{
    if (m_macStatusBar)
        m_macStatusBar->RebuildNSMenu(menu);
}

void cvNSMenuItemTarget::cvMenuItemAction(NativeMenuItem* sender)
{
    // The pointer leads into the toolkit menu held by MacStatusBar, valid until the next rebuild
    // removes the native items.
    auto* item = sender ? static_cast<wxMenuItem*>(sender->representedObject()) : nullptr;
    if (!m_handler || !item)
        return;
    wxCommandEvent event(wxEVT_MENU, item->GetId());
    // Queued rather than handled here, so the command runs later from the event loop. The event
    // carries only the id and does not depend on the menu item surviving.
    m_handler->AddPendingEvent(event);
}

void customTextField::mouseDown(const NativeEvent& event)
{
    if (!m_macStatusBar)
        return;
    const NativePoint mouse = event.mouseLocation;
    const NativeRect window = windowFrame();
    // Both tests are relative to the popup window. With a field 17 high, the mark takes x up to 30
    // and y from 8 upwards.
    const bool onCloseMark = mouse.x - window.origin.x <= kCloseMarkWidth &&
                             mouse.y - window.origin.y >= frame().size.height - kCloseMarkDrop;
    // The popup, this field with it, is gone on return.
    m_macStatusBar->HandlePopupNotificationClick(onCloseMark);
}

MacStatusBar::MacStatusBar()
{
    NativeApplication::load();
    m_pool.reset(new NativeAutoreleasePool);
    m_statusItem = NativeStatusBar::systemStatusBar().statusItemWithLength(NativeVariableStatusItemLength);
    m_statusItem->setHighlightMode(true);
    m_menu.reset(new NativeMenu);
    m_menuHandler.reset(new cvNSMenuHandler);
    // The delegate is in place before the menu is attached to the item, so the first opening can
    // already fill it.
    m_menuHandler->setMacStatusBar(this);
    m_menu->setDelegate(m_menuHandler.get());
    m_statusItem->setMenu(m_menu.get());
}

MacStatusBar::~MacStatusBar()
{
    HideNotification();
    // The item goes first here: it points at the menu, which it does not own.
    m_statusItem.reset();
    // The menu goes before its delegate, and the toolkit menu last, since native items point into
    // it.
    m_menu.reset();
    m_menuHandler.reset();
    m_pool.reset();
    m_wxMenu.reset();
}

void MacStatusBar::SetTaskBarIcon(TaskBarIcon* icon)
{
    m_taskBarIcon = icon;
    if (!icon)
        fputs("removing taskbar icon?\n", stderr);
    // Items already in the native menu still point at the old target, so it is kept until
    // RebuildNSMenu has removed them.
    if (m_menuItemTarget)
        m_replacedItemTargets.push_back(std::move(m_menuItemTarget));
    m_menuItemTarget.reset(new cvNSMenuItemTarget);
    m_menuItemTarget->setWxEvtHandler(icon);
}

void MacStatusBar::SetFrontCarbonWindow(OpaqueWindowPtr* windowRef, bool makeFront)
{
    NativeApplication::activateIgnoringOtherApps();
    NativeWindow window(windowRef);
    if (makeFront)
        window.makeKeyAndOrderFront();
    NativeApplication::activateIgnoringOtherApps();
    if (m_popupTextField)
        window.addSubviewToContentView(*m_popupTextField);
}

void MacStatusBar::SetStatusGraphic(wxString imagePath, wxString text)
{
    m_statusItem->setImage(NativeImage::imageWithContentsOfFile(imagePath.utf8_str()));
    // The text goes to the second item. The menu is empty until it is first opened, so the count
    // is checked, and the next rebuild replaces this title.
    if (m_menu->numberOfItems() >= 2)
        m_menu->itemAtIndex(1)->setTitle(text.utf8_str());
}

void MacStatusBar::PopupNotification(wxString text)
{
    const wxString shown = wxString(kCloseMark) + "   " + text;
    // Only one popup exists at a time; a new text replaces the one showing.
    HideNotification();

    const NativeRect item = myExtension::getPosition(*m_statusItem);
    // Two points left of the item's centre, at its lower edge: an item at x 100 that is 30 wide
    // gives 113.
    const NativePoint attachAt{item.origin.x + item.size.width / 2 - 2, item.origin.y};

    m_popupTextField.reset(new customTextField(kTextFieldFrame));
    m_popupTextField->setBezeled(false);
    m_popupTextField->setDrawsBackground(false);
    m_popupTextField->setEditable(false);
    m_popupTextField->setSelectable(false);
    m_popupTextField->setStringValue(shown.utf8_str());
    m_popupTextField->setFont(NativeFont::fontWithName(kPopupFontName, kPopupFontSize));
    // Comes after the text and font, which decide the size. The resulting height also feeds the
    // close mark test in mouseDown.
    m_popupTextField->sizeToFit();
    m_popupTextField->setMacStatusBar(this);

    m_popupWindow.reset(new AttachedWindow(m_popupTextField.get(), attachAt, nullptr, e_attachedBelow,
                                           kPopupDistance));
    m_popupWindow->setBorderWidth(kPopupBorderWidth);
    m_popupWindow->setViewMargin(kPopupViewMargin);
    m_popupWindow->setArrowBaseWidth(kPopupArrowBaseWidth);
    m_popupWindow->setArrowHeight(kPopupArrowHeight);
    m_popupWindow->setCornerRadius(kPopupCornerRadius);
    m_popupWindow->setBorderColor(m_popupTextField->textColor());

    m_popupWindow->makeKeyAndOrderFront();
    NativeApplication::activateIgnoringOtherApps();
}

void MacStatusBar::HideNotification()
{
    // The window was built around a plain pointer to the field, so it goes first.
    m_popupWindow.reset();
    m_popupTextField.reset();
}

void MacStatusBar::HandlePopupNotificationClick(bool onCloseMark)
{
    // Hidden before the tray icon is told, so a new notification shown in response is not closed
    // by this click.
    HideNotification();
    if (!m_taskBarIcon)
        return;
    if (onCloseMark)
        m_taskBarIcon->HandleBalloonDismissal();
    else
        m_taskBarIcon->HandleBalloonClick();
}

void MacStatusBar::CancelMenuTracking()
{
    m_menu->cancelTracking();
}

void MacStatusBar::RebuildNSMenu(void* menu)
{
    fputs("Click on updater menu\n", stderr);
    auto* native = static_cast<NativeMenu*>(menu);
    // Native items go first because they point at the targets and toolkit items released next.
    native->removeAllItems();
    m_replacedItemTargets.clear(); // no item points at them any more
    m_wxMenu.reset();
    // The menu returned here is owned by m_wxMenu and stays until the next rebuild, as the new
    // native items refer to its items.
    if (m_taskBarIcon)
        m_wxMenu.reset(m_taskBarIcon->CreatePopupMenuWithOptions(true));
    else
        fputs("Not creating updater menu - taskbar icon is null?\n", stderr);
    // With no toolkit menu this adds nothing and the native menu stays empty.
    FillNSMenuFromWxMenu(native, m_wxMenu.get());
    if (m_popupWindow) {
        fputs("Activing pop-ups\n", stderr);
        NativeApplication::activateIgnoringOtherApps();
    }
}

void MacStatusBar::FillNSMenuFromWxMenu(void* menu, wxMenu* wxmenu)
{
    auto* native = static_cast<NativeMenu*>(menu);
    if (!wxmenu)
        return;
    for (wxMenuItem* item : wxmenu->GetMenuItems()) {
        if (item->GetId() == wxID_SEPARATOR) {
            native->addItem(NativeMenuItem::separatorItem());
            continue;
        }
        std::unique_ptr<NativeMenuItem> nativeItem(
            new NativeMenuItem(item->GetItemLabelText().utf8_str(), nullptr, ""));
        // A disabled item gets no target, action or submenu, even if the toolkit item has a
        // submenu; its check state is still copied below.
        if (item->IsEnabled()) {
            if (wxMenu* submenu = item->GetSubMenu()) {
                std::unique_ptr<NativeMenu> nativeSubmenu(new NativeMenu);
                // Recursion fills the submenu completely before the parent item takes ownership.
                // An item with a submenu gets no action of its own.
                FillNSMenuFromWxMenu(nativeSubmenu.get(), submenu);
                nativeItem->setSubmenu(std::move(nativeSubmenu));
            } else {
                nativeItem->setTarget(m_menuItemTarget.get());
                nativeItem->setAction(static_cast<NativeAction>(&cvNSMenuItemTarget::cvMenuItemAction));
                // All items share one target, so this pointer is how cvMenuItemAction tells which
                // was chosen.
                nativeItem->setRepresentedObject(item);
            }
        }
        if (item->IsCheckable())
            nativeItem->setState(item->IsChecked() ? NativeItemState::on : NativeItemState::off);
        native->addItem(std::move(nativeItem));
    }
}
