// The application's self-update. A joinable worker asks the backend whether a
// newer version exists (silently from the frame's check timer, or with
// messages when the user asks) and reports to the frame with two event types
// of its own. On this platform the program never installs itself: a newer
// version is announced and the user installs it through the system's
// software updates; nothing downloaded is ever started.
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
    };

    // Retry delay of an event that arrived while an installation ran.
    static const int kRetryMs = 500;

    wxAppSelfUpdate(const wxString& certDir, AppStorage* store, BackendConfigurationCache* configCache,
                    wxWindow* parent, wxEvtHandler* frame, const Hooks& hooks, const wxString& appId,
                    const wxString& appVersion, const wxString& releaseDate, bool silent);
    virtual ~wxAppSelfUpdate();

    // Looks for the newer version (asking the backend when `url` is empty) and
    // announces it (in a dialog only with `showProgress`). True only when an
    // installation was handed over, which never happens on this platform.
    // Serialised process-wide.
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
    // Number of dialogs waiting for the main thread (tests).
    static int PendingDialogsForTesting() { return s_pendingDialogs.load(); }

protected:
    virtual ExitCode Entry() wxOVERRIDE;

private:
    struct Answer;
    bool Show(eDialogKind kind, const wxString& title, const wxString& first, const wxString& second);
    void PostSelfUpdateEvent(const wxString& url);
    wxString AskForUpdateUrl();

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

#endif
