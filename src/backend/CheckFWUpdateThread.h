// The firmware-update check of one device on a joinable thread of its own:
// is there newer firmware for it? The answer goes to the check handler as a
// CheckFWUpdateResponse (at most one per check), which the receiver owns.
#ifndef CHECKFWUPDATETHREAD_H
#define CHECKFWUPDATETHREAD_H

#include "base/CVObject.h"
#include "devices/CVDevice.h"

#include <wx/string.h>
#include <wx/thread.h>

class AppStorage;
class Backend;
class BackendConfigurationCache;
class CVDeviceBackendUtils;
class CVDeviceBackendUtilsEventHandler;
class CheckFWUpdateResponse;

class CheckFWUpdateThread : public wxThread {
public:
    // What the "testFakeOldDeviceInfo" switch reports instead of the device's versions.
    static const char* const kFakeOldFirmwareVersion;
    static const char* const kFakeOldHardwareVersion;
    // Both versions of a Dobbin dongle in HID mode, where they cannot be read.
    static const char* const kUnknownDobbinVersion;

    // `cache` (may be null) is shared with the other workers and outlives
    // this one; `owner` (may be null) is told when the worker ends.
    CheckFWUpdateThread(const wxString& session, const wxString& serverId, const wxString& jsessionId,
                        const wxString& dashboardId, const wxString& appId, const wxString& appVersion,
                        const wxString& releaseDate, const wxString& certDir, AppStorage* store,
                        CVDeviceBackendUtilsEventHandler* handler, CVDevice* device,
                        BackendConfigurationCache* cache, bool silent, bool force,
                        CVDeviceBackendUtils* owner = nullptr);
    ~CheckFWUpdateThread() override;

protected:
    ExitCode Entry() override;

private:
    void Work(Backend& backend);
    // Hands the result to the handler, or deletes it when there is none.
    void Post(CheckFWUpdateResponse* response);

    const wxString m_session;
    const wxString m_serverId;
    const wxString m_jsessionId;
    const wxString m_dashboardId;
    const wxString m_appId;
    const wxString m_appVersion;
    const wxString m_releaseDate;
    const wxString m_certDir;
    AppStorage* const m_store;
    CVDeviceBackendUtilsEventHandler* const m_handler;
    CVObjPtr<CVDevice> m_device;
    CVDevice* const m_deviceKey; // the device as events name it
    BackendConfigurationCache* const m_cache;
    const bool m_silent;
    const bool m_force;
    CVDeviceBackendUtils* const m_owner;
};

#endif
