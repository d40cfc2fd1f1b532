#include "app/wxUpdFrame.h"

#include "app/CommandLineProgress.h"
#include "app/FrameLocalApiHooks.h"
#include "app/MacStatusBar.h"
#include "app/TaskBarIcon.h"
#include "app/TrayCommands.h"
#include "app/UpdateFileMatch.h"
#include "app/wxAppSelfUpdate.h"
#include "app/wxCVEventHandler.h"
#include "app/wxUpdApp.h"
#include "usbapi.h"
#include "backend/BackendConfigurationCache.h"
#include "backend/BackendGetDashboardIdResponse.h"
#include "backend/BackendOKResponse.h"
#include "backend/BackendSyncThread.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "devices/CVDevice.h"
#include "localapi/MongooseThread.h"
#include "net/Backend.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "usb/CVUSBConnection.h"

#include <wx/bmpbndl.h>
#include <wx/filedlg.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

wxIMPLEMENT_DYNAMIC_CLASS(wxUpdFrame, wxFrame);

namespace {
// The rule that gives the logged-in user access to the maker's devices.
const char kUdevRuleName[] = "70-corvane-updater.rules";
} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(wxUpdFrame, wxFrame)
    EVT_CLOSE(wxUpdFrame::OnClose)
    EVT_COMMAND(wxID_ANY, wxEVT_CVConnectionStateChange_EVENT, wxUpdFrame::OnCVConnectionStateChangeEvent)
    EVT_COMMAND(wxID_ANY, wxEVT_CVCheckFWUpdate_EVENT, wxUpdFrame::OnCVCheckFWUpdateEvent)
    EVT_COMMAND(wxID_ANY, wxEVT_CVFWUpdateProcess_EVENT, wxUpdFrame::OnFirmwareUpdateStatus)
    EVT_COMMAND(wxID_ANY, wxEVT_CVReflashingProgress_EVENT, wxUpdFrame::OnFirmwareUpdateProgress)
    EVT_COMMAND(wxID_ANY, wxEVT_CVSyncProcess_EVENT, wxUpdFrame::OnSyncProcess)
    EVT_COMMAND(wxID_ANY, wxEVT_CVSyncProgress_EVENT, wxUpdFrame::OnSyncProgress)
    EVT_TIMER(wxUpdFrame::kCheckTimerId, wxUpdFrame::OnTimerEvent)
    EVT_TIMER(wxUpdFrame::kPendingUpdateTimerId, wxUpdFrame::OnTimerEvent)
    EVT_TIMER(wxUpdFrame::kListTimerId, wxUpdFrame::OnTimerEvent)
    EVT_TIMER(wxUpdFrame::kCloseRetryTimerId, wxUpdFrame::OnTimerEvent)
    EVT_TIMER(wxUpdFrame::kCommandLineTimerId, wxUpdFrame::OnTimerEvent)
    EVT_TIMER(wxUpdFrame::kWaitNoticeTimerId, wxUpdFrame::OnTimerEvent)
wxEND_EVENT_TABLE()
// clang-format on

wxUpdFrame::wxUpdFrame() { Init(); }

wxUpdFrame::wxUpdFrame(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                       long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

bool wxUpdFrame::Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                        long style)
{
    wxFrame::Create(parent, id, caption, pos, size, style);
    Centre(wxBOTH);
    return true;
}

wxBitmap wxUpdFrame::GetBitmapResource(const wxString&) { return wxNullBitmap; }
wxIcon wxUpdFrame::GetIconResource(const wxString&) { return wxNullIcon; }

void wxUpdFrame::Init()
{
    m_devicePresent = m_dongleOnly = false;
    m_app = nullptr;
    m_eventHandler = nullptr;
    m_workerEvents = nullptr;
    m_devicesManager = nullptr;
    m_checkTimer = m_pendingUpdateTimer = m_listTimer = m_closeRetryTimer = nullptr;
    m_taskBarIcon = nullptr;
    m_pendingDfuOnly = false;
    m_pendingPartition = 0;
    m_autoHciQuit = m_listDevices = false;
    m_balloonState = e_balloonPlain;
    m_commandLineDone = m_updateStarted = m_closeForced = false;
    m_exitCode = 0;
    m_configCache = nullptr;
    m_commandLineUpdate = false;
    m_commandLineEnded = false;
    m_loadRunning = false;
}

