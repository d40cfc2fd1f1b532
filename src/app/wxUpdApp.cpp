/*
 * Runs the updater process from launch to exit and answers process-wide requests in between.
 * OnInit relies on the base class to fill m_cmdLine, then creates the settings store, checks for
 * another instance, directs the log output and loads the main frame from its resources. A second
 * instance that was given an update file gets no frame: it runs the event loop just long enough
 * for a timer to send the path to the first. Code that needs the frame asks GetFrame each time,
 * since the weak reference turns null once the frame is destroyed. Failures along the way record
 * m_exitCode, which OnRun returns.
 */
#include "app/wxUpdApp.h"

#include "app/AppLogFile.h"
#include "app/CommandLineProgress.h"
#include "app/MacStatusBar.h"
#include "app/UpdateFileHandoff.h"
#include "app/wxUpdFrame.h"
#include "backend/SystemConfig.h"
#include "base/BuildConfig.h"
#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "net/Backend.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"

#include <wx/filesys.h>
#include <wx/fs_arc.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/snglinst.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <tinyxml.h>

#include <cstdio>

namespace {

// The support page offered when the local API cannot be reached.
const char kSupportUrl[] = "https://" UPD_DEFAULT_WEBSITE_HOST "/help";

void ChangeToInstallDir()
{
    // Printed before the change, because wxGetCwd would name the new folder afterwards.
    std::fprintf(stderr, "Changing working directory from %s to %s\n", wxGetCwd().utf8_str().data(),
                 AppIdentity::GetInstallDir().utf8_str().data());
    // A failure is only logged, and start-up goes on in the old folder.
    if (!AppIdentity::SetWorkingDir())
        CV_LOG_ERROR("Cannot change to the install directory");
}

} // namespace

// The timer entry's id 0 must match the id given to m_handoffTimer in the constructor, or the
// hand-off would never run.
wxBEGIN_EVENT_TABLE(wxUpdApp, wxApp)
    EVT_KEY_DOWN(wxUpdApp::OnKeyDown)
    EVT_MENU(wxID_ABOUT, wxUpdApp::OnAbout)
    EVT_MENU(wxID_PREFERENCES, wxUpdApp::OnPrefs)
    EVT_MENU(wxID_EXIT, wxUpdApp::OnQuit)
    EVT_TIMER(0, wxUpdApp::OnTimerEvent)
wxEND_EVENT_TABLE()

wxUpdApp& wxGetApp()
{
    return *static_cast<wxUpdApp*>(wxApp::GetInstance());
}

wxUpdApp::wxUpdApp() : m_handoffTimer(this, 0)
{
    // Must come before ChangeToInstallDir: relative paths on the command line are resolved against
    // the folder the user started from.
    m_startDir = wxGetCwd();
    ChangeToInstallDir();
    ResetLanguage("");
    // Every XML reader and writer keeps text exactly as written.
    TiXmlBase::SetCondenseWhiteSpace(false);
}

// The settings are saved before the lock is released, so an instance that starts on the freed lock
// finds them already written. A start-up that ended early leaves some of these pointers null,
// which delete ignores.
wxUpdApp::~wxUpdApp()
{
    delete m_systemConfig;
    delete m_macStatusBar; // normally gone already (CleanUp)
    delete m_appStorage; // saves "AppSettings.xml"
    delete m_checker;    // releases the lock
    // SetActiveTarget detaches the current target and returns it, so wxLog keeps no pointer to the
    // deleted object.
    if (m_logFileOpen)
        delete wxLog::SetActiveTarget(NULL);
    delete m_locale;
}

// ---- Identity, paths and host addresses.

wxString wxUpdApp::GetAppId()
{
    return AppIdentity::GetAppId();
}

wxString wxUpdApp::GetAppReleaseDate()
{
    return AppIdentity::GetAppReleaseDate();
}

wxString wxUpdApp::GetAppVersion()
{
    return AppIdentity::GetAppVersion();
}

wxString wxUpdApp::GetInstallDir()
{
    return AppIdentity::GetInstallDir();
}

wxString wxUpdApp::GetResourcesPath()
{
    return AppIdentity::GetResourcesPath();
}

// The address calls pass on the settings store, which is null until OnInit has created it.
wxString wxUpdApp::GetHostURL() const
{
    return AppIdentity::GetHostURL(m_appStorage);
}

wxString wxUpdApp::GetHostURL2() const
{
    return AppIdentity::GetHostURL2(m_appStorage);
}

wxString wxUpdApp::GetOrbitaURL() const
{
    return AppIdentity::GetOrbitaURL(m_appStorage);
}

void wxUpdApp::LaunchOrbitaWebSite() const
{
    AppIdentity::LaunchOrbitaWebSite(m_appStorage);
}

