// The commands of the local dashboard API: device queries, update, sync,
// backup and check starts and their status, the attached-device list, the
// application's self-update and language, the HID mode switch and the
// update-file hand-off of a second instance. Each runs on a request thread
// of the server after the gate has let the request through.
#include "localapi/MongooseThread.h"

#include "backend/CVDeviceBackendUtils.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "devices/CVDevice.h"
#include "devices/FWUpdateThread.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "usb/CVUSBConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

const char kAppId[] = "upd";
const int kDongleProductId = 0x33;
const int kHciProductId = 0x8000;

wxString Param(const QueryParams& params, const char* name)
{
    auto found = params.find(wxString(name));
    return found == params.end() ? wxString() : found->second;
}

// The result goes into replies without quotes, as a JavaScript number: 0x33 gives 0x33 again. The
// cast to unsigned turns -1 into 0xffffffff, which is why a product id of -1 is tested for before
// it gets here.
wxString Hex(int value)
{
    return wxString::Format("0x%x", static_cast<unsigned>(value));
}

// The session values a page names go into the backend's Cookie and request
// headers: refused unless every one of them is cookie-safe.
bool SessionValuesSafe(const QueryParams& params, bool withAppId)
{
    for (const char* name : {"session", "SERVERID", "JSESSIONID"}) {
        if (!IsCookieSafe(Param(params, name)))
            return false;
    }
    // app_id is tested just for sync and backup, which hand the page's value to the backend; the
    // update and check handlers send kAppId in its place.
    return !withAppId || IsCookieSafe(Param(params, "app_id"));
}

// A language name as the catalogs use it ("de", "de_DE", "pt_BR.UTF-8").
bool IsLanguageName(const wxString& lang)
{
    if (lang.length() > 32)
        return false;
    for (wxString::const_iterator it = lang.begin(); it != lang.end(); ++it) {
        const unsigned c = static_cast<unsigned>((*it).GetValue());
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == '@';
        if (!ok)
            return false;
    }
    return true;
}

void LinkLines(JsonpReply& reply, CVDevice* device)
{
    if (device->IsConnectedBluetooth())
        reply.Raw("'CVBTConnected':'true',\n'CVUSBConnected':'false',\n");
    else
        reply.Raw("'CVBTConnected':'false',\n'CVUSBConnected':'true',\n");
}

void AddressLines(JsonpReply& reply, CVDevice* device)
{
    reply.Line("CVBtAddr", device->GetBTAddressForCorvane(), true);
    reply.Line("CVDeviceID", device->GetLocation(), true);
}

// The battery talk time is read over the serial link; "0" without one.
wxString TalkTime(CVDevice* device)
{
    unsigned int minutes = 0;
    return device->GetBatteryTalkTimeMinutes(&minutes) ? wxString::Format("%u", minutes) : wxString("0");
}

// Written for a missing device as well, so it says nothing about whether one was found; kConnected
// is the line that follows a successful lookup.
const char kExists[] = "'CVExists':'true',\n";
const char kConnected[] = "'CVConnected': 'true',\n";

} // namespace

// Also used when a device was found but its request refused, so these values do not prove that
// none is attached. The text ends in a comma: an Error line has to follow it, as it does in every
// handler here that calls this.
void MongooseThread::NoDeviceLines(JsonpReply& reply)
{
    reply.Raw("'CVConnected': 'false',\n'CVBTConnected':'false',\n'CVUSBConnected':'false',\n'CVBatLevel':'0',\n"
              "'CVBtAddr':'invalid',\n'CVDeviceID':'invalid',\n");
}

void MongooseThread::VersionLines(JsonpReply& reply)
{
    reply.Line("CVUpdaterVersion", AppIdentity::GetAppVersion(), true);
    reply.Line("CVUpdaterRlsDate", AppIdentity::GetAppReleaseDate(), true);
}