wxUpdFrame::~wxUpdFrame()
{
    // The self-update worker and the local API go first (the API waits for
    // its request threads), then the list (which joins the workers of its
    // devices), then the bridge: no thread may reach a frame that is going.
    StopSelfUpdateWorker();
    delete m_localApi;
    m_localApi = nullptr;
    delete m_localApiHooks;
    m_localApiHooks = nullptr;
    delete m_devicesManager;
    m_devicesManager = nullptr;
    UsbApiSetAccessDeniedCallback(nullptr, nullptr);
    m_updatingDevice = CVObjPtr<CVDevice>();
    m_updatingConnection = CVObjPtr<CVUSBConnection>();
    m_loadDevice = CVObjPtr<CVDevice>();
    m_stepDevice = CVObjPtr<CVDevice>();
    delete m_eventHandler;
    m_eventHandler = nullptr;
    delete m_workerEvents; // its queued events go with it
    m_workerEvents = nullptr;
    delete m_configCache;
    m_configCache = nullptr;
    delete m_checkTimer;
    delete m_pendingUpdateTimer;
    delete m_listTimer;
    delete m_closeRetryTimer;
    delete m_commandLineTimer;
    m_commandLineTimer = nullptr;
    delete m_waitNoticeTimer;
    m_waitNoticeTimer = nullptr;
    m_checkTimer = m_pendingUpdateTimer = m_listTimer = m_closeRetryTimer = nullptr;
    if (m_taskBarIcon) {
        m_taskBarIcon->RemoveIcon();
        delete m_taskBarIcon;
        m_taskBarIcon = nullptr;
    }
}

AppStorage* wxUpdFrame::Storage() const
{
    // A frame without the application (tests) uses the settings it was given.
    return m_app ? m_app->GetAppStorage() : GetTrayCommandUi().storage;
}

// ---------------------------------------------------------------- set-up

void wxUpdFrame::SetParamsAndAppReference(wxUpdApp* app, wxString requiredDeviceLocation, bool taskbarMenu,
                                          bool startLocalApi)
{
    if (taskbarMenu) {
        m_taskBarIcon = new TaskBarIcon;
        const wxString image = AppIdentity::GetResourcesPath() + TaskBarIcon::kStartImage;
        wxBitmap icon;
        if (!wxFileExists(image) || !icon.LoadFile(image, wxBITMAP_TYPE_PNG) ||
            !m_taskBarIcon->SetIcon(wxBitmapBundle(icon), "Corvane Updater")) {
            // A box here would stop an unattended start; say it where the
            // person who started the program looks.
            fprintf(stderr, "Could not Set Icon\n");
            CV_LOG_WARNING("Could not set the tray icon from %s", (const char*)image.utf8_str());
        }
        m_taskBarIcon->SetUpdFrame(this);
    } else {
        fputs("Taskbar icon disabled\n", stderr);
    }
    // Worker threads post to a handler of the frame's own that passes the
    // events on to the frame, never to the frame itself: the frame's
    // destructor rewrites the object the threads would read while it stops
    // them, the handler stays whole until they are gone.
    m_workerEvents = new wxEvtHandler;
    m_workerEvents->SetNextHandler(this);
    Bind(wxEVT_AppSelfUpdate, &wxUpdFrame::OnAppSelfUpdateEvent, this);
    Bind(wxEVT_AppUpdateAvailable, &wxUpdFrame::OnAppUpdateAvailableEvent, this);
    m_eventHandler = new wxCVEventHandler(m_workerEvents);
    // Told on whatever thread opened the device: handled on this one.
    UsbApiSetAccessDeniedCallback(
        [](void* context, const char* location) {
            auto* frame = static_cast<wxUpdFrame*>(context);
            const wxString where = wxString::FromUTF8(location ? location : "");
            frame->m_workerEvents->CallAfter([frame, where] { frame->OnDeviceAccessDenied(where); });
        },
        this);
    m_requiredLocation = requiredDeviceLocation;
    // The actions are handed over after this: the timer asks then.
    if (CommandLineProgress::ForStandardError().OnTerminal()) {
        m_waitNoticeTimer = new wxTimer(this, kWaitNoticeTimerId);
        m_waitNoticeTimer->StartOnce(kWaitNoticeMs);
    }
    // The filter is in place before the first scan: a headset it leaves out
    // is never listed, not even for a moment.
    m_devicesManager = new CVDevicesManager(m_eventHandler, m_eventHandler, m_eventHandler, m_eventHandler, false);
    m_devicesManager->filterDevices(requiredDeviceLocation);
    m_devicesManager->StartDiscovery();
    m_app = app;
    m_configCache = new BackendConfigurationCache;
    StartFwAppUpdateCheckingTimer();
    m_pendingUpdateTimer = new wxTimer(this, kPendingUpdateTimerId);
    if (!m_pendingPath.empty())
        m_pendingUpdateTimer->StartOnce(1000);
    AppStorage* store = Storage();
    if (startLocalApi) {
        m_localApiHooks = new FrameLocalApiHooks(this, m_workerEvents, m_app);
        LocalApiOptions options;
        options.enabled = true;
        m_localApi = MongooseThread::StartIfEnabled(m_devicesManager, AppIdentity::GetResourcesPath(), store,
                                                    m_app ? m_app->GetSystemConfig() : nullptr, m_localApiHooks,
                                                    options)
                         .release();
    }
    if (store && store->GetTestSimSerFlash())
        m_devicesManager->SetSimSerFlash(AppStorage::GetStorageDir() + wxFILE_SEP_PATH + "SimSerFlash.bin");
    else
        m_devicesManager->SetSimSerFlash(wxString());
}

