/*
 * Asks the backend whether one device has newer firmware and hands the answer to the handler.
 * Entry builds the network client and runs Work, which probes the connection, consults the shared
 * configuration for the check interval, gathers address and versions from the device and sends the
 * request. Results leave through Post, on this worker's thread. Several paths end without posting,
 * so a receiver cannot count on an answer to each check.
 */
#include "backend/CheckFWUpdateThread.h"

#include "backend/BackendCheckFirmwareUpdateResponse.h"
#include "backend/BackendConfigurationCache.h"
#include "backend/BackendGetConfigurationResponse.h"
#include "backend/BackendProbe.h"
#include "backend/CVDeviceBackendUtils.h"
#include "backend/CheckFWUpdateResponse.h"
#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "devices/CVDeviceBackendUtilsEventHandler.h"
#include "net/Backend.h"
#include "settings/AppStorage.h"

#include <memory>

const char* const CheckFWUpdateThread::kFakeOldFirmwareVersion = "5832 0165 0917 0909 1909 0000";
const char* const CheckFWUpdateThread::kFakeOldHardwareVersion = "0504 0210 0000 0000";
const char* const CheckFWUpdateThread::kUnknownDobbinVersion = "unknownDobbin";

// Building the members from wc_str() copies the characters, so the worker's strings share no
// buffer with the caller's. The device is kept twice: m_device is let go at the end of Entry,
// while m_deviceKey stays a plain pointer that identifies the device in events.
CheckFWUpdateThread::CheckFWUpdateThread(const wxString& session, const wxString& serverId,
                                         const wxString& jsessionId, const wxString& dashboardId,
                                         const wxString& appId, const wxString& appVersion,
                                         const wxString& releaseDate, const wxString& certDir, AppStorage* store,
                                         CVDeviceBackendUtilsEventHandler* handler, CVDevice* device,
                                         BackendConfigurationCache* cache, bool silent, bool force,
                                         CVDeviceBackendUtils* owner)
    : wxThread(wxTHREAD_JOINABLE),
      m_session(session.wc_str()),
      m_serverId(serverId.wc_str()),
      m_jsessionId(jsessionId.wc_str()),
      m_dashboardId(dashboardId.wc_str()),
      m_appId(appId.wc_str()),
      m_appVersion(appVersion.wc_str()),
      m_releaseDate(releaseDate.wc_str()),
      m_certDir(certDir.wc_str()),
      m_store(store),
      m_handler(handler),
      m_device(device),
      m_deviceKey(device),
      m_cache(cache),
      m_silent(silent),
      m_force(force),
      m_owner(owner)
{
}

CheckFWUpdateThread::~CheckFWUpdateThread() = default;

wxThread::ExitCode CheckFWUpdateThread::Entry()
{
    CVUtils_ChangeCurrentThreadName("FW Update check");
    {
        // The inner block destroys the client before the owner is told that the worker has ended.
        Backend backend(m_certDir, m_store, m_appVersion);
        Work(backend);
    }
    if (m_owner)
        m_owner->WorkerEnded();
    m_device = CVObjPtr<CVDevice>();
    return 0;
}

// Ownership of the response passes to the handler. Null is a valid value here and reaches the
// handler as well; without a handler, deleting null does nothing.
void CheckFWUpdateThread::Post(CheckFWUpdateResponse* response)
{
    if (m_handler)
        m_handler->OnCheckFWUpdate(m_deviceKey, response);
    else
        delete response;
}

void CheckFWUpdateThread::Work(Backend& backend)
{
    // Without a connection the outcome depends on who asked: a check that is not silent posts
    // null, a silent forced one posts a response without a reply, and a silent unforced one ends
    // quietly.
    if (!BackendProbe::IsReachable(backend)) {
        if (!m_silent)
            Post(nullptr); // the frame tells the user there is no connection
        else if (m_force)
            Post(new CheckFWUpdateResponse(nullptr, true)); // the local API records a failed connection
        return;
    }

    CVDevice* device = m_device.get();
    if (m_cache) {
        const BackendGetConfigurationResponse* configuration = m_cache->GetOrFetch(backend);
        if (!configuration) {
            if (!m_silent)
                Post(nullptr);
            return;
        }
        // A forced check skips the interval test, as does a worker without a cache or store. When
        // the check is not yet due, the worker ends here and posts nothing.
        if (!m_force && m_store) {
            std::unique_ptr<uint8_t[]> address(device->GetBTAddressBytesForCorvane());
            if (!m_store->IsTimeToCheckForFWUpdate(address.get(), configuration->GetFirmwareCheckDays()))
                return;
        }
    }

    const wxString address = device->GetBTAddressForCorvane();
    wxString firmware, hardware;
    if (!address.empty()) {
        firmware = device->GetFirmwareVersion();
        hardware = device->GetHardwareVersion();
    }
    // The test switch is looked at first, so it replaces the versions even when the device has no
    // address or is a Dobbin in HID mode.
    if (m_store && m_store->GetTestFakeOldDeviceInfo()) {
        firmware = kFakeOldFirmwareVersion;
        hardware = kFakeOldHardwareVersion;
    } else if (firmware.empty() && device->IsDobbinInHID()) {
        if (address.empty()) {
            CV_LOG_WARNING("%s", "Not checking fw update version for dobbin where the btaddress can't even be "
                                 "computed from the usb serial id.");
            return;
        }
        firmware = kUnknownDobbinVersion;
        hardware = kUnknownDobbinVersion;
    }

    BackendCheckFirmwareUpdateResponse* reply = backend.CheckFirmwareUpdateAvailable(
        address, firmware, hardware, m_session, m_serverId, m_jsessionId, m_appId, m_dashboardId);
    // The time is saved only once a reply has come, so a request that got no answer does not push
    // the next check back by the configured number of days.
    if (!address.empty() && reply && m_store) {
        std::unique_ptr<uint8_t[]> bytes(device->GetBTAddressBytesForCorvane());
        if (bytes && !m_store->StoreLastFWUpdateCheckTime(bytes.get()))
            CV_LOG_WARNING("%s", "the time of the firmware check could not be saved");
    }
    // A null reply is still wrapped and posted, which keeps the silent flag with it.
    Post(new CheckFWUpdateResponse(reply, m_silent));
}