// Names are compared exactly, and an unknown one returns false with the reply untouched. True
// means that a handler ran, not that it succeeded: refusals are written into the reply too. Sync
// and backup share one start handler, told apart by the last argument, and one status handler;
// reset and update share theirs in the same way.
bool MongooseThread::Dispatch(const std::string& command, JsonpReply& reply, const QueryParams& params)
{
    if (command == "jsonInfo")
        HandleJSONInfoRequest(reply, params);
    else if (command == "jsonReset")
        HandleJSONUpdateOrResetRequest(reply, params, true);
    else if (command == "jsonUpdate")
        HandleJSONUpdateOrResetRequest(reply, params, false);
    else if (command == "jsonUpdateStatus")
        HandleJSONUpdateStatusRequest(reply, params);
    else if (command == "jsonSyncSettings" || command == "jsonAppSync")
        HandleJSONSyncOrBackupRequest(reply, params, true);
    else if (command == "jsonSyncStatus")
        HandleJSONSyncOrBackupStatusRequest(reply, params);
    else if (command == "jsonBackup")
        HandleJSONSyncOrBackupRequest(reply, params, false);
    else if (command == "jsonBackupStatus")
        HandleJSONSyncOrBackupStatusRequest(reply, params);
    else if (command == "jsonCheckForUpdate")
        HandleJSONCheckForUpdateRequest(reply, params);
    else if (command == "jsonCheckForUpdateStatus")
        HandleJSONCheckForUpdateStatus(reply, params);
    else if (command == "jsonIsConnected")
        HandleJSONIsConnectedRequest(reply);
    else if (command == "jsonUpdateClient")
        HandleJSONUpdateClient(reply);
    else if (command == "jsonClientUpdateStatus")
        HandleJSONClientUpdateStatus(reply);
    else if (command == "jsonSwitchDeviceOrbitaMode")
        HandleJSONSwitchDeviceOrbitaMode(reply, params);
    else if (command == "jsonResetLang")
        HandleJSONResetLang(reply, params);
    else
        return false;
    return true;
}

void MongooseThread::HandleJSONInfoRequest(JsonpReply& reply, const QueryParams& params)
{
    CVDeviceHandles handles = getDevice(params);
    CVDevice* device = handles.device.get();
    if (!device) {
        reply.Raw(m_jsonHeader);
        VersionLines(reply);
        reply.Raw(kExists);
        NoDeviceLines(reply);
        reply.Line("Error", "Invalid Request no Bluetooth Address specified.", false);
        return;
    }
    const wxString talkTime = TalkTime(device);
    reply.OmitOpeningBlank();
    reply.Raw(m_jsonHeader);
    VersionLines(reply);
    reply.Raw(kExists);
    reply.Raw(kConnected);
    LinkLines(reply, device);
    AddressLines(reply, device);
    reply.Line("CVBatTalkTimeMinutes", talkTime, false);
}

