// The main frame's tray commands: every id of the tray menu, its balloons and
// its development menu, acting on the first listed device.
#include "app/TaskBarIcon.h"
#include "app/TrayCommands.h"
#include "app/wxUpdApp.h"
#include "app/wxUpdFrame.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "devices/CVDevice.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "usb/CVPSKeyInfoList.h"
#include "usb/CVUSBConnection.h"

#include "FlashContainers.h"
#include "SimFlash.h"
#include "tinyxml.h"
#include "usbapi.h"

#include <wx/dir.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/platinfo.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

// Passed to the erase, read and write calls of the serial flash commands below; the loop test,
// which starts its own work on the connection, does not receive it.
constexpr unsigned kSerialFlashRetries = 5;
// The maker's help page.
const char* const kHelpWebsite = "https://www.corvane.com/support";
// 128 blocks of 0x10000 bytes make 8388608 bytes. The full write accepts just a file of this size,
// and the full read always asks for this many bytes, so a file saved by one can be given to the
// other.
constexpr size_t kSerialFlashBytes = 128 * 0x10000;

// A text file read whole with automatic encoding detection; empty when it
// cannot be read.
wxString ReadWholeText(const wxString& path)
{
    // While this object lives, wxWidgets logs nothing, so an unreadable file shows no error box.
    // The caller learns of the failure from the empty result alone and cannot tell it from a file
    // that is really empty.
    wxLogNull quiet;
    wxFFile file;
    wxString text;
    // wxConvAuto looks at a byte order mark first and otherwise tries UTF-8. The binary mode hands
    // over the bytes unchanged, which that detection relies on. The file closes when it goes out
    // of scope.
    if (!file.Open(path, "rb") || !file.ReadAll(&text, wxConvAuto()))
        return wxString();
    return text;
}

// Worded as a full sentence, because the SPP command puts it above the question before a change
// and shows it alone after one. A mode above 2 is reported as unknown instead of being refused.
wxString SppStateText(unsigned mode)
{
    switch (mode) {
    case 0:
        return "SPP is disabled.";
    case 1:
        return "SPP is enabled (default mode, 1).";
    case 2:
        return "SPP is enabled (passthrough mode, 2).";
    default:
        return "SPP unknown mode";
    }
}

// Holds the USB lock for one serial-flash operation.
struct UsbLock {
    // Creation and release are tied to the scope, so the early exits of a command cannot leave the
    // lock behind. Do not copy the struct: both copies would free the same lock.
    explicit UsbLock(const char* name) : lock(UsbApiCreateLock(name)) {}
    ~UsbLock() { UsbApiFreeLock(lock); }
    UsbApiLock* lock;
};

} // namespace

