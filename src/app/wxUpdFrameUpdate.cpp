// The main frame's side of a firmware update from a local file: which device
// the file fits, the device selection, handing the update to the device's
// connection, and the worker's status and progress on the command line, in
// the tray icon and in a balloon. Also the results of the update checks.
#include "app/CommandLineProgress.h"
#include "app/MemoryMappedFile.h"
#include "app/UpdateFileMatch.h"
#include "app/wxCVEventHandler.h"
#include "app/wxUpdApp.h"
#include "app/wxUpdFrame.h"
#include "backend/BackendCheckFirmwareUpdateResponse.h"
#include "backend/CVDevicesManager.h"
#include "backend/CheckFWUpdateResponse.h"
#include "base/CVLog.h"
#include "devices/CVDevice.h"
#include "devices/FWUpdateThread.h"
#include "devices/LoaderRescueRecord.h"
#include "net/CVPackage.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "usb/CVUSBConnection.h"

#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
// Set while a device selection is on screen (one for the whole process).
bool s_selectionDialogShown = false;

// Ends with a space, so it can stand directly before an output line: location "1-2" gives "Port
// 1-2 UPDATE OK" style lines. Without a connection or a required location it is empty and the line
// stands alone.
wxString PortPrefix(const CVObjPtr<CVUSBConnection>& connection)
{
    const char* location = connection.get() ? connection->GetRequiredDeviceLocation() : nullptr;
    return location ? wxString::Format("Port %s ", wxString::FromUTF8(location)) : wxString();
}
// Null for a missing device and, through the cast, for a connection that is not USB. The result is
// a plain pointer that holds nothing, so keep the device while using it.
CVUSBConnection* UsbConnectionOf(const CVObjPtr<CVDevice>& device)
{
    return device.get() ? dynamic_cast<CVUSBConnection*>(device->GetConnection().get()) : nullptr;
}

// A headset in its loader: it shows the loader's product id and no model.
bool InLoader(const CVObjPtr<CVDevice>& device)
{
    // Callers must rule out a null device first, because its product id is read without a test.
    // The connection must show 0x8000 while the device itself shows 0 or 0x8000; a device that
    // still knows its model is not treated as being in its loader.
    CVUSBConnection* usb = UsbConnectionOf(device);
    const unsigned pid = device->GetPID();
    return usb && usb->GetPID(true) == 0x8000 && (pid == 0 || pid == 0x8000);
}

// The serial number a headset in its loader shows; empty when it shows none.
wxString LoaderSerial(const CVObjPtr<CVDevice>& device)
{
    CVUSBConnection* usb = UsbConnectionOf(device);
    const wxString id = usb ? usb->GetLocation() : wxString();
    // The location is used as the serial only if it passes the validity test; a port path or
    // similar text would otherwise be searched for in the records.
    return CVDevicesManager::isValidSerial(id) ? id : wxString();
}

// The model a headset in its loader was, from the record an update of this
// very headset left when it did not end; 0 when it is not known.
unsigned RecordedModel(const CVObjPtr<CVDevice>& device)
{
    // Find's results of zero and below both become 0, so callers need to test for one value only.
    const int recorded = LoaderRescueRecord::Find(LoaderSerial(device));
    return recorded > 0 ? static_cast<unsigned>(recorded) : 0;
}