wxUpdFrame* wxUpdApp::GetFrame() const
{
    // The downcast holds because OnInit assigns nothing but a wxUpdFrame to m_frame.
    return static_cast<wxUpdFrame*>(m_frame.get());
}

// ---- Command line.

void wxUpdApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    UpdCommandLine::Declare(parser);
}

bool wxUpdApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    UpdCommandLine::Store(parser, m_startDir, m_cmdLine);
    if (m_cmdLine.version) {
        // Normally answered by main before the display opens.
        std::fputs(UpdCommandLine::VersionText(GetAppVersion(), GetAppReleaseDate()).utf8_str(), stdout);
        std::fflush(stdout);
        // False makes wxApp::OnInit fail, which ends our OnInit before it creates anything.
        return false;
    }
    return true;
}

// ---- Start-up.

bool wxUpdApp::OnInit()
{
    // The base call parses the command line through OnInitCmdLine and OnCmdLineParsed, so
    // m_cmdLine is valid only after it.
    if (!wxApp::OnInit())
        return false;
    PlatformStartUp();
    CVUtils_ChangeCurrentThreadName("Main Thread");

    m_systemConfig = SystemConfig::Create();
    m_systemConfig->InitHWSWConfig();

    if (m_cmdLine.backendDisabled)
        Backend::Enable(false);

    ChangeToInstallDir();
    ResetLanguage("");

    // Needed before the instance check, since on Windows OnAnotherInstanceRunning opens the
    // dashboard with an address taken from the store, and before OpenLogFile, which reads the log
    // file name from it.
    m_appStorage = new AppStorage();

    if (!m_cmdLine.noSingleInst) {
        switch (CheckSingleInstance()) {
        case e_instanceAlone:
            break;
        case e_instanceHandOff:
            return true; // the timer hands the file over, then the loop ends
        case e_instanceStop:
            return false;
        }
    }

    if (!OpenLogFile())
        SetUpStandardStreams();
    // Before any other thread writes to standard error: on a terminal the
    // progress bar stands in front of it.
    CommandLineProgress::ForStandardError();

    // Written after the streams are settled, so that this line lands in the log file when one is
    // open.
    std::fprintf(stderr, "Corvane_Updater %s (%s)\n", GetAppVersion().utf8_str().data(),
                 GetAppReleaseDate().utf8_str().data());

    // The XML resource, archive and image handlers must be registered before Load and LoadFrame
    // below, which depend on them to build the frame.
    wxXmlResource::Get()->InitAllHandlers();
    wxFileSystem::AddHandler(new wxArchiveFSHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_XPM))
        wxImage::AddHandler(new wxXPMHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG))
        wxImage::AddHandler(new wxJPEGHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_GIF))
        wxImage::AddHandler(new wxGIFHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO))
        wxImage::AddHandler(new wxICOHandler);

    // LoadFrame fills in an existing object, so the frame is constructed first. The checks stop at
    // the first failure, and m_frame is set only after all have passed, so GetFrame never returns
    // a half-loaded frame.
    wxUpdFrame* frame = new wxUpdFrame();
    const wxString resources = GetResourcesPath();
    bool installed = Backend::IsInstalledOK(resources) && wxFileExists(Backend::GetCertFilename(resources)) &&
                     wxXmlResource::Get()->Load(AppIdentity::GetXrcPath()) &&
                     wxXmlResource::Get()->LoadFrame(frame, NULL, AppIdentity::kFrameResource);
    if (!installed) {
        delete frame;
        BringAppFrameToFront(NULL);
        wxMessageBox(_("Corvane Updater is not installed properly.\nPlease re-install Corvane Updater."),
                     _("Corvane Updater Error"), wxOK | wxICON_ERROR);
        return false;
    }
    m_frame = frame;
    wxIcon icon;
    {
        // A missing or unreadable icon is no error: the frame keeps its default one.
        wxLogNull quiet;
        if (icon.LoadFile(resources + "/upd.ico", wxBITMAP_TYPE_ICO))
            frame->SetIcon(icon);
    }

    frame->SetParamsAndAppReference(this, m_cmdLine.requiredDeviceLocation, !m_cmdLine.noTaskbarMenu,
                                    !m_cmdLine.localApiDisabled);
    frame->InitControls();
    SetTopWindow(frame);
    frame->Show(kFrameShownAtStart);
    frame->AssignAppReferenceForTaskbar(this);
    AttachStatusItem(*frame);
    frame->SetTaskbarIconStateFromDevice();

    UpdCommandLine::HandOver(m_cmdLine, *frame);
    FinishStartUp();
    return true;
}

