/*
 * Checks for a newer application version on a worker thread and takes an accepted update as far as
 * the installer. Entry ends its run by reporting to the frame through queued events;
 * PerformSelfUpdate is a separate step that runs on its caller's thread and goes through download,
 * device wait, hand-over and closing of the frame. Both talk to the user through Show, which
 * presents at once on the main thread and elsewhere queues the request and waits on the object's
 * Answer. The installation lock, the quitting flag and the presenter are shared by the whole
 * process, so one object's installation holds back another's.
 */
#include "app/wxAppSelfUpdate.h"

#include "app/SelfUpdateHandOver.h"
#include "app/wxThreadSafeProgressDialog.h"
#include "backend/BackendConfigurationCache.h"
#include "backend/BackendProbe.h"
#include "backend/BackendReplies.h"
#include "base/CVLog.h"
#include "base/OSUtils.h"
#include "net/Backend.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"

#include <wx/app.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

wxDEFINE_EVENT(wxEVT_AppSelfUpdate, wxThreadEvent);
wxDEFINE_EVENT(wxEVT_AppUpdateAvailable, wxThreadEvent);

std::atomic<bool> wxAppSelfUpdate::s_performing{false};
std::atomic<int> wxAppSelfUpdate::s_pendingDialogs{0};

namespace {

// Held for the whole of PerformSelfUpdate.
std::mutex g_selfUpdateLock;
// The thread inside PerformSelfUpdate: its dialogs process events, and a call
// reaching it again on that thread must not wait for itself.
std::atomic<std::thread::id> g_selfUpdateOwner;
// Set once an installer has been handed over.
std::atomic<bool> g_quitting{false};

// Guards g_presenter only while it is copied or replaced. Show calls its copy after releasing the
// lock, so an open dialog does not block SetPresenterForTesting.
std::mutex g_presenterLock;
wxAppSelfUpdate::Presenter g_presenter;

bool PresentWithMessageBox(const wxAppSelfUpdate::Dialog& dialog, wxWindow* parent)
{
    long style = wxSTAY_ON_TOP;
    switch (dialog.kind) {
    case wxAppSelfUpdate::e_dialog_error:
        style |= wxOK | wxICON_ERROR;
        break;
    case wxAppSelfUpdate::e_dialog_question:
        style |= wxYES_NO | wxICON_QUESTION;
        break;
    case wxAppSelfUpdate::e_dialog_information:
        style |= wxOK;
        break;
    }
    wxMessageDialog box(parent, dialog.message, dialog.title, style);
    // Only a question can give true: the other kinds have just an OK button, which ends the box
    // with wxID_OK.
    return box.ShowModal() == wxID_YES;
}

// Delivers a copy of an event once, from a timer, unless its target is gone.
class PostponedEvent : public wxTimer {
public:
    // The clone is needed because the caller's event may be gone by the time the timer fires.
    PostponedEvent(wxEvtHandler* target, const wxEvent& event) : m_target(target), m_event(event.Clone()) {}
    ~PostponedEvent() override { delete m_event; }

    void Notify() override
    {
        // The weak reference turns null when the target is destroyed; the clone is then left for
        // the destructor to delete.
        if (m_target) {
            m_target->QueueEvent(m_event);
            // QueueEvent has taken ownership, so the pointer is cleared to keep the destructor
            // from deleting the event a second time.
            m_event = nullptr;
        }
        // The timer is still running its own notification here, so its deletion is left to the
        // application's event loop.
        wxTheApp->ScheduleForDestruction(this);
    }

private:
    wxWeakRef<wxEvtHandler> m_target;
    wxEvent* m_event;
};

} // namespace

// A dialog request of the worker: answered on the main thread, or by
// StopAndWait when the main thread wants the worker gone.
struct wxAppSelfUpdate::Answer {
    std::mutex mutex;
    std::condition_variable changed;
    // Goes from false to true once and stays there, so after StopAndWait a request from another
    // thread than the main one is refused at once.
    bool stopping = false;
    // Requests are numbered from 1. The asker of number 3 sleeps until answered reaches 3, and yes
    // holds the reply to the number last answered.
    unsigned long asked = 0;
    unsigned long answered = 0;
    bool yes = false;
};

// Only stores its arguments; the thread is started separately. The pointers are borrowed and never
// deleted here, so what they point to must outlive the worker's run.
wxAppSelfUpdate::wxAppSelfUpdate(const wxString& certDir, AppStorage* store, BackendConfigurationCache* configCache,
                                 wxWindow* parent, wxEvtHandler* frame, const Hooks& hooks, const wxString& appId,
                                 const wxString& appVersion, const wxString& releaseDate, bool silent)
    : wxThread(wxTHREAD_JOINABLE), m_certDir(certDir), m_store(store), m_configCache(configCache),
      m_parent(parent), m_frame(frame), m_hooks(hooks), m_appId(appId), m_appVersion(appVersion),
      m_releaseDate(releaseDate), m_silent(silent), m_answer(std::make_shared<Answer>())
{
}

