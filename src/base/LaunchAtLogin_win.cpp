// Windows bodies of launch at login (the shared interface is
// base/LaunchAtLogin.h) over the Startup-folder link.
#include "base/LaunchAtLogin.h"
#include "base/LaunchAtLogin_win.h"

#include "base/CVLog.h"
#include "base/WinText_win.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>

namespace {

const wchar_t kAppFolder[] = L"CorvaneUpdater";
const wchar_t kXpLinkName[] = L"Corvane Updater.lnk";
const wchar_t kLinkName[] = L"Launch Corvane Updater.lnk";

std::wstring Join(const std::wstring& dir, const std::wstring& name)
{
    // Without this an empty directory would yield a path starting at the root of the current
    // drive.
    if (dir.empty())
        return name;
    wchar_t last = dir[dir.size() - 1];
    return (last == L'\\' || last == L'/') ? dir + name : dir + L"\\" + name;
}

std::wstring KnownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    std::wstring result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path)
        result = path;
    // The shell asks for this buffer to be freed even when the call failed; freeing null does
    // nothing.
    CoTaskMemFree(path);
    return result;
}

void SystemVersion(DWORD* major, DWORD* minor)
{
    OSVERSIONINFOEXW info;
    ZeroMemory(&info, sizeof(info));
    // The first call uses the basic structure size, which every version accepts; the extended size
    // is set only once the answer shows a system later than NT 4.
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    *major = *minor = 0;
    // On failure both numbers stay 0, which the constructor treats as not XP.
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)))
        return;
    if (info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion > 4) {
        info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
        GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info));
    }
    *major = info.dwMajorVersion;
    *minor = info.dwMinorVersion;
}

}  // namespace

// The paths are stored only after both have passed the checks, so an unusable object has empty
// paths and an error code that says why. A missing folder keeps the default ERROR_PATH_NOT_FOUND.
AutoStartLinks::AutoStartLinks(const std::wstring& appDataDir, const std::wstring& startupDir, DWORD major,
                               DWORD minor)
{
    // Exactly 5.1: version 5.2 already takes the other pair of names.
    m_xp = major == 5 && minor == 1;
    if (appDataDir.empty() || startupDir.empty())
        return;
    const wchar_t* name = m_xp ? kXpLinkName : kLinkName;
    std::wstring shortcut = Join(Join(appDataDir, kAppFolder), name);
    std::wstring entry = Join(startupDir, name);
    // The limit is MAX_PATH - 1 = 259 characters, which leaves room for the terminating null.
    if (shortcut.size() > kMaxPathChars || entry.size() > kMaxPathChars) {
        m_unusableError = ERROR_FILENAME_EXCED_RANGE;
        return;
    }
    m_shortcut = shortcut;
    m_startupEntry = entry;
    m_usable = true;
}

const AutoStartLinks& AutoStartLinks::System()
{
    // Built once, on first use, and initialised safely if several threads arrive together. Folders
    // and version are therefore fixed for the life of the process, and the warning appears at most
    // once.
    static const AutoStartLinks links = [] {
        DWORD major = 0, minor = 0;
        SystemVersion(&major, &minor);
        AutoStartLinks made(KnownFolder(FOLDERID_RoamingAppData), KnownFolder(FOLDERID_Startup), major, minor);
        if (!made.Usable())
            CV_LOG_WARNING("launch at login is unavailable: its folders are missing or their paths too long");
        return made;
    }();
    return links;
}

BOOL AutoStartLinks::SetAutoStart(int enable) const
{
    if (!m_usable) {
        // Lets callers read GetLastError the same way as after a failed system call.
        SetLastError(m_unusableError);
        return FALSE;
    }
    // The new name comes first and the existing file second. The call fails if the entry already
    // exists, if the shortcut is missing, or if the two folders are on different volumes.
    if (enable == 1)
        return CreateHardLinkW(m_startupEntry.c_str(), m_shortcut.c_str(), nullptr);
    // Removes only the Startup name; the shortcut's own name still refers to the file.
    return DeleteFileW(m_startupEntry.c_str());
}

int AutoStartLinks::IsAutoStart() const
{
    if (!m_usable)
        return 0;
    // Opening proves only that a readable file has this name; its content and its tie to the
    // shortcut are not checked.
    FILE* entry = _wfopen(m_startupEntry.c_str(), L"r");
    if (!entry)
        return 0;
    fclose(entry);
    return 1;
}

BOOL SetAutoStart(int enable) { return AutoStartLinks::System().SetAutoStart(enable); }

int IsAutoStart() { return AutoStartLinks::System().IsAutoStart(); }

std::string LaunchAtLogin_EntryPath() { return WinText_ToUtf8(AutoStartLinks::System().StartupEntry()); }

bool LaunchAtLogin_IsEnabled() { return IsAutoStart() == 1; }

bool LaunchAtLogin_SetEnabled(bool enabled)
{
    // When the links are unusable, IsAutoStart gives 0, so a request to switch off still returns
    // true and one to switch on returns false.
    if (SetAutoStart(enabled ? 1 : 0))
        return true;
    // Switching off an entry that is not there, or on one that is, holds.
    return LaunchAtLogin_IsEnabled() == enabled;
}
