// The install directory on Linux: the nearest of the executable's folder
// and its parents that holds the resources with the version list (an
// installed tree and a build tree alike), else the executable's folder.
#include "settings/AppIdentity.h"

#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace AppIdentity {

namespace {

std::string ExecutableDir()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    std::string exe(path, static_cast<size_t>(n));
    size_t slash = exe.find_last_of('/');
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

bool IsFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

wxString PlatformGetInstallDir()
{
    std::string exeDir = ExecutableDir();
    for (std::string dir = exeDir; !dir.empty();) {
        if (IsFile(dir + "/" + kResourcesFolder + "/upd-Info.plist"))
            return wxString::FromUTF8(dir.c_str());
        size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos || dir == "/")
            break;
        dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
    }
    return wxString::FromUTF8(exeDir.c_str());
}

} // namespace AppIdentity
