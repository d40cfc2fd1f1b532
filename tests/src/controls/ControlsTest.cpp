// The custom controls: the font cache, the gauge's value and pulse rules,
// the two static texts created from window resources (clicks reach the
// parent), and a screenshot of them on screen, kept as controls.png in the
// test's build folder.
#include "app/DBConst.h"
#include "app/Gauge.h"
#include "app/TransparentStaticText.h"

#include "Screenshot.h"
#include "WxGuiTestMain.h"

#include <gtest/gtest.h>

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/xrc/xmlres.h>

#include <vector>

namespace {

TEST(ControlsTest, FontsAreMadeOnceEach)
{
    struct Case {
        // Getters are held as function pointers so the loop can call the same one twice and
        // compare the two results.
        wxFont* (*get)();
        int size;
        wxFontWeight weight;
    } cases[] = {
        {DBConst::RegisterFont, 13, wxFONTWEIGHT_NORMAL}, {DBConst::SmallFont, 13, wxFONTWEIGHT_NORMAL},
        {DBConst::MediumFont, 14, wxFONTWEIGHT_LIGHT},    {DBConst::LargeFont, 16, wxFONTWEIGHT_BOLD},
        {DBConst::SmallBoldFont, 13, wxFONTWEIGHT_BOLD},  {DBConst::MediumBoldFont, 14, wxFONTWEIGHT_BOLD},
        {DBConst::LargeBoldFont, 16, wxFONTWEIGHT_BOLD},  {DBConst::TitleFont, 10, wxFONTWEIGHT_NORMAL},
        {DBConst::MsgFont, 13, wxFONTWEIGHT_BOLD},
    };
    for (const Case& c : cases) {
        wxFont* font = c.get();
        ASSERT_NE(nullptr, font);
        EXPECT_TRUE(font->IsOk());
        EXPECT_EQ(c.size, font->GetPointSize());
        EXPECT_EQ(c.weight, font->GetWeight());
        EXPECT_EQ(font, c.get()); // the same font every time
    }
    // Same look, separate fonts.
    EXPECT_NE(DBConst::LargeFont(), DBConst::LargeBoldFont());
    EXPECT_NE(DBConst::RegisterFont(), DBConst::SmallFont());
    // BodyFont is a second name for the SmallFont object, so a change made through either pointer
    // shows in both.
    EXPECT_EQ(DBConst::SmallFont(), DBConst::BodyFont());
}

TEST(ControlsTest, GaugeValueAndPulse)
{
    // The frame's destructor deletes its child windows, so the gauges are made with new and not
    // deleted here.
    wxFrame frame(nullptr, wxID_ANY, "gauge");
    Gauge* gauge = new Gauge(&frame, wxID_ANY, wxDefaultPosition, wxSize(200, 8), DBConst::Blue, DBConst::GreyBackground);
    gauge->SetValue(40);
    EXPECT_EQ(40, gauge->GetValue());
    // Values out of range are ignored, not clamped: 101 leaves 40 rather than 100, and -1 leaves
    // 40 rather than 0.
    gauge->SetValue(101);
    EXPECT_EQ(40, gauge->GetValue());
    gauge->SetValue(-1);
    EXPECT_EQ(40, gauge->GetValue());
    gauge->SetValue(100);
    EXPECT_EQ(100, gauge->GetValue());

    Gauge* pulsing = new Gauge(&frame, wxID_ANY, wxDefaultPosition, wxSize(200, 8), DBConst::Blue, DBConst::GreyBackground);
    // The pulse moves in steps of 10 and stays at each end for one extra pulse before it turns: 10
    // to 100, 100 again, 90 to 0, 0 again, then 10. The list starts at 10 because the position is
    // read after each pulse.
    std::vector<int> expected;
    for (int p = 10; p <= 100; p += 10)
        expected.push_back(p);
    expected.push_back(100);
    for (int p = 90; p >= 0; p -= 10)
        expected.push_back(p);
    expected.push_back(0);
    expected.push_back(10);
    std::vector<int> seen;
    for (size_t i = 0; i < expected.size(); ++i) {
        pulsing->Pulse();
        seen.push_back(pulsing->GetPulsePosition());
    }
    EXPECT_EQ(expected, seen);
    EXPECT_TRUE(pulsing->IsPulsing());
    pulsing->SetValue(5);
    EXPECT_FALSE(pulsing->IsPulsing());

    // The three-minute fill starts at 0.
    Gauge* filling = new Gauge(&frame, wxID_ANY, wxDefaultPosition, wxSize(200, 8), DBConst::Blue, DBConst::GreyBackground);
    // No events are pumped before the value is read, so this checks the starting value and not the
    // progress of the fill.
    filling->FakeFill();
    EXPECT_EQ(0, filling->GetValue());
}

// Gives each test a new frame holding the resource panel, with a gauge at 60 added to it. The
// panel belongs to the frame and the gauge to the panel, so destroying the frame ends all three.
class ResourceTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Handlers must be registered before LoadPanel, which uses them to turn resource nodes
        // into windows.
        wxXmlResource::Get()->InitAllHandlers();
        RegisterCustomControlsXmlHandlers();
        ASSERT_TRUE(wxXmlResource::Get()->Load(UPD_XRC_FILE));
        frame = new wxFrame(nullptr, wxID_ANY, "controls", wxPoint(20, 20), wxSize(360, 200));
        panel = wxXmlResource::Get()->LoadPanel(frame, "ID_NETWORKERRORPANEL");
        ASSERT_NE(nullptr, panel);
        gauge = new Gauge(panel, wxID_ANY, wxPoint(10, 100), wxSize(300, 10), DBConst::Blue, DBConst::GreyBackground);
        gauge->SetValue(60);
    }
    void TearDown() override
    {
        wxXmlResource::Get()->Unload(UPD_XRC_FILE);
        // TearDown also runs after a failed assertion in SetUp, and frame is still null if loading
        // the resources failed.
        if (frame)
            frame->Destroy();
        // Destroy only queues a top-level window for deletion, so events are pumped until it is
        // really gone and cannot linger into the next test.
        PumpEventsUntil([] { return wxTopLevelWindows.IsEmpty(); });
    }

    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
    Gauge* gauge = nullptr;
};