// What would reach a headset left in its loader, for a refusal; empty when
// no listed device is in its loader.
wxString LoaderHint(const std::vector<CVObjPtr<CVDevice>>& devices)
{
    // Stops at the first headset in its loader, so the hint speaks of one device even when several
    // are in that state.
    for (const CVObjPtr<CVDevice>& device : devices) {
        if (!device.get() || !InLoader(device))
            continue;
        // Needs no null test: InLoader has just returned true, which requires a USB connection.
        const wxString where = UsbConnectionOf(device)->GetOSLocation();
        const unsigned model = RecordedModel(device);
        if (model == 0)
            return wxString::Format("the headset at %s is in its loader without valid firmware, and which model it "
                                    "was is not known here%s: update it from a .cvz package made for its model",
                                    where,
                                    LoaderSerial(device).empty() ? " (its loader shows no serial number)"
                                                                 : "");
        const wxString name = UpdateFileMatch::ProductName(model, false);
        // Only these three models have a .dfu name to suggest. Model 0x43 gives
        // "bigtolvan-<version>.dfu"; any other leaves the prefix empty, and the hint names just
        // the .cvz package.
        const wxString prefix = model == 0x23 ? "tolvan" : (model == 0x43 || model == 0x44) ? "bigtolvan" : "";
        return wxString::Format("the headset at %s is in its loader without valid firmware; it was a %s: update it "
                                "from %s",
                                where, name,
                                prefix.empty() ? wxString("a .cvz package made for it")
                                               : wxString::Format("its own .dfu file (%s-<version>.dfu) or a .cvz "
                                                                  "package made for it",
                                                                  prefix));
    }
    return wxString();
}
} // namespace

// Starts with the plain choice: firmware only, partition 0.
void wxUpdFrame::StartUpdate(const wxString& path) { StartUpdate(path, true, 0); }

