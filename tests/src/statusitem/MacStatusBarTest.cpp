// The menu-bar status item on its Linux stand-in, under a virtual display:
// the native menu translated from toolkit menus (as tables), rebuilt from the
// tray icon at every opening, empty without a tray icon; the popup's geometry
// (and a screenshot of it), real pointer clicks on both sides of the close
// mark's lines reaching the frame as tray commands 2 and 1, and a new popup
// replacing the old one without a click.
#include "TempHome.h"
#include "WxGuiTestMain.h"
#include "macstandin/AttachedWindow.h"
#include "app/MacStatusBar.h"
#include "macstandin/NativeStatusItem.h"
#include "app/TaskBarIcon.h"
#include "app/wxUpdFrame.h"
#include "settings/AppStorage.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The frame with the tray commands it was given recorded, not acted on.
class RecordingFrame : public wxUpdFrame {
public:
    RecordingFrame() : wxUpdFrame(nullptr, wxID_ANY, "Corvane Updater", wxDefaultPosition, wxDefaultSize,
                                  wxDEFAULT_FRAME_STYLE) {}
    void OnTaskBarEventRaised(int id) override { commands.push_back(id); }
    std::vector<int> commands;
};

// The tray icon with every menu it was asked for recorded.
class CountingTaskBarIcon : public TaskBarIcon {
public:
    wxMenu* CreatePopupMenuWithOptions(bool fullMenu) override
    {
        requests.push_back(fullMenu);
        return TaskBarIcon::CreatePopupMenuWithOptions(fullMenu);
    }
    std::vector<bool> requests;
};

// One line per native item: title, then what the platform shows of it.
// Submenus follow their item, indented.
void Describe(const NativeMenu& menu, const std::string& indent, std::vector<std::string>& lines)
{
    for (int i = 0; i < menu.numberOfItems(); ++i) {
        const NativeMenuItem& item = *menu.itemAtIndex(i);
        if (item.isSeparatorItem()) {
            lines.push_back(indent + "---");
            continue;
        }
        std::string line = indent + "\"" + item.title() + "\"";
        line += item.isEnabled() ? " enabled" : " disabled";
        if (item.state() == NativeItemState::on)
            line += " on";
        if (item.action()) {
            auto* wxItem = static_cast<wxMenuItem*>(item.representedObject());
            line += " action(" + (wxItem ? std::to_string(wxItem->GetId()) : std::string("?")) + ")";
        }
        if (!item.keyEquivalent().empty())
            line += " key";
        lines.push_back(line);
        if (item.submenu())
            Describe(*item.submenu(), indent + "  ", lines);
    }
}

std::vector<std::string> Describe(const NativeMenu& menu)
{
    std::vector<std::string> lines;
    Describe(menu, "", lines);
    return lines;
}

// A part of the (virtual) screen, read from the X server through GDK, which
// the toolkit's GTK port has loaded.
wxBitmap ScreenArea(const wxRect& area)
{
    using RootWindowFn = void* (*)();
    using PixbufFromWindowFn = GdkPixbuf* (*)(void* gdkWindow, int x, int y, int width, int height);
    static auto rootWindow = reinterpret_cast<RootWindowFn>(dlsym(RTLD_DEFAULT, "gdk_get_default_root_window"));
    static auto pixbufFromWindow =
        reinterpret_cast<PixbufFromWindowFn>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_from_window"));
    if (!rootWindow || !pixbufFromWindow || !rootWindow())
        return wxBitmap();
    GdkPixbuf* pixbuf = pixbufFromWindow(rootWindow(), area.x, area.y, area.width, area.height);
    return pixbuf ? wxBitmap(pixbuf) : wxBitmap();
}

class MacStatusBarTest : public testing::Test {
protected:
    void SetUp() override
    {
        frame = new RecordingFrame;
        wxTheApp->SetTopWindow(frame); // the pointer simulator measures the screen by it
        icon.reset(new CountingTaskBarIcon);
        icon->SetUpdFrame(frame);
        bar.reset(new MacStatusBar);
    }
    void TearDown() override
    {
        bar.reset();
        icon.reset();
        delete frame;
        wxTheApp->ProcessIdle(); // windows whose deletion was put off
    }