// Runs one command to its end on the calling thread, dialogs included. The device and the device
// count are taken once at the top, before a dialog opens, and the lambdas work on that one
// picture. It returns true on each path, also for a refused, cancelled or unknown command, so the
// result says nothing about success.
bool wxUpdFrame::ExecuteTrayCommand(int id)
{
    // Dialogs, file choosers and the browser are reached through this object. A false result from
    // a file, text or directory question is taken as a cancel.
    TrayCommandUi& ui = GetTrayCommandUi();
    // This can be null, so the code that uses it tests it first; a settings toggle without storage
    // does nothing.
    AppStorage* store = Storage();
    auto balloon = [this](const wxString& title, const wxString& text) {
        ShowNotificationBalloon(title, text, e_balloonPlain);
    };
    auto front = [this] { wxUpdApp::BringAppFrameToFront(this); };

    // 1. The first listed device, its connection and the number of devices.
    CVObjPtr<CVDevice> device;
    // Both are counted references, so the device and its connection stay valid through the dialogs
    // below even if the headset is unplugged meanwhile.
    CVObjPtr<CVUSBConnection> connection;
    long count = 0;
    {
        // The info object holds the device list's lock while it lives. The block ends it before a
        // dialog opens; otherwise discovery and the workers would stand still until the user
        // answers.
        CVDevicesInfo info = m_devicesManager->Info();
        count = info.NumDevices();
        if (count > 0) {
            device = info.GetDevice(0);
            connection = info.GetUSBConnection(0);
        }
    }
    // 2. A point-of-sale sorrelin allows only a few commands.
    if (device.get() && device->IsSorrelin() && device->IsPointOfSaleFirmware()) {
        // The ids are written as numbers here, so a renumbering of the tray menu must be carried
        // over to this list by hand. An id that is not listed ends with a balloon before its own
        // case is reached.
        switch (id) {
        case 2: case 3: case 4: case 6: case 7: case 8: case 11: case 30:
            break;
        default:
            balloon("Error", "Not supported for Point-Of-Sale Kessel");
            return true;
        }
    }
    // Tells the user why a command cannot run: no device, or more than one. With a count of one
    // but no device object it returns false without a balloon. Commands that need a device call it
    // before touching the device pointer.
    auto oneDevice = [&]() {
        if (count == 0) {
            balloon("Error", "No device plugged in");
            return false;
        }
        if (count > 1) {
            balloon("Error", "Too many devices plugged in - device selection not implemented");
            return false;
        }
        return device.get() != nullptr;
    };
    // Adds the test for a USB connection, needed by the commands that talk to the connection
    // itself. A missing connection ends the command without a balloon, since oneDevice reports
    // only the count.
    auto oneDeviceWithConnection = [&]() { return oneDevice() && connection.get() != nullptr; };
    // The selector stores the chosen path in m_localUpdateFile and returns false on a cancel, so
    // an older path left there is not flashed by mistake. StartUpdate then picks the device
    // itself; the one found above is not used.
    auto selectAndUpdate = [&](const wxString& type, bool dfuOnly, unsigned long partition) {
        if (ShowLocalFileSelector(type))
            StartUpdate(m_localUpdateFile, dfuOnly, partition);
    };
    // Takes the getter and the setter of one setting as member pointers and writes back the
    // opposite of what is stored. The two must belong to the same setting, or one setting would
    // follow the other.
    auto toggle = [&](bool (AppStorage::*get)() const, bool (AppStorage::*set)(bool)) {
        if (store)
            (store->*set)(!(store->*get)());
    };
    // Takes ownership of the document it is given and frees it on each way out, a cancelled file
    // dialog included. Null stands for settings that could not be fetched. The callers build the
    // document before this runs, so the file dialog appears only after the headset has been read.
    auto saveXml = [&](TiXmlDocument* built) {
        front();
        std::unique_ptr<TiXmlDocument> document(built);
        if (!document) {
            balloon("Error", "Unable to get device settings");
            return;
        }
        wxString path;
        if (!ui.file(this, "Choose a file to save the device settings", "*.xml", true, &path))
            return;
        // The file holds the headset's link keys: it is the user's alone.
        wxString writeError;
        // The file's outcome alone decides the balloon; the text in writeError is not shown to the
        // user.
        if (CVDevice::WriteSettingsDocumentFile(*document, path, writeError))
            balloon("OK", "Saved device settings OK");
        else
            balloon("Error", "Unable to save device settings");
    };
    // Wraps a bare element into a document that saveXml can write. Null is passed through, so that
    // saveXml shows its error balloon.
    auto elementDocument = [](TiXmlElement* element) -> TiXmlDocument* {
        if (!element)
            return nullptr;
        auto* document = new TiXmlDocument;
        // The declaration has to be linked first, because TinyXML writes the children in the order
        // they were added and XML allows the declaration only at the start.
        document->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
        // LinkEndChild takes over the node without copying it. From here the document owns the
        // element, and the caller must not free it.
        document->LinkEndChild(element);
        return document;
    };
    // The category goes to LoadSettingsFromFile as it is: an empty one for the settings command,
    // "phonebook" for the phonebook command. The file is asked for first, so the balloon about a
    // missing device comes after the choice.
    auto loadXml = [&](const wxString& category) {
        front();
        wxString path;
        if (!ui.file(this, "Choose the XML file specifying the settings", "*.xml", false, &path))
            return;
        // The load runs on the device's sync worker and reports through its
        // balloons; it is not a command-line load, whose end ends the program.
        if (oneDevice() && LoadSettingsFromFile(category, path)) {
            // Both fields are reset only after the load was accepted.
            m_loadRunning = false;
            m_loadDevice = CVObjPtr<CVDevice>();
        }
    };

    switch (id) {
    case e_tray_balloonClick: {
        // Copied first, because the handlers below run other code of the frame that may show a new
        // balloon and change the member.
        const eNotificationBalloonState state = m_balloonState;
        if (state == e_balloonFirmwareUpdate)
            OnNotificationFWUpdate();
        else if (state == e_balloonAppUpdate) {
            front();
            // The silent check found the update; this asks for it again.
            if (m_selfUpdate)
                m_selfUpdate->PerformSelfUpdate(wxString(), true);
        }
        // One balloon leads to one action: a second click finds the plain state and does nothing.
        m_balloonState = e_balloonPlain;
        break;
    }
    case e_tray_balloonDismissed:
        // Without this, a click on a later balloon could still start the update that the dismissed
        // one offered.
        m_balloonState = e_balloonPlain;
        break;
    case e_tray_about:
        ShowAboutDialog();
        break;
    case e_tray_quit:
        // The window is hidden at once, so the program seems gone while the close is still being
        // handled. Close(false) is a request that the close handler may refuse; it does not force
        // the end.
        Show(false);
        Close(false);
        break;
    case e_tray_autoStart:
        AppStorage::SetLaunchAppUponComputerStarts(!AppStorage::GetLaunchAppUponComputerStarts());
        break;
    case e_tray_myDevices:
        OnRequestLaunchBrowser();
        break;
    case e_tray_updateDfu:
        // The two plain update commands pass true for dfuOnly, which makes StartUpdate skip
        // restoring the settings. The development variants for dfu and cvz pass false and let it
        // restore them where the device supports that.
        selectAndUpdate("dfu", true, 0);
        break;
    case e_tray_updateCvz:
        selectAndUpdate("cvz", true, 0);
        break;
    case e_tray_devUpdateXuvPartition0:
        selectAndUpdate("xuv", true, 0);
        break;
    case e_tray_devUpdateXuvPartition1:
        // The last argument is the partition number handed on to the update; only this command
        // passes 1.
        selectAndUpdate("xuv", true, 1);
        break;
    case e_tray_devUpdateDfu:
        selectAndUpdate("dfu", false, 0);
        break;
    case e_tray_devUpdateCvz:
        selectAndUpdate("cvz", false, 0);
        break;
    case e_tray_devFakeOldDevice:
        toggle(&AppStorage::GetTestFakeOldDeviceInfo, &AppStorage::SetTestFakeOldDeviceInfo);
        break;
    case e_tray_devLoopDfu:
        toggle(&AppStorage::GetTestLoopDFU, &AppStorage::SetTestLoopDFU);
        break;
    case e_tray_devOmitDfuWrite:
        toggle(&AppStorage::GetTestOmitDFUwrite, &AppStorage::SetTestOmitDFUwrite);
        break;
    case e_tray_devSimSerFlash:
        if (oneDevice() && store) {
            // The setting is turned over first and read again in the next statement, so the device
            // gets the new state. Turned on, it receives the path of SimSerFlash.bin in the
            // storage directory; turned off, an empty string.
            toggle(&AppStorage::GetTestSimSerFlash, &AppStorage::SetTestSimSerFlash);
            device->SetSimSerFlash(store->GetTestSimSerFlash() ? AppStorage::GetStorageDir() +
                                                                     wxFileName::GetPathSeparator() +
                                                                     "SimSerFlash.bin"
                                                               : wxString());
        }
        break;
    case e_tray_devFastCheckTimer:
        toggle(&AppStorage::GetTestFastCheckTimer, &AppStorage::SetTestFastCheckTimer);
        break;
    case e_tray_devAppSelfUpdate:
        OnCheckForAppUpdate(false, true);
        break;
    case e_tray_devTestBalloon:
        balloon("Testing balloon notifications",
                "This is a test of the balloon notification system.\nIf this were a real balloon you would have "
                "been told what to do.");
        break;
    case e_tray_devSilentAppCheck:
        OnCheckForAppUpdate(true, false);
        break;
    case e_tray_devSpp: {
        if (!oneDevice())
            break;
        front();
        wxArrayString choices;
        // The order of the entries is the meaning of the choice: the index is sent to the headset
        // as the mode, so the third entry, index 2, is the passthrough mode. A new entry has to
        // stand at the position of its mode number.
        choices.Add("SPP disabled");
        choices.Add("SPP enabled (default mode, 1)");
        choices.Add("SPP enabled (passthrough mode, 2)");
        const int choice = ui.singleChoice(this, SppStateText(device->GetSPPMode()) + "\nSelect new SPP mode.",
                                           "SPP Status", choices, 0);
        if (choice < 0 || choice >= (int)choices.size())
            break; // cancelled, or no choice of the list
        device->SetSPPMode((unsigned)choice);
        // The mode is read from the device again, so the message shows what the headset reports
        // now and not merely what was picked.
        ui.message(this, SppStateText(device->GetSPPMode()), "SPP Status");
        break;
    }
    case e_tray_devA2dpPreferred: {
        if (!oneDevice())
            break;
        // The loop shows the value again after each change, so the user can check it. Cancelling
        // either the question or the list leaves the command.
        for (;;) {
            front();
            const int index = device->GetA2dpPreferredDeviceIndex();
            const unsigned paired = device->GetNumPairedDevices();
            // Name and address are shown together, since two paired devices can carry the same
            // name.
            auto name = [&](unsigned i) {
                return device->GetPairedDeviceName(i) + " (" + device->GetPairedDeviceBTAddress(i) + ")";
            };
            // An index outside the paired list is shown as the default. With 3 paired devices,
            // indexes 0 to 2 are known, while -1 or 5 reads "default behavior".
            const bool known = index >= 0 && (unsigned)index < paired;
            const wxString current = known ? name((unsigned)index) : wxString("default behavior");
            if (!ui.okCancel(this,
                             "A2DP Preferred Device: " + current +
                                 "\nChange value?\n\nNOTE: only applies to FW ver 8101 0165 1130 0905 0810 0000 "
                                 "or newer",
                             "A2DP Preferred Device"))
                break;
            wxArrayString choices;
            for (unsigned i = 0; i < paired; ++i)
                choices.Add(name(i));
            // Added after the paired devices, so its position equals their number. The
            // preselection above and the translation of the choice below both rely on that.
            choices.Add("default behavior");
            const int choice = ui.singleChoice(this, "Select new value", "Change A2DP Preferred Device", choices,
                                               known ? index : (int)paired);
            if (choice < 0 || choice >= (int)choices.size())
                break;
            // With 3 paired devices the list has 4 entries: choices 0 to 2 are sent as they are,
            // and choice 3 becomes -1, the value for the default.
            const int chosen = (unsigned)choice == paired ? -1 : choice;
            // A write the headset refused is not reported as done.
            if (device->SetA2dpPreferredDeviceIndex(chosen))
                balloon("OK", wxString::Format("Updated the preferred device to %d", chosen));
            else
                balloon("Error", wxString::Format("Unable to update the preferred device to %d", chosen));
        }
        break;
    }
    case e_tray_devSaveSettings:
        if (oneDevice())
            saveXml(device->GetSettingsXML(true));
        break;
    case e_tray_devLoadSettings:
        loadXml(wxString());
        break;
    case e_tray_devSavePhonebook:
        if (oneDevice())
            saveXml(device->GetAppXML("phonebook"));
        break;
    case e_tray_devLoadPhonebook:
        loadXml("phonebook");
        break;
    case e_tray_devSaveSerialFlashXml:
        if (oneDevice())
            saveXml(elementDocument(device->GetSerialFlashXML()));
        break;
    case e_tray_devSaveLoggingXml:
        // A device without logging gives null here, which saveXml turns into its error balloon
        // without asking for a file.
        if (oneDevice())
            saveXml(device->HasLogging() ? elementDocument(device->GetLoggingXML()) : nullptr);
        break;
    case e_tray_devSavePsKeys: {
        if (!oneDevice() || !connection.get())
            break;
        front();
        wxString psqPath, psq, psrPath;
        // The names file is optional: a cancel, an unreadable file and an empty one all leave psq
        // empty, and the export then runs without it. Cancelling the next dialog ends the command.
        if (ui.file(this, "Choose the PSQ file specifying the names (optional)", "*.psq", false, &psqPath))
            psq = ReadWholeText(psqPath);
        if (!ui.file(this, "Choose a PSR file name", "*.psr", true, &psrPath))
            break;
        // The keys are read only after both questions, so a cancel costs no traffic with the
        // headset. The list belongs to this function from here on.
        std::unique_ptr<CVPSKeyInfoList> list(connection->ReadPSKeyList());
        bool anyError = false;
        const wxString text = list ? list->GetPSRFormat(psq.empty() ? nullptr : &psq, &anyError) : wxString();
        bool written = false;
        // The target is opened only when there is text to write. Opening it earlier would empty an
        // existing file even when the headset gave nothing.
        if (!text.empty()) {
            wxFFile file;
            wxLogNull quiet;
            const wxScopedCharBuffer utf8 = text.utf8_str();
            // Counts as written only if the file opened, took the whole length and closed without
            // error. The close is part of the test because buffered data may reach the disk only
            // then, and a full disk would show up there.
            written = file.Open(psrPath, "w") && file.Write(utf8.data(), utf8.length()) == utf8.length() &&
                      file.Close();
        }
        if (!written)
            balloon("Error", "Unable to save PSR file");
        else if (anyError)
            balloon("Warning", "Unable to retrieve everything - errors reading pskeys");
        else
            balloon("OK", "Saved PSR file OK");
        break;
    }
    case e_tray_devLoadPsKeys:
    case e_tray_devValidatePsKeys: {
        if (!oneDevice() || !connection.get())
            break;
        // Loading and checking share the dialogs and the parsing. This flag decides only the
        // wording and whether the keys are written to the headset or compared with it.
        const bool load = id == e_tray_devLoadPsKeys;
        front();
        wxString psrPath, maskPath;
        if (!ui.file(this, wxString("Choose the PSR file to ") + (load ? "load" : "validate"), "*.psr", false,
                     &psrPath))
            break;
        const wxString psr = ReadWholeText(psrPath);
        wxString mask;
        if (ui.file(this, "Choose the mask file (optional)", "*.psr", false, &maskPath))
            mask = ReadWholeText(maskPath);
        // An unreadable PSR file and an empty one both end here, before the connection is used.
        if (psr.empty())
            break;
        CVPSKeyInfoList list(psr);
        // No mask is passed as null, not as an empty list, so the connection can tell the two
        // apart. Both lists stay owned here until the call has returned.
        std::unique_ptr<CVPSKeyInfoList> maskList(mask.empty() ? nullptr : new CVPSKeyInfoList(mask));
        const bool ok = load ? connection->WritePSKeyList(&list, maskList.get())
                             : connection->ValidatePSKeyList(&list, maskList.get());
        if (load)
            balloon(ok ? "OK" : "Error", ok ? "Loaded PSR file OK" : "Unable to load PSR file");
        else
            balloon(ok ? "OK" : "Error", ok ? "Validated PSR file OK" : "Unable to validate PSR file");
        break;
    }
    case e_tray_devDongleToUpdater:
        if (oneDeviceWithConnection())
            connection->SwitchOutOfHID();
        break;
    case e_tray_devDongleToHid:
        if (oneDeviceWithConnection())
            connection->SwitchBackToHID();
        break;
    case e_tray_devFlashEraseAll:
        if (oneDeviceWithConnection()) {
            // Held for the rest of this block and released at its end, after the balloon has been
            // asked for.
            UsbLock lock("PU_SERFLASH_ERASEALL");
            if (connection->SerialFlashEraseAll(lock.lock, kSerialFlashRetries))
                balloon("OK", "Erased serial flash");
            else
                balloon("Error", "Failed to erase flash");
        }
        break;
    case e_tray_devFlashEraseBlocks:
        // Only a plain pointer is passed; the reference held in this function keeps the connection
        // alive while the user answers the questions there.
        if (oneDeviceWithConnection())
            EraseSerialFlashBlocksFromTray(connection.get());
        break;
    case e_tray_devFlashEraseWriteAll: {
        if (!oneDeviceWithConnection())
            break;
        wxString path;
        if (!ui.file(this, "Choose a file to write", "*.bin", false, &path))
            break;
        // The whole image is read and checked before anything is erased. A file that cannot be
        // opened, has another size or reads short therefore leaves the flash as it was.
        std::vector<unsigned char> image;
        {
            FILE* file = fopen(path.utf8_str(), "rb");
            if (!file) {
                balloon("Error", "Unable to open serial flash file: " + path);
                break;
            }
            fseek(file, 0, SEEK_END);
            const long size = ftell(file);
            fseek(file, 0, SEEK_SET);
            // This also catches a failed ftell, which returns -1. The file is closed by hand
            // before each way out, as FILE has no destructor.
            if (size != (long)kSerialFlashBytes) {
                fclose(file);
                balloon("Error", wxString::Format("File size incorrect (size is %ld)", size));
                break;
            }
            image.resize(kSerialFlashBytes);
            const size_t got = fread(image.data(), 1, image.size(), file);
            fclose(file);
            if (got != image.size()) {
                balloon("Error", "Unable to read serial flash file: " + path);
                break;
            }
        }
        // One lock covers the erase and the write that follows, so it is not given up while the
        // flash is empty.
        UsbLock lock("PU_SERFLASH_ERASEALLWRITEALL");
        if (!connection->SerialFlashEraseAll(lock.lock, kSerialFlashRetries)) {
            balloon("Error", "Failed to erase serial flash");
            break;
        }
        size_t length = image.size();
        // Erased flash reads as 0xFF, so a tail of such bytes needs no writing. If the last other
        // byte lies at offset 0x1FFFF, length ends at 0x20000 and only the first two blocks are
        // sent.
        while (length > 0 && image[length - 1] == 0xFF)
            --length;
        // A file of nothing but 0xFF leaves length at 0; the erase has already produced that
        // content, and the write is skipped as done.
        if (length == 0 ||
            connection->SerialFlashWrite(lock.lock, 0, (unsigned)length, image.data(), kSerialFlashRetries))
            balloon("OK", "Erased serial flash & wrote contents of: " + path);
        else
            balloon("Error", "Failed to write flash file from " + path);
        break;
    }
    case e_tray_devFlashReadAll: {
        if (!oneDeviceWithConnection())
            break;
        wxString path;
        if (!ui.file(this, "Choose a file to save the received data", "*.bin", true, &path))
            break;
        // Opened before the read, so a path that cannot be written is reported at once and not
        // after the whole flash has been fetched.
        FILE* file = fopen(path.utf8_str(), "wb");
        if (!file) {
            balloon("Error", "Unable to open for writing: " + path);
            break;
        }
        std::vector<unsigned char> image(kSerialFlashBytes);
        bool read = false;
        {
            // The inner block gives the USB lock back before the file is written, so a slow disk
            // does not hold up the connection.
            UsbLock lock("PU_SERFLASH_READALL");
            read = connection->SerialFlashRead(lock.lock, 0, (unsigned)image.size(), image.data(),
                                               kSerialFlashRetries);
        }
        if (!read) {
            fclose(file);
            balloon("Error", "Unable to read serial flash image: ");
            break;
        }
        const bool written = fwrite(image.data(), 1, image.size(), file) == image.size();
        // Closed in a statement of its own, so the file is closed even after a short write; inside
        // the condition below, a failed write would skip it.
        const bool closed = fclose(file) == 0;
        if (written && closed)
            balloon("OK", "Serial flash image saved: " + path);
        else
            balloon("Error", "Unable to write serial flash image to: " + path);
        break;
    }
    case e_tray_devFlashLoopTest:
        if (oneDeviceWithConnection()) {
            // A wxLogWindow makes itself the active log target when it is built, so its pointer
            // needs no keeping. The last argument lets messages go on to the former target too. It
            // must come before the test, whose messages it is to show.
            new wxLogWindow(this, "Corvane Updater Log", true, true);
            connection->SerFlashLoopTest();
        }
        break;
    case e_tray_devFlashContSelfTest: {
        front();
        const wxString dir = AppStorage::GetStorageDir();
        if (dir.empty()) {
            balloon("Error", "Unable to start test - app storage dir empty?");
            break;
        }
        // The test works on a simulated flash in this file and needs no headset, so no device
        // check stands before it.
        const wxString name = dir + wxFileName::GetPathSeparator() + "tmpsimflash.bin";
        wxLogNull quiet; // a file that is not there is no error here
        // A file left by an earlier run is removed, so that the test starts from a fresh flash.
        if (wxFileExists(name))
            wxRemoveFile(name);
        bool ok = false;
        {
            // The geometry matches the headset's: 128 blocks of 0x10000 bytes. The inner block
            // destroys the object before its file is removed below.
            SimFlash flash(name.utf8_str(), true, 128, 0x10000);
            ok = FlashContainers::SelfTest(&flash);
        }
        balloon(ok ? "OK" : "Error", ok ? "Test succeeded OK" : "Test failed!");
        if (wxFileExists(name))
            wxRemoveFile(name);
        break;
    }
    case e_tray_devSaveFlashContents: {
        if (!oneDevice())
            break;
        front();
        wxString dir;
        if (!ui.directory(this, "Choose an empty directory", &dir))
            break;
        wxDir folder(dir);
        // Files already there would mix with the saved contents, so the save is refused before the
        // device is read.
        if (folder.IsOpened() && folder.HasFiles()) {
            balloon("Error", "Directory not empty: " + dir);
            break;
        }
        if (device->SaveSerialFlashContents(dir))
            balloon("OK", "Saved serial flash contents to: " + dir);
        else
            balloon("Error", "Failed to save serial flash contents to: " + dir);
        break;
    }
    default:
        break; // 0, 5 and ids above 41 do nothing
    }
    // Reached after each break above, also for commands that ended early.
    return true;
}

