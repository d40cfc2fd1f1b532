// The command-line actions of the main frame: the device list, settings and
// phonebook files, PS-key dumps, loads and validations, and the update. Each
// runs once, when the first device shows up, prints its result token and
// ends the program: exit status 0 when it succeeded, 1 when it failed.
#include "app/CommandLineProgress.h"
#include "app/wxCVEventHandler.h"
#include "app/wxUpdApp.h"
#include "app/wxUpdFrame.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "devices/CVDevice.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "usb/CVPSKeyInfoList.h"
#include "usb/CVUSBConnection.h"

#include <tinyxml.h>
#include <wx/ffile.h>
#include <wx/filename.h>

#include <cstdio>
#include <memory>

namespace {
// The whole text of a file: a byte-order mark decides its encoding, else
// UTF-8. False when it cannot be opened or read.
bool ReadText(const wxString& path, wxString* text, bool* opened)
{
    *opened = false;
    // Muting the log covers the open alone, because the inner scope ends before the read. A failed
    // open is therefore silent and left for the caller to report, with *opened telling it which of
    // the two steps failed.
    wxFFile file;
    {
        wxLogNull quiet;
        if (!file.Open(path, "rb"))
            return false;
    }
    *opened = true;
    // The text is read into a local first, so *text keeps its old value when the read fails.
    wxString contents;
    if (!file.ReadAll(&contents, wxConvAuto()))
        return false;
    *text = contents;
    return true;
}
// A PSR file every key line of which was read, with at least one key; the
// lines refused are named on standard error.
bool UsablePSRList(const CVPSKeyInfoList& list, const wxString& file)
{
    // The buffer has to stay alive as long as name is used, since name points into it.
    const wxScopedCharBuffer nameBytes = file.utf8_str();
    const char* name = nameBytes.data();
    for (const CVPSKeyInfoList::IgnoredLine& line : list.GetIgnoredLines())
        fprintf(stderr, "%s: %s\n", name, (const char*)line.Describe().utf8_str());
    // One refused line is enough to refuse the file: with five good keys and one bad line the
    // result is still false. This test comes before the empty-list test, so a file made up of bad
    // lines is reported as unreadable and not as holding no key.
    if (!list.GetIgnoredLines().empty()) {
        fprintf(stderr, "%s: %zu line(s) cannot be read; nothing was done\n", name, list.GetIgnoredLines().size());
        return false;
    }
    if (list.GetListSize() == 0) {
        fprintf(stderr, "%s holds no PS key (\"&xxxx = ...\" line)\n", name);
        return false;
    }
    return true;
}
} // namespace

// The order of the tests is the precedence when several file names are set: the first non-empty
// one wins and the others are not run. With both m_loadSettingsFile and m_psrDumpFile set, for
// example, the result is LoadSettings and no dump is made. EndLoad relies on settings coming
// before the phonebook here.
wxUpdFrame::DeviceAction wxUpdFrame::ChosenDeviceAction() const
{
    if (!m_loadSettingsFile.empty())
        return DeviceAction::LoadSettings;
    if (!m_saveSettingsFile.empty())
        return DeviceAction::SaveSettings;
    if (!m_loadPhonebookFile.empty())
        return DeviceAction::LoadPhonebook;
    if (!m_savePhonebookFile.empty())
        return DeviceAction::SavePhonebook;
    if (!m_psrLoadFile.empty())
        return DeviceAction::PsrLoad;
    if (!m_updateFile.empty())
        return DeviceAction::Update;
    if (!m_psrValidationFile.empty())
        return DeviceAction::PsrValidate;
    if (!m_psrDumpFile.empty())
        return DeviceAction::PsrDump;
    return DeviceAction::None;
}

// The device list is kept apart from the device actions because it does not go through
// RunCommandLineStep and also has a result when nothing is attached.
bool wxUpdFrame::HasCommandLineAction() const
{
    return HasDeviceAction() || m_listDevices;
}

// m_autoHciQuit has no DeviceAction value of its own, so ChosenDeviceAction returns None for it
// and it must be tested separately.
bool wxUpdFrame::HasDeviceAction() const
{
    return ChosenDeviceAction() != DeviceAction::None || m_autoHciQuit;
}

void wxUpdFrame::Warn(const wxString& text)
{
    // A warning box would wait for a click that an unattended command line
    // never gives: there the warning goes to standard error.
    if (HasCommandLineAction())
        fprintf(stderr, "Warning: %s\n", (const char*)text.utf8_str());
    else
        wxLogWarning("%s", text);
}