    // Opens the status item's menu as the platform does before showing it.
    void OpenMenu() { bar->GetNSMenu()->willOpen(); }

    NativeMenuItem* ItemTitled(const std::string& title)
    {
        NativeMenu* menu = bar->GetNSMenu();
        for (int i = 0; i < menu->numberOfItems(); ++i)
            if (menu->itemAtIndex(i)->title() == title)
                return menu->itemAtIndex(i);
        return nullptr;
    }

    // A real click of the pointer at a point of the screen, in the
    // platform's coordinates.
    void ClickAt(const NativePoint& point)
    {
        const wxPoint at = ToolkitPointFromNative(point);
        wxUIActionSimulator pointer;
        pointer.MouseMove(at);
        pointer.MouseClick();
    }

    TempHome home; // the autostart entry the menu reads
    RecordingFrame* frame = nullptr;
    std::unique_ptr<CountingTaskBarIcon> icon;
    std::unique_ptr<MacStatusBar> bar;
};

TEST_F(MacStatusBarTest, ToolkitMenusTranslateItemByItem)
{
    wxMenu menu;
    menu.Append(101, "&Open");
    menu.Append(102, "Dis&abled")->Enable(false);
    menu.AppendCheckItem(103, "Checked")->Check(true);
    menu.AppendCheckItem(104, "Unchecked");
    menu.AppendCheckItem(105, "Disabled && checked")->Check(true);
    menu.FindItem(105)->Enable(false);
    menu.AppendSeparator();
    menu.AppendRadioItem(106, "Radio one");
    menu.AppendRadioItem(107, "Radio two")->Check(true);
    auto* sub = new wxMenu;
    sub->Append(201, "Sub &item");
    sub->Append(202, "Sub disabled")->Enable(false);
    auto* deeper = new wxMenu;
    deeper->AppendCheckItem(301, "Deep check")->Check(true);
    sub->AppendSubMenu(deeper, "&Deeper");
    menu.AppendSubMenu(sub, "&More");
    auto* hidden = new wxMenu;
    hidden->Append(401, "Never shown");
    menu.AppendSubMenu(hidden, "Disabled submenu")->Enable(false);
    menu.Append(108, "Save\tCtrl+S");

    bar->SetTaskBarIcon(icon.get());
    NativeMenu native;
    bar->FillNSMenuFromWxMenu(&native, &menu);

    const std::vector<std::string> expected = {
        "\"Open\" enabled action(101)",
        "\"Disabled\" disabled",
        "\"Checked\" enabled on action(103)",
        "\"Unchecked\" enabled action(104)",
        "\"Disabled & checked\" disabled on",
        "---",
        "\"Radio one\" enabled action(106)",
        "\"Radio two\" enabled on action(107)",
        "\"More\" enabled",
        "  \"Sub item\" enabled action(201)",
        "  \"Sub disabled\" disabled",
        "  \"Deeper\" enabled",
        "    \"Deep check\" enabled on action(301)",
        "\"Disabled submenu\" disabled",
        "\"Save\" enabled action(108)",
    };
    EXPECT_EQ(Describe(native), expected);
    // Every enabled item without a submenu targets the tray icon's target.
    NativeMenuItem* open = native.itemAtIndex(0);
    ASSERT_NE(open->target(), nullptr);
    EXPECT_EQ(static_cast<cvNSMenuItemTarget*>(open->target())->wxEvtHandlerOf(), icon.get());
    EXPECT_EQ(native.itemAtIndex(1)->target(), nullptr);
}

