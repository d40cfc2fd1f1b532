// The backend state of one attached device: where its backend sync or
// backup and its firmware-update check are started, and where their outcome
// stays for whoever asks later (the main frame, the local API, the device
// list). It owns at most one sync worker and one check worker at a time.
//
// Starts: one gate for sync workers and one for check workers let one
// start at a time through; a start that finds the gate taken waits there
// until the start before it has awaited its previous worker and started
// its own. No mutex is held while a worker is awaited. The error lock and
// the result lock guard one text each for a moment. None of the locks is
// ever held while calling out to the device, the backend or a report
// interface, and none may be taken by a thread that holds the USB lock or
// the device list's lock: what the device list and progress reports (which
// can come from under the USB lock) need is lock-free (status, progress, the
// busy flags). Destroying the object waits for its workers; the device list
// calls WaitForWorkers outside its own lock first, so that no worker that
// needs that lock is awaited under it.
#ifndef CVDEVICEBACKENDUTILS_H
#define CVDEVICEBACKENDUTILS_H

#include "backend/BackendSyncThread.h"
#include "base/CVObject.h"

#include <wx/string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class AppStorage;
class BackendConfigurationCache;
class CVDevice;
class CVDeviceBackendUtilsEventHandler;
class CVSyncEventHandler;
class CheckFWUpdateResponse;
class CheckFWUpdateThread;
class TiXmlElement;

class CVDeviceBackendUtils : public CVObject {
public:
    // The handlers are not owned (the event bridge). `device` is not a
    // counted reference: the device list keeps both alive together.
    CVDeviceBackendUtils(CVDeviceBackendUtilsEventHandler* checkHandler, CVSyncEventHandler* syncHandler,
                         CVDevice* device);
    // Waits for the workers (see WaitForWorkers).
    ~CVDeviceBackendUtils() override;

    // "e_sync_none" ... "e_no_session"; "eBackendSyncStatus unknown" otherwise.
    static wxString BackendSyncStatusToString(int status);

    // Waits for and deletes a previous sync worker, then starts a new one
    // with these values (it takes `settings`, which may be null); with
    // `wait` waits for that one too. False only when no thread could be
    // started (the error text says so).
    bool InvokeBackendSyncOrBackup(const wxString& appId, const wxString& session, const wxString& serverId,
                                   const wxString& jsessionId, const wxString& appVersion,
                                   const wxString& releaseDate, const wxString& certDir, AppStorage* store,
                                   bool sync, TiXmlElement* settings, const wxString& settingsDir, bool wait);
    // A sync of an app's data, waited for.
    bool SyncAppSettings(const wxString& appId, const wxString& session, const wxString& serverId,
                         const wxString& jsessionId, const wxString& appVersion, const wxString& releaseDate,
                         const wxString& certDir, AppStorage* store);

    // Status 0, no error text, progress 0; nothing is announced.
    void ClearBackendSyncState();
    // Stores the status and announces it (every time).
    void SetBackendSyncStatus(int status);
    int GetBackendSyncStatus() const { return m_syncStatus.load(); }
    void SetSyncProgress(unsigned percent) { m_syncProgress.store(percent); }
    unsigned GetSyncProgress() const { return m_syncProgress.load(); }
    // Announces a progress value through the sync handler.
    void AnnounceSyncProgress(unsigned percent);
    void SetBackendSyncError(const wxString& text);
    wxString GetBackendSyncError() const;

    // Lock-free, for the device list and anyone holding the USB lock:
    // writing to the device or sending to the backend (status 2 or 4) ...
    bool IsSyncBusy() const { return BackendSyncThread::IsBusy(m_syncStatus.load()); }
    bool IsSyncInProgress() const { return BackendSyncThread::IsSyncInProgress(m_syncStatus.load()); }
    // ... and whether a sync or check worker is still running.
    bool HasRunningWorker() const { return m_runningWorkers.load() > 0; }

    // Waits for and deletes a previous check worker, clears the check
    // result and starts a new check; does not wait for it. `cache` may be
    // null (no interval: the check is made); it must outlive the worker.
    bool InvokeCheckFWUpdate(const wxString& session, const wxString& serverId, const wxString& jsessionId,
                             const wxString& dashboardId, const wxString& appId, const wxString& appVersion,
                             const wxString& releaseDate, const wxString& certDir, AppStorage* store,
                             BackendConfigurationCache* cache, bool silent, bool force);
    void SetCheckFwUpdateStatus(bool completed, bool connectionFailed, const wxString& url);
    // Stores the outcome of a check as its worker reported it (the main
    // frame calls it when it handles the check's event): completed, with
    // the update's location when the reply offers one; the connection
    // failed when there was no response or no reply.
    void StoreCheckFwUpdateResult(const CheckFWUpdateResponse* response);
    // The URL of the last check's result; fills the flags asked for.
    wxString GetCheckFwUpdateStatus(bool* completed, bool* connectionFailed) const;

    // Waits for the running workers and deletes them. Call it on a thread
    // that holds neither the device list's lock nor the USB lock.
    void WaitForWorkers();

    CVDevice* GetDevice() const { return m_device; }

    // Called by a worker as its last step.
    void WorkerEnded() { m_runningWorkers.fetch_sub(1); }

private:
    // At most one worker of a kind, and one start of that kind at a time.
    template <class Worker>
    class StartGate {
    public:
        // Waits for the gate and takes the previous worker out (the caller
        // awaits and deletes it).
        Worker* Enter()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_free.wait(lock, [this] { return !m_taken; });
            m_taken = true;
            Worker* previous = m_worker;
            m_worker = nullptr;
            return previous;
        }
        // Leaves `worker` (or none) as the current one and opens the gate.
        void Leave(Worker* worker)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_worker = worker;
                m_taken = false;
            }
            m_free.notify_one();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_free;
        bool m_taken = false;
        Worker* m_worker = nullptr;
    };

    CVDevice* const m_device;
    CVDeviceBackendUtilsEventHandler* const m_checkHandler;
    CVSyncEventHandler* const m_syncHandler;

    StartGate<BackendSyncThread> m_syncStart;
    std::atomic<int> m_syncStatus{BackendSyncThread::e_sync_none};
    std::atomic<unsigned> m_syncProgress{0};
    mutable std::mutex m_errorLock;
    wxString m_syncError;

    StartGate<CheckFWUpdateThread> m_checkStart;
    mutable std::mutex m_resultLock;
    bool m_checkCompleted = false;
    bool m_checkConnectionFailed = false;
    wxString m_checkUrl;

    std::atomic<int> m_runningWorkers{0};
};

#endif