// Goes through its refusals in order: no device or no `rsc`, then an address or session not
// allowed, then an update already running. After that the mode is chosen and FWUpdateThread
// started; the reply reports the start, and the page follows the run through jsonUpdateStatus.
// `reset` changes nothing but the mode.
void MongooseThread::HandleJSONUpdateOrResetRequest(JsonpReply& reply, const QueryParams& params, bool reset)
{
    const wxString rsc = Param(params, "rsc");
    const wxString session = Param(params, "session");
    const wxString serverId = Param(params, "SERVERID");
    const wxString sessionId = Param(params, "JSESSIONID");
    CVDeviceHandles handles = getDevice(params);
    reply.Raw(m_jsonHeader);
    reply.Raw(kExists);
    if (!handles.device.get() || rsc.empty()) {
        NoDeviceLines(reply);
        reply.Line("Error", "Invalid Request Bluetooth Addressor Rsc not specified.", false);
        return;
    }
    // Firmware only over https from the backend or the dashboard, and
    // session values that cannot add cookies or headers of their own.
    if (!IsAllowedFirmwareUrl(rsc, AppIdentity::GetHostURL(m_store), AppIdentity::GetHostURL2(m_store)) ||
        !SessionValuesSafe(params, false)) {
        CV_LOG_WARNING("local API: refused an update from a firmware address or session values not allowed");
        NoDeviceLines(reply);
        reply.Line("Error", "Invalid Request firmware address or session not accepted.", false);
        return;
    }
    CVDevice* device = handles.device.get();
    CVUSBConnection* connection = handles.connection.get();
    wxString status = "e_none";
    {
        // Held from the in-progress test until the start has succeeded or failed, which makes them
        // one step. Of two requests for the same device arriving together, the first marks the
        // connection and starts; the second gets the lock afterwards, finds the mark and answers
        // "Update already in progress".
        std::lock_guard<std::mutex> guard(m_updateStartLock);
        if (connection && CVUSBConnection::IsFwUpdateInProgress(connection->GetFwUpdateStatus())) {
            reply.Raw("'CVConnected': 'true',\n'CVBTConnected':'false',\n'CVUSBConnected':'true',\n"
                      "'CVBatLevel':'0',\n'CVBtAddr':'invalid',\n'CVUpdateStatus':'e_fw_update_in_progress',\n");
            reply.Line("Error", "Update already in progress", false);
            return;
        }
        if (connection) {
            // DFU mode overrides what the page asked for: jsonReset and jsonUpdate both become a
            // recovery when the device is already in it, otherwise `reset` decides.
            efwUpdateMode mode = reset ? e_fwUpdateMode_reset : e_fwUpdateMode_update;
            if (connection->InDFUMode())
                mode = e_fwUpdateMode_recover;
            connection->ResetFwUpdateState();
            // Marked as running before the worker starts, so that a second
            // start arriving meanwhile is refused rather than queued.
            connection->SetFwUpdateStatus(e_fw_update_in_progress);
            const wxString dashboardId = m_store ? m_store->GetDashboardId() : wxString();
            const bool started = FWUpdateThread::Reflash(
                handles.device, connection, session, serverId, sessionId, dashboardId, kAppId,
                AppIdentity::GetAppVersion(), AppIdentity::ReformatDate(AppIdentity::GetAppReleaseDate()),
                m_resourcesDir, m_store, wxString(), rsc, 0, wxString(), wxString(), mode);
            if (started) {
                status = "e_fw_update_in_progress";
            } else {
                // Takes back the in-progress mark set above; left standing, it would have later
                // starts for this connection refused. The text goes in before the status, because
                // a status poll holds a different lock and may read e_fw_update_failed at once: it
                // then finds the text already there.
                connection->SetFwUpdateError("The update could not be started");
                connection->SetFwUpdateStatus(e_fw_update_failed);
                status = "e_fw_update_failed";
            }
        }
    }
    LinkLines(reply, device);
    AddressLines(reply, device);
    reply.Line("CVUpdateStatus", status, true);
    reply.Line("CVUpdateProgress", "0", false);
}

void MongooseThread::HandleJSONUpdateStatusRequest(JsonpReply& reply, const QueryParams& params)
{
    CVDeviceHandles handles = getDevice(params);
    reply.Raw(m_jsonHeader);
    reply.Raw(kExists);
    CVUSBConnection* connection = handles.connection.get();
    if (!handles.device.get() || !connection) {
        NoDeviceLines(reply);
        reply.Line("Error", "Invalid Request Bluetooth Address not specified.", false);
        return;
    }
    efwUpdateStatus status;
    efwUpdateAction action;
    wxString error;
    int progress = 0;
    {
        // Reading and resetting are one step for concurrent polls. Without the lock a second poll
        // could reset the state between this one's reads and leave it with a failure status and no
        // error text. The reply is written after the lock is released, from the local copies.
        std::lock_guard<std::mutex> guard(m_updateStatusLock);
        status = connection->GetFwUpdateStatus();
        action = connection->GetFwUpdateAction();
        error = connection->GetFwUpdateError();
        if (status == e_fw_backup_in_progress || status == e_fw_update_in_progress)
            progress = connection->GetFwUpdateProgress();
        // A failure is cleared once it has been read, and the copies above still carry it into
        // this reply; the reset must therefore stay behind the reads. Running and other statuses
        // are left as they are, so polling does not disturb an update.
        switch (status) {
        case e_fw_backup_failed:
        case e_fw_update_failed:
        case e_fw_internet_connection_error:
        case e_fw_server_download_error:
        case e_no_session:
            connection->ResetFwUpdateState();
            break;
        default:
            break;
        }
    }
    reply.Raw(kConnected);
    reply.Line("CVUpdateStatus", CVUSBConnection::GetUpdateStatusString(status), true);
    reply.Line("CVUpdateAction", CVUSBConnection::GetUpdateActionString(action), true);
    if (!error.empty())
        reply.DoubleQuotedLine("CVUpdateError", error, true);
    reply.Line("CVUpdateProgress", wxString::Format("%d", progress), false);
}