void wxUpdFrame::StartFwAppUpdateCheckingTimer()
{
    AppStorage* store = Storage();
    const bool fast = store && store->GetTestFastCheckTimer();
    delete m_checkTimer;
    m_checkTimer = new wxTimer(this, kCheckTimerId);
    m_checkTimer->Start(fast ? 5000 : 600000);
}

void wxUpdFrame::AssignAppReferenceForTaskbar(wxUpdApp* app)
{
    if (m_taskBarIcon)
        m_taskBarIcon->SetTaskbarAppReference(app);
}

// ---------------------------------------------------------------- state

bool wxUpdFrame::DeviceIsMidUpdate(unsigned* percent)
{
    if (!m_devicesManager)
        return false;
    CVDevicesInfo info = m_devicesManager->Info();
    if (info.IsFwUpdateInProgress()) {
        if (percent)
            *percent = (unsigned)info.GetFwUpdateProgress();
        return true;
    }
    if (info.IsSyncInProgress()) {
        if (percent)
            *percent = 50;
        return true;
    }
    return false;
}

unsigned wxUpdFrame::GetFWUpdateProgressPercent()
{
    if (!m_devicesManager)
        return 0;
    return (unsigned)m_devicesManager->Info().GetFwUpdateProgress();
}

int wxUpdFrame::GetLocalApiPort() const
{
    return m_localApi ? m_localApi->Port() : 0;
}

int wxUpdFrame::NumDevices()
{
    if (!m_devicesManager)
        return 0;
    return (int)m_devicesManager->Info().NumDevices();
}

void wxUpdFrame::SetTaskbarIconStateFromDevice()
{
    unsigned percent = 0;
    if (DeviceIsMidUpdate(&percent))
        SetTaskbarIconState(e_taskbarUpdating, percent);
    else if (m_devicePresent)
        SetTaskbarIconState(e_taskbarPluggedIn, 0);
    else if (m_dongleOnly)
        SetTaskbarIconState(e_taskbarDongleInHID, 0);
    else
        SetTaskbarIconState(e_taskbarNotPluggedIn, 0);
}

void wxUpdFrame::SetTaskbarIconState(eTaskbarIconState state, unsigned percent)
{
    wxString image, tooltip;
    switch (state) {
    case e_taskbarNotPluggedIn:
        image = "/Graphics/cvconsGrey.png";
        tooltip = _("Corvane Not Plugged In");
        break;
    case e_taskbarDongleInHID:
    case e_taskbarPluggedIn:
        image = "/Graphics/cvconsBlack.png";
        tooltip = _("Corvane Plugged In");
        break;
    case e_taskbarUpdating:
        image = "/Graphics/cvconsRed.png";
        tooltip = _("Corvane Updating Now") + wxString::Format(": %d%%", (int)percent);
        HideNotificationBalloon();
        break;
    default:
        return;
    }
    m_iconState = state;
    m_iconTooltip = tooltip;
    const wxString path = AppIdentity::GetResourcesPath() + image;
    // Where the program has a menu-bar status item, the item shows the state.
    if (MacStatusBar* bar = m_app ? m_app->GetMacStatusBar() : nullptr) {
        bar->SetStatusGraphic(path, tooltip);
        return;
    }
    if (!m_taskBarIcon)
        return;
    wxBitmap icon;
    if (wxFileExists(path) && icon.LoadFile(path, wxBITMAP_TYPE_PNG))
        m_taskBarIcon->SetIcon(wxBitmapBundle(icon), tooltip);
}