// Checks the file, finds the one device that fits, lets the user confirm it and hands the update
// to the worker. If no device fits at first, the request is stored and tried once more after a
// second. The path is taken by value, since callers may pass m_localUpdateFile or m_pendingPath,
// which are changed in here.
void wxUpdFrame::StartUpdate(wxString path, bool dfuOnly, unsigned long partition)
{
    // A call with the path that is already waiting counts as its retry. The path is stored as
    // given, before it is made absolute, so that this comparison holds.
    const bool retry = !m_pendingPath.empty() && m_pendingPath == path;
    const bool commandLine = m_commandLineUpdate;
    // A command-line update that cannot go on ends the program with the
    // failure token; elsewhere the refusal is a warning and nothing more.
    auto refuse = [&](const wxString& why) {
        // A retry that fails must drop the waiting request, or the test further down would turn
        // away each later request for another file.
        if (retry)
            m_pendingPath.clear();
        if (commandLine)
            EndCommandLineUpdate(false, why);
    };

    if (commandLine && m_commandLineEnded)
        return; // stopped meanwhile: a waiting retry asks nothing more
    if (!m_pendingPath.empty() && !retry) {
        Warn(_("Already processing a pending update request for ") + m_pendingPath);
        return; // the waiting request goes on
    }
    {
        CVDevicesInfo info = m_devicesManager->Info();
        // A first, early test. It is repeated after the device dialog, because another update or
        // sync can begin while the user decides.
        if (info.IsFwUpdateInProgress() || info.IsSyncBusy()) {
            Warn(_("Update is already in progress"));
            refuse("another update or sync is running");
            return;
        }
    }

    wxFileName name(path);
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    const wxString fullPath = name.GetFullPath();
    if (!wxFileName::IsFileReadable(fullPath)) {
        fprintf(stderr, "Cannot update from '%s' - not readable\n", (const char*)fullPath.utf8_str());
        Warn("Cannot read '" + path + "' to perform update");
        refuse("the file cannot be read");
        return;
    }
    // Set once the file is known to be readable. When the update ends, OnFirmwareUpdateStatus
    // shows its balloon only if this is not empty.
    m_localUpdateFile = fullPath;

    const wxString fileName = name.GetFullName();
    const bool isPackage = fileName.EndsWith(".cvz");
    bool isDfu = false, isXuv = false;
    wxString target;
    if (isPackage) {
        try {
            // Opening the file can throw a text, which is why the block catches a plain string
            // besides everything else. Mapping and package end with the block; only the target
            // name is kept.
            MemoryMappedFile file(fullPath);
            CVPackage package;
            if (!package.Open(file.GetView(), file.GetLength())) {
                fprintf(stderr, "%s\n", (const char*)package.GetOpenError().utf8_str());
                Warn("Selected file does not appear to be a valid cvz package");
                refuse("not a valid cvz package");
                return;
            }
            target = package.GetTarget();
        } catch (const char* text) {
            fprintf(stderr, "Failed to get file contents: %s\n", text);
            m_localUpdateFile.clear();
            refuse("the file's contents could not be read");
            return;
        } catch (...) {
            fputs("Unexpected error getting file contents\n", stderr);
            m_localUpdateFile.clear();
            refuse("the file's contents could not be read");
            return;
        }
        if (!UpdateFileMatch::IsKnownTarget(target)) {
            // Written to whatever is attached, a package for a device we do
            // not know could only do harm.
            Warn(wxString::Format("The package is made for \"%s\", which is none of our devices; no device is "
                                  "updated from it",
                                  target));
            refuse("the package fits none of our devices");
            return;
        }
    } else {
        isDfu = fileName.EndsWith(".dfu");
        // A name with none of the known endings leaves the list of fitting devices empty, so it
        // takes the same way as a missing headset: one wait, then a refusal.
        isXuv = fileName.EndsWith(".xuv") || fileName.EndsWith(".xuvbin");
        fprintf(stderr, "Raw DFU selected? %s (%s)\n", isDfu ? "yes" : "no", (const char*)fileName.utf8_str());
    }

    // Choose under the list's lock; ask and act after it is released, so
    // that discovery and the workers go on while the user decides.
    std::vector<CVObjPtr<CVDevice>> fitting, devices;
    {
        CVDevicesInfo info = m_devicesManager->Info();
        info.GetDevices(devices);
        // A .dfu is matched by the prefix of its name and a package by the target written inside
        // it. A .xuv carries no model here, so each listed device counts as fitting.
        if (isDfu)
            FilterDevicesOnFilename(devices, fullPath, fileName, fitting);
        else if (isXuv)
            fitting = devices;
        else if (isPackage)
            FilterDevicesOnTarget(devices, target, fitting);
    }
    // After this and the next test exactly one device is left, so the selection dialog serves to
    // confirm it rather than to choose among several.
    if (fitting.size() >= 2) {
        Warn(_("More then one matching device detected, please plug in just the device you wish to update."));
        refuse("more than one device fits the file");
        return;
    }
    if (fitting.empty()) {
        // The first miss starts the timer; a second one ends the request. A headset just plugged
        // in thus gets one second to appear, and the request cannot wait forever.
        if (retry) {
            Warn(_("Please ensure that you have a Corvane device plugged in that is compatible with the selected "
                   "file type."));
            const wxString hint = LoaderHint(devices);
            if (!hint.empty())
                Warn(hint);
            // The hint is added to the reason as well, because a command-line run ends with this
            // text.
            refuse("no attached device fits the file" + (hint.empty() ? wxString() : "; " + hint));
            return;
        }
        fputs("No device immediately available, waiting up to 1 second to find it\n", stderr);
        // All three arguments are kept, so the retry can run with the same choices as the first
        // call.
        m_pendingPath = path;
        m_pendingDfuOnly = dfuOnly;
        m_pendingPartition = partition;
        // Created at the first wait and used again for later ones.
        if (!m_pendingUpdateTimer)
            m_pendingUpdateTimer = new wxTimer(this, kPendingUpdateTimerId);
        m_pendingUpdateTimer->StartOnce(1000);
        return;
    }

    // The wait is over before the dialog opens. A further request made while it is open is then
    // turned away by the dialog's own flag.
    m_pendingPath.clear();
    const int selection = ShowDeviceSelectionModalDialogAndGetSelection(fitting);
    if (selection < 0) {
        fputs("No Corvane device selected to flash\n", stderr);
        refuse("no device was selected");
        return;
    }
    CVObjPtr<CVDevice> device = fitting[(size_t)selection];
    CVObjPtr<CVUSBConnection> connection;
    {
        // Time has passed in the dialog, so the connection and the running work are looked up
        // again under the lock.
        CVDevicesInfo info = m_devicesManager->Info();
        connection = info.GetUSBConnection(device);
        // The connection is tested first, so a headset unplugged during the dialog is reported as
        // gone and not as busy.
        if (connection.get() && (info.IsFwUpdateInProgress() || info.IsSyncBusy())) {
            Warn(_("Update is already in progress"));
            refuse("another update or sync is running");
            return;
        }
    }
    if (!connection.get()) {
        Warn("The selected device is no longer attached");
        refuse("the selected device was unplugged");
        return;
    }
    // An update meant to restore the settings goes on without that step if the device cannot do
    // it; the user is told, but the firmware is still written.
    if (!dfuOnly && !device->HardwareSettingsSupported()) {
        ShowNotificationBalloon("Warning", "This device doesn't support restoring settings yet, so only the DFU "
                                           "upgrade will happen",
                                e_balloonPlain);
        dfuOnly = true;
    }
    // Product id and DFU state are read before the switch out of HID below, which can change what
    // the device shows.
    const int productId = connection->GetPID(false);
    const bool inDfu = connection->InDFUMode();
    AppStorage* store = Storage();
    const wxString dashboardId = store ? store->GetDashboardId() : wxString();
    SetTaskbarIconState(e_taskbarUpdating, 0);
    if (productId == 0x33)
        connection->SwitchOutOfHID();
    // Set before the worker starts, so that its first report already finds the device here. The
    // references also keep both alive if the headset leaves the list while it restarts.
    m_updatingDevice = device;
    m_updatingConnection = connection;
    m_updateStarted = true;
    // A device already in DFU mode skips the settings even when dfuOnly is false, for instance
    // when an earlier update left it there.
    const efwUpdateMode mode = (dfuOnly || inDfu) ? e_fwUpdateMode_skipRestoreSettings : e_fwUpdateMode_update;
    const bool started = FWUpdateThread::Reflash(
        device, connection.get(), wxString(), wxString(), wxString(), dashboardId, AppIdentity::GetAppId(),
        AppIdentity::GetAppVersion(), AppIdentity::ReformatDate(AppIdentity::GetAppReleaseDate()),
        AppIdentity::GetResourcesPath(), store, fullPath, wxString(), partition,
        commandLine ? m_psrValidationFile : wxString(), commandLine ? m_psrValidationMaskFile : wxString(), mode);
    // If the status is already a terminal one, ending the run is left to OnFirmwareUpdateStatus;
    // otherwise no report would follow and the program would wait without end.
    if (!started && commandLine && !UpdateFileMatch::IsTerminalUpdateStatus(connection->GetFwUpdateStatus()))
        EndCommandLineUpdate(false, "the update could not be started");
}

