/*
 * An update passes through here in a fixed order: the path is confined to the download folder, the
 * signature is checked, running installers are stopped, and only then is the new one created
 * suspended. The suspended process is kept in an InstallerHandover record, whose thread handle
 * doubles as the sign that something is held. Resume later lets it run, while Abandon, which the
 * destructor also calls, kills it. A failing step ends the sequence, so a rejected file never
 * costs a running installer its life.
 */
#include "backend/InstallerHandover_win.h"

#include "base/CVLog.h"
#include "base/WinText_win.h"

#include <softpub.h>
#include <tlhelp32.h>
#include <wintrust.h>

#include <cwctype>
#include <vector>

namespace {

// Both parts must stay in lower case, because names are lowered before they are compared with
// them.
const wchar_t kInstallerPrefix[] = L"corvane_updater_";
const wchar_t kInstallerSuffix[] = L".exe";

std::wstring Lower(const std::wstring& text)
{
    std::wstring lower(text);
    for (wchar_t& c : lower)
        c = (wchar_t)std::towlower(c);
    return lower;
}

void DefaultMessage(HWND parent, const std::wstring& text, const std::wstring& caption)
{
    MessageBoxW(parent, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_TOPMOST);
}

// Owns one kernel handle for a scope, so the early returns and continues below cannot leak it.
// Copying is disabled because two owners would close the same handle twice.
class Handle {
public:
    explicit Handle(HANDLE h) : m_h(h) {}
    ~Handle()
    {
        // Both failure values are skipped: CreateToolhelp32Snapshot reports failure as
        // INVALID_HANDLE_VALUE, OpenProcess as null.
        if (m_h && m_h != INVALID_HANDLE_VALUE)
            CloseHandle(m_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

}  // namespace

bool IsInstallerProcessName(const std::wstring& exeName)
{
    std::wstring name = Lower(exeName);
    size_t prefix = wcslen(kInstallerPrefix), suffix = wcslen(kInstallerSuffix);
    // The shortest match has 16 + 1 + 4 = 21 characters, as in "corvane_updater_1.exe". This check
    // also keeps the index and the subtraction below in range.
    if (name.size() < prefix + 1 + suffix)
        return false;
    if (name.compare(0, prefix, kInstallerPrefix) != 0)
        return false;
    if (name[prefix] < L'0' || name[prefix] > L'9')
        return false;
    return name.compare(name.size() - suffix, suffix, kInstallerSuffix) == 0;
}

bool TerminateRunningInstallers(HWND parent, bool* userTold, const InstallerMessageFn& message, DWORD sessionId,
                                unsigned* terminated)
{
    // Zeroed before the first possible return, so the count is valid on failure too. *userTold is
    // only ever set to true here, so the caller must initialise it.
    if (terminated)
        *terminated = 0;
    DWORD self = GetCurrentProcessId();
    // The value -1 asks for the caller's own session, which the call writes into sessionId; an
    // explicit session skips the query.
    if (sessionId == (DWORD)-1 && !ProcessIdToSessionId(self, &sessionId))
        return false;

    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W entry;
    ZeroMemory(&entry, sizeof(entry));
    // Process32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot.get(), &entry))
        return false;
    do {
        // A continue in this do-while still evaluates the loop condition, so the walk moves on to
        // the next process.
        if (entry.th32ProcessID == self || !IsInstallerProcessName(entry.szExeFile))
            continue;
        // Installers of other users and sessions are theirs to keep.
        DWORD processSession = 0;
        if (!ProcessIdToSessionId(entry.th32ProcessID, &processSession) || processSession != sessionId)
            continue;
        Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
        if (!process.get() || !TerminateProcess(process.get(), 1)) {
            // Gone by itself in the meantime: nothing to stop.
            if (GetLastError() == ERROR_INVALID_PARAMETER)
                continue;
            CV_LOG_ERROR("cannot stop the running installer %s (process %lu)",
                         WinText_ToUtf8(entry.szExeFile).c_str(), (unsigned long)entry.th32ProcessID);
            std::wstring text = L"Cannot stop it.  Please terminate it manually";
            std::wstring caption = L"Corvane installer already running";
            if (message)
                message(text, caption);
            else
                DefaultMessage(parent, text, caption);
            if (userTold)
                *userTold = true;
            // The first installer that cannot be stopped ends the walk. Those stopped before it
            // stay stopped and remain counted.
            return false;
        }
        if (terminated)
            ++*terminated;
    } while (Process32NextW(snapshot.get(), &entry));
    return true;
}

std::wstring InstallerFileNameFromUrl(const std::wstring& url)
{
    // Query and fragment go first, since either may contain a slash: "dl/setup.exe?from=a/b" gives
    // "setup.exe", not "b". Percent escapes are not decoded, so "a%2Fb.exe" stays one literal
    // name.
    std::wstring path = url.substr(0, url.find_first_of(L"?#"));
    size_t slash = path.find_last_of(L'/');
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == L"." || name == L"..")
        return std::wstring();
    for (wchar_t c : name)
        if (c < 0x20 || c == 0x7F || wcschr(L"\\/:<>\"|?*", c))
            return std::wstring();
    // Windows drops trailing dots and blanks from file names, so such a name would reach the disk
    // under a different spelling.
    wchar_t last = name[name.size() - 1];
    if (last == L'.' || last == L' ')
        return std::wstring();
    return name;
}

std::wstring InstallerPathInFolder(const std::wstring& downloadDir, const std::wstring& fileName)
{
    if (downloadDir.empty() || fileName.empty() || fileName.find_first_of(L"\\/:") != std::wstring::npos)
        return std::wstring();
    auto full = [](const std::wstring& path) {
        // With no buffer the call returns the needed size including the terminator; on success the
        // second call returns the length without it. A result that does not fit, for instance
        // because the current directory changed in between, counts as failure.
        DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
        if (n == 0)
            return std::wstring();
        std::vector<wchar_t> buffer(n + 1);
        DWORD got = GetFullPathNameW(path.c_str(), (DWORD)buffer.size(), buffer.data(), nullptr);
        if (got == 0 || got >= buffer.size())
            return std::wstring();
        return std::wstring(buffer.data(), got);
    };
    std::wstring dir = full(downloadDir);
    // Trailing separators are removed so that the folder compares equal to the parent part of the
    // final path. "C:\" becomes "C:", and "C:\a.exe" has the parent "C:" as well.
    while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/'))
        dir.pop_back();
    if (dir.empty())
        return std::wstring();
    std::wstring path = full(dir + L"\\" + fileName);
    size_t sep = path.find_last_of(L"\\/");
    // Normalising can change what was asked for: ".." climbs to the parent folder, and a trailing
    // dot disappears. The folder is compared without regard to case, but the name must come back
    // exactly as given.
    if (sep == std::wstring::npos || Lower(path.substr(0, sep)) != Lower(dir) || path.substr(sep + 1) != fileName)
        return std::wstring();
    return path;
}

bool VerifyInstallerSignature(const std::wstring& path, std::wstring& why)
{
    WINTRUST_FILE_INFO file;
    ZeroMemory(&file, sizeof(file));
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path.c_str();

    WINTRUST_DATA data;
    ZeroMemory(&data, sizeof(data));
    data.cbStruct = sizeof(data);
    // No dialog may appear; the outcome is reported only through the return value and the text in
    // why.
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call leaves state data behind that this second call releases, whatever the result
    // was. Its own return value is ignored, so status still holds the verdict.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status == ERROR_SUCCESS)
        return true;
    wchar_t code[16];
    // The text takes ten characters plus the terminator, for example 0x800B0100 for a missing
    // signature.
    swprintf(code, 16, L"0x%08lX", (unsigned long)status);
    if (status == TRUST_E_NOSIGNATURE)
        why = L"the file carries no valid signature (" + std::wstring(code) + L")";
    else
        why = L"its signature cannot be trusted (" + std::wstring(code) + L")";
    return false;
}

InstallerHandover::~InstallerHandover() { Abandon(); }

InstallerHandover& InstallerHandover::Process()
{
    // Destroyed at every orderly end of the process (exit included), which
    // terminates an installer the exit did not hand over.
    static InstallerHandover handover;
    return handover;
}

bool InstallerHandover::LaunchSuspended(const std::wstring& path)
{
    // A second launch would overwrite the handles of the first installer and leave it suspended
    // with no one to resume or end it.
    if (Holding()) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info;
    ZeroMemory(&info, sizeof(info));
    if (!CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &info))
        return false;
    m_info = info;
    m_launched = true;

