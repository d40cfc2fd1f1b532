// Diagnostics of the USB connection's source files: one line to standard
// error as "file:line :: text", printf-style.
#ifndef CVUSBCONNECTIONLOG_H
#define CVUSBCONNECTIONLOG_H

#include <cstdio>
#include <cstring>

// The file's own name, without the build's directory.
inline const char* CVUSBConnectionLogFileName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

#define CONN_LOG(...)                                                                                                 \
    do {                                                                                                              \
        std::fprintf(stderr, "%s:%d :: ", CVUSBConnectionLogFileName(__FILE__), __LINE__);                            \
        std::fprintf(stderr, __VA_ARGS__);                                                                            \
        std::fputc('\n', stderr);                                                                                     \
    } while (0)

#endif