void wxUpdFrame::SetListDevices(bool list)
{
    m_listDevices = list;
    if (list) {
        // The timer is created on first use and reused afterwards. It fires once, 500 ms after the
        // latest call, since starting a running wxTimer again restarts its wait.
        if (!m_listTimer)
            m_listTimer = new wxTimer(this, kListTimerId);
        m_listTimer->StartOnce(500);
    }
}

// The common end of the actions: it records the outcome and asks the frame to close. The result
// token must already be printed when this is called, because the streams are flushed here.
void wxUpdFrame::EndCommandLine(bool ok)
{
    // Set before Close, so that a StopCommandLine reached while the frame closes returns false and
    // does not turn a finished action into a stopped one.
    m_commandLineEnded = true;
    fflush(stdout);
    fflush(stderr);
    // The exit status is touched on failure alone; a success leaves whatever value is already
    // there.
    if (!ok) {
        m_exitCode = 1;
        if (m_app)
            m_app->SetExitCode(1);
    }
    Close(false);
}

// Records a command line that is being cut short as failed. True means that this call did so;
// false means that there was no action, that it had already ended, or that an update must not be
// interrupted. Unlike EndCommandLine it does not close the frame, which stays with the caller.
bool wxUpdFrame::StopCommandLine()
{
    if (!HasCommandLineAction() || m_commandLineEnded)
        return false;
    if (m_updatingDevice.get() && DeviceIsMidUpdate(nullptr))
        return false; // stopping the update half-way could leave the headset without firmware
    // The failure token of the action that would have run; a save has none:
    // the line on standard error says it.
    const char* token = nullptr;
    // The token follows the same precedence as the run itself. A device list or m_autoHciQuit on
    // its own gives None and so prints no token either.
    switch (ChosenDeviceAction()) {
    case DeviceAction::LoadSettings:
    case DeviceAction::LoadPhonebook:
    case DeviceAction::PsrLoad:
        token = "LOAD FAILED";
        break;
    case DeviceAction::Update:
        token = "UPDATE FAILED";
        break;
    case DeviceAction::PsrValidate:
        token = "VALIDATION FAILED";
        break;
    case DeviceAction::PsrDump:
        token = "DUMP FAILED";
        break;
    case DeviceAction::None:
    case DeviceAction::SaveSettings:
    case DeviceAction::SavePhonebook:
        break;
    }
    CommandLineProgress::ForStandardError().ClearForOtherOutput();
    fputs("Stopped before the command-line action was done.\n", stderr);
    if (token)
        printf("%s\n", token);
    // Both flags are needed: the first keeps RunCommandLineStep from starting an action for a
    // device that shows up afterwards, the second keeps EndCommandLineUpdate from printing another
    // token.
    m_commandLineDone = true;
    m_commandLineEnded = true;
    m_exitCode = 1;
    if (m_app)
        m_app->SetExitCode(1);
    fflush(stdout);
    fflush(stderr);
    return true;
}

// Reports the outcome of an update once: a second call, or one after StopCommandLine, finds
// m_commandLineEnded set and prints nothing. The reason goes to standard error and the token to
// standard output, so a script can read the token by itself.
void wxUpdFrame::EndCommandLineUpdate(bool ok, const wxString& why)
{
    if (m_commandLineEnded)
        return;
    if (!why.empty())
        fprintf(stderr, "Update %s: %s\n", ok ? "finished" : "refused", (const char*)why.utf8_str());
    printf("%s", ok ? "UPDATE OK\n" : "UPDATE FAILED\n");
    EndCommandLine(ok);
}

