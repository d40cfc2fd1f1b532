/*
 * Runs one sync or backup of a device on its own thread and reports through the owner, which must
 * outlive that work. Entry builds the Backend and Work picks the route: the caller-ID partition,
 * or settings written to the device and then confirmed to the backend; a backup skips the write,
 * and settings from a file skip the confirmation. Steps that fail store their error text before
 * they set the status, because setting the status announces it at once. Progress is stored at each
 * report but announced only when its whole number changes.
 */
#include "backend/BackendSyncThread.h"

#include "backend/BackendGetDeviceSettingsResponse.h"
#include "backend/BackendOKResponse.h"
#include "backend/BackendProbe.h"
#include "backend/CVDeviceBackendUtils.h"
#include "backend/DeviceWriteGuard.h"
#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "net/Backend.h"
#include "settings/AppStorage.h"

#include <tinyxml.h>

namespace {

// The sync token a confirmation carries when the backend named none.
const char kNoSyncToken[] = "was_not_specified_by_backend";
const char kCallerIdApp[] = "phonebook";

} // namespace

// Each string is rebuilt from its wide characters, so the worker has a buffer of its own even
// where wxString shares buffers by reference count between copies; the caller's strings may change
// or go while the thread runs.
BackendSyncThread::BackendSyncThread(CVDevice* device, CVDeviceBackendUtils* owner, const wxString& appId,
                                     const wxString& session, const wxString& serverId, const wxString& jsessionId,
                                     const wxString& appVersion, const wxString& releaseDate,
                                     const wxString& certDir, AppStorage* store, bool sync, TiXmlElement* settings,
                                     const wxString& settingsDir)
    : wxThread(wxTHREAD_JOINABLE),
      m_appId(appId.wc_str()),
      m_session(session.wc_str()),
      m_serverId(serverId.wc_str()),
      m_jsessionId(jsessionId.wc_str()),
      m_appVersion(appVersion.wc_str()),
      m_releaseDate(releaseDate.wc_str()),
      m_device(device),
      m_owner(owner),
      m_certDir(certDir.wc_str()),
      m_store(store),
      m_sync(sync),
      m_settings(settings),
      m_settingsDir(settingsDir.wc_str())
{
    // Runs on the creating thread, before Run, so the status left by the previous worker is
    // replaced before this one can report anything.
    UpdateStatus(e_sync_none);
}

BackendSyncThread::~BackendSyncThread() = default;

void BackendSyncThread::ReportProgress(float percent)
{
    if (!(percent > 0.0f)) // NaN too
        percent = 0.0f;
    if (percent > 100.0f)
        percent = 100.0f;
    // Both clamps must come first, since converting a negative or NaN float to unsigned is
    // undefined. Adding one half makes the cast round: 42.4 gives 42 and 42.5 gives 43, while the
    // upper clamp keeps the result at 100.
    SetProgress(static_cast<unsigned>(percent + 0.5f));
}

void BackendSyncThread::SetProgress(unsigned percent)
{
    m_owner->SetSyncProgress(percent);
    // The exchange compares and stores in one step. Reports of 41.6 and 42.3 both round to 42, so
    // the second is not announced; the initial value lies above 100, so the first report always
    // is.
    if (m_lastProgress.exchange(percent) != percent)
        m_owner->AnnounceSyncProgress(percent);
}

void BackendSyncThread::UpdateStatus(int status)
{
    m_owner->SetBackendSyncStatus(status);
}

void BackendSyncThread::UpdateError(const wxString& text)
{
    m_owner->SetBackendSyncError(text);
}

void BackendSyncThread::Fail(int status, const wxString& prefix, const wxString& text, const char* logLine)
{
    // The text goes first: a handler called from UpdateStatus that asks for the error must find
    // this one, not the text of an earlier run.
    UpdateError(prefix + text);
    CV_LOG_ERROR("%s", logLine);
    UpdateStatus(status);
}

wxThread::ExitCode BackendSyncThread::Entry()
{
    {
        // The inner block destroys the Backend before WorkerEnded, so the count of running workers
        // drops only after the Backend is gone.
        Backend backend(m_certDir, m_store, m_appVersion);
        Work(backend);
    }
    // The owner can see no running worker from here on although the thread has not returned yet;
    // only Wait proves that it has ended.
    m_owner->WorkerEnded();
    // The device may outlive the list's record now; this worker lets go of
    // it as soon as it is done, not when its owner gets round to deleting it.
    m_device = CVObjPtr<CVDevice>();
    return 0;
}

