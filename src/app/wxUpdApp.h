// The application object: start-up (command line, single instance, log file,
// resources, the main frame), the process-wide services other parts reach
// through wxGetApp() (identity, paths, host addresses, settings store, host
// facts, language, self-update status) and orderly shutdown.
#ifndef WXUPDAPP_H
#define WXUPDAPP_H

#include "app/UpdCommandLine.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <atomic>
#include <memory>

class AppStorage;
class MacStatusBar;
class SystemConfig;
class UpdateFileHandoffServer;
class wxFrame;
class wxLocale;
class wxSingleInstanceChecker;
class wxUpdFrame;

class wxUpdApp : public wxApp {
public:
    enum eAppSelfUpdateStatus {
        e_AppSelfUpdate_none = 0,
        e_AppSelfUpdate_in_progress = 1,
        e_AppSelfUpdate_failed = 2,
    };

    wxUpdApp();
    virtual ~wxUpdApp();

    virtual bool OnInit() wxOVERRIDE;
    virtual int OnRun() wxOVERRIDE;
    virtual int OnExit() wxOVERRIDE;
    // The toolkit's last step before this object goes, also after a start-up
    // that failed: the status item's windows (the toolkit's, in our
    // stand-in) go while the toolkit still runs.
    virtual void CleanUp() wxOVERRIDE;
    virtual void OnInitCmdLine(wxCmdLineParser& parser) wxOVERRIDE;
    virtual bool OnCmdLineParsed(wxCmdLineParser& parser) wxOVERRIDE;
    // A document opened with the application (on Linux the update file a
    // second instance hands over) starts an update from that file; nothing
    // without a frame. Main thread.
    void MacOpenFile(const wxString& path);

    // ---- Identity, paths and host addresses (any thread).
    static wxString GetAppId();
    static wxString GetAppReleaseDate();
    static wxString GetAppVersion();
    static wxString GetInstallDir();
    static wxString GetResourcesPath();
    wxString GetHostURL() const;
    wxString GetHostURL2() const;
    // The dashboard's device page; empty without a host.
    wxString GetOrbitaURL() const;
    void LaunchOrbitaWebSite() const;

    // ---- Owned objects (the store is also read from worker threads).
    AppStorage* GetAppStorage() const { return m_appStorage; }
    SystemConfig* GetSystemConfig() const { return m_systemConfig; }
    // The menu-bar status item: made by the macOS build unless "noTaskbarMenu"
    // was given, null otherwise.
    MacStatusBar* GetMacStatusBar() const { return m_macStatusBar; }
    // The main frame; null before it exists and once it is gone.
    wxUpdFrame* GetFrame() const;
    const CommandLineValues& GetCommandLine() const { return m_cmdLine; }
    // The folder the program was started in (relative paths are taken against it).
    const wxString& GetStartDir() const { return m_startDir; }

    // ---- Main thread only; callers on other threads use CallAfter.
    // Replaces the locale: the language named ("de-DE" and "de_DE" alike),
    // else the system's default; true when the catalog "upd-messages" loaded.
    bool ResetLanguage(wxString language);
    // The locale ResetLanguage installs: the language's, with the catalog
    // "upd-messages" from the resources loaded; null when the catalog did not load.
    static wxLocale* CreateLocale(wxString language);
    // With a frame: status 1 and the frame's silent self-update; without: status 2.
    void StartForceSilentAppSelfUpdate();
    // Asks whether to open the support page when the local API cannot be reached.
    void HandleMongooseUnreachableError();
    // Linux raises the frame, Windows makes it the foreground window (nothing
    // without a frame); macOS brings the whole program to the front.
    static void BringAppFrameToFront(wxFrame* frame);

    // ---- Self-update status (written on the main thread, read by the local API).
    void SetAppSelfUpdateStatus(eAppSelfUpdateStatus status) { m_selfUpdateStatus = status; }
    // A status of "failed" is reported once, then reads as "none".
    eAppSelfUpdateStatus GetAppSelfUpdateStatus();

    // ---- Exit status. A command-line flow that failed records 1 here and
    // then closes the frame as usual; the process exits with the recorded
    // status after the normal shutdown (settings saved, workers joined).
    void SetExitCode(int code) { m_exitCode = code; }
    int GetExitCode() const { return m_exitCode; }
    // Records `code` and closes the frame without forcing (ends the event
    // loop when there is no frame).
    void ExitWithCode(int code);

private:
    enum eInstanceCheck { e_instanceAlone, e_instanceHandOff, e_instanceStop };
    eInstanceCheck CheckSingleInstance();
    // False when no log file is named.
    bool OpenLogFile();
    void StartHandoffServer();

    // ---- What start-up and exit do on one platform only
    // (wxUpdApp_linux.cpp, wxUpdApp_mac.cpp, wxUpdApp_Win.cpp).
    // Right after the command line was read.
    void PlatformStartUp();
    // The frame set up and given this application: the menu-bar status item,
    // where there is one, attached to the frame's window and given its tray
    // icon.
    void AttachStatusItem(wxUpdFrame& frame);
    // Another instance holds the lock and no update file was given: said
    // before start-up ends.
    void OnAnotherInstanceRunning();
    // No log file is named: where the standard streams go.
    void SetUpStandardStreams();
    // The last step of start-up, the frame set up and handed its actions.
    void FinishStartUp();
    // After the toolkit's exit.
    void PlatformExit();
#ifdef __WXMSW__
    // The main frame is the program's window.
    static constexpr bool kFrameShownAtStart = true;
#else
    // The tray icon is the program's face; the frame stays hidden.
    static constexpr bool kFrameShownAtStart = false;
    static void OnTerminateSignal(int signal);
#endif
    void OnTimerEvent(wxTimerEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnPrefs(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);

    wxString m_startDir;
    wxSingleInstanceChecker* m_checker = nullptr;
    bool m_logFileOpen = false;
    wxWeakRef<wxFrame> m_frame; // a wxUpdFrame
    AppStorage* m_appStorage = nullptr;
    SystemConfig* m_systemConfig = nullptr;
    MacStatusBar* m_macStatusBar = nullptr;
    std::atomic<int> m_selfUpdateStatus{e_AppSelfUpdate_none};
    wxLocale* m_locale = nullptr;
    CommandLineValues m_cmdLine;
    wxTimer m_handoffTimer;
    std::unique_ptr<UpdateFileHandoffServer> m_handoffServer;
    int m_exitCode = 0;

    wxDECLARE_EVENT_TABLE();
};

wxUpdApp& wxGetApp();

#endif