// Appends to the result without clearing it, so the caller passes an empty list. Null entries are
// skipped.
void wxUpdFrame::FilterDevicesOnFilename(const std::vector<CVObjPtr<CVDevice>>& devices, const wxString&,
                                         wxString fileName, std::vector<CVObjPtr<CVDevice>>& out)
{
    const wxString prefix = UpdateFileMatch::DfuFilePrefix(fileName);
    for (const CVObjPtr<CVDevice>& device : devices) {
        if (!device.get())
            continue;
        unsigned pid = device->GetPID();
        // A headset left in its loader by an update that did not end takes
        // the firmware of the model it was then.
        if (InLoader(device) && RecordedModel(device) != 0)
            pid = RecordedModel(device);
        // Id 0x03 is shared by several products, so the device itself is asked which one it is.
        // For other ids both flags stay false.
        const bool pellow = pid == 0x03 && device->IsPellow();
        const bool pellowHD = pid == 0x03 && device->IsPellowHD();
        if (UpdateFileMatch::DfuPrefixFits(pid, pellow, pellowHD, prefix))
            out.push_back(device);
    }
}

void wxUpdFrame::FilterDevicesOnTarget(const std::vector<CVObjPtr<CVDevice>>& devices, const wxString& target,
                                       std::vector<CVObjPtr<CVDevice>>& out)
{
    out.clear();
    if (!UpdateFileMatch::IsKnownTarget(target))
        return;
    for (const CVObjPtr<CVDevice>& device : devices) {
        if (!device.get())
            continue;
        const unsigned pid = device->GetPID();
        if (UpdateFileMatch::TargetFits(target, pid, pid == 0x03 && device->IsPellowHD()))
            out.push_back(device);
    }
}