void MongooseThread::HandleJSONSyncOrBackupRequest(JsonpReply& reply, const QueryParams& params, bool sync)
{
    const wxString appId = Param(params, "app_id");
    CVDeviceHandles handles = getDevice(params);
    reply.Raw(m_jsonHeader);
    reply.Raw(kExists);
    if (!handles.device.get() || !handles.utils.get()) {
        NoDeviceLines(reply);
        reply.Line("Error", "Invalid Request Bluetooth Address not specified.", false);
        return;
    }
    if (!SessionValuesSafe(params, true)) {
        CV_LOG_WARNING("local API: refused a %s with session values that are not cookie-safe",
                       sync ? "sync" : "backup");
        NoDeviceLines(reply);
        reply.Line("Error", "Invalid Request session not accepted.", false);
        return;
    }
    // The state of an earlier run is cleared first; in the opposite order the clearing could wipe
    // out what the new run has already reported.
    handles.utils->ClearBackendSyncState();
    handles.utils->InvokeBackendSyncOrBackup(appId, Param(params, "session"), Param(params, "SERVERID"),
                                             Param(params, "JSESSIONID"), AppIdentity::GetAppVersion(),
                                             AppIdentity::GetAppReleaseDate(), m_resourcesDir, m_store, sync,
                                             nullptr, wxString(), false);
    reply.Raw(kConnected);
    LinkLines(reply, handles.device.get());
    AddressLines(reply, handles.device.get());
    // A fixed text rather than a status read back, so the reply is the same however the run goes.
    // Its outcome is found through jsonSyncStatus or jsonBackupStatus, which share a handler.
    reply.Line("CVSyncStatus", "e_sync_update_in_progress", false);
}

void MongooseThread::HandleJSONSyncOrBackupStatusRequest(JsonpReply& reply, const QueryParams& params)
{
    CVDeviceHandles handles = getDevice(params);
    reply.Raw(m_jsonHeader);
    reply.Raw(kExists);
    if (!handles.device.get() || !handles.utils.get()) {
        reply.Raw("'CVConnected': 'false',\n'CVBTConnected':'false',\n'CVUSBConnected':'false',\n"
                  "'CVBatLevel':'0',\n'CVBtAddr':'invalid',\n");
        reply.Line("Error", "Invalid Request Bluetooth Address specified.", false);
        return;
    }
    const int status = handles.utils->GetBackendSyncStatus();
    const wxString error = handles.utils->GetBackendSyncError();
    unsigned progress = 0;
    // Progress is asked for in these four states and stays 0 in the others: status 3, for example,
    // is sent with progress 0.
    if (status == 1 || status == 2 || status == 4 || status == 6)
        progress = handles.utils->GetSyncProgress();
    reply.Raw(kConnected);
    reply.Line("CVSyncProgress", wxString::Format("%u", progress), true);
    reply.Line("CVSyncStatus", CVDeviceBackendUtils::BackendSyncStatusToString(status), true);
    if (!error.empty())
        reply.DoubleQuotedLine("CVSyncError", error, false);
}

