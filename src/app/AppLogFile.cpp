#include "app/AppLogFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace AppLogFile {

bool RedirectStandardStreams(const wxString& path)
{
    int fd = open(path.fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::fflush(stdout);
    std::fflush(stderr);
    // Both streams share the one open file description: one offset, appending.
    bool ok = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
    int saved = errno;
    close(fd);
    if (!ok) {
        errno = saved;
        return false;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return true;
}

} // namespace AppLogFile
