#include "TempHome.h"
#include "WxGuiTestMain.h"
#include "app/wxThreadSafeProgressDialog.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/utils.h>

#include <atomic>
#include <thread>

namespace {

const int kStyle = wxPD_CAN_ABORT | wxPD_CAN_SKIP | wxPD_APP_MODAL;

// The dialog's button with that label text (mnemonics ignored), or null.
wxWindow* FindButton(wxWindow* dialog, const wxString& label)
{
    for (wxWindow* child : dialog->GetChildren())
        if (child->IsKindOf(wxCLASSINFO(wxButton)) && wxStripMenuCodes(child->GetLabel()) == label)
            return child;
    return nullptr;
}

// What a user's click on one of the dialog's buttons does.
void Press(wxWindow* dialog, const wxString& label)
{
    wxWindow* button = FindButton(dialog, label);
    ASSERT_NE(button, nullptr) << label;
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

struct Dialog {
    explicit Dialog(const wxString& image = wxEmptyString)
        : dialog(new wxThreadSafeProgressDialog("Title", "Start", 100, nullptr, kStyle, image))
    {
    }
    ~Dialog() { dialog->Destroy(); }
    wxThreadSafeProgressDialog* operator->() { return dialog; }
    wxThreadSafeProgressDialog* dialog;
};

} // namespace

TEST(ThreadSafeProgressDialog, OnlyTheLastRequestBeforeATickReachesTheWindow)
{
    Dialog d;
    std::thread worker([&] {
        for (int i = 1; i <= 10; ++i)
            EXPECT_TRUE(d->Update(i * 5, wxString::Format("step %d", i)));
    });
    worker.join();
    EXPECT_EQ(d->GetValue(), 0); // nothing applied without the main thread's timer
    ASSERT_TRUE(PumpEventsUntil([&] { return d->GetValue() == 50; }));
    EXPECT_EQ(d->GetMessage(), "step 10");

    // A pulse shows its text and leaves the stored value; a later update replaces it.
    std::thread([&] { EXPECT_TRUE(d->Pulse("busy")); }).join();
    ASSERT_TRUE(PumpEventsUntil([&] { return d->GetMessage() == "busy"; }));
    std::thread([&] { EXPECT_TRUE(d->Update(70, "more")); }).join();
    ASSERT_TRUE(PumpEventsUntil([&] { return d->GetValue() == 70; }));
    EXPECT_EQ(d->GetMessage(), "more");
}

TEST(ThreadSafeProgressDialog, CancelReachesTheWorkerAndStaysSet)
{
    Dialog d;
    std::atomic<bool> sawCancel{false};
    std::atomic<int> callsAfterCancel{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; !stop; i = (i + 1) % 100) {
            bool skip = true;
            bool goOn = d->Update(i, "working", &skip);
            EXPECT_FALSE(skip);
            if (!goOn) {
                sawCancel = true;
                ++callsAfterCancel;
                if (callsAfterCancel >= 5)
                    stop = true;
            } else {
                EXPECT_FALSE(sawCancel) << "Update returned true after a cancel";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    PumpEventsFor(250);
    EXPECT_FALSE(sawCancel);
    Press(d.dialog, "Cancel");
    bool ended = PumpEventsUntil([&] { return stop.load(); });
    stop = true;
    worker.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(d->Pulse("again"));
}

TEST(ThreadSafeProgressDialog, SkipIsReportedThroughTheSkipFlag)
{
    Dialog d;
    d->Update(10, "a");
    PumpEventsFor(150);
    Press(d.dialog, "Skip");
    // A tick that applies a later request sees the press; from then on the flag stays set.
    bool skip = false;
    EXPECT_TRUE(PumpEventsUntil([&] {
        EXPECT_TRUE(d->Update(20, "b", &skip));
        return skip;
    }));
    skip = false;
    EXPECT_TRUE(d->Pulse("c", &skip));
    EXPECT_TRUE(skip);
    EXPECT_TRUE(d->Update(40, "d", nullptr)); // no skip target: nothing written
}

TEST(ThreadSafeProgressDialog, ImageAtTheLeftOnlyWhenTheFileLoads)
{
    TempHome home;
    const wxString png = home.Path() + "/icon.png";
    wxImage image(16, 16);
    ASSERT_TRUE(image.SaveFile(png, wxBITMAP_TYPE_PNG));
    const wxString notAnImage = home.Path() + "/text.png";
    WriteFile(notAnImage.ToStdString(), "not an image");

    EXPECT_EQ(Dialog()->GetImageControl(), nullptr);
    EXPECT_EQ(Dialog(home.Path() + "/missing.png")->GetImageControl(), nullptr);
    EXPECT_EQ(Dialog(notAnImage)->GetImageControl(), nullptr);
    Dialog withImage(png);
    ASSERT_NE(withImage->GetImageControl(), nullptr);
    EXPECT_EQ(withImage->GetImageControl()->GetBitmap().GetWidth(), 16);
}

TEST(ThreadSafeProgressDialog, CreatableByClassName)
{
    wxObject* object = wxCreateDynamicObject("wxThreadSafeProgressDialog");
    ASSERT_NE(object, nullptr);
    auto* dialog = wxDynamicCast(object, wxThreadSafeProgressDialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->GetRange(), 100);
    EXPECT_EQ(dialog->GetImageControl(), nullptr);
    dialog->Destroy();
}