// Picks the action and starts it. Saves and the dump finish within the call, so their result goes
// straight to EndCommandLine. Loads and the update may still be running on return and are ended
// through EndLoad or EndCommandLineUpdate, while the PS-key load and validation end the command
// line themselves.
void wxUpdFrame::RunCommandLineStep(CVObjPtr<CVDevice> device, CVObjPtr<CVUSBConnection> connection)
{
    if (m_commandLineDone) {
        // An action runs once: a device that comes back after it (after a
        // settings write, say) does not start it again.
        return;
    }
    if (m_autoHciQuit) {
        m_commandLineDone = true;
        if (connection.get())
            connection->SwitchOutOfHID();
        Close(false);
    }
    const DeviceAction action = ChosenDeviceAction();
    // m_commandLineDone stays false in this branch, so a later call can come through here again. A
    // pending update timer that is already running is cut down to 1 ms once a device or a lone
    // dongle is there; one that is not running is not started.
    if (action == DeviceAction::None) {
        if ((m_devicePresent || m_dongleOnly) && m_pendingUpdateTimer && m_pendingUpdateTimer->IsRunning())
            m_pendingUpdateTimer->StartOnce(1);
        return;
    }
    // Set before the action starts, so that a call made while it is still running returns at the
    // top.
    m_commandLineDone = true;
    switch (action) {
    case DeviceAction::LoadSettings:
        // True means no more than that the load has started, so nothing is ended here yet. False
        // means that no completion will follow, and the failure has to be reported at once.
        if (!LoadSettingsFromFile(wxString(), m_loadSettingsFile))
            EndLoad(false);
        break;
    case DeviceAction::SaveSettings:
        EndCommandLine(HandleCLI_SaveSettingsToFile(wxString(), m_saveSettingsFile, device));
        break;
    case DeviceAction::LoadPhonebook:
        if (!LoadSettingsFromFile("phonebook", m_loadPhonebookFile))
            EndLoad(false);
        break;
    case DeviceAction::SavePhonebook:
        EndCommandLine(HandleCLI_SaveSettingsToFile("phonebook", m_savePhonebookFile, device));
        break;
    case DeviceAction::PsrLoad:
        ValidateOrLoadPSKeysAndExit(false, m_psrLoadFile, m_psrLoadMaskFile);
        break;
    case DeviceAction::Update:
        // Both members are set before StartUpdate, so they already hold when the update begins,
        // even if it is refused within the call.
        m_localUpdateFile = m_updateFile;
        m_commandLineUpdate = true;
        StartUpdate(m_updateFile, true, 0);
        break;
    case DeviceAction::PsrValidate:
        ValidateOrLoadPSKeysAndExit(true, m_psrValidationFile, m_psrValidationMaskFile);
        break;
    case DeviceAction::PsrDump:
        EndCommandLine(PsrDump(connection));
        break;
    case DeviceAction::None:
        break;
    }
}

bool wxUpdFrame::PsrDump(CVObjPtr<CVUSBConnection> connection)
{
    bool ok = false;
    // The steps sit in a lambda so that each early return still reaches the token printed below
    // it. ok becomes true at the very last step, after the file has been closed.
    [&] {
        if (!connection.get()) {
            fputs("No usb connection for pskey dump\n", stderr);
            return;
        }
        wxString psq;
        // The PSQ text is optional: when none is named or it cannot be read, psq stays empty, the
        // dump goes on, and GetPSRFormat is given a null pointer for it.
        if (!m_psrDumpPSQFile.empty()) {
            bool opened = false;
            if (!ReadText(m_psrDumpPSQFile, &psq, &opened) && opened)
                fputs("ERROR: Unable to read PSQ file", stderr);
        } else {
            fputs("No PSQ file selected\n", stderr);
        }
        std::unique_ptr<CVPSKeyInfoList> list(connection->ReadPSKeyList());
        if (!list) {
            fputs("Failed to get keylist from usb connection\n", stderr);
            return;
        }
        unsigned int readKeys = 0;
        // Counts the keys without an error. With ten keys of which three carry errors, readKeys is
        // 7: the dump is still written, a note says that 3 could not be read, and the result is
        // DUMPED OK. An empty list gives 0 and fails below.
        for (unsigned int i = 0; i < list->GetListSize(); ++i)
            if (!list->GetElement(i)->GetError())
                ++readKeys;
        if (readKeys == 0) {
            // A list of nothing but errors is a device that did not answer
            // (or cannot be opened), not a dump.
            const CVPSKeyInfo* first = list->GetElement(0);
            fprintf(stderr, "No PS key could be read from the device%s%s\n", first ? ": " : "",
                    first && first->GetError() ? first->GetError() : "");
            return;
        }
        if (readKeys < list->GetListSize())
            fprintf(stderr, "%u PS key(s) could not be read; they are marked in %s\n", list->GetListSize() - readKeys,
                    (const char*)m_psrDumpFile.utf8_str());
        const wxString text = list->GetPSRFormat(psq.empty() ? nullptr : &psq, nullptr);
        if (text.empty()) {
            fputs("PSR string is empty\n", stderr);
            return;
        }
        // The file is opened after the text is complete, because mode "w" truncates it: a device
        // that cannot be read leaves an earlier dump as it was.
        FILE* out = fopen(m_psrDumpFile.fn_str(), "w");
        if (!out) {
            fprintf(stderr, "Failed to open output file %s\n", (const char*)m_psrDumpFile.utf8_str());
            return;
        }
        const wxScopedCharBuffer bytes = text.utf8_str();
        const bool written = fwrite(bytes.data(), 1, bytes.length(), out) == bytes.length();
        // fclose stands first in the condition so that the file is closed even after a short
        // write. Its result counts as well, since buffered data may reach the disk, and fail, as
        // late as the close.
        if (fclose(out) != 0 || !written) {
            fputs("Failed to write output file\n", stderr);
            return;
        }
        ok = true;
    }();
    printf("PS Key dump completed.\n%s\n", ok ? "DUMPED OK" : "DUMP FAILED");
    return ok;
}

