// The device forms of the backend's settings requests: the device supplies
// the values the request sends. Kept apart from the requests themselves, so
// that a program that never names a device does not link the device model.
#include "net/Backend.h"

#include "backend/BackendReplies.h"
#include "base/CVLog.h"
#include "devices/CVDevice.h"

#include <tinyxml.h>

#include <memory>

namespace {

// The firmware of the Dobbin ADK2 dongle whose usage-counter word needs its
// start value after every backup.
const char kDobbinUsr21Firmware[] = "8201 8002 19A6 0012 1313 0000";

} // namespace

BackendOKResponse* Backend::ResetDeviceSettings(CVDevice* device, const wxString& session, const wxString& serverId,
                                                const wxString& jsessionId, const wxString& dashboardId)
{
    if (!device)
        return nullptr;
    return ResetDeviceSettings(device->GetBTAddressForCorvane(), device->GetFirmwareVersion(),
                               device->GetHardwareVersion(), device->GetManufacturingDate(), session, serverId,
                               jsessionId, dashboardId);
}

BackendOKResponse* Backend::BackupOrConfirmSyncDeviceSettings(const wxString& session, const wxString& serverId,
                                                              const wxString& jsessionId,
                                                              const wxString& dashboardId, CVDevice* device,
                                                              const wxString& appId, bool sync,
                                                              const wxString& syncToken, wxString* errorText)
{
    if (!device)
        return nullptr;
    std::unique_ptr<TiXmlDocument> document;
    std::unique_ptr<TiXmlElement> counters;
    const bool withCounters = appId.empty() && !sync && device->HasLogging();
    if (!appId.empty()) {
        document.reset(device->GetAppXML(appId));
    } else {
        // A backup keeps the serial-flash part; a sync confirmation does not.
        document.reset(device->GetSettingsXML(!sync));
        if (withCounters)
            counters.reset(device->GetLoggingXML());
    }
    const wxString firmware = device->GetFirmwareVersion();
    BackendOKResponse* reply = BackupOrConfirmSyncDeviceSettings(
        document.get(), counters.get(), device->GetBTAddressForCorvane(), firmware, device->GetHardwareVersion(),
        device->GetManufacturingSerialNumber(), device->GetManufacturingDate(), session, serverId, jsessionId,
        dashboardId, appId, syncToken, errorText);
    if (appId.empty()) {
        // The counters went to the backend: they start again from zero.
        if (withCounters && reply && reply->IsOK() && !reply->IsErrorReasonBadSession() && !device->ResetLogging())
            CV_LOG_WARNING("%s", "the usage counters were backed up but could not be cleared on the device");
        if (device->IsDobbinHW() && device->IsADK2() && firmware == kDobbinUsr21Firmware)
            device->ResetUSR21ForDobbin();
    }
    return reply;
}

BackendGetDeviceSettingsResponse* Backend::GetDeviceSettings(const wxString& session, const wxString& serverId,
                                                             const wxString& jsessionId,
                                                             const wxString& dashboardId, CVDevice* device,
                                                             const wxString& appId, bool sync, wxString* errorText)
{
    if (!device)
        return nullptr;
    return GetDeviceSettings(device->GetBTAddressForCorvane(), device->GetFirmwareVersion(),
                             device->GetHardwareVersion(), device->GetManufacturingDate(), session, serverId,
                             jsessionId, dashboardId, appId, sync, errorText);
}
