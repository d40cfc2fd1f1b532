// The program's hidden main frame: the hub that owns the device list, the
// event bridge, the timers and the tray icon. Every report of a worker thread
// reaches it as an event on the main thread. It runs the firmware-update flow
// (StartUpdate) and the command-line actions (settings, phonebook, PS keys,
// the device list), each once, ending the program with a result token and an
// exit status.
#ifndef WXUPDFRAME_H
#define WXUPDFRAME_H

#include "app/wxAppSelfUpdate.h"
#include "base/CVObject.h"

#include <wx/frame.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <vector>

class wxUpdApp;
class wxCVEventHandler;
class CVDevicesManager;
class CVDevice;
class CVUSBConnection;
class TaskBarIcon;
class AppStorage;
class BackendConfigurationCache;
class MongooseThread;
class FrameLocalApiHooks;
class wxListView;
class wxDialog;
class wxKeyEvent;
class wxCommandEvent;
class wxCloseEvent;
class wxTimerEvent;

class wxUpdFrame : public wxFrame {
    wxDECLARE_DYNAMIC_CLASS(wxUpdFrame);
    wxDECLARE_EVENT_TABLE();

public:
    enum eTaskbarIconState {
        e_taskbarNotPluggedIn = 0,
        e_taskbarDongleInHID = 1,
        e_taskbarPluggedIn = 2,
        e_taskbarUpdating = 3
    };
    enum eNotificationBalloonState {
        e_balloonPlain = 0,
        e_balloonAppUpdate = 1,
        e_balloonFirmwareUpdate = 2
    };
    // Timer ids.
    enum {
        kCheckTimerId = 0,
        kPendingUpdateTimerId = 1,
        kListTimerId = 2,
        kCloseRetryTimerId = 3,
        kCommandLineTimerId = 4,
        kWaitNoticeTimerId = 5
    };
    // A command-line action runs this long after the latest device event, so
    // that every attached device is listed by then (an action that needs
    // exactly one device must see them all).
    static constexpr int kCommandLineSettleMs = 1500;
    // How long a close put off by a running update waits before it asks again.
    static constexpr int kCloseRetryMs = 5000;
    // The device listing waits for discovery to settle this often, at most
    // this long in all.
    static constexpr int kListDiscoveryPollMs = 100;
    static constexpr int kListDiscoveryBoundMs = 30000;
    // A command-line action still waiting for its device this long after
    // start says on a terminal what it waits for.
    static constexpr int kWaitNoticeMs = 3000;

    wxUpdFrame();
    wxUpdFrame(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
               long style);
    ~wxUpdFrame() override;