// Finds the single device a load may write to. With none or several attached it refuses instead of
// taking the first, because a wrong guess would overwrite another device. *device and *connection
// are set only when the count is exactly 1.
bool wxUpdFrame::OneDeviceForLoad(CVObjPtr<CVDevice>* device, CVObjPtr<CVUSBConnection>* connection,
                                  wxString* error)
{
    // The list holds only the required device when a location was named.
    CVDevicesInfo info = m_devicesManager->Info();
    const long count = info.NumDevices();
    if (count != 1) {
        *error = count == 0 ? wxString("no device is attached")
                            : wxString::Format("%ld devices are attached; attach only the device to write to, or "
                                               "name it with -requiredDeviceLocation",
                                               count);
        return false;
    }
    *device = info.GetDevice(0);
    *connection = info.GetUSBConnection(0);
    return device->get() && connection->get();
}

// Compares or writes the keys of a PSR file and then ends the command line, whatever happened
// before. The return value is true on each path and does not tell the outcome; that goes to
// EndCommandLine.
bool wxUpdFrame::ValidateOrLoadPSKeysAndExit(bool validate, wxString psrFile, wxString maskFile)
{
    bool ok = false;
    bool tokenPrinted = false;
    [&] {
        wxString psr, mask;
        bool opened = false;
        // Both files are read before the device is looked up, so a bad file name is reported even
        // with nothing attached.
        if (!ReadText(psrFile, &psr, &opened)) {
            printf("ERROR: Unable to read PSR file");
            return;
        }
        if (!maskFile.empty() && !ReadText(maskFile, &mask, &opened)) {
            // Without its mask the load would write keys it was meant to
            // leave alone (the device's address, its calibration).
            printf("ERROR: Unable to read PSR mask file");
            return;
        }
        if (psr.empty())
            return;
        CVObjPtr<CVDevice> device;
        CVObjPtr<CVUSBConnection> connection;
        wxString error;
        if (!OneDeviceForLoad(&device, &connection, &error)) {
            fprintf(stderr, "PS keys not %s: %s\n", validate ? "validated" : "loaded", (const char*)error.utf8_str());
            return;
        }
        CVPSKeyInfoList list(psr);
        // Without a mask file mask stays empty and maskList is null, which is passed on as no
        // mask. The list remains owned here; the connection gets a plain pointer for the length of
        // the call.
        std::unique_ptr<CVPSKeyInfoList> maskList(mask.empty() ? nullptr : new CVPSKeyInfoList(mask));
        if (!UsablePSRList(list, psrFile) || (maskList && !UsablePSRList(*maskList, maskFile))) {
            // Nothing is written or compared: a refused line may be the key
            // that mattered, and half a file loaded is worse than none.
            printf("%s\n%s\n", validate ? "PS Key validation completed." : "PS Key load completed.",
                   validate ? "VALIDATION FAILED" : "LOAD FAILED");
            tokenPrinted = true;
            return;
        }
        ok = validate ? connection->ValidatePSKeyList(&list, maskList.get())
                      : connection->WritePSKeyList(&list, maskList.get());
        printf("%s\n%s\n", validate ? "PS Key validation completed." : "PS Key load completed.",
               validate ? (ok ? "VALIDATION OK" : "VALIDATION FAILED") : (ok ? "LOADED OK" : "LOAD FAILED"));
        tokenPrinted = true;
    }();
    // The early exits print no token. Their "ERROR: ..." messages carry no line end, so this
    // newline completes them.
    if (!tokenPrinted)
        printf("\n");
    EndCommandLine(ok);
    return true;
}

