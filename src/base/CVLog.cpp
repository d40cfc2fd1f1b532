/*
 * Builds each message as one finished string and then writes it with a single call under a lock.
 * The level is an atomic read outside that lock, and formatting happens outside it too, so threads
 * wait for each other only around the stream pointer and the output. CVLogWrite just collects its
 * arguments for CVLogWriteV, which does the work.
 */
#include "base/CVLog.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<int> g_level{static_cast<int>(CVLogLevel::Info)};
std::mutex g_streamLock;
std::FILE* g_stream = nullptr; // null: standard error

const char* BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* LevelTag(CVLogLevel level)
{
    switch (level) {
    case CVLogLevel::Debug:
        return "debug: ";
    case CVLogLevel::Warning:
        return "warning: ";
    case CVLogLevel::Error:
        return "error: ";
    case CVLogLevel::Info:
        break;
    }
    return "";
}

} // namespace

void CVLogSetLevel(CVLogLevel level)
{
    g_level.store(static_cast<int>(level));
}

CVLogLevel CVLogGetLevel()
{
    return static_cast<CVLogLevel>(g_level.load());
}

bool CVLogEnabled(CVLogLevel level)
{
    return static_cast<int>(level) >= g_level.load();
}

void CVLogSetStream(std::FILE* stream)
{
    // Waits for a line being written, so once this returns the log no longer uses the previous
    // stream.
    std::lock_guard<std::mutex> hold(g_streamLock);
    g_stream = stream;
}

void CVLogWrite(CVLogLevel level, const char* file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    CVLogWriteV(level, file, line, format, args);
    va_end(args);
}

void CVLogWriteV(CVLogLevel level, const char* file, int line, const char* format, va_list args)
{
    // Tested here as well because the USB printers call this directly, without going through the
    // macros.
    if (!CVLogEnabled(level) || !format)
        return;

    char head[256];
    std::snprintf(head, sizeof head, "%s:%d :: %s", BaseName(file ? file : "?"), line, LevelTag(level));
    std::string text(head);

    // The measuring pass uses up args, so the formatting pass needs a copy taken beforehand.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    if (length > 0) {
        // length leaves out the terminator: for "abc" it is 3, four bytes are written, and resize
        // drops the last.
        std::string body(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(&body[0], body.size(), format, again);
        body.resize(static_cast<size_t>(length));
        text += body;
    }
    va_end(again);
    // Message texts often end in a newline of their own; a line has one.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    text += '\n';

    std::lock_guard<std::mutex> hold(g_streamLock);
    std::FILE* out = g_stream ? g_stream : stderr;
    std::fputs(text.c_str(), out);
    std::fflush(out);
}