    bool Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                long style);
    void CreateControls() {}
    static bool ShowToolTips() { return true; }
    wxBitmap GetBitmapResource(const wxString& name);
    wxIcon GetIconResource(const wxString& name);

    virtual void Init();
    virtual void InitControls() {}
    // Closes the frame. While an update runs the close is put off (the
    // "Please wait" balloon, then a retry from a timer); the main thread is
    // never blocked.
    virtual bool Close(bool force = false);
    virtual void ShowNotificationBalloon(wxString title, wxString text, eNotificationBalloonState state);
    virtual void HideNotificationBalloon();
    virtual void OnTaskBarEventRaised(int id);
    virtual void OnKeyDown(wxKeyEvent& event);
    virtual void OnNotificationFWUpdate();
    virtual void ChangeSkypeRouteToCorvane(bool) {}
    virtual void ChangeUIForConnectionStateChange() {}
    virtual void ChangeUIToCheckingForUpdate() {}
    virtual void ChangeUIToUpdateAvailable() {}
    virtual void ChangeUIToNoUpdateAvailable() {}
    virtual void ChangeUIToLocalFileSelected() {}
    virtual void ChangeUIToUSBConnected() {}
    virtual void ChangeUIToNoBluetoothStackFound() {}
    // The tray commands (wxUpdFrameTrayCommands.cpp): every tray command id
    // acted on; true when the id was handled.
    bool ExecuteTrayCommand(int id);
    void ShowAboutDialog();
    // The file selector for a local update of this type ("dfu", "cvz" or
    // "xuv"); true when a file was chosen (it is then the local update file).
    virtual bool ShowLocalFileSelector(const wxString& type);
    void EraseSerialFlashBlocksFromTray(CVUSBConnection* connection);
    // The dashboard's device page in the default browser (My Devices); the
    // settings website is that same page.
    void OnRequestLaunchBrowser();
    void LaunchSettingsWebsite() { OnRequestLaunchBrowser(); }
    // The maker's help page in the default browser.
    void LaunchHelpWebsite();
    // Members that no flow of the program uses.
    void SetDefaultCOMName();
    void GetHeadsetState();
    // Stops the locate tone of the first listed device when it runs, else
    // starts it (over the device's serial link; nothing without one).
    void ToggleLocator();
    bool IsAudioRouteCorvane() const { return false; }
    void HandleUserRequestToConnectBluetooth() {}
    void HandleUserRequestToDisconnectBluetooth() {}
    void OnRequestDisconnectBluetooth(wxCommandEvent&) {}
    void OnAudioRouteChangeRequested() {}
    void ChangeAudioRouteToCorvane() {}
    void ChangeAudioRouteToDefault() {}
    void OnRequestCloseApplication(wxCommandEvent& event);

    // Set-up, once, by the application: the required device location, whether
    // to create the tray icon and whether to start the local API.
    void SetParamsAndAppReference(wxUpdApp* app, wxString requiredDeviceLocation, bool taskbarMenu,
                                  bool startLocalApi);
    void StartFwAppUpdateCheckingTimer();
    bool DeviceIsMidUpdate(unsigned* percent);
    unsigned GetFWUpdateProgressPercent();
    int NumDevices();
    bool IsDevicePresent() const { return m_devicePresent; }
    bool IsDongleOnlyPresent() const { return m_dongleOnly; }
    void SetTaskbarIconStateFromDevice();
    void SetTaskbarIconState(eTaskbarIconState state, unsigned percent);
    void OnCheckForAppUpdate(bool silent, bool pretendOldVersion);
    void CheckForFWUpdate(bool silent, bool force);
    // The dashboard's update: true when the installer was handed over (the
    // application's status stays "in progress"; a failure records "failed").
    bool StartForceVerySilentAppSelfUpdate();
    bool BackendGetIdOrConfirm();
    void AssignAppReferenceForTaskbar(wxUpdApp* app);
    TaskBarIcon* GetTaskBarIcon() { return m_taskBarIcon; }
    CVDevicesManager* GetDevicesManager() { return m_devicesManager; }
    // The port the local API listens on; 0 when it does not run.
    int GetLocalApiPort() const;
    eNotificationBalloonState GetBalloonState() const { return m_balloonState; }
    // What the tray icon shows (also without a tray icon).
    eTaskbarIconState GetTaskbarIconState() const { return m_iconState; }
    wxString GetTaskbarIconTooltip() const { return m_iconTooltip; }

#ifdef __WXMSW__
    // The frame's window messages (wxUpdFrame_Win.cpp): device-change
    // notices are dropped (devices are found by polling), message 0x3D1 is
    // answered with 1, the rest go to the toolkit.
    WXLRESULT MSWWindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam) override;
