// The backend sync worker of one device: caller-ID partition sync, settings
// sync (from the backend or from a file) and settings backup, on a joinable
// thread of its own. Its status, error text and progress go to the owning
// CVDeviceBackendUtils, which announces them.
#ifndef BACKENDSYNCTHREAD_H
#define BACKENDSYNCTHREAD_H

#include "base/CVObject.h"
#include "devices/CVDevice.h"
#include "CVDeviceProgressCallbackHandler.h"

#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <memory>

class AppStorage;
class Backend;
class CVDeviceBackendUtils;
class TiXmlElement;

class BackendSyncThread : public wxThread, public CVDeviceProgressCallbackHandler {
public:
    enum eBackendSyncStatus {
        e_sync_none = 0,
        e_sync_reading_from_backend = 1,
        e_sync_update_in_progress = 2,
        e_sync_update_failed = 3,
        e_sync_commit_in_progress = 4,
        e_sync_commit_failed = 5,
        e_sync_commit_complete = 6,
        e_sync_internet_connection_error = 7,
        e_sync_server_download_error = 8,
        e_no_session = 9,
    };

    // Writing to the device or sending to the backend.
    static bool IsBusy(int status) { return status == e_sync_update_in_progress || status == e_sync_commit_in_progress; }
    // Writing to the device.
    static bool IsSyncInProgress(int status) { return status == e_sync_update_in_progress; }

    // Takes ownership of `settings` (settings from a file; null otherwise;
    // `settingsDir` is that file's folder). Announces status 0 on the owner.
    BackendSyncThread(CVDevice* device, CVDeviceBackendUtils* owner, const wxString& appId, const wxString& session,
                      const wxString& serverId, const wxString& jsessionId, const wxString& appVersion,
                      const wxString& releaseDate, const wxString& certDir, AppStorage* store, bool sync,
                      TiXmlElement* settings, const wxString& settingsDir);
    ~BackendSyncThread() override;

    // Progress of device operations: clamped to 0..100, rounded half up.
    void ReportProgress(float percent) override;
    void UpdateStatus(int status);
    void UpdateError(const wxString& text);

protected:
    ExitCode Entry() override;

private:
    void Work(Backend& backend);
    void CallerIdSync(Backend& backend);
    // False when the flow ended (status and error set).
    bool SettingsSync(Backend& backend, wxString* syncToken);
    void Commit(Backend& backend, const wxString& syncToken);
    void SetProgress(unsigned percent);
    // Status, error text (prefix + collected text) and a log line.
    void Fail(int status, const wxString& prefix, const wxString& text, const char* logLine);

    const wxString m_appId;
    const wxString m_session;
    const wxString m_serverId;
    const wxString m_jsessionId;
    const wxString m_appVersion;
    const wxString m_releaseDate;
    CVObjPtr<CVDevice> m_device;
    CVDeviceBackendUtils* const m_owner;
    const wxString m_certDir;
    AppStorage* const m_store;
    const bool m_sync;
    std::unique_ptr<TiXmlElement> m_settings;
    const wxString m_settingsDir;
    // The last progress announced by this worker (none yet: above 100).
    std::atomic<unsigned> m_lastProgress{~0u};
};

#endif
