// The owner-drawn buttons and panels: clicks, sizes, the toggle and the
// selection, and a screenshot of them kept as custom-controls.png.
#include "app/CustomControls.h"
#include "app/DBConst.h"

#include "Screenshot.h"
#include "WxGuiTestMain.h"

#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/image.h>
#include <wx/sizer.h>

namespace {

// A small blue square.
wxBitmap Check()
{
    // Ten pixels wide, which the selectable button's width check later counts on as the picture's
    // share.
    wxImage image(10, 10);
    image.SetRGB(wxRect(0, 0, 10, 10), DBConst::Blue.Red(), DBConst::Blue.Green(), DBConst::Blue.Blue());
    return wxBitmap(image);
}

// Gives each test its own frame as parent for the controls and an empty click list. Controls are
// made with new and never deleted by the tests: the frame owns its children and deletes them with
// itself.
class CustomControlsTest : public testing::Test {
protected:
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "custom controls", wxPoint(10, 10), wxSize(340, 640));
        frame->SetBackgroundColour(DBConst::LightGreyBg);
        // Button events are command events, which travel up from a control to its parents until
        // handled. One handler on the frame therefore records the ids of all buttons below it, in
        // the order they were clicked.
        frame->Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { clicks.push_back(event.GetId()); });
    }
    void TearDown() override
    {
        // Destroying a top-level window only queues it for deletion, so events are pumped until it
        // has left the list. The handler bound above captures the fixture, so the frame must be
        // gone before the fixture is, and the next test must not find it still open.
        frame->Destroy();
        PumpEventsUntil([] { return wxTopLevelWindows.IsEmpty(); });
    }
    // A press and a release of the left button inside the window.
    static void Click(wxWindow* window)
    {
        // ProcessEvent runs the handlers at once, so no event loop is needed and the result can be
        // checked right after the call. The point (2, 2) has to lie inside the control, since a
        // release outside does not count as a click.
        for (wxEventType type : {wxEVT_ENTER_WINDOW, wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
            wxMouseEvent event(type);
            event.SetPosition(wxPoint(2, 2));
            event.SetEventObject(window);
            window->GetEventHandler()->ProcessEvent(event);
        }
    }

    wxFrame* frame = nullptr;
    std::vector<int> clicks;
};

TEST_F(CustomControlsTest, ButtonsSendTheirClicks)
{
    wxBitmap picture(40, 20, 24);
    BitmapButton* bitmap = new BitmapButton(frame, 101, picture);
    EXPECT_EQ(wxSize(40, 20), bitmap->GetBestSize());
    EXPECT_TRUE(bitmap->AcceptsFocusFromKeyboard());
    BitmapButton* labelled = new BitmapButton(frame, 102, wxString("Try again"));
    EXPECT_TRUE(labelled->GetBitmap().IsOk()); // the plain button when the picture is missing
    TextButton* text = new TextButton(frame, 103, "Settings", DBConst::GreyBackground, DBConst::GreyText,
                                      *DBConst::SmallFont());
    // The indent is checked as a difference because the text width itself depends on the fonts
    // installed.
    wxSize plain = text->GetBestSize();
    text->SetIndent(12);
    EXPECT_EQ(plain.x + 12, text->GetBestSize().x);

    Click(bitmap);
    Click(labelled);
    Click(text);
    // Comparing the whole list checks the ids, their order and that no control sent its click
    // twice.
    EXPECT_EQ((std::vector<int>{101, 102, 103}), clicks);
    EXPECT_FALSE(bitmap->IsPressed());

    // Released outside the button: no click.
    wxMouseEvent down(wxEVT_LEFT_DOWN);
    // No position is set, so the press is at (0, 0), inside the 40 by 20 button.
    bitmap->GetEventHandler()->ProcessEvent(down);
    EXPECT_TRUE(bitmap->IsPressed());
    wxMouseEvent up(wxEVT_LEFT_UP);
    up.SetPosition(wxPoint(500, 500));
    bitmap->GetEventHandler()->ProcessEvent(up);
    EXPECT_EQ(3u, clicks.size());
}

TEST_F(CustomControlsTest, ToggleFlipsAndKeepsItsClick)
{
    ToggleButton* toggle = new ToggleButton(frame, 201, "Launch at login");
    EXPECT_EQ(wxSize(320, 46), toggle->GetBitmap().GetSize());
    EXPECT_FALSE(toggle->GetValue());
    Click(toggle);
    EXPECT_TRUE(toggle->GetValue());
    Click(toggle);
    EXPECT_FALSE(toggle->GetValue());
    // The frame's handler would have recorded a button event that got this far, so the toggle
    // changes its value without passing the click on to its parent.
    EXPECT_TRUE(clicks.empty());
}

