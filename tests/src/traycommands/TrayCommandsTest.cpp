// Every tray command of the main frame on a simulated headset under a virtual
// display. The dialogs the commands open answer from a script (one test shows
// a real one and keeps its screenshot); what each command did to the headset
// or showed is written as a table into the test's build folder.
#include "ProductProfiles.h"
#include "SimHeadsetKeys.h"
#include "Screenshot.h"
#include "TempHome.h"
#include "WxGuiTestMain.h"
#include "app/TaskBarIcon.h"
#include "app/TrayCommands.h"
#include "app/wxUpdFrame.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "devices/CVDevice.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "usb/CVUSBConnection.h"
#include "usb/SerialPortPosix.h"
#include "FlashContainers.h"
#include "SimFlash.h"
#include "usbapi_log.h"
#include "usbclock.h"
#include "usbsim.h"
#include "vcisim.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

const char* const kSerialA = "Corvane_0002A1B2C3D4";
const char* const kSerialB = "Corvane_0002A1B2C3D5";
const char* const kSerialC = "Corvane_0002A1B2C3D6";

// The frame with the balloons it was asked to show recorded.
class RecordingFrame : public wxUpdFrame {
public:
    RecordingFrame() : wxUpdFrame(nullptr, wxID_ANY, "Corvane Updater", wxDefaultPosition, wxDefaultSize,
                                  wxDEFAULT_FRAME_STYLE) {}
    void ShowNotificationBalloon(wxString title, wxString text, eNotificationBalloonState state) override
    {
        balloons.push_back(title + " / " + text);
        wxUpdFrame::ShowNotificationBalloon(title, text, state);
    }
    std::vector<wxString> balloons;
};

// Scripted answers for the dialogs, and a record of every dialog asked.
struct Script {
    std::deque<wxString> files;    // empty: cancelled
    std::deque<int> choices;       // -1: cancelled
    std::deque<wxString> texts;    // "\x01": cancelled
    std::deque<bool> questions;
    std::vector<wxString> asked;   // "kind: title" of every dialog, in order
    wxString aboutText, url;

    void Install(AppStorage* store)
    {
        TrayCommandUi& ui = GetTrayCommandUi();
        ui.storage = store;
        ui.file = [this](wxWindow*, const wxString& title, const wxString&, bool save, wxString* path) {
            asked.push_back((save ? "file-save: " : "file-open: ") + title);
            const wxString answer = Pop(files, wxString());
            *path = answer;
            return !answer.empty();
        };
        ui.directory = [this](wxWindow*, const wxString& title, wxString* dir) {
            asked.push_back("folder: " + title);
            *dir = Pop(files, wxString());
            return !dir->empty();
        };
        ui.singleChoice = [this](wxWindow*, const wxString&, const wxString& caption, const wxArrayString&, int) {
            asked.push_back("choice: " + caption);
            return Pop(choices, -1);
        };
        ui.text = [this](wxWindow*, const wxString&, const wxString& caption, const wxString&, wxString* answer) {
            asked.push_back("text: " + caption);
            *answer = Pop(texts, wxString("\x01"));
            return *answer != "\x01";
        };
        ui.okCancel = [this](wxWindow*, const wxString&, const wxString& caption) {
            asked.push_back("question: " + caption);
            return Pop(questions, false);
        };
        ui.message = [this](wxWindow*, const wxString& message, const wxString& caption) {
            asked.push_back("message: " + caption + " \"" + message + "\"");
        };
        ui.about = [this](wxWindow*, const wxString&, const wxString&, const wxString& description) {
            asked.push_back("about box");
            aboutText = description;
        };
        ui.openUrl = [this](const wxString& address) { url = address; };
    }
    template <class T> static T Pop(std::deque<T>& queue, T empty)
    {
        if (queue.empty())
            return empty;
        T value = queue.front();
        queue.pop_front();
        return value;
    }
};

class TrayCommandsTest : public testing::Test {
protected:
    void SetUp() override
    {
        CVLogSetLevel(getenv("TRAY_DEBUG") ? CVLogLevel::Debug : CVLogLevel::Error);
        if (getenv("TRAY_DEBUG"))
            UsbApiSetLogLevel(USBAPI_LOG_LEVEL_DEBUG);
        UsbClockSet(bus.usbClock());
        store.reset(new AppStorage);
        script.Install(store.get());
    }
    void TearDown() override
    {
        if (frame) {
            if (wxPendingDelete.Member(frame))
                wxTheApp->ProcessIdle();
            else if (!closed)
                delete frame;
        }
        frame = nullptr;
        ResetTrayCommandUi();
        store.reset();
        UsbClockSet(nullptr);
        CVLogSetLevel(CVLogLevel::Info);
    }

