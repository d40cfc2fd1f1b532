// The main frame on a simulated bus, under a virtual display: closing while
// an update runs, balloons nobody saw, the device selection shown without
// the device list's lock, and update reports of a device that left.
#include "ProductProfiles.h"
#include "SimHeadsetKeys.h"
#include "TempHome.h"
#include "WxGuiTestMain.h"
#include "app/wxCVEventHandler.h"
#include "app/wxUpdFrame.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "localapi/MongooseThread.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

namespace {

const char* const kSerialA = "Corvane_0002A1B2C3D4";
const char* const kSerialB = "Corvane_0002A1B2C3D5";

class FrameTest : public testing::Test {
protected:
    void SetUp() override { CVLogSetLevel(getenv("FRAME_DEBUG") ? CVLogLevel::Debug : CVLogLevel::Error); }
    void TearDown() override
    {
        if (frame && !destroyed) {
            if (wxPendingDelete.Member(frame))
                wxTheApp->ProcessIdle(); // the pending deletion
            else
                delete frame;
        }
        frame = nullptr;
        CVLogSetLevel(CVLogLevel::Info);
    }

    // A Tolvan headset in HCI mode with the keys of its firmware.
    usbsim::Device& Plug(const char* serial)
    {
        const profiles::Profile& profile = profiles::byName("Tolvan");
        usbsim::Device& device = bus.add(usbsim::hidReportsHeadset(profile.hidProductId, serial), usbsim::Mode::HCI);
        LoadHeadsetKeys(device, profile, serial);
        return device;
    }

    void Start(const wxString& location = wxString(), bool localApi = false)
    {
        frame = new wxUpdFrame(nullptr, wxID_ANY, "Corvane Updater", wxDefaultPosition, wxDefaultSize,
                               wxDEFAULT_FRAME_STYLE);
        frame->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == frame)
                destroyed = true;
            event.Skip();
        });
        frame->SetParamsAndAppReference(nullptr, location, false, localApi);
    }
    bool Listed(int count) { return PumpEventsUntil([&] { return frame->NumDevices() == count; }, 20000); }
    bool Closed() const { return destroyed || wxPendingDelete.Member(frame); }
    CVObjPtr<CVUSBConnection> Connection(unsigned long index)
    {
        return frame->GetDevicesManager()->Info().GetUSBConnection(index);
    }

    usbsim::Bus bus{usbsim::ClockKind::Real};
    TempHome home;
    wxUpdFrame* frame = nullptr;
    bool destroyed = false;
};

// Closing while an update runs neither blocks the main thread nor closes
// the frame; the close is asked again later and goes through once the
// update has ended.
TEST_F(FrameTest, CloseDuringAnUpdateIsPutOffNotWaitedFor)
{
    Plug(kSerialA);
    Start();
    ASSERT_TRUE(Listed(1));
    CVObjPtr<CVUSBConnection> connection = Connection(0);
    connection->SetFwUpdateStatus(e_fw_update_in_progress);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(frame->Close(false));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(Closed());

    // A close from the window system is vetoed the same way.
    EXPECT_FALSE(frame->wxFrame::Close(false));
    EXPECT_FALSE(Closed());

    connection->SetFwUpdateStatus(e_fw_update_complete);
    EXPECT_TRUE(PumpEventsUntil([&] { return Closed(); }, wxUpdFrame::kCloseRetryMs * 3));
}

// Without a tray icon nothing is shown, so nothing waits for a click: a
// later balloon (the update result, say) is not held back.
TEST_F(FrameTest, ABalloonNobodySawHoldsNothingBack)
{
    Start();
    frame->ShowNotificationBalloon("Corvane update", "There is an update available.",
                                   wxUpdFrame::e_balloonFirmwareUpdate);
    EXPECT_EQ(wxUpdFrame::e_balloonPlain, frame->GetBalloonState());
    frame->ShowNotificationBalloon("New Corvane Updater", "A new version.", wxUpdFrame::e_balloonAppUpdate);
    EXPECT_EQ(wxUpdFrame::e_balloonPlain, frame->GetBalloonState());
}

// The device selection is on screen without the device list's lock held:
// discovery and other threads go on while the user decides.
TEST_F(FrameTest, DeviceSelectionIsShownWithoutTheListLock)
{
    Plug(kSerialA);
    Start();
    ASSERT_TRUE(Listed(1));
    const std::string file = home.Path() + "/tolvan-2.1.dfu";
    std::ofstream(file) << "image";

    bool dialogSeen = false, lockFree = false;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(window);
            if (!dialog || dialog->GetTitle() != "Device Selection" || !dialog->IsModal())
                continue;
            dialogSeen = true;
            poll.Stop();
            CVDevicesManager* manager = frame->GetDevicesManager();
            auto other = std::async(std::launch::async, [manager] { return manager->Info().NumDevices(); });
            lockFree = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            dialog->EndModal(wxID_CANCEL);
            if (!lockFree)
                other.wait();
            return;
        }
    });
    poll.Start(20);
    frame->StartUpdate(wxString::FromUTF8(file), true, 0);
    poll.Stop();
    EXPECT_TRUE(dialogSeen);
    EXPECT_TRUE(lockFree);
    // Cancelled: nothing was started.
    EXPECT_EQ(e_none, Connection(0)->GetFwUpdateStatus());
}