TEST_F(CustomControlsTest, SelectionAndPanels)
{
    SelectableTextButton* selectable =
        new SelectableTextButton(frame, 301, "Headset", Check(), DBConst::GreySelected,
                                 DBConst::LightGreyBg, DBConst::GreyText, *DBConst::SmallFont());
    EXPECT_FALSE(selectable->GetSelected());
    selectable->SetSelected(true);
    EXPECT_TRUE(selectable->GetSelected());
    // A lower bound only: the label's width plus the 10 pixels of the picture, with whatever
    // margins the button adds on top.
    EXPECT_GE(selectable->GetBestSize().x, selectable->GetTextExtent("Headset").x + 10);

    TextPanel* line = new TextPanel(frame, wxID_ANY, "Firmware", "1.2.3");
    EXPECT_EQ(wxSize(320, 40), line->GetBitmap().GetSize());
    line->SetLabels("Firmware", "1.2.4");
    EXPECT_EQ("1.2.4", line->GetRight());

    wxStaticText* label = nullptr;
    wxPanel* gray = createGrayTextPanel(frame, "No devices attached.", &label);
    // Has to stop the test when it fails, as the label is dereferenced two lines on.
    ASSERT_NE(nullptr, label);
    EXPECT_EQ(wxSize(320, 130), gray->GetMinSize());
    EXPECT_EQ(DBConst::LightGreyText, label->GetForegroundColour());

    LabelButton* labelButton = new LabelButton(frame, 302, "Details", DBConst::LightGreyBg, DBConst::GreyText);
    EXPECT_TRUE(labelButton->GetBitmapLabel().IsOk());
    PanelButton* panelButton = new PanelButton(frame, 303, "Update firmware");
    EXPECT_EQ(wxSize(320, 46), panelButton->GetBitmapLabel().GetSize());
    CloseButton* close = new CloseButton(frame, 304);

    NetworkErrorScreen* error = new NetworkErrorScreen(frame, 401, 402);
    EXPECT_EQ(DBConst::DarkGreyBg, error->GetBackgroundColour());
    // Searches the children of the screen by id; 401 is the first of the two ids given to its
    // constructor.
    wxWindow* tryAgain = error->FindWindow(401);
    ASSERT_NE(nullptr, tryAgain);
    Click(tryAgain);
    // The button sits inside the error screen, so its click has to pass through that screen to
    // reach the frame.
    EXPECT_EQ((std::vector<int>{401}), clicks);

    // All of them on screen, for the record.
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    for (wxWindow* w : std::vector<wxWindow*>{selectable, line, gray, labelButton, panelButton, close, error})
        sizer->Add(w, 0, wxBOTTOM, 4);
    // The frame takes over the sizer. Until it is laid out, the controls have no positions of
    // their own, and the colour probe below relies on the error screen's position.
    frame->SetSizer(sizer);
    frame->Layout();
    frame->Show();
    ASSERT_TRUE(PumpEventsUntil([&] { return frame->IsShownOnScreen(); }));
    // Once the network-error screen's dark background shows.
    wxBitmap shot;
    // A window on screen may not be painted yet, so pictures are taken again until the probe pixel
    // has the right colour. The last one stays in shot, outside the lambda, and is the one saved.
    EXPECT_TRUE(PumpEventsUntil([&] {
        shot = Screenshot(frame);
        if (!shot.IsOk())
            return false;
        wxImage image = shot.ConvertToImage();
        // Two pixels in from the error screen's corner. The bounds are tested first, because
        // reading a pixel outside the image is an error.
        wxPoint inside = error->GetPosition() + wxPoint(2, 2);
        return inside.x < image.GetWidth() && inside.y < image.GetHeight() &&
               wxColour(image.GetRed(inside.x, inside.y), image.GetGreen(inside.x, inside.y),
                        image.GetBlue(inside.x, inside.y)) == DBConst::DarkGreyBg;
    }));
    ASSERT_TRUE(shot.IsOk());
    EXPECT_TRUE(shot.SaveFile(UPD_SCREENSHOT_DIR "/custom-controls.png", wxBITMAP_TYPE_PNG));
}

}  // namespace