    // Held in a job that ends it with this process, until it is resumed.
    m_job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof(limits));
    // The system closes this process's handles however it ends, and closing the last job handle
    // then kills the installer. The process is still suspended here, so it joins the job before
    // running any of its own code.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!m_job || !SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) ||
        !AssignProcessToJobObject(m_job, m_info.hProcess)) {
        // Not available here (an outer job may forbid it): the record's own
        // end still terminates it on an orderly exit.
        CV_LOG_WARNING("the suspended installer is not tied to this process (error %lu)",
                       (unsigned long)GetLastError());
        if (m_job)
            CloseHandle(m_job);
        // A null job makes Resume skip the step that lifts the limit.
        m_job = nullptr;
    }
    return true;
}

bool InstallerHandover::Resume()
{
    // Having nothing to resume counts as success, so an exit without a pending update can call
    // this freely.
    if (!Holding())
        return true;
    if (m_job) {
        // From now on the installer outlives this process.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        ZeroMemory(&limits, sizeof(limits));
        // The kill limit must be lifted before CloseHandles closes the job, or that close would
        // end the installer just resumed. Zeroed limits clear the flag.
        if (!SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            // The error is saved first because the calls inside Abandon can overwrite it, and the
            // caller reads it through GetLastError.
            DWORD error = GetLastError();
            CV_LOG_ERROR("Failed to resume installer: it cannot be let go (error %lu); it is terminated",
                         (unsigned long)error);
            Abandon();
            SetLastError(error);
            return false;
        }
    }
    // ResumeThread returns the previous suspend count, normally 1 here, and (DWORD)-1 only on
    // failure.
    if (ResumeThread(m_info.hThread) == (DWORD)-1) {
        DWORD error = GetLastError();
        CV_LOG_ERROR("Failed to resume installer (error %lu); it is terminated", (unsigned long)error);
        Abandon();
        SetLastError(error);
        return false;
    }
    CloseHandles();
    return true;
}