    usbsim::Device& Plug(const char* serial, bool firmwareKeys = true, const char* product = "Tolvan")
    {
        const profiles::Profile& profile = profiles::byName(product);
        return PlugAs(usbsim::hidReportsHeadset(profile.hidProductId, serial), profile, serial, firmwareKeys);
    }
    // A brackley: its serial flash answers text commands on the bulk channels.
    usbsim::Device& PlugBrackley(const char* serial)
    {
        const profiles::Profile& profile = profiles::byName("Brackley");
        return PlugAs(usbsim::hidBulkHeadset(profile.hidProductId, serial), profile, serial, true);
    }
    usbsim::Device& PlugAs(const usbsim::Personality& personality, const profiles::Profile& profile,
                           const char* serial, bool firmwareKeys)
    {
        usbsim::Device& device = bus.add(personality, usbsim::Mode::HCI);
        LoadHeadsetKeys(device, profile, serial, firmwareKeys);
        return device;
    }
    // A headset whose firmware is a point-of-sale build or not.
    usbsim::Device& PlugWithFirmware(const char* serial, const char* product, bool pointOfSale)
    {
        usbsim::Device& device = Plug(serial, true, product);
        const profiles::Words firmware = profiles::firmwareWithPointOfSale(profiles::byName(product), pointOfSale);
        device.model<usbsim::BccmdModel>()->setKey(device, profiles::kFirmwareVersionKey, firmware);
        return device;
    }
    // A sorrelin is the "MiniTolvan" profile (hardware model 0E).
    usbsim::Device& PlugSorrelin(const char* serial, bool pointOfSale)
    {
        return PlugWithFirmware(serial, "MiniTolvan", pointOfSale);
    }
    // The frame; with a tray icon its balloons are shown for real (which
    // needs a notification daemon).
    void Start(bool trayIcon = false)
    {
        frame = new RecordingFrame;
        frame->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == frame)
                closed = true;
            event.Skip();
        });
        frame->SetParamsAndAppReference(nullptr, wxString(), trayIcon, false);
    }
    bool Listed(int count) { return PumpEventsUntil([&] { return frame->NumDevices() == count; }, 20000); }
    // After a command that made the headset re-enumerate (a failed serial-flash
    // command resets it and looks for it again): the headset has stayed on the
    // bus, without a new enumeration, for a whole window of device time on the
    // bus clock, and the frame lists it with its connection.
    testing::AssertionResult Settled(usbsim::Device& headset)
    {
        bool still = false;
        for (int window = 0; window < 10 && !still; ++window) {
            const int enumerations = headset.enumerations();
            bus.sleepMs(kSettleMs);
            still = headset.present() && headset.enumerations() == enumerations;
        }
        if (still && PumpEventsUntil([&] { return frame->NumDevices() == 1 && Connection().get() != nullptr; }, 20000))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "present " << headset.present() << ", mode "
                                           << static_cast<int>(headset.mode()) << ", listed " << frame->NumDevices();
    }
    // Longer than a reset and the look for the headset that follows it.
    static constexpr uint32_t kSettleMs = 3000;
    CVObjPtr<CVDevice> Device() { return frame->GetDevicesManager()->Info().GetDevice(0); }
    CVObjPtr<CVUSBConnection> Connection() { return frame->GetDevicesManager()->Info().GetUSBConnection(0); }
    // Runs one command; what it showed: the dialogs asked and the balloons.
    wxString Run(int id)
    {
        script.asked.clear();
        frame->balloons.clear();
        if (getenv("TRAY_DEBUG"))
            fprintf(stderr, "---- tray command %d\n", id);
        frame->OnTaskBarEventRaised(id);
        wxString shown;
        for (const wxString& d : script.asked)
            shown << (shown.empty() ? "" : "; ") << d;
        for (const wxString& b : frame->balloons)
            shown << (shown.empty() ? "" : "; ") << "balloon " << b;
        shown.Replace("\n", " ");
        return shown.empty() ? wxString("nothing shown") : shown;
    }
    std::string File(const char* name) const { return home.Path() + "/" + name; }

    // Device time on the discrete clock: the headset's waits cost no real
    // time, and a loaded machine sees the same order of events.
    usbsim::Bus bus;
    TempHome home;
    std::unique_ptr<AppStorage> store;
    Script script;
    RecordingFrame* frame = nullptr;
    bool closed = false;
};

// A row of the command table: the id, its menu text, what the user answered,
// what the command showed and what it did to the headset.
struct Row {
    int id;
    std::string menu, answers;
    wxString shown;
    std::string effect;
};

void WriteTable(const std::vector<Row>& rows, const char* name, const char* heading)
{
    std::ostringstream out;
    out << "| id | command | answers | dialogs and balloons | device effect |\n|---|---|---|---|---|\n";
    for (const Row& r : rows)
        out << "| " << r.id << " | " << r.menu << " | " << r.answers << " | " << r.shown.ToStdString() << " | "
            << r.effect << " |\n";
    std::ofstream(std::string(UPD_ARTEFACT_DIR) + "/" + name) << heading << "\n\n" << out.str();
    std::printf("%s\n%s", heading, out.str().c_str());
}