TEST_F(MacStatusBarTest, EachOpeningBuildsTheTrayIconsFullMenuAfresh)
{
    bar->SetTaskBarIcon(icon.get());
    EXPECT_EQ(bar->GetNSMenu()->numberOfItems(), 0) << "empty until first opened";
    OpenMenu();
    const std::vector<std::string> expected = {
        "\"Corvane Not Plugged In\" disabled",
        "---",
        "\"Big Tolvan\" disabled",
        "\"  Update from local DFU package\" disabled",
        "---",
        "\"Mini Tolvan / KIRO by Corvane\" disabled",
        "\"  Update from local CVZ package\" disabled",
        "---",
        "\"Auto-Start Corvane Updater\" enabled action(6)",
        "\"My Devices\" enabled action(7)",
        "\"About...\" enabled action(3)",
        "---",
        "\"Quit\" enabled action(4)",
    };
    EXPECT_EQ(Describe(*bar->GetNSMenu()), expected);

    // What changed since shows at the next opening, in a menu built anew.
    AppStorage::SetLaunchAppUponComputerStarts(true);
    OpenMenu();
    std::vector<std::string> second = expected;
    second[8] = "\"Auto-Start Corvane Updater\" enabled on action(6)";
    EXPECT_EQ(Describe(*bar->GetNSMenu()), second);
    EXPECT_EQ(icon->requests, (std::vector<bool>{true, true}));

    // The status graphic, and the text as the title of the item at index 1.
    bar->SetStatusGraphic(UPD_GRAPHICS_DIR "/cvconsBlack.png", "Corvane Plugged In");
    ASSERT_NE(bar->GetStatusItem()->image(), nullptr);
    EXPECT_EQ(bar->GetStatusItem()->image()->size().width, 32);
    EXPECT_EQ(bar->GetNSMenu()->itemAtIndex(1)->title(), "Corvane Plugged In");
    bar->SetStatusGraphic(UPD_GRAPHICS_DIR "/missing.png", "x");
    EXPECT_EQ(bar->GetStatusItem()->image(), nullptr);
}

TEST_F(MacStatusBarTest, ChoosingAnItemPostsItsIdToTheTrayIcon)
{
    bar->SetTaskBarIcon(icon.get());
    OpenMenu();
    // A disabled item does nothing; the enabled ones reach the frame through
    // the tray icon's event table, in order, from the event loop.
    ItemTitled("Corvane Not Plugged In")->performAction();
    ItemTitled("My Devices")->performAction();
    ItemTitled("About...")->performAction();
    EXPECT_TRUE(frame->commands.empty()) << "posted, not sent";
    ASSERT_TRUE(PumpEventsUntil([&] { return frame->commands.size() >= 2; }));
    EXPECT_EQ(frame->commands, (std::vector<int>{7, 3}));
}

TEST_F(MacStatusBarTest, ItemsBuiltBeforeTheTrayIconChangedStillWork)
{
    // The menu was built for the first icon; a new icon arrives before the
    // next opening. The items shown meanwhile still reach their own target.
    bar->SetTaskBarIcon(icon.get());
    OpenMenu();
    NativeMenuItem* about = ItemTitled("About...");
    CountingTaskBarIcon second;
    second.SetUpdFrame(frame);
    bar->SetTaskBarIcon(&second);
    about->performAction();
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->commands.empty(); }));
    EXPECT_EQ(frame->commands, std::vector<int>{3});

    OpenMenu();
    EXPECT_EQ(static_cast<cvNSMenuItemTarget*>(ItemTitled("About...")->target())->wxEvtHandlerOf(), &second);
    EXPECT_EQ(second.requests.size(), 1u);
    bar->SetTaskBarIcon(icon.get());
}

TEST_F(MacStatusBarTest, WithoutATrayIconTheMenuOpensEmpty)
{
    testing::internal::CaptureStderr();
    OpenMenu();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bar->GetNSMenu()->numberOfItems(), 0);
    EXPECT_NE(said.find("Not creating updater menu - taskbar icon is null?"), std::string::npos) << said;

    // A menu built with an icon empties once the icon is taken away.
    bar->SetTaskBarIcon(icon.get());
    OpenMenu();
    EXPECT_GT(bar->GetNSMenu()->numberOfItems(), 0);
    bar->SetTaskBarIcon(nullptr);
    OpenMenu();
    EXPECT_EQ(bar->GetNSMenu()->numberOfItems(), 0);
    EXPECT_EQ(icon->requests.size(), 1u);
}