void BackendSyncThread::Work(Backend& backend)
{
    SetProgress(1);
    CVDevice* device = m_device.get();
    // All four conditions are needed. A backup of the same app, or a sync with a device that fails
    // either device test, takes the settings route below with the app id set.
    if (m_sync && m_appId == kCallerIdApp && !device->IsBrackley() && device->HasCallerID()) {
        CallerIdSync(backend);
        return;
    }
    CVUtils_ChangeCurrentThreadName(m_sync ? "Backend Sync Thread" : "Backend Backup Thread");
    wxString syncToken;
    // On false SettingsSync has already set status and error, so nothing is added here and the
    // backend gets no confirmation. For a backup the call is skipped and syncToken stays empty.
    if (m_sync && !SettingsSync(backend, &syncToken))
        return;
    if (m_settings) {
        // Settings from a file: the backend is not told.
        UpdateStatus(e_sync_commit_complete);
        SetProgress(100);
        return;
    }
    Commit(backend, syncToken);
}

// Downloads the caller-ID image, writes it to the device, reads the checksum back from the device
// and lets the backend judge it. Only that last answer makes the sync complete; Commit is not used
// on this route.
void BackendSyncThread::CallerIdSync(Backend& backend)
{
    CVDevice* device = m_device.get();
    // The std::string copies keep the UTF-8 bytes alive for all the backend calls below; the
    // buffer from utf8_str may be a temporary that ends with its statement.
    const std::string token(m_session.utf8_str().data());
    const std::string deviceId(device->GetBTAddressForCorvane().utf8_str().data());

    UpdateStatus(e_sync_reading_from_backend);
    unsigned char* data = nullptr;
    size_t length = 0;
    wxString error;
    if (!backend.CreateCallerIDPartition(token.c_str(), deviceId.c_str(), data, length, &error)) {
        Fail(e_sync_update_failed, "backend.GetCallerIDPartition: ", error, "Cannot get caller ID partition");
        return;
    }
    // From here the array is released on every return path.
    std::unique_ptr<unsigned char[]> image(data);

    UpdateStatus(e_sync_update_in_progress);
    // Passing this lets the device operation report its progress through ReportProgress.
    if (!device->LoadXuvBin(1, image.get(), length, this, error)) {
        // The partition may be partly written: it is rewritten whole by the
        // next sync, and its checksum never matches until then.
        Fail(e_sync_update_failed, "LoadXuvBin: ", error, "Cannot load xuvbin");
        return;
    }

    // The status does not change, so IsSyncBusy stays true while the checksum is read, but the
    // handler is told again.
    UpdateStatus(e_sync_update_in_progress);
    const char* checksum = nullptr;
    if (!device->ReadCallerIDMD5Sum(&checksum, error)) {
        // A failed read may still have left an array behind; delete[] on null does nothing.
        delete[] checksum;
        Fail(e_sync_update_failed, "ReadCallerIDMD5Sum: ", error, "Cannot read md5sum from device");
        SetProgress(100);
        return;
    }
    std::unique_ptr<const char[]> md5(checksum);
    if (backend.VerifyCallerIDPartition(token.c_str(), deviceId.c_str(), md5.get(), &error)) {
        UpdateStatus(e_sync_commit_complete);
        SetProgress(100);
        return;
    }
    Fail(e_sync_update_failed, "VerifyCallerIDPartition: ", error, "Cannot verify caller ID partition");
}

