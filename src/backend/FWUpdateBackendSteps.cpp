/*
 * Carries out the backend side of a firmware update for the update worker, which reaches it
 * through the registered handler. Most steps send one request through the client passed in, own
 * the reply for the length of the call and reduce it to a flag, an enum value or an error text.
 * The phone-book step differs: it looks the device up on the device list and runs the sync through
 * the state kept there. No step keeps anything in this object, so what a call needs arrives in its
 * context and arguments.
 */
#include "backend/FWUpdateBackendSteps.h"

#include "backend/BackendProbe.h"
#include "backend/BackendReplies.h"
#include "backend/BackendSyncThread.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "devices/FWUpdateThread.h"
#include "net/Backend.h"

#include <tinyxml.h>

#include <memory>

void FWUpdateBackendSteps::Install()
{
    // A function-local static lasts until the process ends, so the pointer given to the workers
    // stays valid, and a repeated call registers the same object again.
    static FWUpdateBackendSteps steps;
    FWUpdateThread::SetBackendHandler(&steps);
}

bool FWUpdateBackendSteps::IsReachable(Backend& client) { return BackendProbe::IsReachable(client); }

bool FWUpdateBackendSteps::SendSettings(Backend& client, const CVUpdateBackendContext& context,
                                        const TiXmlDocument& settings, const CVUpdateDeviceFacts& facts)
{
    std::unique_ptr<BackendOKResponse> reply(client.BackupOrConfirmSyncDeviceSettings(
        &settings, nullptr, facts.address, facts.firmware, facts.hardware, facts.serialNumber, facts.mfgDate,
        context.session, context.serverId, context.sessionId, context.dashboardId, wxString(), wxString(), nullptr));
    // A missing reply counts as failure, and so does an OK reply whose error reason is a bad
    // session.
    return reply && reply->IsOK() && !reply->IsErrorReasonBadSession();
}

// The two resets are independent: if the first is not confirmed, the caller-ID reset is still
// tried. Failures are only logged, and the caller gets no result to act on.
void FWUpdateBackendSteps::ResetSettings(Backend& client, const CVUpdateBackendContext& context, CVDevice* device)
{
    if (!device)
        return;
    std::unique_ptr<BackendOKResponse> reply(client.ResetDeviceSettings(device, context.session, context.serverId,
                                                                        context.sessionId, context.dashboardId));
    if (!reply || !reply->IsOK())
        CV_LOG_WARNING("%s", "the backend did not confirm the reset of the device's settings");
    if (device->HasCallerID() && !device->IsBrackley()) {
        wxString error;
        // The temporary UTF-8 buffers live until the end of the full expression, which covers the
        // call.
        if (!client.ResetCallerID(context.session.utf8_str(), device->GetBTAddressForCorvane().utf8_str(), &error))
            CV_LOG_WARNING("the caller-ID reset failed: %s", static_cast<const char*>(error.utf8_str()));
    }
}

bool FWUpdateBackendSteps::SyncPhoneBookAfterReset(const CVUpdateBackendContext& context, CVDevice* device,
                                                   wxString* error)
{
    // Declared outside the block so that it outlasts the list view, which is gone before the sync
    // starts.
    CVObjPtr<CVDeviceBackendUtils> utils;
    if (context.manager && device) {
        // The view only long enough to find the device's backend state: the
        // sync writes to the device and takes the list's lock itself.
        CVDevicesInfo info(context.manager);
        utils = info.GetDeviceUtils(CVObjPtr<CVDevice>(device));
    }
    if (!utils) {
        if (error)
            *error = "The device has no backend state on the device list";
        return false;
    }
    // The outcome is read from this shared state after the sync, so what an earlier sync left
    // there has to be cleared first.
    utils->ClearBackendSyncState();
    utils->SyncAppSettings("phonebook", context.session, context.serverId, context.sessionId, context.appVersion,
                           context.releaseDate, context.resourcesDir, context.storage);
    // Only a completed commit counts as success; any other status, including one without an error
    // text, is reported as failure.
    if (utils->GetBackendSyncStatus() == BackendSyncThread::e_sync_commit_complete)
        return true;
    if (error) {
        *error = utils->GetBackendSyncError();
        if (error->empty())
            *error = "The phone book could not be synced from the backend";
    }
    return false;
}

TiXmlElement* FWUpdateBackendSteps::GetDeviceSettings(Backend& client, const CVUpdateBackendContext& context,
                                                      CVDevice* device, wxString* error)
{
    wxString text;
    std::unique_ptr<BackendGetDeviceSettingsResponse> reply(client.GetDeviceSettings(
        context.session, context.serverId, context.sessionId, context.dashboardId, device, wxString(), false, &text));
    // The settings belong to the reply, which is freed on return, so the caller gets a copy of its
    // own to delete.
    if (reply && reply->GetDeviceSettings())
        return new TiXmlElement(*reply->GetDeviceSettings());
    if (error) {
        // Text supplied by the request takes precedence. Otherwise the message tells a reply
        // without settings from no reply at all.
        if (text.empty())
            text = reply ? wxString("the backend has no settings for the device")
                         : wxString("no answer from the backend");
        *error = text;
    }
    return nullptr;
}

CVUpdateBackendHandler::Confirmation FWUpdateBackendSteps::ConfirmFirmware(Backend& client,
                                                                           const CVUpdateBackendContext& context,
                                                                           const TiXmlDocument* settings,
                                                                           const CVUpdateDeviceFacts& facts)
{
    std::unique_ptr<BackendOKResponse> reply(client.ConfirmFirmwareUpdate(
        settings, facts.address, facts.firmware, facts.hardware, facts.mfgDate, context.session, context.serverId,
        context.sessionId, context.appId, context.dashboardId));
    // The service answers a request with an expired session with its error
    // reason, whatever its "response" says.
    if (reply && reply->IsErrorReasonBadSession())
        return e_confirmation_bad_session;
    // The condition covers both tests, so a null reply gives the failed result.
    return reply && reply->IsOK() ? e_confirmation_ok : e_confirmation_failed;
}