// Decides how start-up continues. Alone: this process starts the hand-off server and goes on.
// Another instance and an update file: the timer sends the file. Another instance and no file:
// start-up ends.
wxUpdApp::eInstanceCheck wxUpdApp::CheckSingleInstance()
{
    // Messages below warning level are held back during the check; both ways out restore the
    // previous level.
    wxLogLevel level = wxLog::GetLogLevel();
    wxLog::SetLogLevel(wxLOG_Warning);
    // The user id is part of the name, so different users can each run an instance.
    const wxString name = wxString::Format("%s-%s", ".cvapps", wxGetUserId());
    m_checker = new wxSingleInstanceChecker;
    // Without a working checker start-up continues as if alone, but with no lock and no hand-off
    // server.
    if (!m_checker->Create(name)) {
        std::fputs("Failed to create single instance checker\n", stderr);
        delete m_checker;
        m_checker = nullptr;
        wxLog::SetLogLevel(level);
        return e_instanceAlone;
    }
    // The toolkit's checker already takes over a lock whose process has died;
    // a lock held by a live process is never removed.
    bool another = m_checker->IsAnotherRunning();
    wxLog::SetLogLevel(level);
    if (!another) {
        StartHandoffServer();
        return e_instanceAlone;
    }
    std::fputs("wxwidgets single instance check failed\n", stderr);
    delete m_checker;
    m_checker = nullptr;
    if (!m_cmdLine.update.empty()) {
        // The timer fires only once the event loop runs, which is why OnInit returns true for this
        // case although there is no frame.
        m_handoffTimer.StartOnce(1);
        return e_instanceHandOff;
    }
    OnAnotherInstanceRunning();
    return e_instanceStop;
}

void wxUpdApp::StartHandoffServer()
{
    // The server starts before the frame exists. CallAfter queues the path for the event loop, and
    // the lambda holds its own copy because it runs after this callback has returned.
    m_handoffServer.reset(new UpdateFileHandoffServer(UpdateFileHandoff::ChannelPath(), [](const wxString& path) {
        // Server thread: the update starts on the main thread, if a frame is still there.
        wxTheApp->CallAfter([path] {
            CV_LOG_INFO("Update file handed over by a second instance: %s", path.utf8_str().data());
            wxGetApp().MacOpenFile(path);
        });
    }));
    // Without a server this instance still runs and keeps the lock; it just cannot take over
    // files.
    if (!m_handoffServer->Start())
        m_handoffServer.reset();
}

// True means a log file was named, even if opening it failed; OnInit then leaves the standard
// streams as they are.
bool wxUpdApp::OpenLogFile()
{
    const wxString path = m_appStorage->GetLoggingFilename();
    if (path.empty())
        return false;
    wxLog::SetLogLevel(10000);
    if (AppLogFile::RedirectStandardStreams(path)) {
        m_logFileOpen = true;
        // The new target writes to stderr, which by now leads to the log file. The previous target
        // is returned to the caller, who must delete it.
        delete wxLog::SetActiveTarget(new wxLogStderr(stderr));
    } else {
        wxMessageDialog box(NULL, "Unable to open logging file for writing: " + path, "File open error",
                            wxOK | wxICON_ERROR);
        box.ShowModal();
    }
    wxLog::FlushActive();
    return true;
}

// ---- Hand-off of an update file to the running instance.

void wxUpdApp::OnTimerEvent(wxTimerEvent&)
{
    if (!IsMainLoopRunning()) {
        wxMessageBox(_("Bad internal state - cannot tell already running updater to flash from file."), "Message",
                     wxOK | wxCENTRE);
        m_exitCode = 1;
        ExitMainLoop();
        return;
    }
    // Two failures are told apart: Send returning false means the exchange itself failed, with the
    // reason in `why`; true with a status other than 200 means the running instance refused. Both
    // record exit code 1, while a status of 200 leaves it at 0.
    long status = 0;
    std::string why;
    if (!UpdateFileHandoff::Send(UpdateFileHandoff::ChannelPath(), m_cmdLine.update, status, &why)) {
        CV_LOG_WARNING("%s (%s)",
                       _("Updater already running. Please close it and try again or select a file from its popup "
                         "menu.")
                           .utf8_str()
                           .data(),
                       why.c_str());
        m_exitCode = 1;
    } else if (status != 200) {
        CV_LOG_WARNING("%s (status %ld)", _("Already running updater rejected request to update").utf8_str().data(),
                       status);
        m_exitCode = 1;
    }
    ExitMainLoop();
}

// ---- Run and shutdown.

int wxUpdApp::OnRun()
{
    int result = wxApp::OnRun();
    std::fflush(stdout);
    // A recorded failure outranks the loop's own result: with m_exitCode 1 and result 0 the
    // process returns 1.
    return m_exitCode != 0 ? m_exitCode : result;
}

