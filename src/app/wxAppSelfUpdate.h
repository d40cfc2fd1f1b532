// The application's self-update. A joinable worker asks the backend whether a
// newer version exists (silently from the frame's check timer, or with
// messages when the user asks) and reports to the frame with two event types
// of its own. PerformSelfUpdate downloads the update into "temp" of the
// storage directory, waits while a device is in the middle of an update and
// hands the file to the platform's installer (SelfUpdateHandOver.h), which
// never means running a downloaded file directly on this platform.
//
// The worker's dialogs run on the main thread while the worker waits for the
// answer. StopAndWait, the only way the main thread waits for the worker,
// answers such a dialog itself (No / OK) so that the two never wait for each
// other.
#ifndef WXAPPSELFUPDATE_H
#define WXAPPSELFUPDATE_H

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <functional>
#include <memory>

class AppStorage;
class Backend;
class BackendConfigurationCache;
class wxProgressDialog;
class wxWindow;

// Posted at the end of every check; GetString() is the download address when
// the user chose to install, empty otherwise.
wxDECLARE_EVENT(wxEVT_AppSelfUpdate, wxThreadEvent);
// Posted instead by a silent check that found a newer version.
wxDECLARE_EVENT(wxEVT_AppUpdateAvailable, wxThreadEvent);

class wxAppSelfUpdate : public wxThread {
public:
    enum eDialogKind { e_dialog_error, e_dialog_question, e_dialog_information };
    struct Dialog {
        eDialogKind kind;
        wxString title;
        wxString message;
    };
    // Shows a dialog on the main thread; true for Yes (questions).
    typedef std::function<bool(const Dialog&)> Presenter;

    // What the worker needs of the main frame.
    struct Hooks {
        // Gets or confirms the dashboard id (stored in the settings as "dId").
        std::function<bool()> getIdOrConfirm;
        // Whether a device is in the middle of an update or a sync.
        std::function<bool()> deviceIsMidUpdate;
        // Closes the main frame without forcing (main thread).
        std::function<void()> closeFrame;
    };

    // Pause between two looks at the devices while one is mid-update.
    static constexpr int kDeviceWaitMs = 200;

    // Retry delay of an event that arrived while an installation ran.
    static const int kRetryMs = 500;

    wxAppSelfUpdate(const wxString& certDir, AppStorage* store, BackendConfigurationCache* configCache,
                    wxWindow* parent, wxEvtHandler* frame, const Hooks& hooks, const wxString& appId,
                    const wxString& appVersion, const wxString& releaseDate, bool silent);
    virtual ~wxAppSelfUpdate();

    // Downloads the update at `url` (asking the backend for it when empty),
    // with a progress dialog when `showProgress` (main thread only), waits
    // until no device is mid-update and hands the file over. True exactly
    // when the hand-over happened: the frame is then closing, and every
    // later call returns false at once. Serialised process-wide; a call made
    // from inside a running one (its dialog processes events) returns false.
    bool PerformSelfUpdate(const wxString& url, bool showProgress);
    // True while PerformSelfUpdate runs (on any object).
    bool GetPerformSelfUpdate() const { return s_performing.load(); }
    // Probes the service; unless silent, tells the user when offline.
    bool CheckInternetConnection(Backend* backend);

    // Main thread: answers this worker's pending and later dialogs with No /
    // OK and waits until the thread has ended. Safe to call more than once.
    void StopAndWait();

    // Main thread: delivers a copy of `event` to `target` again after
    // `delayMs`, from a one-shot timer (an event that must wait for an
    // installation to end is retried so, never re-posted at once).
    static void PostponeEvent(wxEvtHandler* target, const wxEvent& event, int delayMs = kRetryMs);

    // "May  1 2015 ..." -> "2015-05-01" (zeros for what is missing or unknown).
    static wxString ReformatDate(const wxString& date);

    // Replaces the dialogs of every worker (tests); an empty function brings
    // back the message boxes.
    static void SetPresenterForTesting(Presenter presenter);
    // Whether an installer has been handed over (the application is closing).
    static bool IsQuitting();
    // Forgets a hand-over, so that one test program can make several.
    static void ResetQuittingForTesting();
    // Number of dialogs waiting for the main thread (tests).
    static int PendingDialogsForTesting() { return s_pendingDialogs.load(); }

protected:
    virtual ExitCode Entry() wxOVERRIDE;

private:
    struct Answer;
    bool Show(eDialogKind kind, const wxString& title, const wxString& first, const wxString& second,
              wxWindow* parent = nullptr);
    void PostSelfUpdateEvent(const wxString& url);
    wxString AskForUpdateUrl();
    bool DownloadAndHandOver(const wxString& url, bool showProgress);
    void WaitWhileDevicesUpdate(wxProgressDialog* dialog);
    void CloseFrame();

    wxString m_certDir;
    AppStorage* m_store;
    BackendConfigurationCache* m_configCache;
    wxWindow* m_parent;
    wxEvtHandler* m_frame;
    Hooks m_hooks;
    wxString m_appId;
    wxString m_appVersion;
    wxString m_releaseDate;
    bool m_silent;
    // Shared with the dialog requests the worker has handed to the main thread.
    std::shared_ptr<Answer> m_answer;
    bool m_joined = false; // main thread only

    static std::atomic<bool> s_performing;
    static std::atomic<int> s_pendingDialogs;
};

// The installer package in a downloaded file: a ".zip" is extracted (the
// system's unzip, quietly, into `directory`/<UTC seconds>) and its first
// "*.mpkg" folder returned, or the archive itself when it holds none; any
// other file is returned as it is.
wxString UnzipIfNeeded(const wxString& directory, const wxString& path);

#endif