void wxUpdFrame::AppendColumn(wxListView* list, wxString heading, int width)
{
    list->AppendColumn(heading, wxLIST_FORMAT_CENTRE, width);
}

// Returns the position in the given list, or -1 for no choice. When the manager filters for a
// device, the filter is the choice and no dialog appears: exactly one match gives 0, any other
// number gives -1. Without a filter even a single device has to be confirmed.
int wxUpdFrame::ShowDeviceSelectionModalDialogAndGetSelection(const std::vector<CVObjPtr<CVDevice>>& devices)
{
    if (m_devicesManager && m_devicesManager->IsFiltering()) {
        if (devices.size() == 1)
            return 0;
        if (devices.empty()) {
            fputs("cannot find device being filtered for\n", stderr);
            return -1;
        }
        fputs("too many devices matching but filtering\n", stderr);
        for (const CVObjPtr<CVDevice>& device : devices) {
            const char* location = device.get() ? device->GetRequiredDeviceLocation() : nullptr;
            fprintf(stderr, "found %s\n", location ? location : "");
        }
        return -1;
    }
    // The dialog runs an event loop of its own, so another update request can arrive while it is
    // open; that one gets -1 instead of a second dialog.
    if (s_selectionDialogShown)
        return -1;

    wxWindow* parent = GetParent() ? GetParent() : this;
    // The dialog lives on the stack, while the controls made with new below belong to their parent
    // windows and are deleted with them.
    wxDialog dialog(parent, wxID_ANY, _("Device Selection"), wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxSTAY_ON_TOP);
    auto* panel = new wxPanel(&dialog);
    auto* list = new wxListView(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_VRULES);
    AppendColumn(list, _("Corvane Product"), 100);
    AppendColumn(list, _("Device Name"), 160);
    AppendColumn(list, _("Bluetooth Address"), 160);
    long row = 0;
    for (const CVObjPtr<CVDevice>& device : devices) {
        const unsigned pid = device->GetPID();
        bool recognised = true;
        const wxString product = UpdateFileMatch::ProductName(pid, pid == 0x03 && device->IsPellowHD(), &recognised);
        if (!recognised)
            fprintf(stderr, "Unrecognized product id 0x%x\n", pid);
        // The rows are added in the order of the devices, and the selected row is returned as the
        // index. Sorting the list or leaving out a row would flash another device than the one
        // shown.
        list->InsertItem(row, product);
        list->SetItem(row, 1, device->GetFriendlyName());
        list->SetItem(row, 2, device->GetBTAddressForCorvane());
        ++row;
    }
    if (row > 0)
        list->Select(0);
    list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [&dialog](wxListEvent&) { dialog.EndModal(wxID_OK); });

    auto* panelSizer = new wxBoxSizer(wxVERTICAL);
    panelSizer->Add(list, 1, wxEXPAND);
    panelSizer->Add(new wxStaticLine(panel), 0, wxEXPAND | wxTOP, 5);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(panel, wxID_OK, _("OK"));
    buttons->Add(ok, 0, wxALL, 10);
    buttons->Add(new wxButton(panel, wxID_CANCEL, _("Cancel")), 0, wxALL, 10);
    panelSizer->Add(buttons, 0, wxALIGN_CENTRE);
    panel->SetSizer(panelSizer);
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(panel, 1, wxEXPAND);
    dialog.SetSizer(top);
    ok->SetDefault();
    list->SetFocus();
    dialog.SetMinSize(dialog.GetSize());
    top->Fit(&dialog);
    dialog.Centre();

    // Printed only for a command-line update whose standard error is a terminal; other output
    // stays free of it.
    if (m_commandLineUpdate && CommandLineProgress::ForStandardError().OnTerminal()) {
        // Over ssh or under a virtual display nobody sees the dialog, and the
        // run would seem to hang.
        const char* display = getenv("DISPLAY");
        fprintf(stderr,
                "Confirm the headset to update in the \"Device Selection\" dialog%s%s, or press Ctrl+C to stop "
                "(with -requiredDeviceLocation the update runs without asking).\n",
                display ? " on display " : "", display ? display : "");
        fflush(stderr);
    }
    s_selectionDialogShown = true;
    // Points to the dialog only while it is on screen and is cleared right after ShowModal,
    // because the object ends with this function.
    m_selectionDialog = &dialog;
    int result = -1;
    const int answer = dialog.ShowModal();
    m_selectionDialog = nullptr;
    if (m_closeAfterSelection) {
        // Closed while the dialog was open: the close goes on from the main
        // loop, once this call has returned.
        m_closeAfterSelection = false;
        CallAfter([this] {
            // The frame may already be on its way out when the main loop gets here, and a second
            // close is then not asked for.
            if (!IsBeingDeleted())
                Close(false);
        });
    }
    if (answer == wxID_OK) {
        fputs("ok", stderr);
        // OK can be pressed with no row selected. Such an answer leaves the result at -1, which
        // StartUpdate treats as a cancel.
        if (list->GetSelectedItemCount() == 1) {
            result = (int)list->GetFirstSelected();
            fprintf(stderr, "Selected %d\n", result);
        } else if (list->GetSelectedItemCount() == 0) {
            Warn(_("Must select a device"));
        } else {
            Warn(_("Too many devices selected"));
        }
    } else {
        fputs("cancel", stderr);
    }
    // Has to be reached on each way out after ShowModal. A return added above it would leave the
    // flag set, and later selections would get -1 without a dialog.
    s_selectionDialogShown = false;
    return result;
}