void MongooseThread::HandleJSONCheckForUpdateRequest(JsonpReply& reply, const QueryParams& params)
{
    CVDeviceHandles handles = getDevice(params);
    reply.Raw(m_jsonHeader);
    // Stays false without a device, so a request that lacks both a device and acceptable session
    // values gets the plain no-device reply and no Error line.
    const bool refused = handles.device.get() && !SessionValuesSafe(params, false);
    if (!handles.device.get() || !handles.utils.get() || refused) {
        reply.Raw("'CVConnected': 'false',\n");
        reply.Raw(kExists);
        reply.Raw("'CVBTConnected':'false',\n'CVUSBConnected':'false',\n'CVBatLevel':'0',\n"
                  "'CVBtAddr':'invalid',\n");
        if (refused) {
            reply.Line("CVDeviceID", "invalid", true);
            reply.Line("Error", "Invalid Request session not accepted.", false);
        } else {
            reply.Line("CVDeviceID", "invalid", false);
        }
        return;
    }
    handles.utils->InvokeCheckFWUpdate(Param(params, "session"), Param(params, "SERVERID"),
                                       Param(params, "JSESSIONID"),
                                       m_store ? m_store->GetDashboardId() : wxString(), kAppId,
                                       AppIdentity::GetAppVersion(),
                                       AppIdentity::ReformatDate(AppIdentity::GetAppReleaseDate()), m_resourcesDir,
                                       m_store, nullptr, true, true);
    reply.Raw(kConnected);
    reply.Raw(kExists);
    reply.Raw("'CVBatLevel':'0',\n");
    LinkLines(reply, handles.device.get());
    AddressLines(reply, handles.device.get());
    reply.Line("CVCheckStatus", "e_check_in_progress", false);
}

void MongooseThread::HandleJSONCheckForUpdateStatus(JsonpReply& reply, const QueryParams& params)
{
    CVDeviceHandles handles = getDevice(params);
    reply.Raw(m_jsonHeader);
    if (!handles.device.get() || !handles.utils.get()) {
        reply.Raw("'CVConnected': 'false',\n");
        reply.Raw(kExists);
        reply.Raw("'CVBTConnected':'false',\n'CVUSBConnected':'false',\n'CVBatLevel':'0',\n"
                  "'CVBtAddr':'invalid',\n'CVDeviceID':'invalid'\n");
        return;
    }
    bool completed = false, connectionFailed = false;
    wxString url = handles.utils->GetCheckFwUpdateStatus(&completed, &connectionFailed);
    wxString status = "e_check_in_progress";
    // A failed connection outranks completion. The URL line depends on `completed` alone, so with
    // both set the page gets e_check_connection_failed and a URL line.
    if (connectionFailed)
        status = "e_check_connection_failed";
    else if (completed)
        status = "e_check_completed";
    // Gives a finished check without a download address a readable value: the page gets
    // "NoUpdates" instead of an empty string. While the check runs the text is set too but not
    // sent.
    if (url.empty())
        url = "NoUpdates";
    reply.Raw(kConnected);
    reply.Raw(kExists);
    reply.Line("CVCheckStatus", status, true);
    if (completed)
        reply.Line("CVLatestUpdateURL", url, false);
}