// Checks the device and the file, then starts the write; an empty category stands for the device
// settings. The checks come before any state is changed, so a false return leaves no load running
// and the caller has to report it. After a true return the outcome arrives through FinishLoad.
bool wxUpdFrame::LoadSettingsFromFile(wxString category, wxString file)
{
    CVObjPtr<CVDevice> device;
    CVObjPtr<CVUSBConnection> connection;
    CVObjPtr<CVDeviceBackendUtils> utils;
    wxString error;
    if (!OneDeviceForLoad(&device, &connection, &error)) {
        fprintf(stderr, "Settings not loaded: %s\n", (const char*)error.utf8_str());
        return false;
    }
    utils = m_devicesManager->Info().GetDeviceUtils(device);
    if (!utils.get())
        return false;
    // The flash test applies to a named category such as "phonebook" alone; device settings load
    // without it.
    if (!category.empty() && !device->HasSerialFlash(device->GetHardwareVersion())) {
        ShowNotificationBalloon("Error", "Device does not have serial flash, cannot load " + category,
                                e_balloonPlain);
        return false;
    }
    TiXmlDocument document;
    if (!document.LoadFile(file.utf8_str())) {
        ShowNotificationBalloon("Error", "Unable to open and parse XML file: " + file, e_balloonPlain);
        return false;
    }
    if (!document.RootElement()) {
        wxUpdApp::BringAppFrameToFront(this);
        ShowNotificationBalloon("Error", "Failed to load device settings from" + file, e_balloonPlain);
        return false;
    }
    // The writer of the document ignores the elements it does not know: any
    // other XML file (a phonebook given as settings, say) would write nothing
    // and pass for a load.
    const wxString expectedRoot = category.empty() ? "CVSettings" : "PhoneBook";
    const wxString root = wxString::FromUTF8(document.RootElement()->Value());
    // The comparison is case-sensitive. A phonebook file given as settings has the root
    // "PhoneBook" where "CVSettings" is expected, and is refused before anything is sent to the
    // device.
    if (root != expectedRoot) {
        ShowNotificationBalloon("Error",
                                wxString::Format("%s is not a %s document: its root element is <%s>, not <%s>", file,
                                                 category.empty() ? "device settings" : category, root, expectedRoot),
                                e_balloonPlain);
        return false;
    }
    utils->ClearBackendSyncState();
    // The load state is set before the call, so that a completion arriving early already finds its
    // device; it is taken back below if the load does not start.
    m_loadDevice = device;
    m_loadRunning = true;
    // The root element is cloned because document is a local that is destroyed on return, when the
    // load may still be using the elements.
    const bool started = utils->InvokeBackendSyncOrBackup(
        category, wxString(), wxString(), wxString(), AppIdentity::GetAppVersion(), AppIdentity::GetAppReleaseDate(),
        AppIdentity::GetResourcesPath(), Storage(), true, document.RootElement()->Clone()->ToElement(),
        wxFileName(file).GetPath(), false);
    if (!started) {
        m_loadRunning = false;
        m_loadDevice = CVObjPtr<CVDevice>();
        return false;
    }
    return true;
}

// Completes a load that LoadSettingsFromFile started. The running flag and the device are cleared
// first, with a local copy kept because the error text is looked up through the device. That text
// must be printed before EndLoad, which closes the frame.
void wxUpdFrame::FinishLoad(bool ok)
{
    m_loadRunning = false;
    CVObjPtr<CVDevice> device = m_loadDevice;
    m_loadDevice = CVObjPtr<CVDevice>();
    if (!ok) {
        CVObjPtr<CVDeviceBackendUtils> utils = m_devicesManager->Info().GetDeviceUtils(device);
        // The utilities are looked up afresh and may be null by now; the load then fails without a
        // detailed reason.
        if (utils.get())
            fprintf(stderr, "%s\n", (const char*)utils->GetBackendSyncError().utf8_str());
    }
    EndLoad(ok);
}

// Serves both kinds of load, those that never started and those that finished, so the wording is
// the same for settings and phonebook.
void wxUpdFrame::EndLoad(bool ok)
{
    const wxString file = !m_loadSettingsFile.empty() ? m_loadSettingsFile : m_loadPhonebookFile;
    printf("Settings load completed.\n%s\n", ok ? "LOADED OK" : "LOAD FAILED");
    if (!ok)
        fprintf(stderr, "Could not load %s\n", (const char*)file.utf8_str());
    EndCommandLine(ok);
}