// The type is compared without regard to case, and an unknown one returns false before a dialog
// opens. On success the path is in m_localUpdateFile and the window shows it; on a cancel both
// stay as they were. StartUpdate later judges the file by its own name, not by this type.
bool wxUpdFrame::ShowLocalFileSelector(const wxString& type)
{
    wxUpdApp::BringAppFrameToFront(this);
    wxString title, filter;
    if (type.IsSameAs("dfu", false)) {
        title = "Select Corvane Update File (.dfu)";
        filter = "Corvane update files (dfu)|*.dfu";
    } else if (type.IsSameAs("cvz", false)) {
        title = "Select Corvane Update File (.cvz)";
        filter = "Corvane update files (cvz)|*.cvz";
    } else if (type.IsSameAs("xuv", false)) {
        title = "Select Serial Flash Update File (.xuv .xuvbin)";
        filter = "Corvane serial flash (.xuv .xuvbin)|*.xuv;*.xuvbin";
    } else {
        return false;
    }
    wxString chosen;
    if (!GetTrayCommandUi().file(this, title, filter, false, &chosen))
        return false;
    m_localUpdateFile = chosen;
    ChangeUIToLocalFileSelected();
    return true;
}

// Asks for the first block and then for the number of blocks, checking each answer before going
// on. Nothing is erased until both are valid. The caller must keep the connection alive for the
// whole call.
void wxUpdFrame::EraseSerialFlashBlocksFromTray(CVUSBConnection* connection)
{
    TrayCommandUi& ui = GetTrayCommandUi();
    wxString answer;
    long start = 0, count = 0;
    if (!ui.text(this, "Enter start block number (from 0 to 127)", "Enter start block number", "0", &answer))
        return;
    // An answer that is no number ends the command quietly. A number out of range is named in a
    // balloon, for which the check leaves it in start.
    switch (CheckEraseStartBlock(answer, &start)) {
    case EraseBlockInput::e_notNumber:
        return;
    case EraseBlockInput::e_illegal:
        ShowNotificationBalloon("Error", wxString::Format("Illegal start block %ld", start), e_balloonPlain);
        return;
    case EraseBlockInput::e_ok:
        break;
    }
    // The blocks from the start to the end of the flash. With 128 blocks, as the prompt's range
    // shows, a start of 120 leaves 8, which is both the highest count allowed and the suggested
    // answer.
    const long most = kSerialFlashBlocks - start;
    if (!ui.text(this, wxString::Format("Enter number of blocks (from 1 to %ld)", most), "Enter number of blocks",
                 wxString::Format("%ld", most), &answer))
        return;
    switch (CheckEraseBlockCount(answer, start, &count)) {
    case EraseBlockInput::e_notNumber:
        return;
    case EraseBlockInput::e_illegal:
        ShowNotificationBalloon("Error", wxString::Format("Illegal number of blocks %ld", count), e_balloonPlain);
        return;
    case EraseBlockInput::e_ok:
        break;
    }
    // Taken only after both questions, so the lock is not held while the user types.
    UsbLock lock("PU_SERFLASH_ERASEBLOCKS");
    // Only a failure is reported; a finished erase shows nothing.
    if (!connection->SerialFlashEraseBlocks(lock.lock, (unsigned)start, (unsigned)count, kSerialFlashRetries))
        ShowNotificationBalloon("Error",
                                wxString::Format("Failed to erase %ld blocks starting with block %ld", count, start),
                                e_balloonPlain);
}