TEST_F(MacStatusBarTest, PopupHangsBelowTheStatusItemByItsArrow)
{
    bar->SetTaskBarIcon(icon.get());
    bar->SetStatusGraphic(UPD_GRAPHICS_DIR "/cvconsGrey.png", "Corvane Not Plugged In");
    bar->PopupNotification("Firmware update available\n\nA new firmware for your Tolvan is ready.");
    AttachedWindow* popup = bar->GetPopupWindow();
    customTextField* field = bar->GetPopupTextField();
    ASSERT_NE(popup, nullptr);
    ASSERT_NE(field, nullptr);

    EXPECT_EQ(wxString::FromUTF8(field->stringValue()),
              wxString(wxUniChar(0x2A02)) + "   Firmware update available\n\nA new firmware for your Tolvan is ready.");
    EXPECT_FALSE(field->isBezeled());
    EXPECT_FALSE(field->drawsBackground());
    EXPECT_FALSE(field->isEditable());
    EXPECT_FALSE(field->isSelectable());
    EXPECT_EQ(field->font().fontName(), "Lucida Grande");
    EXPECT_EQ(field->font().pointSize(), 12);
    // Sized to its three lines, from the starting frame 10, 10, 400 x 17.
    EXPECT_GT(field->frame().size.height, 2 * 17);
    EXPECT_EQ(popup->view(), field);

    EXPECT_EQ(popup->side(), e_attachedBelow);
    EXPECT_EQ(popup->distance(), 2);
    EXPECT_EQ(popup->borderWidth(), 0);
    EXPECT_EQ(popup->viewMargin(), 12);
    EXPECT_EQ(popup->arrowBaseWidth(), 20);
    EXPECT_EQ(popup->arrowHeight(), 16);
    EXPECT_EQ(popup->cornerRadius(), 8);
    EXPECT_EQ(popup->borderColor(), field->textColor());

    // Attached under the middle of the item's window (2 points to the left).
    const NativeRect item = *bar->GetStatusItem()->windowFrame();
    EXPECT_EQ(popup->point().x, item.origin.x + item.size.width / 2 - 2);
    EXPECT_EQ(popup->point().y, item.origin.y);
    const NativeRect window = popup->frame();
    EXPECT_EQ(window.origin.y + window.size.height, item.origin.y - 2) << "the arrow's tip 2 points below";
    EXPECT_EQ(window.origin.x + popup->arrowTipX(), popup->point().x) << "the arrow under the point";
    EXPECT_GE(window.origin.x, 0);
    EXPECT_LE(window.origin.x + window.size.width, wxGetDisplaySize().x) << "on the screen";
    EXPECT_EQ(window.size.width, field->frame().size.width + 2 * 12);
    EXPECT_EQ(window.size.height, field->frame().size.height + 2 * 12 + 16);
    EXPECT_EQ(field->frame().origin.x, 12);
    EXPECT_EQ(field->frame().origin.y, 12);

    // On screen where it says, and kept as a picture with the item above it.
    wxWindow* shown = popup->toolkitWindow();
    ASSERT_TRUE(PumpEventsUntil([&] { return shown->IsShownOnScreen(); }));
    const wxRect onScreen = shown->GetScreenRect();
    EXPECT_EQ(onScreen, ToolkitRectFromNative(window));
    wxTheApp->Yield(true);
    shown->Update();
    wxRect area = onScreen.Union(ToolkitRectFromNative(item)).Inflate(8);
    area.Intersect(wxRect(wxPoint(0, 0), wxGetDisplaySize()));
    const wxBitmap shot = ScreenArea(area);
    ASSERT_TRUE(shot.IsOk());
    EXPECT_TRUE(shot.SaveFile(UPD_ARTEFACT_DIR "/statusitem-popup.png", wxBITMAP_TYPE_PNG));

    // The frame's window takes the popup's text field when attached.
    bar->SetFrontCarbonWindow(NativeWindowRefOf(frame), false);
    EXPECT_EQ(field->toolkitWidget()->GetParent(), frame);
}