#endif

    // ---- the firmware-update flow
    void StartUpdate(wxString path, bool dfuOnly, unsigned long partition);
    void StartUpdate(const wxString& path);
    static void FilterDevicesOnFilename(const std::vector<CVObjPtr<CVDevice>>& devices, const wxString& unused,
                                        wxString fileName, std::vector<CVObjPtr<CVDevice>>& out);
    static void FilterDevicesOnTarget(const std::vector<CVObjPtr<CVDevice>>& devices, const wxString& target,
                                      std::vector<CVObjPtr<CVDevice>>& out);
    int ShowDeviceSelectionModalDialogAndGetSelection(const std::vector<CVObjPtr<CVDevice>>& devices);
    static void AppendColumn(wxListView* list, wxString heading, int width);

    // ---- command-line actions (set once during start-up)
    void SetAutoLoadDeviceSettingsFilename(wxString file) { m_loadSettingsFile = file; }
    void SetAutoSaveDeviceSettingsFilename(wxString file) { m_saveSettingsFile = file; }
    void SetAutoLoadDevicePhonebookFilename(wxString file) { m_loadPhonebookFile = file; }
    void SetAutoSaveDevicePhonebookFilename(wxString file) { m_savePhonebookFile = file; }
    void SetAutoSavePhonebookFilename(wxString file) { m_savePhonebookFile = file; }
    void SetAutoUpdateFilename(wxString file) { m_updateFile = file; }
    void SetPSRDumpFilename(wxString file, wxString psq)
    {
        m_psrDumpFile = file;
        m_psrDumpPSQFile = psq;
    }
    void SetPSRValidationFilename(wxString file, wxString mask)
    {
        m_psrValidationFile = file;
        m_psrValidationMaskFile = mask;
    }
    void SetPSRLoadFilename(wxString file, wxString mask)
    {
        m_psrLoadFile = file;
        m_psrLoadMaskFile = mask;
    }
    void SetAutoHCIquit(bool quit) { m_autoHciQuit = quit; }
    void SetListDevices(bool list);
    void SetSaveDevicesFilename(wxString file) { m_saveDevicesFile = file; }

    void ListDevices();
    bool ValidateOrLoadPSKeysAndExit(bool validate, wxString psrFile, wxString maskFile);
    bool LoadSettingsFromFile(wxString category, wxString file);
    static bool HandleCLI_SaveSettingsToFile(const wxString& category, const wxString& file,
                                             CVObjPtr<CVDevice> device);

    // True when the program was started for a command-line action; its
    // result then ends the program.
    bool HasCommandLineAction() const;
    // True when an action waits for a device (all but the listing).
    bool HasDeviceAction() const;
    // The exit status the program ends with (0 unless a command-line action failed).
    int GetExitCode() const { return m_exitCode; }
    // The program is asked to end (Ctrl+C, the session's end) before its
    // command-line action reported: the action's failure token and exit
    // status 1; true when it did so. A running update is left to end and
    // report its own result.
    bool StopCommandLine();