// Writes the settings, or the named category, to a file. It does not end the command line: the
// caller hands the result to EndCommandLine. On success it prints a line naming the device and the
// file instead of a token.
bool wxUpdFrame::HandleCLI_SaveSettingsToFile(const wxString& category, const wxString& file,
                                              CVObjPtr<CVDevice> device)
{
    if (!device.get()) {
        fputs("No device to save settings from\n", stderr);
        return false;
    }
    wxString problem;
    std::unique_ptr<TiXmlDocument> document(category.empty() ? device->GetSettingsXML(true)
                                                              : device->GetAppXML(category, &problem));
    // Tested before the null document because it carries the device's own reason. It can be filled
    // for a category only, as GetSettingsXML is not given the string.
    if (!problem.empty()) {
        fprintf(stderr, "Failed to get %s from device: %s\n", (const char*)category.utf8_str(),
                (const char*)problem.utf8_str());
        return false;
    }
    if (!document) {
        fputs("Failed to get settings from device\n", stderr);
        return false;
    }
    // The file holds the headset's link keys: it is the user's alone.
    wxString writeError;
    if (!CVDevice::WriteSettingsDocumentFile(*document, file, writeError)) {
        fputs("Failed to save settings to file\n", stderr);
        return false;
    }
    printf("Settings for %s saved to %s\n", (const char*)device->GetBTAddressForCorvane().utf8_str(),
           (const char*)file.utf8_str());
    return true;
}

// Prints a header and one row per device, to standard output or to m_saveDevicesFile. Having no
// device is a valid answer and ends with success; failing to open or close the file is what makes
// it fail.
void wxUpdFrame::ListDevices()
{
    CVDevicesInfo info = m_devicesManager->Info();
    FILE* out = stdout;
    if (!m_saveDevicesFile.empty()) {
        out = fopen(m_saveDevicesFile.fn_str(), "w");
        if (!out) {
            fputs("wxUpdFrame::ListDevices() - pFile is NULL!\n", stderr);
            info.Release();
            EndCommandLine(false);
            return;
        }
    }
    fprintf(out, "Device ###: %-4s:%-4s\t%-20s\t%-29s\t%-19s\t%-15s\t%s\n", "VID", "PID", "USB Serial ID",
            "FW Version", "HW Version", "Product Type", "Platform location");
    const long count = info.NumDevices();
    // Returns a std::string by value, so the temporaries in the fprintf call below live until that
    // call is done and their c_str() pointers stay valid.
    auto orUnavailable = [](const wxString& text) {
        return text.empty() ? std::string("unavailable") : std::string(text.utf8_str().data());
    };
    for (long i = 0; i < count; ++i) {
        CVObjPtr<CVDevice> device = info.GetDevice((unsigned long)i);
        CVObjPtr<CVUSBConnection> connection = info.GetUSBConnection((unsigned long)i);
        // A skipped entry keeps its index: if device 1 of three is incomplete, the rows are
        // numbered 0 and 2. The "No devices connected" line depends on count, not on the rows
        // printed.
        if (!device.get() || !connection.get())
            continue;
        const char* location = connection->GetRequiredDeviceLocation();
        const wxString serial = location ? wxString::FromUTF8(location) : wxString();
        const std::string serialText =
            CVDevicesManager::isValidSerial(serial) ? std::string(serial.utf8_str().data()) : "unavailable";
        fprintf(out, "Device #%2d: %04x:%04x\t%20s\t%-29s\t%-19s\t%-15s\t%s\n", (int)i, connection->GetVID(),
                connection->GetPID(true), serialText.c_str(), orUnavailable(device->GetFirmwareVersion()).c_str(),
                orUnavailable(device->GetHardwareVersion()).c_str(),
                orUnavailable(wxString::FromUTF8(device->GetProductString().c_str())).c_str(),
                (const char*)connection->GetOSLocation().utf8_str());
    }
    if (count == 0)
        fputs("No devices connected\n", out);
    bool ok = true;
    // Standard output is not closed, since EndCommandLine still flushes it. For a file the result
    // of fclose shows whether the last buffered rows were written.
    if (out != stdout)
        ok = fclose(out) == 0;
    info.Release();
    if (!ok)
        fputs("Failed to write the device list\n", stderr);
    EndCommandLine(ok);
}