int wxUpdApp::OnExit()
{
    m_handoffTimer.Stop();
    // The server goes before the toolkit's exit, because its callback posts to wxTheApp.
    m_handoffServer.reset();
    std::fflush(stdout);
    int result = wxApp::OnExit();
    PlatformExit();
    return result;
}

void wxUpdApp::CleanUp()
{
    // Cleared after deletion so that the destructor's delete finds null.
    delete m_macStatusBar;
    m_macStatusBar = nullptr;
    wxApp::CleanUp();
}

void wxUpdApp::ExitWithCode(int code)
{
    m_exitCode = code;
    std::fflush(stdout);
    if (wxUpdFrame* frame = GetFrame()) {
        frame->Close(false);
        // The closed frame goes when the loop next idles; asked from a signal
        // while nothing else happens, the loop would sleep on until some
        // other event came.
        wxWakeUpIdle();
    } else
        ExitMainLoop();
}

// ---- Services.

bool wxUpdApp::ResetLanguage(wxString language)
{
    // The old locale must go first: a wxLocale puts its predecessor back when destroyed, so
    // deleting it after creating the new one would undo the switch. If the catalog does not load,
    // m_locale stays null and texts appear untranslated.
    delete m_locale;
    m_locale = CreateLocale(language);
    return m_locale != nullptr;
}

wxLocale* wxUpdApp::CreateLocale(wxString language)
{
    // "de-DE " is trimmed to "de-DE" and becomes "de_DE", the form FindLanguageInfo knows. An
    // empty or unknown name keeps the system default.
    language.Trim(true);
    int lang = wxLANGUAGE_DEFAULT;
    if (!language.empty()) {
        language.Replace("-", "_");
        if (const wxLanguageInfo* info = wxLocale::FindLanguageInfo(language))
            lang = info->Language;
    }
    wxLogNull quiet; // a language the system has no locale for is not an error here
    wxLocale* locale = new wxLocale;
    // The search path must be added before AddCatalog, which looks there for the catalog.
    wxLocale::AddCatalogLookupPathPrefix(AppIdentity::GetMessagesPath());
    locale->Init(lang, wxLOCALE_LOAD_DEFAULT);
    if (locale->AddCatalog(AppIdentity::kMessageCatalog))
        return locale;
    delete locale;
    return nullptr;
}

void wxUpdApp::StartForceSilentAppSelfUpdate()
{
    if (wxUpdFrame* frame = GetFrame()) {
        // Set before the call, so that a status recorded while the frame starts the update is not
        // overwritten.
        SetAppSelfUpdateStatus(e_AppSelfUpdate_in_progress);
        frame->StartForceVerySilentAppSelfUpdate();
    } else {
        SetAppSelfUpdateStatus(e_AppSelfUpdate_failed);
    }
}

wxUpdApp::eAppSelfUpdateStatus wxUpdApp::GetAppSelfUpdateStatus()
{
    // The exchange tests and clears in one atomic step. A stored 2 is returned and replaced by 0;
    // with 1 stored the exchange fails, the value stays, and 1 is returned. On a mismatch `failed`
    // is overwritten with the stored value, so it no longer holds the constant.
    int failed = e_AppSelfUpdate_failed;
    if (m_selfUpdateStatus.compare_exchange_strong(failed, e_AppSelfUpdate_none))
        return e_AppSelfUpdate_failed;
    return static_cast<eAppSelfUpdateStatus>(m_selfUpdateStatus.load());
}

void wxUpdApp::HandleMongooseUnreachableError()
{
    wxUpdFrame* frame = GetFrame();
    BringAppFrameToFront(frame);
    wxMessageDialog box(frame,
                        "Corvane Updater cannot communicate with ORBITA.\nWould you like to view help for this "
                        "problem in your web browser?",
                        "Corvane Updater Error", wxYES_NO | wxICON_ERROR | wxSTAY_ON_TOP);
    if (box.ShowModal() == wxID_YES)
        wxLaunchDefaultBrowser(kSupportUrl);
}

void wxUpdApp::MacOpenFile(const wxString& path)
{
    // Without a frame the path is dropped, not kept for later.
    if (wxUpdFrame* frame = GetFrame())
        frame->StartUpdate(path);
}

// ---- Events.

void wxUpdApp::OnKeyDown(wxKeyEvent& event)
{
    // With no frame to take the key, Skip lets the toolkit's normal handling continue.
    if (wxUpdFrame* frame = GetFrame())
        frame->OnKeyDown(event);
    else
        event.Skip();
}

void wxUpdApp::OnAbout(wxCommandEvent&) {}

void wxUpdApp::OnPrefs(wxCommandEvent&) {}

void wxUpdApp::OnQuit(wxCommandEvent&)
{
    // Closing the frame is enough: the toolkit ends the event loop once its last top-level window
    // is gone.
    if (wxUpdFrame* frame = GetFrame())
        frame->Close(false);
}