// ---------------------------------------------------------------- balloons

void wxUpdFrame::ShowNotificationBalloon(wxString title, wxString text, eNotificationBalloonState state)
{
    if (m_balloonState != e_balloonPlain)
        return; // a balloon that waits for a click is pending
    // Only a balloon that was shown can be clicked or dismissed: a state
    // recorded for a balloon nobody saw would hold back every later one.
    const bool shown = m_taskBarIcon && m_taskBarIcon->ShowNotificationBalloon(title, text);
    if (shown)
        m_balloonState = state;
    if (HasCommandLineAction())
        fprintf(stderr, "%s: %s\n", (const char*)title.utf8_str(), (const char*)text.utf8_str());
}

void wxUpdFrame::HideNotificationBalloon()
{
    m_balloonState = e_balloonPlain;
    if (m_taskBarIcon)
        m_taskBarIcon->HideNotificationBalloon();
}

void wxUpdFrame::OnDeviceAccessDenied(const wxString& location)
{
    m_deniedLocations.push_back(location);
    if (HasCommandLineAction() && CommandLineProgress::ForStandardError().OnTerminal())
        fprintf(stderr,
                "The Corvane headset at %s is plugged in, but this user may not open it: install the udev rule "
                "%s (scripts/install-deps.sh copies it to /etc/udev/rules.d), then unplug the headset and plug it in "
                "again.\n",
                (const char*)location.utf8_str(), kUdevRuleName);
    if (m_taskBarIcon)
        ShowNotificationBalloon(_("Corvane headset cannot be used"),
                                wxString::Format(_("The headset at %s is plugged in, but this user may not open it. "
                                                   "Install the udev rule %s and plug the headset in again."),
                                                 location, kUdevRuleName),
                                e_balloonPlain);
}

void wxUpdFrame::ShowWaitNotice()
{
    if (!HasDeviceAction() || m_commandLineDone || m_updateStarted || !m_devicesManager)
        return;
    // The flags of the latest connection event: the list's lock may be held
    // for long by discovery while it tries a device it cannot reach.
    if (m_devicePresent || m_dongleOnly) {
        // A device is there and its action is about to run: look again later.
        m_waitNoticeTimer->StartOnce(kWaitNoticeMs);
        return;
    }
    if (!m_requiredLocation.empty())
        fprintf(stderr, "Waiting for the headset \"%s\" (-requiredDeviceLocation) to be plugged in; press Ctrl+C to "
                        "stop.\n",
                (const char*)m_requiredLocation.utf8_str());
    else
        fputs("Waiting for a Corvane headset to be plugged in; press Ctrl+C to stop.\n", stderr);
    for (const wxString& location : m_deniedLocations)
        fprintf(stderr, "(The headset at %s is plugged in but cannot be opened: install the udev rule %s.)\n",
                (const char*)location.utf8_str(), kUdevRuleName);
    fflush(stderr);
}

void wxUpdFrame::ShowPleaseWait()
{
    ShowNotificationBalloon(_("Please wait"),
                            _("Please wait until the Corvane update is complete.") + "\n" +
                                _("Disconnecting your Corvane before the update completes will prevent the "
                                  "Corvane from functioning."),
                            e_balloonPlain);
}

// ---------------------------------------------------------------- tray commands

void wxUpdFrame::OnTaskBarEventRaised(int id)
{
    // Every tray and balloon command, the development ones included.
    CV_LOG_INFO("Tray command %d", id);
    ExecuteTrayCommand(id);
}

void wxUpdFrame::OnKeyDown(wxKeyEvent& event) { event.Skip(); }

void wxUpdFrame::OnNotificationFWUpdate()
{
    const wxString url = AppIdentity::GetOrbitaURL(Storage());
    if (url.empty()) {
        fputs("Cannot navigate to fw update page - no orbita URL\n", stderr);
        return;
    }
    GetTrayCommandUi().openUrl(url);
}

// ---------------------------------------------------------------- checks

