// Windows side of the self-update's hand-over: stopping installers of ours
// that are still running (in this user's session only), starting a
// downloaded installer suspended once it is verified, and resuming it when
// the program exits. An installer that cannot be resumed, or that is still
// suspended when the process ends by another path, is terminated, so no
// suspended process is left behind.
#ifndef INSTALLERHANDOVER_WIN_H
#define INSTALLERHANDOVER_WIN_H

#include <windows.h>

#include <functional>
#include <string>

// Shows a message to the user (text, caption). The program's default is a
// modal error box over the parent window, on top of other windows.
typedef std::function<void(const std::wstring& text, const std::wstring& caption)> InstallerMessageFn;

// True for an executable name of our installers: "corvane_updater_", a
// digit, anything, ".exe", compared in lower case.
bool IsInstallerProcessName(const std::wstring& exeName);

// Terminates (exit code 1) every running process with an installer's name in
// the session `sessionId` (by default the caller's own), never this process.
// False without a message when the process list cannot be read; false with
// the message "Cannot stop it.  Please terminate it manually" (caption
// "Corvane installer already running") and *userTold set when one cannot be
// terminated; true otherwise (also when none runs). `terminated` counts the
// processes stopped.
bool TerminateRunningInstallers(HWND parent, bool* userTold, const InstallerMessageFn& message = nullptr,
                                DWORD sessionId = (DWORD)-1, unsigned* terminated = nullptr);

// The name a downloaded file is kept under: the URL's last path segment
// (query and fragment dropped), refused (empty result) when it is empty,
// "." or "..", holds a separator, a drive colon, a control character or one
// of <>"|?*, or ends in a dot or blank.
std::wstring InstallerFileNameFromUrl(const std::wstring& url);

// The full path of `fileName` in `downloadDir`; empty unless the result lies
// directly inside that folder.
std::wstring InstallerPathInFolder(const std::wstring& downloadDir, const std::wstring& fileName);

// Checks the file's Authenticode signature against the system's trusted
// roots; false with a text naming the failure. Unsigned files fail.
typedef std::function<bool(const std::wstring& path, std::wstring& why)> InstallerVerifyFn;
bool VerifyInstallerSignature(const std::wstring& path, std::wstring& why);

// The process-wide hand-over record: the installer started suspended.
// Until it is resumed the installer sits in a job object that ends it when
// this process ends in any way (a crash included) without handing it over.
class InstallerHandover {
public:
    InstallerHandover() { ZeroMemory(&m_info, sizeof(m_info)); }
    // An installer still held (never resumed) is terminated.
    ~InstallerHandover();
    InstallerHandover(const InstallerHandover&) = delete;
    InstallerHandover& operator=(const InstallerHandover&) = delete;

    // The record the program's exit resumes.
    static InstallerHandover& Process();

    // Starts the file with no command line, no inherited handles, suspended.
    // False when one is held already or the process cannot be created.
    bool LaunchSuspended(const std::wstring& path);
    bool Launched() const { return m_launched; }
    bool Holding() const { return m_info.hThread != nullptr; }
    DWORD ProcessId() const { return m_info.dwProcessId; }
    const PROCESS_INFORMATION& Info() const { return m_info; }

    // Lets the installer run and lets go of it. When the resume fails the
    // installer is terminated instead; false then (GetLastError: the
    // resume's error).
    bool Resume();
    // Terminates a held installer and lets go of it.
    void Abandon();

    // For tests: put a handle without the right to resume in place of the
    // thread handle.
    void ReplaceThreadHandleForTest(HANDLE thread) { m_info.hThread = thread; }

private:
    void CloseHandles();

    PROCESS_INFORMATION m_info;
    HANDLE m_job = nullptr;
    bool m_launched = false;
};

// The self-update's hand-over of a downloaded installer kept as `fileName`
// in `downloadDir`: the name must stay inside the folder, the file must pass
// `verify` (by default VerifyInstallerSignature), running installers are
// stopped, then the file starts suspended in `handover`. False, with the
// failure logged, otherwise; when stopping the installers failed with its own
// message *userTold is set. "Launching updater <path>" is logged before the
// start.
bool StartDownloadedInstaller(const std::wstring& downloadDir, const std::wstring& fileName, HWND parent,
                              InstallerHandover& handover, bool* userTold,
                              const InstallerVerifyFn& verify = nullptr,
                              const InstallerMessageFn& message = nullptr);

#endif
