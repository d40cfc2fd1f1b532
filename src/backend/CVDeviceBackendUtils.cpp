/*
 * Starts, awaits and deletes the sync and check workers of one device and keeps what they report.
 * A start calls Enter on its gate, which hands out the previous worker; Finish joins and deletes
 * that one, and Leave stores the new one. Every path after Enter must reach Leave, or the next
 * start of that kind would wait forever. Status and progress are atomics, while texts are copied
 * in and out under short locks.
 */
#include "backend/CVDeviceBackendUtils.h"

#include "backend/BackendCheckFirmwareUpdateResponse.h"
#include "backend/CheckFWUpdateResponse.h"
#include "backend/CheckFWUpdateThread.h"
#include "base/CVLog.h"
#include "devices/CVSyncEventHandler.h"

#include <tinyxml.h>

namespace {

// Waits for a joinable worker that was started, and deletes it.
template <class Worker>
void Finish(Worker* worker)
{
    if (!worker)
        return;
    // A joinable wxThread does not delete itself, and its object must stay until the thread has
    // ended, so Wait comes first. A worker must not get here on its own thread, as it would wait
    // for itself.
    worker->Wait();
    delete worker;
}

} // namespace

CVDeviceBackendUtils::CVDeviceBackendUtils(CVDeviceBackendUtilsEventHandler* checkHandler,
                                           CVSyncEventHandler* syncHandler, CVDevice* device)
    : m_device(device), m_checkHandler(checkHandler), m_syncHandler(syncHandler)
{
}

CVDeviceBackendUtils::~CVDeviceBackendUtils()
{
    // Done in the destructor's body, while the members still exist: until they are joined, workers
    // call back into this object.
    WaitForWorkers();
}

void CVDeviceBackendUtils::WaitForWorkers()
{
    Finish(m_syncStart.Enter());
    // Opens the gate again with no worker stored, so a second call, such as the destructor's after
    // an earlier WaitForWorkers, gets null from Enter and has nothing to wait for.
    m_syncStart.Leave(nullptr);
    Finish(m_checkStart.Enter());
    m_checkStart.Leave(nullptr);
}

wxString CVDeviceBackendUtils::BackendSyncStatusToString(int status)
{
    // Indexed by the status value, so the order must follow eBackendSyncStatus: 4 gives
    // "e_sync_commit_in_progress". A new status needs its name at the same position.
    static const char* const names[] = {
        "e_sync_none",          "e_sync_reading_from_backend", "e_sync_update_in_progress",
        "e_sync_update_failed", "e_sync_commit_in_progress",   "e_sync_commit_failed",
        "e_sync_commit_complete", "e_sync_internet_connection_error", "e_sync_server_download_error",
        "e_no_session",
    };
    // With ten names, 0 to 9 pass; -1 and 10 give the unknown text.
    if (status < 0 || status >= int(sizeof names / sizeof names[0]))
        return "eBackendSyncStatus unknown";
    return names[status];
}

bool CVDeviceBackendUtils::InvokeBackendSyncOrBackup(const wxString& appId, const wxString& session,
                                                     const wxString& serverId, const wxString& jsessionId,
                                                     const wxString& appVersion, const wxString& releaseDate,
                                                     const wxString& certDir, AppStorage* store, bool sync,
                                                     TiXmlElement* settings, const wxString& settingsDir, bool wait)
{
    // Blocks the caller until the previous sync has ended, so two sync workers never write to the
    // device together and the old worker's last status comes before the new one's first.
    Finish(m_syncStart.Enter());
    // The worker takes the settings element and announces status 0.
    BackendSyncThread* worker = new BackendSyncThread(m_device, this, appId, session, serverId, jsessionId,
                                                      appVersion, releaseDate, certDir, store, sync, settings,
                                                      settingsDir);
    // Counted before Run, because a quick worker may call WorkerEnded before Run returns; counting
    // afterwards could take the counter from 0 to -1 and hide a running worker.
    m_runningWorkers.fetch_add(1);
    if (worker->Run() != wxTHREAD_NO_ERROR) {
        m_runningWorkers.fetch_sub(1);
        // This thread never ran, so it is deleted without Wait. The settings element goes with it,
        // as the worker already owns it; the caller must not free it even when false is returned.
        delete worker;
        m_syncStart.Leave(nullptr);
        CV_LOG_ERROR("%s", "cannot start the backend sync thread");
        SetBackendSyncError("the backend sync could not be started");
        return false;
    }
    // The gate stays taken during this wait, so another sync start queues until this one is done.
    // Finish deletes the worker, hence null is what Leave stores.
    if (wait) {
        Finish(worker);
        worker = nullptr;
    }
    m_syncStart.Leave(worker);
    return true;
}