void wxUpdFrame::StopSelfUpdateWorker()
{
    if (!m_selfUpdate)
        return;
    m_selfUpdate->StopAndWait();
    delete m_selfUpdate;
    m_selfUpdate = nullptr;
}

void wxUpdFrame::OnCheckForAppUpdate(bool silent, bool pretendOldVersion)
{
    // A check that is installing right now goes on; an earlier one that ended
    // (or waits on a dialog, which is answered No) makes way for this one.
    if (m_selfUpdate && m_selfUpdate->GetPerformSelfUpdate())
        return;
    StopSelfUpdateWorker();
    wxString version = AppIdentity::GetAppVersion();
    wxString releaseDate = AppIdentity::GetAppReleaseDate();
    if (pretendOldVersion) {
        // Old enough that the backend offers an update (development command).
        version = "cv_dba_ver_1.0.99";
        releaseDate = "Feb 09 2009 00:00:00";
    }
    m_selfUpdate = new wxAppSelfUpdate(AppIdentity::GetResourcesPath(), Storage(), m_configCache, this,
                                       m_workerEvents, SelfUpdateHooks(), AppIdentity::GetAppId(), version,
                                       releaseDate, silent);
    if (m_selfUpdate->Create() != wxTHREAD_NO_ERROR || m_selfUpdate->Run() != wxTHREAD_NO_ERROR) {
        CV_LOG_ERROR("could not start the application update check");
        delete m_selfUpdate;
        m_selfUpdate = nullptr;
        // What follows a check that found nothing follows at once.
        CheckForFWUpdate(silent, false);
    }
}

void wxUpdFrame::CheckForFWUpdate(bool silent, bool force)
{
    if (!m_devicePresent && !m_dongleOnly)
        return;
    if (!silent)
        ChangeUIToCheckingForUpdate();
    AppStorage* store = Storage();
    const wxString dashboardId = store ? store->GetDashboardId() : wxString();
    CVDevicesInfo info = m_devicesManager->Info();
    for (unsigned long i = 0;; ++i) {
        CVObjPtr<CVDeviceBackendUtils> utils = info.GetDeviceUtils(i);
        if (!utils.get())
            break;
        utils->InvokeCheckFWUpdate(wxString(), wxString(), wxString(), dashboardId, AppIdentity::GetAppId(),
                                   AppIdentity::GetAppVersion(),
                                   AppIdentity::ReformatDate(AppIdentity::GetAppReleaseDate()),
                                   AppIdentity::GetResourcesPath(), store, m_configCache, silent, force);
    }
}

bool wxUpdFrame::StartForceVerySilentAppSelfUpdate()
{
    StopSelfUpdateWorker();
    // Used on this thread, never started: the dashboard asked for the
    // update and waits for its outcome.
    wxAppSelfUpdate worker(AppIdentity::GetResourcesPath(), Storage(), m_configCache, this, this, SelfUpdateHooks(),
                           AppIdentity::GetAppId(), AppIdentity::GetAppVersion(),
                           wxAppSelfUpdate::ReformatDate(AppIdentity::GetAppReleaseDate()), true);
    const bool handedOver = worker.PerformSelfUpdate(wxString(), false);
    if (!handedOver && m_app)
        m_app->SetAppSelfUpdateStatus(wxUpdApp::e_AppSelfUpdate_failed);
    return handedOver;
}

wxAppSelfUpdate::Hooks wxUpdFrame::SelfUpdateHooks()
{
    // Called on the worker's thread: the backend client is its own, the
    // settings store and the device list lock themselves.
    wxAppSelfUpdate::Hooks hooks;
    hooks.getIdOrConfirm = [this] { return BackendGetIdOrConfirm(); };
    hooks.deviceIsMidUpdate = [this] { return DeviceIsMidUpdate(nullptr); };
    hooks.closeFrame = [this] { Close(false); };
    return hooks;
}

