// The application's one diagnostics facility: a line to the log stream
// (standard error unless set otherwise) as "file:line :: text", with the
// level named for warnings, errors and debug output. Lines below the set
// level are dropped before they are formatted. Thread-safe: a line is
// written whole, never interleaved with another thread's.
//
// Never pass secrets (link keys, passwords, tokens, URL user-info) to it.
#ifndef CVLOG_H
#define CVLOG_H

#include <cstdarg>
#include <cstdio>

enum class CVLogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Lines at this level or above are written; Info unless set.
void CVLogSetLevel(CVLogLevel level);
CVLogLevel CVLogGetLevel();
bool CVLogEnabled(CVLogLevel level);

// Where lines go; null sets standard error again. The caller keeps the
// stream open while it is set.
void CVLogSetStream(std::FILE* stream);

void CVLogWrite(CVLogLevel level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same with the arguments already collected, for printf-like functions
// that pass their text on.
void CVLogWriteV(CVLogLevel level, const char* file, int line, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

#define CV_LOG_AT(level, ...)                                                                                         \
    do {                                                                                                              \
        if (CVLogEnabled(level))                                                                                      \
            CVLogWrite(level, __FILE__, __LINE__, __VA_ARGS__);                                                       \
    } while (0)

#define CV_LOG_DEBUG(...) CV_LOG_AT(CVLogLevel::Debug, __VA_ARGS__)
#define CV_LOG_INFO(...) CV_LOG_AT(CVLogLevel::Info, __VA_ARGS__)
#define CV_LOG_WARNING(...) CV_LOG_AT(CVLogLevel::Warning, __VA_ARGS__)
#define CV_LOG_ERROR(...) CV_LOG_AT(CVLogLevel::Error, __VA_ARGS__)

#endif
