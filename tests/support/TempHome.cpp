/*
 * Gives a test a home of its own: the constructor makes a unique directory, remembers four
 * environment variables and then redirects them into it, and the destructor puts the old values
 * back before it deletes the tree. The subdirectories named in the variables are not created here.
 * The environment belongs to the whole process, so nested objects must end in reverse order of
 * creation.
 */
#include "TempHome.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char* const kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
// Keeps a variable that was unset apart from one that was set to an empty string.
const std::string kUnset = "\x01";

// Callback for nftw: a failed remove returns -1, and a nonzero result ends the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}
} // namespace

TempHome::TempHome()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/upd-home-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    if (!mkdtemp(&templ[0]))
        throw std::runtime_error("mkdtemp failed");
    m_path = templ;
    for (const char* name : kVars) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? old : kUnset);
    }
    setenv("HOME", m_path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_path + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_path + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (m_path + "/.cache").c_str(), 1);
}

bool TempHome::MakeGermanLocale() const
{
    const std::string locales = m_path + "/locales";
    const std::string make = "mkdir -p " + locales + " && localedef -i de_DE -f UTF-8 " + locales +
                             "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        return false;
    setenv("LOCPATH", locales.c_str(), 1);
    return true;
}

TempHome::~TempHome()
{
    for (auto& [name, value] : m_saved) {
        if (value == kUnset)
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    // Make everything removable again, then remove it.
    nftw(m_path.c_str(), [](const char* p, const struct stat* st, int type, struct FTW*) {
        // FTW_PHYS reports symbolic links without following them, so directories outside the tree
        // keep their modes.
        if (type == FTW_D || type == FTW_DNR)
            chmod(p, 0700);
        return 0;
    }, 16, FTW_PHYS);
    // FTW_DEPTH visits the contents before their directory, which remove can delete only once
    // empty.
    nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool PathExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int PathMode(const std::string& path)
{
    struct stat st;
    // The mask drops the file type: 0100600 for a regular file becomes 0600.
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