bool wxUpdFrame::BackendGetIdOrConfirm()
{
    AppStorage* store = Storage();
    if (!store)
        return false;
    const wxString appId = AppIdentity::GetAppId();
    const wxString version = AppIdentity::GetAppVersion();
    const wxString releaseDate = AppIdentity::GetAppReleaseDate();
    wxString dashboardId = store->GetDashboardId();
    const bool confirm =
        version != store->GetConfirmationAppVersion() || releaseDate != store->GetConfirmationReleaseDate();
    if (!dashboardId.empty() && !confirm)
        return true;
    Backend backend(AppIdentity::GetResourcesPath(), store, version);
    if (dashboardId.empty()) {
        std::unique_ptr<BackendGetDashboardIdResponse> reply(backend.GetDashboardId(appId));
        if (!reply)
            return false;
        dashboardId = reply->GetDashboardId();
        store->SetDashboardId(dashboardId);
    }
    if (!confirm)
        return true;
    std::unique_ptr<BackendOKResponse> reply(backend.ConfirmDashboard(appId, dashboardId));
    if (!reply)
        return false;
    if (reply->IsOK()) {
        store->SetConfirmationAppVersion(version);
        store->SetConfirmationReleaseDate(releaseDate);
    }
    return reply->IsOK();
}

void wxUpdFrame::OnAppUpdateAvailableEvent(wxThreadEvent&)
{
    ShowNotificationBalloon(_("New Corvane Updater"),
                            _("A new version of the Corvane Updater is available.") + "\n" +
                                _("Click here to download and install this update."),
                            e_balloonAppUpdate);
}

void wxUpdFrame::OnAppSelfUpdateEvent(wxThreadEvent& event)
{
    const wxString url = event.GetString();
    bool installed = false;
    if (!url.empty() && m_selfUpdate) {
        if (m_selfUpdate->GetPerformSelfUpdate()) {
            // An installation runs: this one comes back once, a little later.
            wxAppSelfUpdate::PostponeEvent(this, event);
            return;
        }
        wxUpdApp::BringAppFrameToFront(this);
        installed = m_selfUpdate->PerformSelfUpdate(url, true);
    } else {
        // Nothing to install: the firmware checks follow.
        CheckForFWUpdate(false, false);
    }
    if (!installed && m_app)
        m_app->SetAppSelfUpdateStatus(wxUpdApp::e_AppSelfUpdate_failed);
}

void wxUpdFrame::OnTimerEvent(wxTimerEvent& event)
{
    switch (event.GetId()) {
    case kCheckTimerId: {
        AppStorage* store = Storage();
        const bool fast = store && store->GetTestFastCheckTimer();
        // Not while an update runs, nor while the dashboard page uses the
        // local API.
        if (!DeviceIsMidUpdate(nullptr) && (!m_localApi || !m_localApi->IsActive(fast ? 1.0f : 600.0f)))
            OnCheckForAppUpdate(true, false);
        if (m_checkTimer)
            m_checkTimer->Start(fast ? 5000 : 900000);
        break;
    }
    case kPendingUpdateTimerId:
        StartUpdate(m_pendingPath, m_pendingDfuOnly, m_pendingPartition);
        break;
    case kListTimerId:
        // Until discovery has applied a scan, and every device it switched
        // out of HID mode or renamed is back, the list would leave attached
        // devices out (a loaded machine or a slow device takes longer than
        // the listing's delay): wait for that, within a bound.
        if (m_listTimer && m_devicesManager && !m_devicesManager->IsSettled() &&
            m_listWaitedMs < kListDiscoveryBoundMs) {
            m_listWaitedMs += kListDiscoveryPollMs;
            m_listTimer->StartOnce(kListDiscoveryPollMs);
            break;
        }
        // Deleted after the handler returns: the toolkit still uses it.
        if (m_listTimer) {
            wxTimer* timer = m_listTimer;
            m_listTimer = nullptr;
            CallAfter([timer] { delete timer; });
        }
        ListDevices();
        break;
    case kCloseRetryTimerId:
        Close(m_closeForced);
        break;
    case kWaitNoticeTimerId:
        ShowWaitNotice();
        break;
    case kCommandLineTimerId: {
        CVObjPtr<CVDevice> device;
        CVObjPtr<CVUSBConnection> connection;
        {
            CVDevicesInfo info = m_devicesManager->Info();
            const long offset = info.GetOffset(m_stepDevice);
            if (offset >= 0) {
                device = info.GetDevice((unsigned long)offset);
                connection = info.GetUSBConnection((unsigned long)offset);
            }
        }
        m_stepDevice = CVObjPtr<CVDevice>();
        // A device that left meanwhile waits for the next event.
        if (device.get() && !DeviceIsMidUpdate(nullptr))
            RunCommandLineStep(device, connection);
        break;
    }
    }
}

// ---------------------------------------------------------------- connection events