// Every tray command on one headset: the menu commands and the development
// commands, each with the dialogs it opens answered, and its effect checked
// on the headset.
TEST_F(TrayCommandsTest, EveryCommandActsOnTheHeadsetItNames)
{
    usbsim::Device& headset = Plug(kSerialA);
    Start();
    ASSERT_TRUE(Listed(1));
    CVObjPtr<CVDevice> device = Device();
    CVObjPtr<CVUSBConnection> connection = Connection();
    std::vector<Row> rows;
    auto row = [&](int id, const char* menu, const char* answers, const std::string& effect = "none") {
        rows.push_back({id, menu, answers, Run(id), effect});
        return rows.back().shown;
    };

    // The development menu offers every development command.
    std::unique_ptr<wxMenu> dev(BuildTrayDevelopmentMenu(store.get()));
    for (int id = 8; id <= 41; ++id)
        if (id != 21) {
            EXPECT_NE(nullptr, dev->FindItem(id)) << id;
        }

    // ---- menu commands
    row(1, "balloon clicked", "", "balloon state stays 0");
    EXPECT_EQ(wxUpdFrame::e_balloonPlain, frame->GetBalloonState());
    row(2, "balloon dismissed", "", "balloon state 0");
    wxString shown = row(3, "About...", "");
    EXPECT_TRUE(script.aboutText.Contains("Serial Number")) << script.aboutText;
    EXPECT_TRUE(script.aboutText.Contains("Firmware ")) << script.aboutText;
    rows.back().effect = "About box: " + script.aboutText.ToStdString();
    std::replace(rows.back().effect.begin(), rows.back().effect.end(), '\n', ' ');
    const bool autoStart = AppStorage::GetLaunchAppUponComputerStarts();
    row(6, "Auto-Start Corvane Updater", "", "launch at login switched");
    EXPECT_NE(autoStart, AppStorage::GetLaunchAppUponComputerStarts());
    row(6, "Auto-Start Corvane Updater", "", "switched back");
    EXPECT_EQ(autoStart, AppStorage::GetLaunchAppUponComputerStarts());
    row(7, "My Devices", "", "");
    rows.back().effect = script.url.empty() ? "no address: message on standard error"
                                            : "browser opened on " + script.url.ToStdString();
    shown = row(8, "  Update from local DFU package", "cancel", "no update started");
    EXPECT_TRUE(shown.Contains("file-open: Select Corvane Update File (.dfu)")) << shown;
    EXPECT_EQ(e_none, connection->GetFwUpdateStatus());
    shown = row(11, "  Update from local CVZ package", "cancel", "no update started");
    EXPECT_TRUE(shown.Contains("Select Corvane Update File (.cvz)")) << shown;

    // ---- development commands
    row(9, "Update from local Partition0 XUV or XUVBIN file", "cancel", "no update started");
    row(10, "Update from local Partition1 XUV or XUVBIN file", "cancel", "no update started");
    row(12, "Update from local DFU file", "cancel", "no update started");
    row(13, "Update from local CVZ package", "cancel", "no update started");
    EXPECT_EQ(e_none, connection->GetFwUpdateStatus());
    struct Toggle {
        int id;
        const char* menu;
        bool (AppStorage::*get)() const;
    } const toggles[] = {
        {14, "Tell server it's an old Pellow", &AppStorage::GetTestFakeOldDeviceInfo},
        {15, "Test DFU/CVZ writing loop", &AppStorage::GetTestLoopDFU},
        {16, "Test skipping DFU data writing", &AppStorage::GetTestOmitDFUwrite},
        {18, "Short update check interval", &AppStorage::GetTestFastCheckTimer},
        {17, "Use simulated serflash (file) instead of Corvane", &AppStorage::GetTestSimSerFlash},
    };
    for (const Toggle& t : toggles) {
        const bool before = (store.get()->*t.get)();
        row(t.id, t.menu, "", std::string("setting switched to ") + (before ? "off" : "on"));
        EXPECT_NE(before, (store.get()->*t.get)()) << t.id;
        row(t.id, t.menu, "", std::string("setting switched back to ") + (before ? "on" : "off"));
        EXPECT_EQ(before, (store.get()->*t.get)()) << t.id;
    }
    shown = row(20, "Test balloon notification", "");
    EXPECT_TRUE(shown.Contains("balloon Testing balloon notifications")) << shown;

    script.choices = {2};
    shown = row(22, "Check/Enable/Disable SPP", "mode 2");
    rows.back().effect = "SPP mode now " + std::to_string(device->GetSPPMode());
    EXPECT_TRUE(shown.Contains("choice: SPP Status")) << shown;
    script.choices = {0};
    row(22, "Check/Enable/Disable SPP", "mode 0");
    rows.back().effect = "SPP mode now " + std::to_string(device->GetSPPMode());
    script.choices = {-1};
    row(22, "Check/Enable/Disable SPP", "cancel", "unchanged");

    const unsigned paired = device->GetNumPairedDevices();
    script.questions = {true, false};
    script.choices = {paired > 0 ? 0 : (int)paired};
    shown = row(23, "Check/Change A2DP Preferred Device", "first choice, then cancel");
    rows.back().effect = "preferred index now " + std::to_string(device->GetA2dpPreferredDeviceIndex());
    // What the balloon says is what the headset now holds.
    if (device->GetA2dpPreferredDeviceIndex() == (paired > 0 ? 0 : -1))
        EXPECT_TRUE(shown.Contains("balloon OK / Updated the preferred device to")) << shown;
    else
        EXPECT_TRUE(shown.Contains("balloon Error / Unable to update the preferred device")) << shown;

    script.files = {wxString::FromUTF8(File("settings.xml"))};
    shown = row(24, "Save device settings to local file", "settings.xml");
    EXPECT_TRUE(shown.Contains("balloon OK / Saved device settings OK")) << shown;
    EXPECT_EQ(0600, PathMode(File("settings.xml"))) << "the settings file holds link keys";
    rows.back().effect = "settings read, file of " + std::to_string(ReadFile(File("settings.xml")).size()) + " bytes";
    // A tolvan has no serial flash: nothing to save (the brackley's test
    // below saves from a flash).
    for (const auto& save : {std::make_pair(26, "phonebook.xml"), std::make_pair(28, "serialflash.xml"),
                             std::make_pair(29, "logging.xml")}) {
        script.files = {wxString::FromUTF8(File(save.second))};
        shown = row(save.first, save.first == 26 ? "Save device phonebook to local file"
                                : save.first == 28 ? "Save ADK2 device Serial Flash to local file"
                                                   : "Save ADK2 device logging to local file",
                    save.second, "no serial flash: nothing saved");
        EXPECT_EQ("balloon Error / Unable to get device settings", shown) << save.first;
        EXPECT_FALSE(wxFileExists(File(save.second))) << save.first;
    }

    script.files = {wxString(), wxString::FromUTF8(File("keys.psr"))};
    shown = row(30, "Save PS Keys", "no PSQ, keys.psr");
    EXPECT_TRUE(shown.Contains("balloon OK / Saved PSR file OK") || shown.Contains("balloon Warning")) << shown;
    rows.back().effect = "every PS key read, file of " + std::to_string(ReadFile(File("keys.psr")).size()) + " bytes";
    script.files = {wxString::FromUTF8(File("keys.psr")), wxString()};
    shown = row(32, "Validate PS Keys", "keys.psr, no mask", "keys compared");
    EXPECT_TRUE(shown.Contains("balloon OK / Validated PSR file OK")) << shown;
    script.files = {wxString::FromUTF8(File("keys.psr")), wxString()};
    shown = row(31, "Load PS Keys", "keys.psr, no mask", "keys written");
    EXPECT_TRUE(shown.Contains("balloon OK / Loaded PSR file OK")) << shown;
    script.files = {wxString()};
    row(31, "Load PS Keys", "cancel", "none");

    script.files = {wxString::FromUTF8(File("settings.xml"))};
    row(25, "Load device settings from local file", "settings.xml", "settings load started on the sync worker");
    // The load ends on its worker; the program goes on (only a command-line
    // load ends the program).
    ASSERT_TRUE(PumpEventsUntil([&] { return !frame->DeviceIsMidUpdate(nullptr); }, 20000));
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
    ASSERT_FALSE(closed || wxPendingDelete.Member(frame));
    ASSERT_EQ(0, frame->GetExitCode());
    script.files = {wxString::FromUTF8(File("settings.xml"))};
    shown = row(27, "Load device phonebook from local file", "settings.xml", "no serial flash: nothing loaded");
    EXPECT_TRUE(shown.EndsWith("balloon Error / Device does not have serial flash, cannot load phonebook")) << shown;

    ASSERT_TRUE(Settled(headset));
    // Without serial flash the erases fail (the brackley's test below erases
    // a flash).
    script.texts = {"0", "1"};
    shown = row(36, "Erase specified blocks", "0, 1", "no serial flash: the erase fails");
    EXPECT_TRUE(shown.EndsWith("balloon Error / Failed to erase 1 blocks starting with block 0")) << shown;
    ASSERT_TRUE(Settled(headset));
    shown = row(35, "Erase entire flash", "", "no serial flash: the erase fails");
    EXPECT_EQ("balloon Error / Failed to erase flash", shown);
    ASSERT_TRUE(Settled(headset));
    WriteFile(File("flash.bin"), "short");
    script.files = {wxString::FromUTF8(File("flash.bin"))};
    shown = row(37, "Erase and write entire flash", "a 5-byte file", "nothing written");
    EXPECT_TRUE(shown.Contains("File size incorrect (size is 5)")) << shown;
    script.files = {wxString()};
    ASSERT_TRUE(Settled(headset));
    row(38, "Read entire flash", "cancel", "nothing read");
    ASSERT_TRUE(Settled(headset));
    shown = row(40, "Flash cont self test", "", "container store tested on a simulated flash file");
    EXPECT_TRUE(shown.Contains("balloon OK / Test succeeded OK")) << shown;
    script.files = {wxString::FromUTF8(home.Path())};
    shown = row(41, "Save flash contents to local files", "a folder with files");
    EXPECT_TRUE(shown.Contains("Directory not empty")) << shown;
    // The switches on the headset: back to HID brings a headset in HCI mode
    // there, and out of HID takes it back to HCI.
    ASSERT_TRUE(Settled(headset));
    headset.setMode(usbsim::Mode::HCI);
    ASSERT_TRUE(Settled(headset));
    for (const auto& s : {std::make_tuple(34, "Switch dongle back to dongle mode", usbsim::Mode::HID),
                          std::make_tuple(33, "Switch dongle to Updater mode", usbsim::Mode::HCI)}) {
        ASSERT_TRUE(Settled(headset));
        const int enumerations = headset.enumerations();
        row(std::get<0>(s), std::get<1>(s), "");
        EXPECT_EQ(std::get<2>(s), headset.mode()) << std::get<0>(s);
        EXPECT_LT(enumerations, headset.enumerations()) << std::get<0>(s);
        rows.back().effect = std::string("headset now in ") + usbsim::modeName(headset.mode()) + " mode, after " +
                             std::to_string(headset.enumerations() - enumerations) + " re-enumeration(s)";
    }
    for (int id : {0, 5, 42})
        row(id, "(none)", "", "nothing");

    // The loop test: a log window over the frame that passes messages on,
    // then the test on a thread of the connection's. This headset has no
    // serial flash: the first iteration fails, which ends the test, and what
    // it says reaches the window.
    ASSERT_TRUE(Settled(headset));
    CVObjPtr<CVUSBConnection> looped = Connection();
    wxLog* const previousLog = wxLog::GetActiveTarget();
    row(39, "Loop test", "");
    auto* log = dynamic_cast<wxLogWindow*>(wxLog::GetActiveTarget());
    ASSERT_NE(nullptr, log);
    ASSERT_NE(nullptr, log->GetFrame());
    EXPECT_EQ("Corvane Updater Log", log->GetFrame()->GetTitle());
    EXPECT_TRUE(log->GetFrame()->IsShown());
    EXPECT_EQ(frame, log->GetFrame()->GetParent());
    EXPECT_EQ(previousLog, log->GetOldLog());
    EXPECT_TRUE(log->IsPassingMessages());
    wxTextCtrl* logText = nullptr;
    for (wxWindow* child : log->GetFrame()->GetChildren())
        if (auto* text = dynamic_cast<wxTextCtrl*>(child))
            logText = text;
    ASSERT_NE(nullptr, logText);
    // The loop test logs from its thread; the toolkit hands those messages to
    // the log target when its main loop idles, which the test's pumping (a
    // yield, which holds logs back) does not do: the test flushes them.
    auto logged = [&](const char* what) {
        wxLog::FlushActive();
        return logText->GetValue().Contains(what);
    };
    // An iteration against a headset that never answers costs the library's
    // waits for the device (about 45 s); the bound only ends a failed run.
    EXPECT_TRUE(PumpEventsUntil([&] { return logged("FAILED iteration 0"); }, 240000)) << logText->GetValue();
    EXPECT_TRUE(logged("Starting iteration 0: creating pseudorandom test data")) << logText->GetValue();
    // The test ended itself: the join returns at once.
    looped->StopSerFlashLoopTest();
    looped = CVObjPtr<CVUSBConnection>();
    rows.back().effect = "log window \"Corvane Updater Log\" shown over the frame; loop test started on the "
                         "connection, its first iteration failed (no serial flash) and the thread ended";

    row(4, "&Quit", "", "frame hidden and closed");
    EXPECT_TRUE(PumpEventsUntil([&] { return closed || wxPendingDelete.Member(frame); }, 10000));
    // The log window went with the frame; the log target that stays active
    // shows nothing any more and passes messages on.
    EXPECT_TRUE(PumpEventsUntil([&] { return log->GetFrame() == nullptr; }, 10000));
    wxLogStatus("after the frame");
    wxLog::FlushActive();
    ASSERT_EQ(log, wxLog::GetActiveTarget());
    delete log; // the previous target is active again
    EXPECT_EQ(previousLog, wxLog::GetActiveTarget());
    WriteTable(rows, "tray-commands.md", "Tray commands on a simulated Tolvan headset");
}

