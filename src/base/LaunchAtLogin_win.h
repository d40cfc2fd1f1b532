// Launch at login on Windows: the installer puts a shortcut into the user's
// Application Data folder; switching launch at login on makes the Startup
// folder's entry a hard link to it, switching it off deletes that entry.
// Windows XP (5.1) uses the pair named "Corvane Updater.lnk", every other
// version the pair named "Launch Corvane Updater.lnk".
//
// The folders come from the shell's known-folder call (any language, any
// system drive, any profile location); a path longer than the system's
// limit for these calls is refused rather than cut.
#ifndef LAUNCHATLOGIN_WIN_H
#define LAUNCHATLOGIN_WIN_H

#include <windows.h>

#include <string>

class AutoStartLinks {
public:
    // Longest path, in characters, that the link calls take.
    static const size_t kMaxPathChars = MAX_PATH - 1;

    // The pairs under these folders (roaming Application Data, Startup) for
    // the given system version. Paths too long leave the links unusable.
    AutoStartLinks(const std::wstring& appDataDir, const std::wstring& startupDir, DWORD major, DWORD minor);

    // This user's folders and this system's version; unusable when a folder
    // cannot be found.
    static const AutoStartLinks& System();

    // False when a folder was missing or a path would be too long.
    bool Usable() const { return m_usable; }
    bool IsXpPair() const { return m_xp; }
    // The Application Data shortcut and the Startup entry of the pair in use
    // (empty when not usable).
    const std::wstring& Shortcut() const { return m_shortcut; }
    const std::wstring& StartupEntry() const { return m_startupEntry; }

    // 1: link the Startup entry to the shortcut; any other value: delete
    // the entry. The system call's result; FALSE with ERROR_FILENAME_EXCED_RANGE
    // (or ERROR_PATH_NOT_FOUND for a missing folder) when not usable.
    BOOL SetAutoStart(int enable) const;
    // 1 when the Startup entry can be opened for reading, else 0.
    int IsAutoStart() const;

private:
    bool m_usable = false;
    bool m_xp = false;
    DWORD m_unusableError = ERROR_PATH_NOT_FOUND;
    std::wstring m_shortcut;
    std::wstring m_startupEntry;
};

// The process-wide links' operations (AutoStartLinks::System()).
BOOL SetAutoStart(int enable);
int IsAutoStart();

#endif