void wxUpdFrame::OnCVConnectionStateChangeEvent(wxCommandEvent& event)
{
    CVDevice* eventDevice = wxCVEventHandler::GetEventDevice(event);
    CVObjPtr<CVDevice> device;
    CVObjPtr<CVUSBConnection> connection;
    {
        CVDevicesInfo info = m_devicesManager->Info();
        m_devicePresent = m_dongleOnly = false;
        for (long i = 0; i < info.NumDevices(); ++i) {
            CVObjPtr<CVUSBConnection> c = info.GetUSBConnection((unsigned long)i);
            CVObjPtr<CVDevice> d = info.GetDevice((unsigned long)i);
            if (c.get() && d.get() && c->GetPID(false) == 0x33 && d->IsDobbinInHID()) {
                m_dongleOnly = true;
                continue;
            }
            m_devicePresent = true;
            break;
        }
        const long offset = info.GetOffset(eventDevice);
        if (offset >= 0) {
            device = info.GetDevice((unsigned long)offset);
            connection = info.GetUSBConnection((unsigned long)offset);
        }
    }
    ChangeUIForConnectionStateChange();
    if (device.get() && !DeviceIsMidUpdate(nullptr)) {
        if (m_listDevices) {
            if (!m_listTimer)
                m_listTimer = new wxTimer(this, kListTimerId);
            m_listTimer->StartOnce(100);
        }
        if (!m_commandLineDone && HasDeviceAction()) {
            m_stepDevice = device;
            if (!m_commandLineTimer)
                m_commandLineTimer = new wxTimer(this, kCommandLineTimerId);
            m_commandLineTimer->StartOnce(kCommandLineSettleMs);
        } else {
            RunCommandLineStep(device, connection);
        }
        device->OnConnect();
        AppStorage* store = Storage();
        if (store && store->GetBringAppFrontWhenCVConnects())
            wxUpdApp::BringAppFrameToFront(this);
    }
    SetTaskbarIconStateFromDevice();
}

void wxUpdFrame::OnSyncProcess(wxCommandEvent& event)
{
    const int status = event.GetId();
    if (BackendSyncThread::IsSyncInProgress(status))
        SetTaskbarIconState(e_taskbarUpdating, 50);
    else
        SetTaskbarIconStateFromDevice();
    if (m_loadRunning && wxCVEventHandler::GetEventDevice(event) == m_loadDevice.get() &&
        UpdateFileMatch::IsTerminalSyncStatus(status))
        FinishLoad(status == BackendSyncThread::e_sync_commit_complete);
}

void wxUpdFrame::OnSyncProgress(wxCommandEvent& event)
{
    SetTaskbarIconState(e_taskbarUpdating, (unsigned)(event.GetId() / 100));
}

// ---------------------------------------------------------------- closing

bool wxUpdFrame::Close(bool force)
{
    if (DeviceIsMidUpdate(nullptr)) {
        // Never wait on the main thread: the update reports through it. Ask
        // again when the retry timer fires.
        ShowPleaseWait();
        m_closeForced = force;
        if (!m_closeRetryTimer)
            m_closeRetryTimer = new wxTimer(this, kCloseRetryTimerId);
        m_closeRetryTimer->StartOnce(kCloseRetryMs);
        return false;
    }
    return wxFrame::Close(force);
}

void wxUpdFrame::OnClose(wxCloseEvent& event)
{
    if (DeviceIsMidUpdate(nullptr) && event.CanVeto()) {
        ShowPleaseWait();
        event.Veto();
        return;
    }
    if (m_selectionDialog) {
        // The dialog's modal loop runs on this frame's stack and the dialog
        // is the frame's child: the frame goes once the dialog has returned.
        m_closeAfterSelection = true;
        m_selectionDialog->EndModal(wxID_CANCEL);
        if (event.CanVeto())
            event.Veto();
        return;
    }
    if (m_closeRetryTimer)
        m_closeRetryTimer->Stop();
    // An open menu of the status item would hold the program in the
    // platform's loop: it is closed (the item itself outlives the frame).
    if (MacStatusBar* bar = m_app ? m_app->GetMacStatusBar() : nullptr)
        bar->CancelMenuTracking();
    // An open tray menu holds the program in the toolkit's loop, and the
    // icon showing it must outlive that loop.
    if (m_taskBarIcon && m_taskBarIcon->DismissPopupMenu([this] { Destroy(); }))
        return;
    wxUpdApp::BringAppFrameToFront(this);
    Destroy();
}