// Turns the address in an event into counted references. The address is only compared, not
// followed, since the device may be gone by the time the event arrives. On false both results are
// left untouched.
bool wxUpdFrame::LookUpEventDevice(CVDevice* eventDevice, CVObjPtr<CVDevice>* device,
                                   CVObjPtr<CVUSBConnection>* connection)
{
    {
        CVDevicesInfo info = m_devicesManager->Info();
        // Position and lookup happen under one lock, so the list cannot shift between them. A
        // negative offset means the device is not listed.
        const long offset = info.GetOffset(eventDevice);
        if (offset >= 0) {
            *device = info.GetDevice((unsigned long)offset);
            *connection = info.GetUSBConnection((unsigned long)offset);
            return true;
        }
    }
    // The device of the running update is held by the frame, so its address
    // is its own even when it has left the list (a device that never came
    // back from its update): its reports still count.
    if (eventDevice && eventDevice == m_updatingDevice.get()) {
        *device = m_updatingDevice;
        *connection = m_updatingConnection;
        return true;
    }
    return false;
}

// The status travels as the event's id. Each report renews the tray icon; only a terminal one goes
// on to print the result, release the device and end a command-line run.
void wxUpdFrame::OnFirmwareUpdateStatus(wxCommandEvent& event)
{
    const int status = event.GetId();
    CVObjPtr<CVDevice> device;
    CVObjPtr<CVUSBConnection> connection;
    if (!LookUpEventDevice(wxCVEventHandler::GetEventDevice(event), &device, &connection))
        return;
    // Worked out before the references are released below, because the tests after that still need
    // the answer.
    const bool updatingDevice = device.get() == m_updatingDevice.get();
    if (CVUSBConnection::IsFwUpdateInProgress((efwUpdateStatus)status))
        SetTaskbarIconState(e_taskbarUpdating, (unsigned)connection->GetFwUpdateProgress());
    else
        SetTaskbarIconStateFromDevice();
    if (!UpdateFileMatch::IsTerminalUpdateStatus(status))
        return;

    const bool ok = status == e_fw_update_complete;
    // The progress display is taken off the terminal first, or the result would be printed into
    // the middle of it.
    CommandLineProgress::ForStandardError().ClearForOtherOutput();
    if (m_commandLineUpdate && updatingDevice) {
        const wxString error = connection.get() ? connection->GetFwUpdateError() : wxString();
        CommandLineProgress::ForStandardError().Finish(ok, ok ? wxString() : error);
    }
    printf("%sUpdate completed.\n%s", (const char*)PortPrefix(connection).utf8_str(),
           ok ? "UPDATE OK\n" : "UPDATE FAILED\n");
    // Standard output is buffered when it goes to a pipe or file; without the flush a program
    // reading it would get the result late.
    fflush(stdout);
    if (updatingDevice) {
        m_updatingDevice = CVObjPtr<CVDevice>();
        m_updatingConnection = CVObjPtr<CVUSBConnection>();
    }
    // A run that was already ended, for example by a stop, is not ended a second time. Updates of
    // other devices do not end the run either.
    if (m_commandLineUpdate && updatingDevice && !m_commandLineEnded) {
        EndCommandLine(ok);
        return;
    }
    // Shown only when a local file was chosen; the date and time serve as the balloon's text.
    if (!m_localUpdateFile.empty())
        ShowNotificationBalloon(ok ? "Update succeeded." : "Update failed.",
                                wxDateTime::Now().Format("%a, %d %b %Y %H:%M:%S %z"), e_balloonPlain);
}