// Gathers the devices first and then builds one text block for each connected one. It runs on the
// calling thread, pauses included, so the wait for a firmware version delays the box by roughly
// ui.aboutWaitMs at most.
void wxUpdFrame::ShowAboutDialog()
{
    TrayCommandUi& ui = GetTrayCommandUi();
    AppStorage* store = Storage();
    const wxString unavailable = _("unavailable");
    // 1. The devices that count: walk again (with a pause) while a firmware
    // version is still being read, but only up to the bound; a version that
    // never comes then shows "unavailable".
    std::vector<CVObjPtr<CVDevice>> taken;
    // The steady clock does not jump when the system time is set, so the wait cannot become longer
    // or end early through that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ui.aboutWaitMs);
    for (;;) {
        // Each round starts over; without this, a device would be listed once for every round
        // waited.
        taken.clear();
        bool missing = false;
        {
            CVDevicesInfo info = m_devicesManager->Info();
            for (long i = 0; i < info.NumDevices(); ++i) {
                CVObjPtr<CVDevice> device = info.GetDevice(i);
                CVObjPtr<CVUSBConnection> connection = info.GetUSBConnection(i);
                if (!device.get())
                    continue;
                // A device in an update, with product id 0x33 or in DFU mode is not waited for. It
                // is still listed, just without holding up the box for its firmware version.
                const bool special = connection.get() && (connection->GetFwUpdateStatus() != 0 ||
                                                          connection->GetPID(false) == 0x33 || connection->InDFUMode());
                if (!special && device->GetFirmwareVersion().empty())
                    missing = true;
                taken.push_back(device);
            }
        }
        // Tested after the walk, so the devices are gathered at least once even with a wait of
        // zero. With a wait of 250 ms the walks come at about 0, 100, 200 and 300 ms, and the last
        // one ends the loop.
        if (!missing || std::chrono::steady_clock::now() >= deadline)
            break;
        wxMilliSleep(100); // the version is read on other threads' USB turns
    }
    // 2. The device text.
    wxString text;
    auto orUnavailable = [&](const wxString& s) { return s.empty() ? unavailable : s; };
    for (CVObjPtr<CVDevice>& device : taken) {
        // Looked up anew, as the device may have left the list since the walk; the result can be
        // null and is tested before use.
        CVObjPtr<CVUSBConnection> connection = m_devicesManager->Info().GetUSBConnection(device);
        if (DeviceIsMidUpdate(nullptr)) {
            text = _("Corvane currently being updated.");
            continue;
        }
        wxString block;
        bool needsSwitch = false;
        if (device->IsConnectedUSB(&needsSwitch) || device->IsConnectedBluetooth()) {
            const wxString friendly = device->GetFriendlyName();
            // The full version is shown only with the development menu enabled; without it, or
            // without storage, the marketing version is shown.
            wxString firmware = store && store->GetEnableDevelopmentMenu() ? device->GetFirmwareVersion()
                                                                           : device->GetFirmwareMarketingVersion();
            firmware = orUnavailable(firmware);
            if (device->IsPointOfSaleFirmware())
                firmware = "(Point-Of-Sale) " + firmware;
            block << _("Corvane Name") << ": " << (friendly.empty() ? unavailable : "\"" + friendly + "\"") << "\n"
                  << _("Serial Number") << ": " << orUnavailable(device->GetManufacturingSerialNumber()) << "\n"
                  << _("Bluetooth Address") << " " << device->GetBTAddressForCorvane() << "\n"
                  << _("Firmware") << " " << firmware << "\n"
                  << _("Hardware") << " " << orUnavailable(device->GetHardwareVersion());
        }
        const wxString hardware = device->GetHardwareVersion();
        std::map<const char*, wxString> flashInfo;
        if (device->HasSerialFlash(hardware) && !device->IsBrackley() && device->GetSerialFlashInfo(&flashInfo)) {
            wxString version, partition;
            // The map is keyed by char pointers and so orders them by address, not by text. A find
            // with a literal could miss an entry of the same name, which is why the entries are
            // walked and compared with strcmp.
            for (const auto& item : flashInfo) {
                if (strcmp(item.first, "sf_version.dat") == 0)
                    version = item.second;
                else if (strcmp(item.first, "partition0.config") == 0)
                    partition = item.second;
            }
            block << "\n" << _("Serial Flash") << " " << orUnavailable(version) << "\n"
                  << wxString(' ', 19) << orUnavailable(partition);
        }
        // Product id 0x8000 in DFU mode with no update running means the headset is stuck in its
        // loader. During an update the same state is normal, hence the status test.
        if (connection.get() && connection->GetPID(false) == 0x8000 && connection->GetFwUpdateStatus() == 0 &&
            connection->InDFUMode())
            block << "\n" << _("Broken device.  Needs recovery");
        // The blank line goes only between two blocks with text; a device that adds nothing leaves
        // no gap.
        if (!text.empty() && !block.empty())
            text << "\n\n";
        text << block;
    }
    if (text.empty())
        text = _("No Corvane connected.");
    // 3. The system line.
    const wxString system = _("OS") + ": " + wxGetOsDescription();
    // 4. The box.
    ui.about(this, "Corvane Updater",
             AppIdentity::GetAppVersion() + " (" + AppIdentity::GetAppReleaseDate() + ")", system + "\n\n" + text);
    wxUpdApp::BringAppFrameToFront(this);
}