// Has side effects beyond reporting. It collects the handles of the devices first; if the manager
// is busy with an update or a sync, it answers with a short list and switches nothing. Otherwise
// it goes through the devices one by one, calls SwitchOutOfHID on the ordinary ones, and lists
// those that are ready. A device switched in this call may appear only in a later one.
void MongooseThread::HandleJSONIsConnectedRequest(JsonpReply& reply)
{
    // A call that comes while another is running is turned away instead of waiting. The guard
    // lives to the end of the function, so two calls cannot switch or query the devices side by
    // side; the refused one still gets the header, versions and backend address.
    std::unique_lock<std::mutex> guard(m_statusCallGuard, std::try_to_lock);
    reply.Raw(m_jsonHeader);
    VersionLines(reply);
    reply.Line("CVBackendURL", AppIdentity::GetHostURL(m_store), true);
    if (!guard.owns_lock()) {
        reply.Raw("'CVTooManyConnections':true,\n'CVBusyReason':'MultipleConcurrentJsonIsConnectedCalls'\n");
        return;
    }

    struct Listed {
        CVObjPtr<CVDevice> device;
        CVObjPtr<CVUSBConnection> connection;
        CVObjPtr<CVDeviceBackendUtils> utils;
    };
    std::vector<Listed> listed;
    if (m_manager) {
        CVDevicesInfo info = m_manager->Info();
        const long count = info.NumDevices();
        CV_LOG_DEBUG("Device manager has %ld devices", count);
        for (long i = 0; i < count; ++i) {
            const unsigned long index = static_cast<unsigned long>(i);
            listed.push_back({info.GetDevice(index), info.GetUSBConnection(index), info.GetDeviceUtils(index)});
        }
        // One busy device decides the form of the whole reply, and an update is named before a
        // sync when both run. Returning here keeps the serial queries and the HID switch further
        // down away from a device in the middle of its work.
        const char* busy = nullptr;
        if (info.IsFwUpdateInProgress())
            busy = "FirmwareUpdateInProgress";
        else if (info.IsSyncBusy())
            busy = "SyncInProgress";
        if (busy) {
            reply.Raw("'CVTooManyConnections':true,\n");
            reply.Line("CVBusyReason", busy, true);
            std::string entries;
            for (const Listed& entry : listed) {
                if (!entry.connection.get())
                    continue;
                if (!entries.empty())
                    entries += ", ";
                entries += "{";
                if (CVUSBConnection::IsFwUpdateInProgress(entry.connection->GetFwUpdateStatus()))
                    entries += "'CVBusyReason':'FirmwareUpdateInProgress',";
                else if (entry.utils.get() && entry.utils->IsSyncBusy())
                    entries += "'CVBusyReason':'SyncInProgress',";
                const int productPid = entry.connection->GetProductPID();
                if (productPid != -1)
                    entries += "'CVUsbPID':" + std::string(Hex(productPid).ToAscii().data()) + ",";
                entries += "'CVUsbVid':" + std::string(Hex(entry.connection->GetVID()).ToAscii().data()) + ",";
                entries += "'CVDeviceID':'" + EscapeJsString(entry.connection->GetLocation()) + "'";
                entries += "}";
            }
            reply.Raw("'CVDevices':[" + entries + "]\n");
            return;
        }
    }

    std::string list;
    for (const Listed& entry : listed) {
        if (!list.empty())
            list += ", ";
        if (entry.connection.get()) {
            list += std::string(entry.connection->GetLocation().utf8_str().data()) + "@" +
                    std::string(entry.connection->GetOSLocation().utf8_str().data()) + "(" +
                    std::string(wxString::Format("%04x:%04x", static_cast<unsigned>(entry.connection->GetVID()),
                                                 static_cast<unsigned>(entry.connection->GetPID(true)))
                                    .ToAscii()
                                    .data()) +
                    ")";
        }
    }
    CV_LOG_DEBUG("jsonIsConnected devices: [%s]", list.c_str());

    std::string entries;
    for (const Listed& entry : listed) {
        CVDevice* device = entry.device.get();
        CVUSBConnection* connection = entry.connection.get();
        if (!device || !connection || device->IsPointOfSaleFirmware())
            continue;
        const efwUpdateStatus status = connection->GetFwUpdateStatus();
        const bool updating = CVUSBConnection::IsFwUpdateInProgress(status);
        // DFU mode with a status other than e_none is not a device to restore: an update may be
        // running, or a failure may still be waiting to be reported.
        const bool needsRestore = connection->InDFUMode() && status == e_none;
        const wxString location = connection->GetLocation();
        const int rawPid = connection->GetPID(true);
        // Three kinds are treated differently. A DFU device that is idle is listed when it needs
        // restoring or has a valid serial. A dongle, 0x33, passes without these tests, even while
        // updating. The rest must be idle and have a valid serial, and are told to leave HID mode.
        if (CVUSBConnection::IsDFUPid(rawPid)) {
            if (updating)
                continue;
            if (!needsRestore && !CVDevicesManager::isValidSerial(location))
                continue;
        } else if (rawPid != kDongleProductId) {
            if (updating)
                continue;
            // The serial is judged from the location read before the switch. The switch is made
            // for a device that fails the test too, although this reply then leaves it out.
            const bool validSerial = CVDevicesManager::isValidSerial(location);
            connection->SwitchOutOfHID();
            if (!validSerial)
                continue;
        }
        bool withAddress = true;
        // Equal answers from the two forms of GetPID mean HID mode. An ordinary device is then
        // left out of this reply, while a dongle is listed without address and talk time. A device
        // to restore skips the test and is listed with an empty address.
        if (!needsRestore && connection->GetPID(false) == connection->GetPID(true)) {
            if (connection->GetPID(true) != kDongleProductId)
                continue; // still in HID mode
            withAddress = false;
        }

        std::string item = "{'CVExists':'true',\n 'CVConnected': 'true', \n";
        if (withAddress) {
            const wxString address = needsRestore ? wxString() : device->GetBTAddressForCorvane();
            item += "'CVBtAddr':'" + EscapeJsString(address) + "', \n";
            item += "'CVBatTalkTimeMinutes':'" + EscapeJsString(TalkTime(device)) + "', \n ";
        }
        item += "'CVUsbVID':" + std::string(Hex(connection->GetVID()).ToAscii().data()) + ",";
        if (needsRestore)
            item += "'CVNeedsRestore':'true',";
        // The status is read afresh, and the form of GetPID depends on it: GetPID(false) during an
        // update, GetPID(true) otherwise. Product id 0x8000 is not sent; for it the member is
        // missing. An idle dongle gives 'CVUsbPID':0x33.
        const int pid = connection->GetPID(!CVUSBConnection::IsFwUpdateInProgress(connection->GetFwUpdateStatus()));
        if (pid != kHciProductId)
            item += "'CVUsbPID':" + std::string(Hex(pid).ToAscii().data()) + ",";
        item += "'CVDeviceID':'" + EscapeJsString(location) + "',";
        // Any difference between the two texts counts, not just a newer bundled version: bundled
        // "1.2" against installed "1.3" gives true. A device with no bundled version has no such
        // member.
        const wxString bundled = device->GetBundledMSPVersion();
        if (!bundled.empty())
            item += std::string("'CVMSPNeedsFlash':") + (bundled != device->GetInstalledMSPVersion() ? "true" : "false") +
                    ",";
        if (device->IsConnectedBluetooth())
            item += "'CVBTConnected':'true',\n'CVUSBConnected':'false' \n";
        else
            item += "'CVBTConnected':'false',\n'CVUSBConnected':'true' \n";
        item += "}";
        if (!entries.empty())
            entries += ", ";
        entries += item;
    }
    reply.Raw("'CVDevices':[" + entries + "]\n");
}