// The commands on a brackley's serial flash, each checked on the flash the
// headset holds: what it was asked (the text commands it received) and what
// its cells hold afterwards.
TEST_F(TrayCommandsTest, SerialFlashCommandsActOnTheHeadsetsFlash)
{
    usbsim::Device& headset = PlugBrackley(kSerialA);
    auto model = headset.model<usbsim::SerialFlashModel>();
    ASSERT_NE(nullptr, model);
    // A formatted container store, as the headset's flash holds one.
    {
        const std::string image = File("store.bin");
        SimFlash flash(image.c_str(), true, 128, 0x10000);
        FlashContainers store(&flash);
        ASSERT_TRUE(store.Reformat(FlashGeometry(128, 0x10000), 16));
    }
    std::vector<uint8_t>& cells = model->flash(headset);
    {
        const std::string bytes = ReadFile(File("store.bin"));
        ASSERT_EQ(cells.size(), bytes.size());
        std::copy(bytes.begin(), bytes.end(), cells.begin());
        // A mark in the last block, which the store leaves alone.
        std::fill(cells.end() - 0x10000, cells.end() - 0x8000, 0x5A);
    }
    Start();
    ASSERT_TRUE(Listed(1));
    std::vector<Row> rows;
    size_t seen = 0;
    // The commands the headset received since the previous row.
    auto received = [&] {
        std::string out;
        for (size_t i = seen; i < model->commands().size(); ++i) {
            const std::string& c = model->commands()[i];
            const std::string name = c.substr(0, c.find('='));
            if (out.find(name) == std::string::npos)
                out += (out.empty() ? "" : " ") + name;
        }
        seen = model->commands().size();
        return out;
    };
    auto row = [&](int id, const char* menu, const char* answers) {
        ASSERT_TRUE(Settled(headset));
        received();
        rows.push_back({id, menu, answers, Run(id), ""});
    };
    auto blockIs = [&](unsigned block, uint8_t value) {
        const auto first = cells.begin() + block * 0x10000;
        return std::all_of(first, first + 0x10000, [&](uint8_t b) { return b == value; });
    };

    script.files = {wxString::FromUTF8(File("phonebook.xml"))};
    row(26, "Save device phonebook to local file", "phonebook.xml");
    rows.back().effect = "headset asked: " + received();
    EXPECT_TRUE(rows.back().shown.Contains("balloon OK / Saved device settings OK")) << rows.back().shown;
    EXPECT_NE(std::string::npos, rows.back().effect.find("sfusbread")) << rows.back().effect;
    EXPECT_NE(std::string::npos, ReadFile(File("phonebook.xml")).find("<?xml")) << ReadFile(File("phonebook.xml"));
    EXPECT_EQ(0600, PathMode(File("phonebook.xml")));

    script.files = {wxString::FromUTF8(File("serialflash.xml"))};
    row(28, "Save ADK2 device Serial Flash to local file", "serialflash.xml");
    rows.back().effect = "headset asked: " + received();
    // A brackley's flash has no ADK2 partitions to describe.
    EXPECT_EQ("balloon Error / Unable to get device settings", rows.back().shown);
    EXPECT_FALSE(wxFileExists(File("serialflash.xml")));

    script.files = {wxString::FromUTF8(File("logging.xml"))};
    row(29, "Save ADK2 device logging to local file", "logging.xml");
    rows.back().effect = "headset asked: " + received();
    // A brackley keeps no log: nothing is read and nothing saved.
    EXPECT_EQ("balloon Error / Unable to get device settings", rows.back().shown);
    EXPECT_EQ("headset asked: ", rows.back().effect);
    EXPECT_FALSE(wxFileExists(File("logging.xml")));

    // Read entire flash: the file holds the headset's 8 MiB.
    script.files = {wxString::FromUTF8(File("read.bin"))};
    row(38, "Read entire flash", "read.bin");
    rows.back().effect = "headset asked: " + received();
    EXPECT_TRUE(rows.back().shown.Contains("balloon OK / Serial flash image saved: ")) << rows.back().shown;
    const std::string read = ReadFile(File("read.bin"));
    EXPECT_TRUE(read.size() == cells.size() && std::equal(cells.begin(), cells.end(), read.begin(),
                                                           [](uint8_t a, char b) { return a == (uint8_t)b; }));

    // Erase specified blocks: block 127 only.
    script.texts = {"127", "1"};
    row(36, "Erase specified blocks", "127, 1");
    rows.back().effect = "headset asked: " + received();
    EXPECT_TRUE(blockIs(127, 0xFF)) << "block 127 not erased";
    EXPECT_FALSE(blockIs(0, 0xFF)) << "block 0 erased as well";
    rows.back().effect += "; block 127 erased, block 0 kept";

    // Erase and write entire flash: the cells hold the file afterwards.
    std::string image(cells.size(), '\xFF');
    for (size_t i = 0; i < 0x30000; ++i)
        image[i] = static_cast<char>(i * 7 + 1);
    WriteFile(File("write.bin"), image);
    script.files = {wxString::FromUTF8(File("write.bin"))};
    row(37, "Erase and write entire flash", "write.bin (192 KiB of data, the rest 0xFF)");
    rows.back().effect = "headset asked: " + received();
    EXPECT_TRUE(rows.back().shown.Contains("balloon OK / Erased serial flash & wrote contents of: "))
        << rows.back().shown;
    EXPECT_TRUE(std::equal(cells.begin(), cells.end(), image.begin(),
                           [](uint8_t a, char b) { return a == (uint8_t)b; }))
        << "the flash does not hold the file";
    rows.back().effect += "; flash now holds the file";

    // Erase entire flash: every cell erased.
    row(35, "Erase entire flash", "");
    rows.back().effect = "headset asked: " + received();
    EXPECT_EQ("balloon OK / Erased serial flash", rows.back().shown);
    EXPECT_TRUE(std::all_of(cells.begin(), cells.end(), [](uint8_t b) { return b == 0xFF; })) << "not erased";
    rows.back().effect += "; every cell erased";
    WriteTable(rows, "tray-serial-flash.md", "Serial-flash commands on a simulated brackley");
}

