// What a German-speaking user sees, on a simulated headset under a virtual
// display with a notification daemon: the tray menu, the real About box and a
// balloon show the program's own texts in German (their screenshots are kept
// in this test's build folder), and the hidden main frame stays hidden once
// the About box is closed (a screenshot of the whole screen then is kept too).
#include "ProductProfiles.h"
#include "Screenshot.h"
#include "TempHome.h"
#include "WxGuiTestMain.h"
#include "app/TaskBarIcon.h"
#include "app/TrayCommands.h"
#include "app/wxUpdApp.h"
#include "app/wxUpdFrame.h"
#include "base/CVLog.h"
#include "settings/AppStorage.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/timer.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace {

const char* const kSerial = "Corvane_0002A1B2C3D4";

// GTK calls reached through the toolkit's own GTK, which is loaded already.
template <class Fn> Fn Gtk(const char* name) { return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name)); }

bool WidgetVisible(void* widget)
{
    static auto visible = Gtk<int (*)(void*)>("gtk_widget_get_visible");
    return visible && widget && visible(widget);
}

bool WidgetMapped(void* widget)
{
    static auto mapped = Gtk<int (*)(void*)>("gtk_widget_get_mapped");
    return mapped && widget && mapped(widget);
}

// The whole virtual screen, saved as PNG under the test's build folder once
// something is drawn on it (a window that was just mapped may not be drawn
// yet): false while the part of the screen that is looked at (all of it by
// default) is still empty, unless an empty screen is what is expected.
bool SaveScreenOnceDrawn(const std::string& name, bool mayBeEmpty = false, wxRect lookAt = wxRect())
{
    static auto root = Gtk<void* (*)()>("gdk_get_default_root_window");
    static auto width = Gtk<int (*)(void*)>("gdk_window_get_width");
    static auto height = Gtk<int (*)(void*)>("gdk_window_get_height");
    static auto grab = Gtk<GdkPixbuf* (*)(void*, int, int, int, int)>("gdk_pixbuf_get_from_window");
    if (!root || !width || !height || !grab)
        return false;
    void* screen = root();
    GdkPixbuf* pixbuf = grab(screen, 0, 0, width(screen), height(screen));
    if (!pixbuf)
        return false;
    wxBitmap shot(pixbuf);
    const wxImage image = shot.ConvertToImage();
    if (lookAt.IsEmpty())
        lookAt = wxRect(0, 0, image.GetWidth(), image.GetHeight());
    bool drawn = false;
    for (int y = lookAt.GetTop(); y <= lookAt.GetBottom() && !drawn; ++y)
        for (int x = lookAt.GetLeft(); x <= lookAt.GetRight() && !drawn; ++x)
            drawn = image.GetRed(x, y) || image.GetGreen(x, y) || image.GetBlue(x, y);
    if (!mayBeEmpty && !drawn)
        return false;
    return shot.SaveFile(std::string(UPD_ARTEFACT_DIR) + "/" + name, wxBITMAP_TYPE_PNG);
}

// The native About box the toolkit shows: the first visible GTK top-level
// window that is no toolkit window of ours.
void* FindNativeAboutBox()
{
    static auto toplevels = Gtk<void* (*)()>("gtk_window_list_toplevels");
    static auto listNth = Gtk<void* (*)(void*, unsigned)>("g_list_nth_data");
    static auto listLength = Gtk<unsigned (*)(void*)>("g_list_length");
    static auto listFree = Gtk<void (*)(void*)>("g_list_free");
    static auto typeName = Gtk<const char* (*)(void*)>("g_type_name_from_instance");
    if (!toplevels || !listNth || !listLength || !listFree || !typeName)
        return nullptr;
    void* list = toplevels();
    void* found = nullptr;
    for (unsigned i = 0; i < listLength(list) && !found; ++i) {
        void* window = listNth(list, i);
        if (std::string(typeName(window)) == "GtkAboutDialog" && WidgetMapped(window))
            found = window;
    }
    listFree(list);
    return found;
}