void MongooseThread::HandleJSONUpdateClient(JsonpReply& reply)
{
    const wxString version = AppIdentity::GetAppVersion();
    const wxString date = AppIdentity::GetAppReleaseDate();
    if (m_hooks)
        m_hooks->StartForceSilentAppSelfUpdate();
    reply.Raw(m_jsonHeader);
    reply.Raw(kExists);
    reply.Line("CVUpdaterVersion", version, true);
    reply.Line("CVUpdaterRlsDate", date, true);
    reply.Line("CVCheckStatus", "e_AppSelfUpdate_in_progress", false);
}

void MongooseThread::HandleJSONClientUpdateStatus(JsonpReply& reply)
{
    const int status = m_hooks ? m_hooks->GetAppSelfUpdateStatus() : 0;
    const char* name = status == 1 ? "e_AppSelfUpdate_in_progress"
                                   : status == 2 ? "e_AppSelfUpdate_failed" : "e_AppSelfUpdate_none";
    reply.Raw(m_jsonHeader);
    reply.Raw(kExists);
    VersionLines(reply);
    reply.Line("CVCheckStatus", name, false);
}

void MongooseThread::HandleJSONSwitchDeviceOrbitaMode(JsonpReply& reply, const QueryParams& params)
{
    const wxString mode = Param(params, "orbitaMode");
    // The comparison is exact: "TRUE", "1" or a missing parameter is refused, and so no device is
    // switched by a default.
    const bool valid = mode == "true" || mode == "false";
    CVDeviceHandles handles = getDevice(params);
    reply.Raw(m_jsonHeader);
    reply.Raw(kExists);
    if (!valid || !handles.device.get() || !handles.connection.get()) {
        NoDeviceLines(reply);
        reply.Line("Error", "Invalid Request Bluetooth Address/deviceid or orbitaMode not specified.", false);
        return;
    }
    if (mode == "true")
        handles.connection->SwitchOutOfHID();
    else
        handles.connection->SwitchBackToHID();
    LinkLines(reply, handles.device.get());
}