void InstallerHandover::Abandon()
{
    if (!Holding())
        return;
    if (m_info.hProcess) {
        TerminateProcess(m_info.hProcess, 1);
        // Termination completes asynchronously, so this waits for the process to be gone, but at
        // most five seconds to keep an exit from hanging.
        WaitForSingleObject(m_info.hProcess, 5000);
    }
    CloseHandles();
}

void InstallerHandover::CloseHandles()
{
    if (m_info.hThread)
        CloseHandle(m_info.hThread);
    if (m_info.hProcess)
        CloseHandle(m_info.hProcess);
    // Clearing the thread handle turns Holding() false, which makes repeated Resume or Abandon
    // calls harmless. The process id and m_launched are kept and can still be queried.
    m_info.hThread = nullptr;
    m_info.hProcess = nullptr;
    if (m_job)
        CloseHandle(m_job);
    m_job = nullptr;
}

bool StartDownloadedInstaller(const std::wstring& downloadDir, const std::wstring& fileName, HWND parent,
                              InstallerHandover& handover, bool* userTold, const InstallerVerifyFn& verify,
                              const InstallerMessageFn& message)
{
    std::wstring path = InstallerPathInFolder(downloadDir, fileName);
    if (path.empty()) {
        CV_LOG_ERROR("refusing the downloaded file name \"%s\": it does not stay inside the download folder",
                     WinText_ToUtf8(fileName).c_str());
        return false;
    }
    std::wstring why;
    bool trusted = verify ? verify(path, why) : VerifyInstallerSignature(path, why);
    if (!trusted) {
        CV_LOG_ERROR("refusing to start the downloaded file %s: %s", WinText_ToUtf8(path).c_str(),
                     WinText_ToUtf8(why).c_str());
        return false;
    }
    // This comes after verification, so a refused file leaves running installers alone, and before
    // the launch, because the new process may itself carry an installer name and would be stopped
    // too.
    if (!TerminateRunningInstallers(parent, userTold, message))
        return false;
    CV_LOG_INFO("Launching updater %s", WinText_ToUtf8(path).c_str());
    if (!handover.LaunchSuspended(path)) {
        CV_LOG_ERROR("cannot start %s (error %lu)", WinText_ToUtf8(path).c_str(), (unsigned long)GetLastError());
        return false;
    }
    return true;
}