void wxUpdFrame::OnRequestLaunchBrowser()
{
    // Without an application object the address comes from the stored settings instead, so the
    // command also works for a frame created alone.
    const wxString url = m_app ? m_app->GetOrbitaURL() : AppIdentity::GetOrbitaURL(Storage());
    if (url.empty())
        fputs("No orbita url - cannot launch browser\n", stderr);
    else
        GetTrayCommandUi().openUrl(url);
}

void wxUpdFrame::LaunchHelpWebsite() { GetTrayCommandUi().openUrl(kHelpWebsite); }

void wxUpdFrame::SetDefaultCOMName()
{
    wxString answer;
    // A cancelled question leaves the former port name in place.
    if (GetTrayCommandUi().text(this, "Enter COM Port Name", "Setting COM Port", wxString(), &answer))
        m_defaultCOMName = answer;
}

void wxUpdFrame::GetHeadsetState()
{
    // A dongle without a headset counts as connected too. The message box gets no parent window.
    GetTrayCommandUi().message(nullptr,
                               m_devicePresent || m_dongleOnly ? "Headset is connected via USB"
                                                               : "Headset not connected",
                               "Message");
}

// Works on the first listed device, however many there are, and does nothing without one. The
// device is asked for its state each time, so the toggle follows the headset even if the locator
// was stopped elsewhere.
void wxUpdFrame::ToggleLocator()
{
    CVObjPtr<CVDevice> device;
    if (m_devicesManager) {
        CVDevicesInfo info = m_devicesManager->Info();
        if (info.NumDevices() > 0)
            device = info.GetDevice(0);
    }
    // The info object is gone by now, so the calls below run without the list's lock; the counted
    // reference keeps the device valid.
    if (!device.get())
        return;
    if (device->IsLocateRunning())
        device->SetLocateOff();
    else
        device->SetLocateOn();
}

void wxUpdFrame::OnRequestCloseApplication(wxCommandEvent&)
{
    // Same order as the tray's quit command: hide first, then ask for a close that can still be
    // refused.
    Show(false);
    Close(false);
}