bool BackendSyncThread::SettingsSync(Backend& backend, wxString* syncToken)
{
    CVDevice* device = m_device.get();
    // Declared at this level because settings becomes a plain pointer obtained from the reply: the
    // reply must stay until the load and AfterFailure have finished with it.
    std::unique_ptr<BackendGetDeviceSettingsResponse> reply;
    const TiXmlElement* settings = m_settings.get();
    if (!settings) {
        UpdateStatus(e_sync_reading_from_backend);
        const wxString dashboardId = m_store ? m_store->GetDashboardId() : wxString();
        wxString error;
        reply.reset(backend.GetDeviceSettings(m_session, m_serverId, m_jsessionId, dashboardId, device, m_appId, true,
                                              &error));
        const wxString prefix = "Backend::GetDeviceSettings: ";
        if (!reply) {
            // Without a reply the probe decides the status: a reachable backend gives
            // e_sync_server_download_error, an unreachable one e_sync_internet_connection_error.
            if (BackendProbe::IsReachable(backend))
                Fail(e_sync_server_download_error, prefix, error, "Failed to download device settings from server");
            else
                Fail(e_sync_internet_connection_error, prefix, error,
                     "No internet connection - cannot get device settings");
            return false;
        }
        // Tested before the settings element, because a rejected session whose reply holds no
        // settings would otherwise be reported as a download error instead of e_no_session.
        if (reply->IsErrorReasonBadSession()) {
            Fail(e_no_session, prefix, error.empty() ? reply->GetErrorReason() : error,
                 "backend responded with bad session");
            return false;
        }
        settings = reply->GetDeviceSettings();
        if (!settings) {
            Fail(e_sync_server_download_error, prefix, error.empty() ? reply->GetErrorReason() : error,
                 "backend responded with bad device settings");
            return false;
        }
        *syncToken = reply->GetSyncToken().empty() ? wxString(kNoSyncToken) : reply->GetSyncToken();
    }

    // Set before the guard is asked, so the device already counts as busy while its present data
    // is read, not just during the write.
    UpdateStatus(e_sync_update_in_progress);
    const bool app = !m_appId.empty();
    const wxString prefix = app ? "LoadAppXMLfromRootElem: " : "LoadSettingsXMLfromRootElem: ";
    DeviceWriteGuard guard(device, m_appId);
    wxString error;
    bool loaded = false;
    // When this fails, loaded stays false and control falls through to the common failure exit
    // below without calling either load method.
    if (!guard.Before(settings)) {
        error = app ? "the device's app data could not be read before the write, so nothing was written"
                    : "the device's settings could not be read before the write, so nothing was written";
    } else if (app) {
        // The level is tested first because printing builds the whole settings tree as text in
        // memory.
        if (CVLogEnabled(CVLogLevel::Debug)) {
            TiXmlPrinter printer;
            settings->Accept(&printer);
            CV_LOG_DEBUG("settings of app %s:\n%s", (const char*)m_appId.utf8_str(), printer.CStr());
        }
        loaded = device->LoadAppXMLfromRootElem(m_appId, settings, &backend, m_settingsDir, nullptr, this, error);
        // What the guard returns is appended to the load's own error, so both reach the owner in
        // one message. It needs settings, so it must run before the reply is released.
        if (!loaded)
            error += guard.AfterFailure(settings);
    } else {
        loaded = device->LoadSettingsXMLfromRootElem(settings, &backend, m_settingsDir, nullptr, this, error);
        if (!loaded)
            error += guard.AfterFailure(settings);
    }
    // Settings from the backend must not be touched after this point.
    reply.reset();
    if (!loaded) {
        Fail(e_sync_update_failed, prefix, error, "Failed to load settings");
        return false;
    }
    return true;
}

// Serves both routes: m_sync tells the backend call whether this confirms a sync or sends a
// backup. An error text from the call itself wins over the reason given in the reply.
void BackendSyncThread::Commit(Backend& backend, const wxString& syncToken)
{
    UpdateStatus(e_sync_commit_in_progress);
    const wxString dashboardId = m_store ? m_store->GetDashboardId() : wxString();
    wxString error;
    std::unique_ptr<BackendOKResponse> reply(backend.BackupOrConfirmSyncDeviceSettings(
        m_session, m_serverId, m_jsessionId, dashboardId, m_device.get(), m_appId, m_sync, syncToken, &error));
    const wxString prefix = "BackupOrConfirmSyncDeviceSettings: ";
    if (reply && error.empty())
        error = reply->GetErrorReason();
    if (reply && reply->IsErrorReasonBadSession()) {
        // Whatever the outcome word: the page must log in again.
        Fail(e_no_session, prefix, error, "backend responded with bad session");
    } else if (!reply || !reply->IsOK()) {
        UpdateError(prefix + error);
        CV_LOG_ERROR("Backend response %p failed", static_cast<void*>(reply.get()));
        UpdateStatus(e_sync_commit_failed);
    } else {
        UpdateStatus(e_sync_commit_complete);
    }
    reply.reset();
    // Reached on failure too: 100 says that the work has ended, and the status says how.
    SetProgress(100);
}