// True when a window of the notification daemon is on the screen.
bool NotificationShown()
{
    return std::system("xdotool search --onlyvisible --classname dunst >/dev/null 2>&1") == 0;
}

class RecordingFrame : public wxUpdFrame {
public:
    RecordingFrame() : wxUpdFrame(nullptr, wxID_ANY, "Corvane Updater", wxDefaultPosition, wxSize(400, 300),
                                  wxDEFAULT_FRAME_STYLE) {}
    void ShowNotificationBalloon(wxString title, wxString text, eNotificationBalloonState state) override
    {
        balloons.push_back(title + " / " + text);
        wxUpdFrame::ShowNotificationBalloon(title, text, state);
    }
    std::vector<wxString> balloons;
};

class GermanGuiTest : public testing::Test {
protected:
    void SetUp() override
    {
        CVLogSetLevel(CVLogLevel::Error);
        ASSERT_TRUE(home.MakeGermanLocale()) << "localedef could not make de_DE.UTF-8";
        locale.reset(wxUpdApp::CreateLocale("de"));
        ASSERT_TRUE(locale);
        store.reset(new AppStorage);
        ResetTrayCommandUi();
        GetTrayCommandUi().storage = store.get();

        const profiles::Profile& profile = profiles::byName("Tolvan");
        usbsim::Device& device =
            bus.add(usbsim::hidReportsHeadset(profile.hidProductId, kSerial), usbsim::Mode::HCI);
        auto bccmd = device.model<usbsim::BccmdModel>();
        for (const auto& k : profile.keys)
            bccmd->setKey(device, k.first, k.second);
        for (const auto& k : profiles::identityKeys(profile, kSerial))
            bccmd->setKey(device, k.first, k.second);

        frame = new RecordingFrame;
        frame->SetParamsAndAppReference(nullptr, wxString(), true, false);
        ASSERT_TRUE(PumpEventsUntil([&] { return frame->NumDevices() == 1; }, 20000));
    }
    void TearDown() override
    {
        delete frame;
        frame = nullptr;
        ResetTrayCommandUi();
        store.reset();
        locale.reset();
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        CVLogSetLevel(CVLogLevel::Info);
    }

    TempHome home;
    std::unique_ptr<wxLocale> locale;
    std::unique_ptr<AppStorage> store;
    usbsim::Bus bus{usbsim::ClockKind::Real};
    RecordingFrame* frame = nullptr;
};

// The real About box: German texts; once it is closed the main frame, which
// the program keeps hidden behind its tray icon, is still hidden.
TEST_F(GermanGuiTest, AboutBoxInGermanAndTheFrameStaysHidden)
{
    ASSERT_FALSE(WidgetVisible(frame->GetHandle()));
    // The box is looked for on a timer (showing it returns at once); it is
    // photographed and closed from the test's own loop, which lets the
    // toolkit draw between the attempts.
    void* about = nullptr;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        about = FindNativeAboutBox();
        if (!about)
            poll.StartOnce(50);
    });
    poll.StartOnce(50);
    frame->OnTaskBarEventRaised(e_tray_about);
    ASSERT_TRUE(PumpEventsUntil([&] { return about != nullptr; }, 20000)) << "the About box never showed";
    const bool saved = PumpEventsUntil([] { return SaveScreenOnceDrawn("german-about-box.png"); }, 20000);
    static auto title = Gtk<const char* (*)(void*)>("gtk_window_get_title");
    const std::string aboutTitle = title && title(about) ? title(about) : "";
    static auto respond = Gtk<void (*)(void*, int)>("gtk_dialog_response");
    respond(about, -7 /* GTK_RESPONSE_CLOSE */);
    ASSERT_TRUE(PumpEventsUntil([&] { return !FindNativeAboutBox(); }, 10000));
    EXPECT_TRUE(saved);
    EXPECT_NE(std::string::npos, aboutTitle.find("Corvane Updater")) << aboutTitle;

    // The screen after the box closed: no frame came up behind it.
    wxTheApp->Yield(true);
    EXPECT_FALSE(WidgetVisible(frame->GetHandle())) << "the hidden main frame was shown";
    EXPECT_FALSE(frame->IsShown());
    EXPECT_TRUE(SaveScreenOnceDrawn("screen-after-about-box.png", true));
}