bool CVDeviceBackendUtils::SyncAppSettings(const wxString& appId, const wxString& session, const wxString& serverId,
                                           const wxString& jsessionId, const wxString& appVersion,
                                           const wxString& releaseDate, const wxString& certDir, AppStorage* store)
{
    // True means that the worker ran to its end, not that the sync succeeded; the caller learns
    // that from the status and the error text.
    return InvokeBackendSyncOrBackup(appId, session, serverId, jsessionId, appVersion, releaseDate, certDir, store,
                                     true, nullptr, wxString(), true);
}

void CVDeviceBackendUtils::ClearBackendSyncState()
{
    // Stored directly, because SetBackendSyncStatus would also call the handler.
    m_syncStatus.store(BackendSyncThread::e_sync_none);
    SetBackendSyncError(wxString());
    m_syncProgress.store(0);
}

void CVDeviceBackendUtils::SetBackendSyncStatus(int status)
{
    // Stored before the handler is called, so a handler that asks for the status gets the new
    // value. The handler runs on the calling thread, usually the worker's.
    m_syncStatus.store(status);
    if (m_syncHandler)
        m_syncHandler->OnSyncProcess(m_device, status);
}

void CVDeviceBackendUtils::AnnounceSyncProgress(unsigned percent)
{
    if (m_syncHandler)
        m_syncHandler->OnSyncProgress(m_device, static_cast<float>(percent));
}

void CVDeviceBackendUtils::SetBackendSyncError(const wxString& text)
{
    wxString copy(text.wc_str()); // made before the lock: no allocation under it
    std::lock_guard<std::mutex> guard(m_errorLock);
    // After the swap copy holds the old text. It was declared before the guard and so is destroyed
    // after it, which frees the old buffer outside the lock as well.
    m_syncError.swap(copy);
}

wxString CVDeviceBackendUtils::GetBackendSyncError() const
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    // Built from the characters while the lock is held, so the caller's string shares no buffer
    // with m_syncError, which another thread may replace at any time.
    return wxString(m_syncError.wc_str());
}

bool CVDeviceBackendUtils::InvokeCheckFWUpdate(const wxString& session, const wxString& serverId,
                                               const wxString& jsessionId, const wxString& dashboardId,
                                               const wxString& appId, const wxString& appVersion,
                                               const wxString& releaseDate, const wxString& certDir,
                                               AppStorage* store, BackendConfigurationCache* cache, bool silent,
                                               bool force)
{
    Finish(m_checkStart.Enter());
    // Cleared before the new worker exists, so whoever polls for completion does not take the
    // previous check's result for the new one.
    SetCheckFwUpdateStatus(false, false, wxString());
    CheckFWUpdateThread* worker = new CheckFWUpdateThread(session, serverId, jsessionId, dashboardId, appId,
                                                          appVersion, releaseDate, certDir, store, m_checkHandler,
                                                          m_device, cache, silent, force, this);
    // Raised before Run for the same reason as in the sync start, and taken back when the thread
    // does not start.
    m_runningWorkers.fetch_add(1);
    if (worker->Run() != wxTHREAD_NO_ERROR) {
        m_runningWorkers.fetch_sub(1);
        delete worker;
        m_checkStart.Leave(nullptr);
        CV_LOG_ERROR("%s", "cannot start the firmware-update check thread");
        return false;
    }
    m_checkStart.Leave(worker);
    return true;
}

void CVDeviceBackendUtils::SetCheckFwUpdateStatus(bool completed, bool connectionFailed, const wxString& url)
{
    wxString copy(url.wc_str());
    // One lock covers all three values, so a reader never pairs a new flag with an old URL.
    std::lock_guard<std::mutex> guard(m_resultLock);
    m_checkCompleted = completed;
    m_checkConnectionFailed = connectionFailed;
    m_checkUrl.swap(copy);
}

void CVDeviceBackendUtils::StoreCheckFwUpdateResult(const CheckFWUpdateResponse* response)
{
    // A missing response and a response without a reply both become null here. Null then stores
    // completed with the connection failed; a reply that offers no update stores completed, not
    // failed, and no URL.
    const BackendCheckFirmwareUpdateResponse* reply = response ? response->GetBackendResponse() : nullptr;
    if (reply && reply->IsFirmwareUpdateAvailable())
        SetCheckFwUpdateStatus(true, false, reply->GetFirmwareLocationUrl());
    else
        SetCheckFwUpdateStatus(true, reply == nullptr, wxString());
}

wxString CVDeviceBackendUtils::GetCheckFwUpdateStatus(bool* completed, bool* connectionFailed) const
{
    std::lock_guard<std::mutex> guard(m_resultLock);
    if (completed)
        *completed = m_checkCompleted;
    if (connectionFailed)
        *connectionFailed = m_checkConnectionFailed;
    return wxString(m_checkUrl.wc_str());
}