TEST_F(ResourceTest, StaticTextsComeFromResourcesAndPassClicksOn)
{
    auto* transparent = XRCCTRL(*panel, "ID_NETWORKERROR_TITLE", CTransparentStaticText);
    auto* nonblocking = XRCCTRL(*panel, "ID_NETWORKERROR_TEXT", wxStaticTextNonblocking);
    ASSERT_NE(nullptr, transparent);
    ASSERT_NE(nullptr, nonblocking);
    EXPECT_TRUE(transparent->IsKindOf(wxCLASSINFO(wxStaticTextBase)));

    // Masking with want lets other style bits be set as well; what counts is that none of these is
    // missing.
    long want = wxTRANSPARENT_WINDOW | wxALIGN_CENTRE_HORIZONTAL | wxALIGN_CENTRE_VERTICAL;
    EXPECT_EQ(want, transparent->GetWindowStyleFlag() & want);
    EXPECT_EQ(wxColour(0x50, 0xE3, 0xFF), transparent->GetTextColor());
    EXPECT_EQ(panel->GetBackgroundColour(), transparent->GetBackgroundColour());
    EXPECT_TRUE(transparent->HasTransparentBackground());
    EXPECT_EQ("Unable to connect.", transparent->GetLabel());
    want = wxTRANSPARENT_WINDOW | wxST_NO_AUTORESIZE;
    EXPECT_EQ(want, nonblocking->GetWindowStyleFlag() & want);

    // Created by class name, as resources do.
    wxObject* made = wxCreateDynamicObject("CTransparentStaticText");
    ASSERT_NE(nullptr, made);
    EXPECT_NE(nullptr, wxDynamicCast(made, CTransparentStaticText));
    // It was created without a parent, so no window will delete it.
    delete made;

    int parentDown = 0, parentUp = 0, parentWheel = 0;
    panel->Bind(wxEVT_LEFT_DOWN, [&](wxMouseEvent&) { ++parentDown; });
    panel->Bind(wxEVT_LEFT_UP, [&](wxMouseEvent&) { ++parentUp; });
    panel->Bind(wxEVT_MOUSEWHEEL, [&](wxMouseEvent&) { ++parentWheel; });
    for (wxWindow* text : {static_cast<wxWindow*>(transparent), static_cast<wxWindow*>(nonblocking)}) {
        wxMouseEvent down(wxEVT_LEFT_DOWN);
        down.SetEventObject(text);
        // wxWidgets does not propagate mouse events to parent windows by itself, so the panel's
        // counters rise only if the text passes the event on.
        text->GetEventHandler()->ProcessEvent(down);
        wxMouseEvent up(wxEVT_LEFT_UP);
        up.SetEventObject(text);
        text->GetEventHandler()->ProcessEvent(up);
    }
    // Just one text gets the wheel event, hence one wheel count against two for each button event.
    wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
    transparent->GetEventHandler()->ProcessEvent(wheel);
    EXPECT_TRUE(PumpEventsUntil([&] { return parentDown == 2 && parentUp == 2 && parentWheel == 1; }));
    EXPECT_EQ(2, parentDown);
}

TEST_F(ResourceTest, ScreenshotShowsTheControls)
{
    frame->Show();
    frame->Raise();
    ASSERT_TRUE(PumpEventsUntil([&] { return frame->IsShownOnScreen(); }));

    // Read the panel from the screen until the gauge's bar shows (drawing
    // is asynchronous).
    wxBitmap shot;
    // Runs once per attempt and overwrites shot, so the last picture taken is still there after
    // the wait, whether or not it matched.
    auto barShown = [&] {
        shot = Screenshot(panel);
        if (!shot.IsOk())
            return false;
        wxImage image = shot.ConvertToImage();
        // Both points are relative to the panel, as the picture is. With the gauge at (10, 100)
        // and 300 by 10 in size, a value of 60 fills up to x = 190; the samples at (100, 105) and
        // (280, 105) lie well to either side.
        wxPoint bar = gauge->GetPosition() + wxPoint(gauge->GetSize().x * 30 / 100, gauge->GetSize().y / 2);
        wxPoint empty = gauge->GetPosition() + wxPoint(gauge->GetSize().x * 90 / 100, gauge->GetSize().y / 2);
        // Checking the empty point is enough for both, as the bar point lies left of it at the
        // same height.
        if (!image.IsOk() || empty.x >= image.GetWidth() || empty.y >= image.GetHeight())
            return false;
        wxColour atBar(image.GetRed(bar.x, bar.y), image.GetGreen(bar.x, bar.y), image.GetBlue(bar.x, bar.y));
        wxColour atEmpty(image.GetRed(empty.x, empty.y), image.GetGreen(empty.x, empty.y),
                         image.GetBlue(empty.x, empty.y));
        return atBar == DBConst::Blue && atEmpty == DBConst::GreyBackground;
    };
    // The result is checked after the picture is saved, so a failed run leaves an image to look
    // at.
    bool shown = PumpEventsUntil(barShown);
    ASSERT_TRUE(shot.IsOk());
    EXPECT_TRUE(shot.SaveFile(UPD_SCREENSHOT_DIR "/controls.png", wxBITMAP_TYPE_PNG));
    EXPECT_TRUE(shown) << "the gauge's bar is not on screen (see controls.png)";
}

}  // namespace