// Save ADK2 device Serial Flash: on an ADK2 headset whose flash describes
// its partitions, the file holds that description under an XML declaration.
TEST_F(TrayCommandsTest, SerialFlashXmlOfAnAdk2HeadsetIsSaved)
{
    const profiles::Profile& fennick = profiles::byName("Fennick");
    ASSERT_FALSE(fennick.partitions.empty());
    usbsim::Device& headset = PlugAs(usbsim::hidBulkHeadset(fennick.hidProductId, kSerialA), fennick, kSerialA, true);
    for (const auto& f : fennick.flashFiles)
        headset.store().set("sffile." + f.first, f.second);
    Start();
    ASSERT_TRUE(Listed(1));
    ASSERT_TRUE(Settled(headset));

    script.files = {wxString::FromUTF8(File("serialflash.xml"))};
    EXPECT_EQ(wxString("file-save: Choose a file to save the device settings; balloon OK / Saved device settings OK"),
              Run(28));
    const std::string saved = ReadFile(File("serialflash.xml"));
    EXPECT_EQ(0u, saved.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>")) << saved;
    const profiles::FlashPartition& audio = fennick.partitions.front();
    char md5[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(md5 + 2 * i, 3, "%02x", audio.md5[i]);
    const std::vector<std::string> parts = {"<SerialFlash>", "<Type>DefaultAudio</Type>",
                                            "<AssetMD5Sum>" + std::string(md5) + "</AssetMD5Sum>"};
    for (const std::string& part : parts)
        EXPECT_NE(std::string::npos, saved.find(part)) << part << " not in\n" << saved;
}

// The browser pages, and the members that no flow of the program uses.
TEST_F(TrayCommandsTest, BrowserPagesAndUnusedMembers)
{
    Start();
    ASSERT_TRUE(Listed(0));
    auto shown = [&](const std::function<void()>& act) {
        script.asked.clear();
        script.url.clear();
        frame->balloons.clear();
        act();
        wxString out = script.url.empty() ? wxString() : "browser " + script.url;
        for (const wxString& d : script.asked)
            out << (out.empty() ? "" : "; ") << d;
        for (const wxString& b : frame->balloons)
            out << (out.empty() ? "" : "; ") << "balloon " << b;
        return out;
    };
    const wxString devices = AppIdentity::GetOrbitaURL(store.get());
    ASSERT_TRUE(devices.EndsWith("/devices")) << devices;
    EXPECT_EQ("browser " + devices, shown([&] { frame->OnRequestLaunchBrowser(); }));
    EXPECT_EQ("browser " + devices, shown([&] { frame->LaunchSettingsWebsite(); }));
    const wxString help = shown([&] { frame->LaunchHelpWebsite(); });
    EXPECT_TRUE(help.StartsWith("browser https://") && help != "browser " + devices) << help;

    EXPECT_EQ("message: Message \"Headset not connected\"", shown([&] { frame->GetHeadsetState(); }));
    Plug(kSerialA);
    ASSERT_TRUE(PumpEventsUntil([&] { return frame->IsDevicePresent(); }, 20000));
    EXPECT_EQ("message: Message \"Headset is connected via USB\"", shown([&] { frame->GetHeadsetState(); }));

    for (const char* answer : {"COM7", "\x01"}) {
        script.texts = {answer};
        EXPECT_EQ("text: Setting COM Port", shown([&] { frame->SetDefaultCOMName(); })) << answer;
    }
    EXPECT_FALSE(frame->IsAudioRouteCorvane());
    const wxString nothing = shown([&] {
        wxCommandEvent event;
        frame->HandleUserRequestToConnectBluetooth();
        frame->HandleUserRequestToDisconnectBluetooth();
        frame->OnRequestDisconnectBluetooth(event);
        frame->OnAudioRouteChangeRequested();
        frame->ChangeAudioRouteToCorvane();
        frame->ChangeAudioRouteToDefault();
    });
    EXPECT_EQ("", nothing);

    frame->Show(true);
    wxCommandEvent close;
    frame->OnRequestCloseApplication(close);
    EXPECT_TRUE(closed || wxPendingDelete.Member(frame) || !frame->IsShown());
    EXPECT_TRUE(PumpEventsUntil([&] { return closed || wxPendingDelete.Member(frame); }, 10000));
}

// The locate tone of the first device, switched over its serial link; a
// device without a link is left as it is.
TEST_F(TrayCommandsTest, ToggleLocatorSwitchesTheFirstDevicesTone)
{
    Plug(kSerialA); // its keys loaded before anything reads them
    Start();
    ASSERT_TRUE(Listed(1));
    CVObjPtr<CVDevice> device = Device();
    frame->ToggleLocator();
    EXPECT_FALSE(device->IsLocateRunning());

    vcisim::VciHeadset linked;
    auto* port = new SerialPortPosix;
    ASSERT_TRUE(port->Open(linked.portName()));
    ASSERT_TRUE(device->ConnectSerialPort(port, false));
    frame->ToggleLocator();
    EXPECT_TRUE(device->IsLocateRunning());
    ASSERT_TRUE(linked.waitForTexts(3));
    EXPECT_EQ(linked.texts().back(), "swp=6,1500,3500,1,-10,6\r");
    frame->ToggleLocator();
    EXPECT_FALSE(device->IsLocateRunning());
    ASSERT_TRUE(linked.waitForTexts(4));
    EXPECT_EQ(linked.texts().back(), "nop=6\r");
    device->DisconnectSerialPort();
}

// The development commands need exactly one device.
TEST_F(TrayCommandsTest, DeviceCommandsNeedExactlyOneDevice)
{
    Start();
    ASSERT_TRUE(Listed(0));
    for (int id : {17, 22, 23, 24, 30, 35, 36, 41}) {
        const wxString shown = Run(id);
        EXPECT_EQ("balloon Error / No device plugged in", shown) << id;
    }
    Plug(kSerialA);
    Plug(kSerialB);
    ASSERT_TRUE(Listed(2));
    for (int id : {22, 24, 36}) {
        const wxString shown = Run(id);
        EXPECT_EQ("balloon Error / Too many devices plugged in - device selection not implemented", shown) << id;
    }
}

// The erase inputs: only 0 to 127 as a start and 1 to 128 - start as a
// count reach the device; junk ends the command without a word.
TEST_F(TrayCommandsTest, EraseBlockInputsAreCheckedBeforeTheDevice)
{
    usbsim::Device& headset = Plug(kSerialA);
    Start();
    ASSERT_TRUE(Listed(1));
    struct Case {
        std::vector<wxString> texts;
        const char* expect; // the last thing shown
    } const cases[] = {
        {{"-1"}, "balloon Error / Illegal start block -1"},
        {{"128"}, "balloon Error / Illegal start block 128"},
        {{"abc"}, "text: Enter start block number"},
        {{"12abc"}, "text: Enter start block number"},
        {{""}, "text: Enter start block number"},
        {{"120", "0"}, "balloon Error / Illegal number of blocks 0"},
        {{"120", "-1"}, "balloon Error / Illegal number of blocks -1"},
        {{"120", "9"}, "balloon Error / Illegal number of blocks 9"},
        {{"120", "8x"}, "text: Enter number of blocks"},
        {{"0", "129"}, "balloon Error / Illegal number of blocks 129"},
        {{"127", "2"}, "balloon Error / Illegal number of blocks 2"},
        {{"\x01"}, "text: Enter start block number"},
        {{"120", "\x01"}, "text: Enter number of blocks"},
        // Within range: the erase is asked of the headset (which has no
        // serial flash, so it fails after its retries and re-enumerates).
        {{"120", "8"}, "erase"},
        {{" 127 ", "1"}, "erase"},
    };
    std::vector<Row> rows;
    for (const Case& c : cases) {
        ASSERT_TRUE(Settled(headset));
        script.texts.assign(c.texts.begin(), c.texts.end());
        const wxString shown = Run(e_tray_devFlashEraseBlocks);
        std::string answers;
        for (const wxString& t : c.texts)
            answers += (answers.empty() ? "" : ", ") + (t == "\x01" ? std::string("cancel") : "\"" + t.ToStdString() + "\"");
        const bool erased = !shown.Contains("Illegal") && shown.Contains("Enter number of blocks") &&
                            !shown.EndsWith("text: Enter number of blocks");
        rows.push_back({e_tray_devFlashEraseBlocks, "Erase specified blocks", answers, shown,
                        erased ? "erase asked of the headset" : "nothing"});
        if (std::string(c.expect) == "erase") {
            EXPECT_TRUE(erased) << answers << ": " << shown;
            EXPECT_TRUE(shown.Contains("Failed to erase")) << answers << ": " << shown;
        } else {
            EXPECT_TRUE(shown.EndsWith(c.expect)) << answers << ": " << shown;
        }
    }
    WriteTable(rows, "tray-erase-inputs.md", "Erase-block inputs of the development commands");
}

// A point-of-sale sorrelin: only the ids 2, 3, 4, 6, 7, 8, 11 and 30 act. Any
// other id shows one balloon and does nothing else, even with every dialog's
// answer ready. A sorrelin with other firmware is not held back.
TEST_F(TrayCommandsTest, PointOfSaleSorrelinRefusesAllButAFewCommands)
{
    usbsim::Device& pos = PlugSorrelin(kSerialA, true);
    Start();
    ASSERT_TRUE(Listed(1));
    CVObjPtr<CVDevice> device = Device();
    ASSERT_TRUE(device->IsSorrelin());
    ASSERT_TRUE(device->IsPointOfSaleFirmware());
    const wxString refusal = "balloon Error / Not supported for Point-Of-Sale Kessel";
    std::vector<Row> rows;

    // What a command could change: the settings, the headset's SPP mode, the
    // balloon state, the log target (the loop test's window).
    auto state = [&] {
        std::ostringstream out;
        out << store->GetTestFakeOldDeviceInfo() << store->GetTestLoopDFU() << store->GetTestOmitDFUwrite()
            << store->GetTestSimSerFlash() << store->GetTestFastCheckTimer()
            << AppStorage::GetLaunchAppUponComputerStarts() << " spp " << device->GetSPPMode() << " balloon "
            << frame->GetBalloonState() << " log " << wxLog::GetActiveTarget();
        return out.str();
    };
    const std::string out = File("refused.out");
    struct Refused {
        int id;
        const char* menu;
    } const refusedIds[] = {
        {1, "balloon clicked"},
        {0, "(none)"},
        {5, "(none)"},
        {9, "Update from local Partition0 XUV or XUVBIN file"},
        {12, "Update from local DFU file"},
        {14, "Tell server it's an old Pellow"},
        {17, "Use simulated serflash (file) instead of Corvane"},
        {18, "Short update check interval"},
        {20, "Test balloon notification"},
        {22, "Check/Enable/Disable SPP"},
        {23, "Check/Change A2DP Preferred Device"},
        {24, "Save device settings to local file"},
        {31, "Load PS Keys"},
        {35, "Erase entire flash"},
        {36, "Erase specified blocks"},
        {39, "Loop test"},
        {40, "Flash cont self test"},
        {41, "Save flash contents to local files"},
        {42, "(none)"},
    };
    for (const Refused& r : refusedIds) {
        script.files = {wxString::FromUTF8(out)};
        script.choices = {2};
        script.texts = {"0", "1"};
        script.questions = {true};
        const std::string before = state();
        const wxString shown = Run(r.id);
        const bool unchanged = before == state() && script.files.size() == 1 && script.choices.size() == 1 &&
                               script.texts.size() == 2 && script.questions.size() == 1 && !wxFileExists(out);
        EXPECT_EQ(refusal, shown) << r.id;
        EXPECT_TRUE(unchanged) << r.id << ": " << before << " -> " << state();
        rows.push_back({r.id, r.menu, "every answer ready", shown, unchanged ? "nothing" : "CHANGED"});
    }
    script.files.clear();
    script.choices.clear();
    script.texts.clear();
    script.questions.clear();

    // Allowed.
    auto allowed = [&](int id, const char* menu, const char* answers, const std::string& effect) {
        rows.push_back({id, menu, answers, Run(id), effect});
        EXPECT_FALSE(rows.back().shown.Contains("Point-Of-Sale Kessel")) << id;
        return rows.back().shown;
    };
    allowed(2, "balloon dismissed", "", "balloon state 0");
    EXPECT_EQ(wxUpdFrame::e_balloonPlain, frame->GetBalloonState());
    EXPECT_EQ("about box", allowed(3, "About...", "", "About box names the point-of-sale firmware"));
    EXPECT_TRUE(script.aboutText.Contains("(Point-Of-Sale) ")) << script.aboutText;
    const bool autoStart = AppStorage::GetLaunchAppUponComputerStarts();
    allowed(6, "Auto-Start Corvane Updater", "", "launch at login switched");
    EXPECT_NE(autoStart, AppStorage::GetLaunchAppUponComputerStarts());
    allowed(6, "Auto-Start Corvane Updater", "", "switched back");
    EXPECT_EQ(autoStart, AppStorage::GetLaunchAppUponComputerStarts());
    allowed(7, "My Devices", "", script.url.empty() ? "no address: message on standard error" : "browser opened");
    EXPECT_EQ("file-open: Select Corvane Update File (.dfu)",
              allowed(8, "  Update from local DFU package", "cancel", "no update started"));
    EXPECT_EQ("file-open: Select Corvane Update File (.cvz)",
              allowed(11, "  Update from local CVZ package", "cancel", "no update started"));
    EXPECT_EQ(e_none, Connection()->GetFwUpdateStatus());
    script.files = {wxString(), wxString::FromUTF8(File("pos.psr"))};
    const wxString saved = allowed(30, "Save PS Keys", "no PSQ, pos.psr", "");
    EXPECT_TRUE(saved.Contains("balloon OK / Saved PSR file OK") || saved.Contains("balloon Warning")) << saved;
    const size_t psrBytes = ReadFile(File("pos.psr")).size();
    EXPECT_GT(psrBytes, 0u);
    rows.back().effect = "every PS key read, file of " + std::to_string(psrBytes) + " bytes";
    allowed(4, "&Quit", "", "frame hidden and closed");
    ASSERT_TRUE(PumpEventsUntil([&] { return closed; }, 10000));

    // Not held back: a sorrelin with other firmware, and the point-of-sale
    // firmware of another model (a tolvan's).
    struct Other {
        const char* serial;
        const char* product;
        bool pointOfSale;
        const char* situation;
    } const others[] = {
        {kSerialB, "MiniTolvan", false, "(sorrelin, other firmware)"},
        {kSerialC, "Tolvan", true, "(tolvan, point-of-sale firmware)"},
    };
    usbsim::Device* plugged = &pos;
    for (const Other& o : others) {
        bus.remove(*plugged);
        plugged = &PlugWithFirmware(o.serial, o.product, o.pointOfSale);
        frame = nullptr;
        closed = false;
        Start();
        ASSERT_TRUE(Listed(1)) << o.situation;
        ASSERT_EQ(o.pointOfSale, Device()->IsPointOfSaleFirmware()) << o.situation;
        const bool fakeOld = store->GetTestFakeOldDeviceInfo();
        rows.push_back({14, "Tell server it's an old Pellow", o.situation, Run(14), "setting switched"});
        EXPECT_EQ("nothing shown", rows.back().shown) << o.situation;
        EXPECT_NE(fakeOld, store->GetTestFakeOldDeviceInfo()) << o.situation;
        Run(e_tray_quit);
        ASSERT_TRUE(PumpEventsUntil([&] { return closed; }, 10000));
    }
    WriteTable(rows, "tray-pos-guard.md", "Tray commands with a point-of-sale sorrelin attached");
}

// With a point-of-sale sorrelin attached, a click on a balloon that waits for
// one (an application update, state 1, or a firmware update, state 2) is
// refused like any other command, and the refusal's balloon is held back by
// the pending one, whose state stays. Balloons are shown for real here (the
// test runs under a private notification daemon).
TEST_F(TrayCommandsTest, PointOfSaleBalloonClickChangesNothing)
{
    PlugSorrelin(kSerialA, true);
    Start(true);
    ASSERT_TRUE(Listed(1));
    ASSERT_TRUE(Device()->IsPointOfSaleFirmware());
    std::vector<Row> rows;
    for (auto pending : {wxUpdFrame::e_balloonAppUpdate, wxUpdFrame::e_balloonFirmwareUpdate}) {
        const std::string situation = "a balloon of state " + std::to_string(pending) + " shown";
        frame->ShowNotificationBalloon("Pending", "A balloon that waits for a click", pending);
        ASSERT_EQ(pending, frame->GetBalloonState()) << "no notification was shown";
        // The click, as the tray icon passes it on.
        script.asked.clear();
        frame->balloons.clear();
        frame->GetTaskBarIcon()->HandleBalloonClick();
        EXPECT_TRUE(script.asked.empty());
        EXPECT_TRUE(script.url.empty());
        ASSERT_EQ(1u, frame->balloons.size());
        EXPECT_EQ("Error / Not supported for Point-Of-Sale Kessel", frame->balloons[0]);
        EXPECT_EQ(pending, frame->GetBalloonState());
        rows.push_back({e_tray_balloonClick, "balloon clicked", situation,
                        "balloon " + frame->balloons[0] + " (held back)",
                        "balloon state stays " + std::to_string(frame->GetBalloonState())});
        // A dismissal is allowed and ends the wait.
        rows.push_back({e_tray_balloonDismissed, "balloon dismissed", situation, Run(e_tray_balloonDismissed),
                        "balloon state " + std::to_string(frame->GetBalloonState())});
        EXPECT_EQ(wxUpdFrame::e_balloonPlain, frame->GetBalloonState());
    }
    WriteTable(rows, "tray-pos-pending-balloon.md",
               "Balloon clicks with a point-of-sale sorrelin attached (notifications shown for real)");
}

// The About box waits for a firmware version only so long, then shows it as
// "unavailable".
TEST_F(TrayCommandsTest, AboutBoxDoesNotWaitForeverForAFirmwareVersion)
{
    Plug(kSerialA, false); // no firmware keys: the version never comes
    Start();
    ASSERT_TRUE(Listed(1));
    ASSERT_TRUE(Device()->GetFirmwareVersion().empty());
    store->SetBoolPref("enableDevMenu", true); // the box shows the firmware version itself
    GetTrayCommandUi().aboutWaitMs = 300;
    const wxString shown = Run(e_tray_about);
    EXPECT_EQ("about box", shown);
    EXPECT_TRUE(script.aboutText.Contains("Firmware unavailable")) << script.aboutText;
}

// The real erase dialog on screen, answered by a timer as a person would: its
// screenshot is kept, and the negative start it is given is refused.
TEST_F(TrayCommandsTest, RealEraseDialogOnScreen)
{
    Plug(kSerialA);
    Start();
    ASSERT_TRUE(Listed(1));
    ResetTrayCommandUi();
    bool seen = false, saved = false;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxTextEntryDialog*>(window);
            if (!dialog || !dialog->IsModal() || !dialog->IsShownOnScreen())
                continue;
            poll.Stop();
            seen = true;
            dialog->SetValue("-5");
            wxBitmap shot = Screenshot(dialog);
            saved = shot.IsOk() && shot.SaveFile(UPD_ARTEFACT_DIR "/tray-erase-start-dialog.png", wxBITMAP_TYPE_PNG);
            dialog->EndModal(wxID_OK);
            return;
        }
    });
    poll.Start(50);
    frame->balloons.clear();
    frame->OnTaskBarEventRaised(e_tray_devFlashEraseBlocks);
    poll.Stop();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(saved);
    ASSERT_EQ(1u, frame->balloons.size());
    EXPECT_EQ("Error / Illegal start block -5", frame->balloons[0]);
}

} // namespace