void wxUpdFrame::OnFirmwareUpdateProgress(wxCommandEvent& event)
{
    CVObjPtr<CVDevice> device;
    CVObjPtr<CVUSBConnection> connection;
    if (!LookUpEventDevice(wxCVEventHandler::GetEventDevice(event), &device, &connection))
        return;
    // The event's id carries hundredths of a percent, as it can hold only whole numbers: 4256 is
    // printed as 42.56%.
    const double percent = event.GetId() / 100.0;
    CommandLineProgress::ForStandardError().ClearForOtherOutput();
    printf("%sUPDATE PROGRESS %.2f%%\n", (const char*)PortPrefix(connection).utf8_str(), percent);
    fflush(stdout);
    // The display on standard error follows only the device this run updates, while the plain line
    // above is printed for each device that reports.
    if (m_commandLineUpdate && device.get() == m_updatingDevice.get() && !m_commandLineEnded)
        CommandLineProgress::ForStandardError().Update(
            percent, CommandLineProgress::StepText(
                         CVUSBConnection::GetUpdateActionString(connection->GetFwUpdateAction())));
    SetTaskbarIconState(e_taskbarUpdating, (unsigned)connection->GetFwUpdateProgress());
}

void wxUpdFrame::OnCVCheckFWUpdateEvent(wxCommandEvent& event)
{
    // The response is taken out of the event and freed at the end of this function, whichever way
    // it leaves.
    std::unique_ptr<CheckFWUpdateResponse> response(wxCVEventHandler::TakeEventCheckResponse(event));
    CVObjPtr<CVDeviceBackendUtils> utils;
    {
        CVDevicesInfo info = m_devicesManager->Info();
        const long offset = info.GetOffset(wxCVEventHandler::GetEventDevice(event));
        if (offset >= 0)
            utils = info.GetDeviceUtils((unsigned long)offset);
    }
    // Called after the list's lock is released. The result is stored even when there is no
    // response, so null is passed on in that case.
    if (utils.get())
        utils->StoreCheckFwUpdateResult(response.get());
    if (!response) {
        ChangeUIToNoUpdateAvailable();
        return;
    }
    const bool silent = response->GetSilentMode();
    const BackendCheckFirmwareUpdateResponse* reply = response->GetBackendResponse();
    // A silent check removes the balloon on screen and shows none of its own, whatever the answer.
    if (silent)
        HideNotificationBalloon();
    if (reply && reply->IsFirmwareUpdateAvailable()) {
        // The state passed here decides what a click does: the tray's click command finds it and
        // calls OnNotificationFWUpdate.
        if (!silent)
            ShowNotificationBalloon(_("Corvane update"),
                                    _("There is an update available for your Corvane.") + "\n" +
                                        _("Click here to get it."),
                                    e_balloonFirmwareUpdate);
    } else if (!silent) {
        // Also reached when the response carries no backend reply, which counts as no update.
        ChangeUIToNoUpdateAvailable();
    }
}