// Reports of a device that is no longer listed and is not the device of the
// running update change nothing: a recycled address cannot pass for it.
TEST_F(FrameTest, UpdateReportsOfAnUnknownDeviceAreIgnored)
{
    Start();
    frame->SetAutoUpdateFilename("/nonexistent.dfu");
    wxCommandEvent status(wxEVT_CVFWUpdateProcess_EVENT, e_fw_update_failed);
    status.SetClientData(reinterpret_cast<void*>(0x1000));
    frame->GetEventHandler()->ProcessEvent(status);
    wxCommandEvent progress(wxEVT_CVReflashingProgress_EVENT, 4250);
    progress.SetClientData(reinterpret_cast<void*>(0x1000));
    frame->GetEventHandler()->ProcessEvent(progress);
    EXPECT_FALSE(Closed());
    EXPECT_EQ(0, frame->GetExitCode());
}

// Two devices and a load that names none of them: refused; the list
// restricted to the one a location names: that one.
TEST_F(FrameTest, LoadsActOnOneDeviceOnly)
{
    Plug(kSerialA);
    Plug(kSerialB);
    Start();
    ASSERT_TRUE(Listed(2));
    const std::string psr = home.Path() + "/keys.psr";
    std::ofstream(psr) << "&0001 = 00b2 c3d4 00a1 0002\n";
    frame->ValidateOrLoadPSKeysAndExit(true, wxString::FromUTF8(psr), wxString());
    EXPECT_EQ(1, frame->GetExitCode());
}

bool Listening(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return connected;
}

// The frame owns the local API server: it runs only when the start-up asks
// for it, and it is gone with the frame. (On a port of its own: the
// program's fixed one may be held by anything else on the machine.)
TEST_F(FrameTest, LocalApiRunsOnlyWhenAskedAndGoesWithTheFrame)
{
    LocalApiTestPort anyFreePort(0);
    Start();
    EXPECT_EQ(0, frame->GetLocalApiPort());
    delete frame;
    frame = nullptr;
    Start(wxString(), true);
    const int port = frame->GetLocalApiPort();
    ASSERT_GT(port, 0);
    EXPECT_NE(LocalApiOptions::kDefaultPort, port);
    EXPECT_TRUE(Listening(port));
    delete frame;
    frame = nullptr;
    EXPECT_FALSE(Listening(port));
}

} // namespace

// The device listing waits for discovery to settle: a headset in HID mode
// with a factory serial number is switched out of HID mode and given its
// serial number first, which takes longer than the listing's delay; it is
// listed, not reported as "No devices connected".
TEST(FrameListingTest, ListingWaitsForDevicesDiscoveryBringsBack)
{
    usbsim::Bus bus{usbsim::ClockKind::Real};
    TempHome home;
    const profiles::Profile& profile = profiles::byName("Tolvan");
    usbsim::Device& device = bus.add(usbsim::hidReportsHeadset(profile.hidProductId, "0002A1B2C3D4"), usbsim::Mode::HID);
    auto bccmd = device.model<usbsim::BccmdModel>();
    for (const auto& k : profile.keys)
        bccmd->setKey(device, k.first, k.second);
    for (const auto& k : profiles::identityKeys(profile, kSerialA))
        bccmd->setKey(device, k.first, k.second);

    const std::string list = home.Path() + "/devices.txt";
    auto* frame = new wxUpdFrame(nullptr, wxID_ANY, "Corvane Updater", wxDefaultPosition, wxDefaultSize,
                                 wxDEFAULT_FRAME_STYLE);
    bool destroyed = false;
    int exitCode = -1;
    frame->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& event) {
        exitCode = frame->GetExitCode();
        event.Skip();
    });
    frame->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == frame)
            destroyed = true;
        event.Skip();
    });
    frame->SetParamsAndAppReference(nullptr, wxString(), false, false);
    frame->SetSaveDevicesFilename(wxString::FromUTF8(list));
    frame->SetListDevices(true);
    ASSERT_TRUE(PumpEventsUntil([&] { return destroyed; }, 60000));
    EXPECT_EQ(0, exitCode);
    const std::string text = ReadFile(list);
    EXPECT_NE(std::string::npos, text.find(std::string("\t") + kSerialA + "\t")) << text;
    EXPECT_EQ(std::string::npos, text.find("No devices connected")) << text;
}