struct ClickCase {
    const char* where;
    double fromLeft;          // points right of the popup's left edge
    double belowFieldHeight;  // how far under the text field's height, up from the popup's bottom edge
    int command;
};

TEST_F(MacStatusBarTest, ClicksOnEachSideOfTheCloseMarkReachTheFrame)
{
    bar->SetTaskBarIcon(icon.get());
    const ClickCase cases[] = {
        {"on the close mark's corner", 30, 9, 2},
        {"inside the close mark", 20, 2, 2},
        {"right of the close mark", 31, 9, 1},
        {"under the close mark", 30, 10, 1},
        {"far right on the first line", -20, 2, 1},
    };
    for (const ClickCase& c : cases) {
        SCOPED_TRACE(c.where);
        frame->commands.clear();
        bar->PopupNotification("Update finished\n\nYour Tolvan is up to date.");
        customTextField* field = bar->GetPopupTextField();
        wxWindow* shown = bar->GetPopupWindow()->toolkitWindow();
        ASSERT_TRUE(PumpEventsUntil([&] { return shown->IsShownOnScreen(); }));
        const NativeRect window = field->windowFrame();
        const double x = c.fromLeft >= 0 ? c.fromLeft : window.size.width + c.fromLeft;
        ClickAt(NativePoint{window.origin.x + x, window.origin.y + field->frame().size.height - c.belowFieldHeight});
        ASSERT_TRUE(PumpEventsUntil([&] { return !frame->commands.empty(); }));
        EXPECT_EQ(frame->commands, std::vector<int>{c.command});
        EXPECT_EQ(bar->GetPopupWindow(), nullptr) << "a click removes the popup";
        EXPECT_EQ(bar->GetPopupTextField(), nullptr);
    }
}

TEST_F(MacStatusBarTest, ANewPopupReplacesTheOldOneWithoutAClick)
{
    bar->SetTaskBarIcon(icon.get());
    bar->PopupNotification("First");
    wxWindow* first = bar->GetPopupWindow()->toolkitWindow();
    ASSERT_TRUE(PumpEventsUntil([&] { return first->IsShownOnScreen(); }));
    bar->PopupNotification("Second, a longer text");
    EXPECT_FALSE(first->IsShown());
    EXPECT_EQ(wxString::FromUTF8(bar->GetPopupTextField()->stringValue()),
              wxString(wxUniChar(0x2A02)) + "   Second, a longer text");

    // The only command is the one of the click on the second popup.
    wxWindow* second = bar->GetPopupWindow()->toolkitWindow();
    ASSERT_TRUE(PumpEventsUntil([&] { return second->IsShownOnScreen(); }));
    const NativeRect window = bar->GetPopupTextField()->windowFrame();
    ClickAt(NativePoint{window.origin.x + window.size.width - 20, window.origin.y + 20});
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->commands.empty(); }));
    EXPECT_EQ(frame->commands, std::vector<int>{1});

    // Hiding reports nothing either.
    frame->commands.clear();
    bar->PopupNotification("Third");
    bar->HideNotification();
    EXPECT_EQ(bar->GetPopupWindow(), nullptr);
    bar->PopupNotification("Fourth");
    wxWindow* fourth = bar->GetPopupWindow()->toolkitWindow();
    ASSERT_TRUE(PumpEventsUntil([&] { return fourth->IsShownOnScreen(); }));
    const NativeRect last = bar->GetPopupTextField()->windowFrame();
    ClickAt(NativePoint{last.origin.x + 20, last.origin.y + bar->GetPopupTextField()->frame().size.height});
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->commands.empty(); }));
    EXPECT_EQ(frame->commands, std::vector<int>{2});
}

} // namespace