// The tray menu's own texts in German, the menu shown on screen.
TEST_F(GermanGuiTest, TrayMenuInGerman)
{
    TaskBarIcon* tray = frame->GetTaskBarIcon();
    ASSERT_NE(nullptr, tray);
    // The status line follows the headset's connection once the frame has
    // taken it in.
    std::unique_ptr<wxMenu> menu;
    auto statusLine = [&] {
        menu.reset(tray->CreatePopupMenuWithOptions(true));
        return menu->GetMenuItems().GetFirst()->GetData()->GetItemLabelText();
    };
    ASSERT_TRUE(PumpEventsUntil([&] { return statusLine() == "Corvane angeschlossen"; }, 20000)) << statusLine();
    std::vector<std::string> labels;
    for (wxMenuItem* item : menu->GetMenuItems())
        if (!item->IsSeparator())
            labels.push_back(item->GetItemLabelText().utf8_string());
    std::string all;
    for (const std::string& l : labels)
        all += l + " | ";
    for (const char* german : {"Corvane angeschlossen", "Meine Ger\xC3\xA4te", "\xC3\x9C" "ber...", "Beenden"})
        EXPECT_NE(std::string::npos, all.find(german)) << german << " missing in: " << all;
    for (const char* english : {"Plugged In", "My Devices", "About...", "Quit"})
        EXPECT_EQ(std::string::npos, all.find(english)) << english << " in: " << all;

    // On screen: popped up over a small owner window at the screen's corner.
    wxFrame owner(nullptr, wxID_ANY, "owner", wxPoint(0, 0), wxSize(10, 10), wxBORDER_NONE);
    owner.Show();
    ASSERT_TRUE(PumpEventsUntil([&] { return WidgetMapped(owner.GetHandle()); }));
    // The menu holds its own loop while it is open: a timer photographs and
    // closes it, re-armed after each attempt so that the menu is drawn between
    // attempts however long one takes.
    bool saved = false, shown = false;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!WidgetMapped(menu->m_menu) || !SaveScreenOnceDrawn("german-tray-menu.png", false, wxRect(20, 20, 100, 100))) {
            poll.StartOnce(100);
            return;
        }
        shown = saved = true;
        static auto popdown = Gtk<void (*)(void*)>("gtk_menu_popdown");
        popdown(menu->m_menu);
    });
    poll.StartOnce(100);
    owner.PopupMenu(menu.get(), 0, 0);
    poll.Stop();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(saved);
}

// The balloon of a firmware update, with the texts the update check gives
// it: title and text in German, shown by the notification daemon.
TEST_F(GermanGuiTest, BalloonInGerman)
{
    frame->ShowNotificationBalloon(wxGetTranslation("Corvane update"),
                                   wxGetTranslation("There is an update available for your Corvane.") + "\n" +
                                       wxGetTranslation("Click here to get it."),
                                   wxUpdFrame::e_balloonFirmwareUpdate);
    ASSERT_EQ(1u, frame->balloons.size());
    EXPECT_EQ(wxString::FromUTF8("Corvane-Aktualisierung / F\xC3\xBCr Ihr Corvane ist eine Aktualisierung "
                                 "verf\xC3\xBC" "gbar.\nKlicken Sie hier, um sie zu erhalten."),
              frame->balloons[0]);
    EXPECT_EQ(wxUpdFrame::e_balloonFirmwareUpdate, frame->GetBalloonState()) << "the balloon was not shown";
    ASSERT_TRUE(PumpEventsUntil(NotificationShown, 20000)) << "no notification on screen";
    EXPECT_TRUE(PumpEventsUntil([] { return SaveScreenOnceDrawn("german-balloon.png"); }, 20000));
    frame->HideNotificationBalloon();
}

} // namespace