wxAppSelfUpdate::~wxAppSelfUpdate()
{
    // A joinable thread must have been joined before its object goes.
    StopAndWait();
}

wxString wxAppSelfUpdate::ReformatDate(const wxString& date)
{
    return AppIdentity::ReformatDate(date);
}

void wxAppSelfUpdate::SetPresenterForTesting(Presenter presenter)
{
    std::lock_guard<std::mutex> lock(g_presenterLock);
    g_presenter = std::move(presenter);
}

// The flag is set under the mutex so that a worker about to sleep either sees it in its wait
// condition or is woken by the notification. Without the lock the wake-up could fall between the
// two and be lost.
void wxAppSelfUpdate::StopAndWait()
{
    {
        std::lock_guard<std::mutex> lock(m_answer->mutex);
        m_answer->stopping = true;
    }
    m_answer->changed.notify_all();
    // An id of 0 means that no thread was created, so there is nothing to join. m_joined keeps a
    // later call, such as the destructor's, from joining a second time.
    if (!m_joined && GetId() != 0) {
        Wait();
        m_joined = true;
    }
}

bool wxAppSelfUpdate::IsQuitting()
{
    return g_quitting.load();
}

void wxAppSelfUpdate::ResetQuittingForTesting()
{
    g_quitting = false;
}