private:
    void OnClose(wxCloseEvent& event);
    void OnCVConnectionStateChangeEvent(wxCommandEvent& event);
    void OnCVCheckFWUpdateEvent(wxCommandEvent& event);
    void OnFirmwareUpdateStatus(wxCommandEvent& event);
    void OnFirmwareUpdateProgress(wxCommandEvent& event);
    void OnSyncProcess(wxCommandEvent& event);
    void OnSyncProgress(wxCommandEvent& event);
    void OnAppUpdateAvailableEvent(wxThreadEvent& event);
    void OnAppSelfUpdateEvent(wxThreadEvent& event);
    // Waits for the self-update worker's thread (answering a dialog it
    // waits on) and deletes it.
    void StopSelfUpdateWorker();
    // What the self-update worker asks of the frame, from its own thread.
    wxAppSelfUpdate::Hooks SelfUpdateHooks();
    void OnTimerEvent(wxTimerEvent& event);

    AppStorage* Storage() const;
    // The command-line action that waits for a device, one at most: the
    // first given in the order the step runs them.
    enum class DeviceAction {
        None,
        LoadSettings,
        SaveSettings,
        LoadPhonebook,
        SavePhonebook,
        PsrLoad,
        Update,
        PsrValidate,
        PsrDump
    };
    DeviceAction ChosenDeviceAction() const;
    void RunCommandLineStep(CVObjPtr<CVDevice> device, CVObjPtr<CVUSBConnection> connection);
    bool PsrDump(CVObjPtr<CVUSBConnection> connection);
    // Ends a command-line action: the exit status, then the normal shutdown.
    void EndCommandLine(bool ok);
    void Warn(const wxString& text);
    void ShowPleaseWait();
    // A headset on the bus that this user may not open (once per device).
    void OnDeviceAccessDenied(const wxString& location);
    // On a terminal: what a command-line action still waits for.
    void ShowWaitNotice();
    // The device of an update report and its connection: a listed device,
    // or the device of the running update.
    bool LookUpEventDevice(CVDevice* eventDevice, CVObjPtr<CVDevice>* device,
                           CVObjPtr<CVUSBConnection>* connection);
    // A command-line load whose sync worker ended.
    void FinishLoad(bool ok);
    // A command-line load has ended: its token and the exit status.
    void EndLoad(bool ok);
    // The command-line update has ended with this status line.
    void EndCommandLineUpdate(bool ok, const wxString& why);
    // The one device a load acts on: the only listed one (the list is
    // restricted when a location is required); null and a message otherwise.
    bool OneDeviceForLoad(CVObjPtr<CVDevice>* device, CVObjPtr<CVUSBConnection>* connection,
                          wxString* error);

    bool m_devicePresent;
    bool m_dongleOnly;
    wxUpdApp* m_app;
    wxCVEventHandler* m_eventHandler;
    wxEvtHandler* m_workerEvents; // what worker threads post to (passes on to the frame)
    CVDevicesManager* m_devicesManager;
    wxString m_localUpdateFile;
    wxTimer* m_checkTimer;
    TaskBarIcon* m_taskBarIcon;
    wxTimer* m_pendingUpdateTimer;
    wxTimer* m_listTimer;
    wxTimer* m_closeRetryTimer;
    wxTimer* m_commandLineTimer = nullptr;
    wxTimer* m_waitNoticeTimer = nullptr;
    wxString m_requiredLocation;            // -requiredDeviceLocation, as given
    std::vector<wxString> m_deniedLocations; // headsets this user may not open
    int m_listWaitedMs = 0; // the listing's wait for discovery so far
    CVObjPtr<CVDevice> m_stepDevice; // the device of the latest event, for the command-line step
    bool m_pendingDfuOnly;
    unsigned long m_pendingPartition;
    wxString m_pendingPath;

    wxString m_saveSettingsFile;
    wxString m_loadSettingsFile;
    wxString m_savePhonebookFile;
    wxString m_loadPhonebookFile;
    wxString m_updateFile;
    wxString m_psrValidationFile;
    wxString m_psrValidationMaskFile;
    wxString m_psrLoadFile;
    wxString m_psrLoadMaskFile;
    wxString m_psrDumpFile;
    wxString m_psrDumpPSQFile;
    bool m_autoHciQuit;
    bool m_listDevices;
    wxString m_saveDevicesFile;

    eNotificationBalloonState m_balloonState;

    bool m_commandLineDone;    // the command-line action ran (it runs once)
    bool m_updateStarted;      // the command-line update was handed to the worker
    bool m_closeForced;        // a Close waits for the update to end
    int m_exitCode;
    CVObjPtr<CVDevice> m_updatingDevice; // the device of the running update (held: its address stays its own)
    CVObjPtr<CVUSBConnection> m_updatingConnection;
    CVObjPtr<CVDevice> m_loadDevice;     // the device a command-line load writes to
    BackendConfigurationCache* m_configCache;
    wxAppSelfUpdate* m_selfUpdate = nullptr;     // the latest application-update check, a joinable thread
    MongooseThread* m_localApi = nullptr;        // the local API server, when it was asked for
    FrameLocalApiHooks* m_localApiHooks = nullptr;
    bool m_commandLineUpdate;  // the update StartUpdate runs came from the command line
    bool m_commandLineEnded;   // the command line's result was printed
    bool m_loadRunning;        // a command-line load waits for its sync worker
    wxDialog* m_selectionDialog = nullptr; // the "Device Selection" dialog while it is on screen
    bool m_closeAfterSelection = false;    // a close came while that dialog was on screen
    eTaskbarIconState m_iconState = e_taskbarNotPluggedIn;
    wxString m_iconTooltip;
    wxString m_defaultCOMName; // asked by SetDefaultCOMName; nothing reads it
};

#endif
