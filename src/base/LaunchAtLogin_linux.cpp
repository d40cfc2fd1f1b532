/*
 * Manages one autostart file whose content, not mere presence, decides whether launch at login
 * counts as on. Reading and writing both take the command from ExecValue, so the text written is
 * the text later looked for; a change to its quoting makes entries written earlier read as off.
 * Switching on creates the directory if needed and replaces the whole file, while switching off
 * removes it. The location is worked out from the environment on each call, and an empty path
 * means there is none.
 */
#include "base/LaunchAtLogin.h"

#include "base/AtomicFile.h"
#include "base/BuildConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kEntryName[] = "corvane-updater.desktop";

std::string AutostartDir()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and HOME decides instead.
    if (config && config[0] == '/')
        return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    if (!home || !home[0])
        return std::string();
    return std::string(home) + "/.config/autostart";
}

// The Exec value for the installed program, quoted when the desktop-entry
// rules require it.
std::string ExecValue()
{
    std::string path = UPD_INSTALLED_EXECUTABLE;
    if (path.find_first_of(" \t\"'\\><~|&;$*?#()`") == std::string::npos)
        return path;
    std::string quoted = "\"";
    for (char c : path) {
        // Two levels of unescaping apply to a dollar sign, for example: a$b is stored as a\\$b,
        // the file format reduces the two backslashes to one, and that one escapes the dollar
        // inside the quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += "\\\\";
        quoted += c;
    }
    return quoted + "\"";
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    // Blank text must be caught here, since substr throws when its start is npos.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool MakeDirs(const std::string& dir)
{
    if (dir.empty())
        return false;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    // Parents come first: for /home/u/.config/autostart with only /home/u present, the recursion
    // makes .config before the last mkdir runs. slash > 0 ends it below the root.
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash)))
        return false;
    // EEXIST covers another process creating the directory after the stat above.
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

std::string LaunchAtLogin_EntryPath()
{
    std::string dir = AutostartDir();
    return dir.empty() ? std::string() : dir + "/" + kEntryName;
}

bool LaunchAtLogin_IsEnabled()
{
    std::ifstream in(LaunchAtLogin_EntryPath());
    if (!in)
        return false;
    bool inMainGroup = false, startsUs = false, hidden = false;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Other groups can carry an Exec key of their own, so only keys under this header
            // count.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        // The last of repeated keys wins. Exec must match in full, so the same program with extra
        // arguments does not count as enabled.
        if (key == "Exec")
            startsUs = value == ExecValue();
        else if (key == "Hidden")
            hidden = value == "true";
    }
    return startsUs && !hidden;
}

bool LaunchAtLogin_SetEnabled(bool enabled)
{
    // Switching off returns here when the file is hidden or starts something else, which leaves
    // such a file in place. Switching on goes further and overwrites it.
    if (LaunchAtLogin_IsEnabled() == enabled)
        return true;
    std::string path = LaunchAtLogin_EntryPath();
    if (path.empty())
        return false;
    if (!enabled) {
        // Reaching here means the entry is ours and active.
        return std::remove(path.c_str()) == 0 || errno == ENOENT;
    }
    if (!MakeDirs(AutostartDir()))
        return false;
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Corvane Updater\n"
                        "Exec=" + ExecValue() + "\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
    return AtomicFile_Write(path, entry, 0644);
}