bool wxAppSelfUpdate::Show(eDialogKind kind, const wxString& title, const wxString& first, const wxString& second,
                           wxWindow* parentOverride)
{
    Dialog dialog{kind, title, second.empty() ? first : first + "\n\n" + second};
    Presenter presenter;
    {
        std::lock_guard<std::mutex> lock(g_presenterLock);
        presenter = g_presenter;
    }
    wxWindow* parent = parentOverride ? parentOverride : m_parent;
    // Captures by value, because the queued request can run after Show has returned on a stop.
    auto present = [presenter, parent](const Dialog& d) {
        return presenter ? presenter(d) : PresentWithMessageBox(d, parent);
    };
    // The main thread must present directly: waiting for a request queued to itself would never
    // end.
    if (wxThread::IsMain())
        return present(dialog);

    // The queued request holds its own share of the Answer, so it can still lock it after this
    // object has been destroyed.
    std::shared_ptr<Answer> answer = m_answer;
    unsigned long ticket;
    {
        std::lock_guard<std::mutex> lock(answer->mutex);
        if (answer->stopping)
            return false;
        ticket = ++answer->asked;
    }
    ++s_pendingDialogs;
    wxTheApp->CallAfter([answer, ticket, dialog, present] {
        {
            std::lock_guard<std::mutex> lock(answer->mutex);
            // A stop that came before the main thread reached this request leaves nobody waiting,
            // so no dialog is opened.
            if (answer->stopping || answer->answered >= ticket)
                return;
        }
        // The mutex is not held while the dialog is open. The dialog processes events, and a
        // StopAndWait called from one of them has to lock the same mutex on this thread.
        bool yes = present(dialog);
        {
            std::lock_guard<std::mutex> lock(answer->mutex);
            if (answer->answered < ticket) {
                answer->answered = ticket;
                answer->yes = yes;
            }
        }
        answer->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(answer->mutex);
    answer->changed.wait(lock, [&] { return answer->stopping || answer->answered >= ticket; });
    --s_pendingDialogs;
    // Asked to stop: the default answer (No / OK).
    return answer->answered >= ticket && answer->yes;
}

bool wxAppSelfUpdate::CheckInternetConnection(Backend* backend)
{
    if (!backend)
        return false;
    if (BackendProbe::IsReachable(*backend))
        return true;
    if (!m_silent)
        Show(e_dialog_error, _("No internet connection"), _("You seem to have no internet connection right now."),
             _("Please try again later."));
    return false;
}

void wxAppSelfUpdate::PostSelfUpdateEvent(const wxString& url)
{
    wxThreadEvent* event = new wxThreadEvent(wxEVT_AppSelfUpdate);
    event->SetString(url);
    if (m_frame)
        m_frame->QueueEvent(event);
    else
        delete event;
}

wxThread::ExitCode wxAppSelfUpdate::Entry()
{
    Backend backend(m_certDir, m_store, m_appVersion);
    if (m_configCache) {
        const BackendGetConfigurationResponse* config = m_configCache->GetOrFetch(backend);
        if (!config) {
            // When the service cannot be reached, CheckInternetConnection has already told the
            // user, so this message is left for a reachable service that gave no configuration.
            if (CheckInternetConnection(&backend) && !m_silent)
                Show(e_dialog_error, _("Unable to check for update"),
                     _("Unable to check for a software update right now."), _("Please try again later."));
            PostSelfUpdateEvent(wxString());
            return 0;
        }
        // The interval holds back silent checks only; a check the user asked for goes ahead
        // whatever the last check time.
        if (m_silent && m_store && !m_store->IsTimeToCheckForAppUpdate(config->GetAppCheckDays())) {
            PostSelfUpdateEvent(wxString());
            return 0;
        }
    }
    // Must run before the dashboard id is read from the store below, since it may be what puts the
    // id there. Its result is not used: the check goes on either way.
    if (m_hooks.getIdOrConfirm)
        m_hooks.getIdOrConfirm();
    wxString dashboardId = m_store ? m_store->GetDashboardId() : wxString();
    std::unique_ptr<BackendCheckAppUpdateResponse> reply(backend.CheckAppUpdateAvailable(m_appId, dashboardId));
    if (!reply) {
        CheckInternetConnection(&backend);
        PostSelfUpdateEvent(wxString());
        return 0;
    }
    // Recorded only once a reply has arrived, so a failed check does not use up the interval and
    // the next silent one may try again.
    if (m_store)
        m_store->StoreLastAppUpdateCheckTime();
    wxString url;
    if (reply->IsAppUpdateAvailable()) {
        if (m_silent) {
            if (m_frame)
                m_frame->QueueEvent(new wxThreadEvent(wxEVT_AppUpdateAvailable));
            return 0;
        }
        // A No, or a stop while the question is open, leaves url empty, which tells the frame that
        // there is nothing to install.
        if (Show(e_dialog_question, _("Corvane Software Update Available"),
                 _("A Corvane software update is available."), _("Would you like to download and install now?")))
            url = reply->GetAppLocationUrl();
    } else if (!m_silent) {
        Show(e_dialog_information, _("No update"), _("You have the latest version."),
             _("No update to this software is currently available."));
    }
    PostSelfUpdateEvent(url);
    return 0;
}

// Asks again on the calling thread, without dialogs and without recording a check time. No reply
// and no newer version both give an empty string, which ends PerformSelfUpdate with false.
wxString wxAppSelfUpdate::AskForUpdateUrl()
{
    if (m_hooks.getIdOrConfirm)
        m_hooks.getIdOrConfirm();
    wxString dashboardId = m_store ? m_store->GetDashboardId() : wxString();
    Backend backend(m_certDir, m_store, m_appVersion);
    std::unique_ptr<BackendCheckAppUpdateResponse> reply(backend.CheckAppUpdateAvailable(m_appId, dashboardId));
    return reply && reply->IsAppUpdateAvailable() ? reply->GetAppLocationUrl() : wxString();
}

bool wxAppSelfUpdate::PerformSelfUpdate(const wxString& url, bool showProgress)
{
    // Tested before locking because the mutex is not recursive: the thread that already holds it
    // would block on itself.
    if (g_selfUpdateOwner.load() == std::this_thread::get_id())
        return false;
    std::lock_guard<std::mutex> lock(g_selfUpdateLock);
    g_selfUpdateOwner = std::this_thread::get_id();
    s_performing = true;
    // Declared after the lock, so it is destroyed first: flag and owner are cleared while the
    // mutex is still held and cannot wipe out what the next caller has set.
    struct ClearFlag {
        ~ClearFlag()
        {
            s_performing = false;
            g_selfUpdateOwner = std::thread::id();
        }
    } clearFlag;

    // Tested under the lock, so a call that waited for a successful installation sees the flag and
    // does not start a second one.
    if (g_quitting)
        return false;
    wxString location = url.empty() ? AskForUpdateUrl() : url;
    if (location.empty())
        return false;
    return DownloadAndHandOver(location, showProgress);
}

bool wxAppSelfUpdate::DownloadAndHandOver(const wxString& url, bool showProgress)
{
    SelfUpdateDownload download;
    download.url = url;
    // "files/setup.zip" gives "setup.zip"; an address without a slash is taken whole.
    download.fileName = url.AfterLast('/');
    Backend backend(m_certDir, m_store, m_appVersion);
    download.hostUrl = backend.GetHostUrl();
    download.hostUrl2 = backend.GetHostUrl2();

    // A window is made on the main thread only; elsewhere the download goes on without one.
    std::unique_ptr<wxThreadSafeProgressDialog> dialog;
    if (showProgress && wxThread::IsMain()) {
        dialog.reset(new wxThreadSafeProgressDialog(
            _("Corvane software update"), _("Starting Corvane software update..."), 100, m_parent,
            // Hidden at 100 (the toolkit's dialog would otherwise wait there
            // for the user to close it, holding the hand-over back).
            wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_REMAINING_TIME | wxPD_AUTO_HIDE, "resources-upd/upd.ico"));
        dialog->Update(0, _("Downloading update"));
    }

    // Failures here are handled below; the toolkit's own error boxes would
    // only repeat them.
    wxLogNull quiet;
    const wxString storage = AppStorage::GetStorageDir();
    if (storage.empty())
        return false;
    download.directory = storage + wxFILE_SEP_PATH + "temp";
    if (!wxDirExists(download.directory))
        wxMkdir(download.directory, 0777);
    download.path = download.directory + wxFILE_SEP_PATH + download.fileName;
    // Removes what an earlier attempt left under the same name, so that a file found there
    // afterwards comes from this download.
    if (wxFileExists(download.path))
        wxRemoveFile(download.path);

    wxString error;
    if (!backend.DownloadToFile(url, download.path, dialog.get(), &error)) {
        CV_LOG_ERROR("the application update could not be downloaded: %s", (const char*)error.utf8_str());
        Show(e_dialog_error, _("Unable to download"), _("Unable to download right now."),
             _("Please try again later."), dialog.get());
        wxRmdir(download.directory); // only when empty
        return false;
    }
    download.effectiveUrl = backend.GetLastEffectiveUrl();

    // Comes before the hand-over because a successful one closes the frame, which must not happen
    // in the middle of a device's update.
    WaitWhileDevicesUpdate(dialog.get());
    if (dialog)
        dialog->Update(100, _("Launching update"));

    const eSelfUpdateHandOver handOver = HandOverSelfUpdate(download, dialog ? dialog.get() : m_parent);
    if (handOver != e_selfUpdateHandedOver) {
        if (handOver == e_selfUpdateNotHandedOver)
            Show(e_dialog_error, _("Unable to launch"), _("Unable to launch downloaded file."), wxString(),
                 dialog.get());
        wxRmdir(download.directory); // only when empty
        return false;
    }
    // Set before the frame closes, so that code running during the close already finds IsQuitting
    // true. The progress dialog goes next, as it is modal and would otherwise still stand over the
    // closing frame.
    g_quitting = true;
    dialog.reset();
    CloseFrame();
    return true;
}

void wxAppSelfUpdate::WaitWhileDevicesUpdate(wxProgressDialog* dialog)
{
    if (!m_hooks.deviceIsMidUpdate || !m_hooks.deviceIsMidUpdate())
        return;
    if (dialog)
        dialog->Update(99, _("Waiting for Corvane"));
    // There is no time limit: the loop ends only when the hook reports no busy device. Repeating
    // the same value of 99 keeps the dialog responsive between the pauses.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(kDeviceWaitMs));
        if (dialog)
            dialog->Update(99, _("Waiting for Corvane"));
    } while (m_hooks.deviceIsMidUpdate());
}

void wxAppSelfUpdate::CloseFrame()
{
    if (!m_hooks.closeFrame)
        return;
    if (wxThread::IsMain())
        m_hooks.closeFrame();
    else
        wxTheApp->CallAfter(m_hooks.closeFrame);
}

wxString UnzipIfNeeded(const wxString& directory, const wxString& path)
{
    if (!path.EndsWith(".zip"))
        return path;
    // Naming the folder by the current second, as in "temp/1700000000", keeps this extraction
    // apart from those of earlier runs.
    const wxString extraction =
        directory + wxFILE_SEP_PATH + wxString::Format("%u", (unsigned)std::time(nullptr));
    OSProcessResult result;
    // A failure is only logged. What counts is whether the folder exists, so an archive that unzip
    // extracted with complaints is still searched.
    if (!OSUtils::Run({"unzip", "-qq", std::string(path.utf8_str()), "-d", std::string(extraction.utf8_str())},
                      OSUtils::kNoTimeLimit, result) ||
        result.exitCode != 0)
        CV_LOG_WARNING("unzip of %s: %s%s", (const char*)path.utf8_str(), result.error.c_str(),
                       std::string(result.errors.begin(), result.errors.end()).c_str());
    if (!wxDirExists(extraction))
        return path;
    wxLogNull quiet;
    wxDir dir(extraction);
    wxString name;
    // Matches folders only, not files, and takes the first in the order the file system lists
    // them, which need not be alphabetical.
    if (dir.IsOpened() && dir.GetFirst(&name, "*.mpkg", wxDIR_DIRS | wxDIR_HIDDEN))
        return extraction + wxFILE_SEP_PATH + name;
    return path;
}

void wxAppSelfUpdate::PostponeEvent(wxEvtHandler* target, const wxEvent& event, int delayMs)
{
    // Nobody keeps this pointer: the timer arranges its own deletion once it has fired.
    PostponedEvent* timer = new PostponedEvent(target, event);
    timer->StartOnce(delayMs);
}
