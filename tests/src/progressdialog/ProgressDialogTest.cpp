#include "TempHome.h"
#include "WxGuiTestMain.h"
#include "app/wxThreadSafeProgressDialog.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/utils.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
    // The worker calls Update once for each turn the main thread gives it
    // while pumping events, so its calls run beside the dialog's ticks.
    std::mutex m;
    std::condition_variable turnGiven;
    int turns = 0;
    bool stop = false;
    auto giveTurn = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            ++turns;
        }
        turnGiven.notify_one();
    };
    std::atomic<bool> sawCancel{false};
    std::atomic<int> callsAfterCancel{0};
    std::thread worker([&] {
        for (int i = 0, taken = 0;; i = (i + 1) % 100) {
            {
                std::unique_lock<std::mutex> lock(m);
                turnGiven.wait(lock, [&] { return stop || turns > taken; });
                if (stop)
                    return;
                taken = turns;
            }
            bool skip = true;
            bool goOn = d->Update(i, "working", &skip);
            EXPECT_FALSE(skip);
            if (!goOn) {
                sawCancel = true;
                ++callsAfterCancel;
            } else {
                EXPECT_FALSE(sawCancel) << "Update returned true after a cancel";
            }
        }
    });
    // Until a tick has shown one of the worker's requests.
    bool shown = PumpEventsUntil([&] {
        giveTurn();
        return d->GetMessage() == "working";
    });
    EXPECT_TRUE(shown);
    EXPECT_FALSE(sawCancel);
    Press(d.dialog, "Cancel");
    bool ended = PumpEventsUntil([&] {
        giveTurn();
        return callsAfterCancel >= 5;
    });
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    turnGiven.notify_one();
    worker.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(d->Pulse("again"));
}

TEST(ThreadSafeProgressDialog, SkipIsReportedThroughTheSkipFlag)
{
    Dialog d;
    d->Update(10, "a");
    ASSERT_TRUE(PumpEventsUntil([&] { return d->GetValue() == 10; })); // the dialog shows the request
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