void MongooseThread::HandleJSONResetLang(JsonpReply& reply, const QueryParams& params)
{
    const wxString lang = Param(params, "lang");
    // A refused name, missing hooks and a language that failed to load all end as "false"; the
    // page is not told which.
    bool loaded = false;
    if (!IsLanguageName(lang))
        CV_LOG_WARNING("local API: refused a language name that is not one");
    else if (m_hooks)
        loaded = m_hooks->ResetLanguage(lang);
    reply.Raw(m_jsonHeader);
    reply.Raw(kExists);
    VersionLines(reply);
    reply.Line("CVResetLangStatus", loaded ? "true" : "false", false);
}

// The POST body is the path itself, taken as it is with no form decoding or trimming. The HTTP
// answer is written in every case; true is returned when the path went to the hooks, not whenever
// the answer was 200.
bool MongooseThread::HandleUpdate(LocalHttpRequest& request, const std::string& commonHeaders,
                                  const std::string& body)
{
    const char* status = "HTTP/1.1 200 OK\r\n";
    wxString path;
    if (request.method != "POST") {
        status = "HTTP/1.1 405 Method Not Allowed\r\n";
    } else {
        // FromUTF8 gives an empty string for bytes that are not valid UTF-8, and the emptiness
        // test below then turns them into "not found".
        path = wxString::FromUTF8(body.data(), body.size());
        // Only an absolute path (no "~", nothing relative to wherever the
        // server runs) of a readable regular file with an update suffix.
        // Every refusal reads as "not found": the answer tells no caller
        // which other files exist.
        struct stat info;
        // open() reads the body up to its first NUL byte, while the suffix test sees the full
        // path. With a NUL inside, the two would judge different names, so such a body is refused.
        bool usable = !path.empty() && body.find('\0') == std::string::npos && path.StartsWith("/") &&
                      HasUpdateFileSuffix(path);
        if (usable) {
            // O_NONBLOCK keeps the request thread from hanging on a FIFO that has no writer, and
            // O_NOCTTY keeps a terminal from becoming the controlling one. fstat asks about the
            // file just opened, so type and readability are tested on the same file. A symbolic
            // link is followed.
            const int fd = open(body.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            usable = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
            if (fd >= 0)
                close(fd);
        }
        if (!usable) {
            status = "HTTP/1.1 404 Not Found\r\n";
            path.clear();
        }
    }
    // The answer goes out before the hook runs, so the sender does not wait for whatever opening
    // the file involves.
    request.Write(std::string(status) + commonHeaders + "Content-Type: text/plain\r\n\r\n");
    if (path.empty() || !m_hooks)
        return false;
    m_hooks->OpenUpdateFile(path);
    return true;
}
