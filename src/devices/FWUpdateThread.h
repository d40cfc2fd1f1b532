// Firmware update of one device on a worker thread: the image from a file
// (".dfu", ".cvz" package, ".xuv"/".xuvbin" serial-flash image) or an https
// download from the backend hosts, the settings backed up to a file in the
// user data folder, the firmware written, the device waited for, the settings
// restored (from the package, then from the backend or the backup) and the
// PS keys validated against a PSR file. The backend steps (backup, reset,
// settings, confirmations) go through the handler the backend layer
// installs, and only while the backend answers. Status, action, progress and error text are
// published on the device's connection and reported to the DFU event handler.
#ifndef FWUPDATETHREAD_H
#define FWUPDATETHREAD_H

#include "CVDeviceProgressCallbackHandler.h"
#include "base/CVObject.h"
#include "devices/CVDevice.h"
#include "devices/CVUpdateBackendHandler.h"
#include "usb/CVUSBConnection.h"
#include "usb/CVUpdateWorker.h"
#include "usb/FWUpdateStatus.h"

#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class AppStorage;
class CVDevicesManager;
class CVDFUEventHandler;
class TiXmlDocument;

enum efwUpdateMode {
    e_fwUpdateMode_update = 0,
    e_fwUpdateMode_reset = 1,
    e_fwUpdateMode_recover = 2,
    e_fwUpdateMode_skipRestoreSettings = 3
};

class FWUpdateThread : public wxThread, public CVDeviceProgressCallbackHandler, public CVUpdateWorker {
public:
    FWUpdateThread(const wxString& appId, const wxString& appVersion, const wxString& releaseDate,
                   const wxString& resourcesDir, AppStorage* storage, CVDFUEventHandler* dfuHandler,
                   const wxString& session, const wxString& serverId, const wxString& sessionId,
                   const wxString& dashboardId, CVDevicesManager* manager, CVObjPtr<CVDevice> device,
                   CVUSBConnection* connection, const wxString& firmwareFile, const wxString& firmwareUrl,
                   unsigned long partitionSlot, const wxString& psrFile, const wxString& psrMaskFile,
                   efwUpdateMode mode);
    ~FWUpdateThread() override;

    // Starts an update of the device on its connection (see
    // CVUSBConnection::Reflash): waits for an earlier one, then runs this
    // worker's thread.
    static bool Reflash(CVObjPtr<CVDevice> device, CVUSBConnection* connection, const wxString& session,
                        const wxString& serverId, const wxString& sessionId, const wxString& dashboardId,
                        const wxString& appId, const wxString& appVersion, const wxString& releaseDate,
                        const wxString& resourcesDir, AppStorage* storage, const wxString& firmwareFile,
                        const wxString& firmwareUrl, unsigned long partitionSlot, const wxString& psrFile,
                        const wxString& psrMaskFile, efwUpdateMode mode);

    // CVUpdateWorker
    bool StartWorker() override;
    void WaitWorker() override;
    void RequestStop() override { m_stop.store(true); }
    bool IsWorkerThread() const override;

    void ReportProgress(float percent) override;
    void SetProgressSubrange(float low, float high);
    void UpdateStatus(efwUpdateStatus status);
    void UpdateAction(efwUpdateAction action);
    void UpdateError(const wxString& text);
    // 0 and a new buffer (delete[]) with the whole file, -1 when it cannot be read.
    int ReadFirmwareFromFile(unsigned char*& data, unsigned& length);
    static void s_ReportProgress(void* context, int percent, eUsbApiStatus status);

    // Where the settings from before an update of the device with this id
    // are kept until they are back on the device: a file in the user data
    // folder, readable by its owner only. Empty without a user data folder.
    static wxString SettingsBackupPath(const wxString& deviceId);
    // An image whose DFU suffix names a product id of another of the maker's
    // models than `devicePid` (not the wildcard, not the loader's id); the
    // text says which, empty when the image may go to the device.
    static wxString OtherModelImage(const unsigned char* image, unsigned long length, int devicePid);

    // The backend steps of the workers made from now on (not owned; it must
    // outlive them); null: every update runs as with the backend off.
    static void SetBackendHandler(CVUpdateBackendHandler* handler);
    static CVUpdateBackendHandler* GetBackendHandler();

    static constexpr int kReconnectTries = 15;
    static constexpr unsigned kReconnectPauseMs = 300;

protected:
    ExitCode Entry() override;
    // The firmware write by USB DFU (UsbApiPerformUpdate).
    virtual eUsbApiStatus PerformUpdate(const char* location, const unsigned char* image, unsigned length,
                                        bool omitWrite);

private:
    void RunUpdate();
    // One pass of the update; false when it ended (status already set).
    bool RunPass();
    bool Fail(efwUpdateStatus status, const wxString& text);
    bool StopRequested();
    bool GetImage(unsigned char*& image, unsigned& length);
    bool RestoreFromBackup(TiXmlDocument* backup, const wxString& backupPath);
    // The settings the backend keeps for the device written to it: false
    // when the update ended (status set); *written tells whether they were.
    bool RestoreFromBackend(Backend& client, bool firmwareWritten, bool* written, const wxString& keptNote);
    bool IsReachable(Backend& client);
    CVUpdateBackendContext Context() const;
    CVUpdateDeviceFacts ReadFacts();
    // The record of which model the device is while its firmware is
    // replaced (LoaderRescueRecord): written at the start, taken when the
    // device starts in its loader, dropped when the update has ended well
    // or the device runs its firmware again.
    wxString RescueRecordOwner() const;
    void StartRescueRecord(bool inLoader);
    void EndRescueRecord();
    // The headset is on the bus with its firmware running (not in its loader).
    bool RunsItsFirmware();

    wxString m_appId, m_appVersion, m_releaseDate, m_resourcesDir;
    AppStorage* m_storage;
    CVDFUEventHandler* m_dfuHandler;
    wxString m_session, m_serverId, m_sessionId, m_dashboardId;
    CVDevicesManager* m_manager;
    CVObjPtr<CVDevice> m_device;
    CVUSBConnection* m_connection;
    wxString m_firmwareFile, m_firmwareUrl;
    unsigned long m_partitionSlot;
    wxString m_psrFile, m_psrMaskFile;
    efwUpdateMode m_mode;
    CVUpdateBackendHandler* const m_backend;
    bool m_backupSettings = true;
    bool m_resetBackendSettings = false;
    bool m_syncSettings = true;
    float m_low = 0, m_high = 100;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_started{false};
    std::mutex m_doneLock;
    std::condition_variable m_doneCondition;
    bool m_done = false; // guarded by m_doneLock
    // The product id the device reported before anything was switched.
    int m_pidBeforeUpdate = -1;
    bool m_recordWritten = false;
    bool m_recordFound = false;
    bool m_firmwareWriteStarted = false;
};

#endif
