/* The USB library's diagnostics: level filter, line framing, sink. */
#include "usbapi_internal.h"

#include <stdarg.h>
#include <stdatomic.h>

static atomic_int s_level = USBAPI_LOG_LEVEL_INFO;
static UsbApiLogSink s_sink;
static void *s_sinkContext;

void UsbApiSetLogLevel(UsbApiLogLevel level) { atomic_store(&s_level, (int)level); }

UsbApiLogLevel UsbApiGetLogLevel(void) { return (UsbApiLogLevel)atomic_load(&s_level); }

void UsbApiSetLogSink(UsbApiLogSink sink, void *context)
{
    s_sink = sink;
    s_sinkContext = context;
}

int usbapi_log_enabled(UsbApiLogLevel level) { return (int)level >= atomic_load(&s_level); }

static const char *level_tag(UsbApiLogLevel level)
{
    switch (level) {
    case USBAPI_LOG_LEVEL_DEBUG:
        return "debug: ";
    case USBAPI_LOG_LEVEL_WARNING:
        return "warning: ";
    case USBAPI_LOG_LEVEL_ERROR:
        return "error: ";
    case USBAPI_LOG_LEVEL_INFO:
        break;
    }
    return "";
}

void usbapi_log(UsbApiLogLevel level, const char *file, int line, const char *fmt, ...)
{
    /* The macros test the level before evaluating their arguments; this repeat covers direct
       calls. */
    if (!usbapi_log_enabled(level))
        return;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    /* Output past 1023 characters is cut off, and the buffer still ends in a null byte. */
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);

    /* A diagnostic is one line: the texts' own line ends go. */
    char *start = text;
    while (*start == '\n')
        start++;
    size_t length = strlen(start);
    /* Text made only of newlines is already empty here, and the length test then keeps start[-1]
       from being read. */
    while (length > 0 && start[length - 1] == '\n')
        start[--length] = '\0';

    /* A file given as protocol/usbapi_log.c is reported as usbapi_log.c; a path without a slash
       stays whole. */
    const char *slash = strrchr(file, '/');
    const char *base = slash ? slash + 1 : file;
    UsbApiLogSink sink = s_sink;
    if (sink) {
        /* The text lives in this call's stack buffer, so a sink that keeps it must copy it. */
        sink(s_sinkContext, level, base, line, start);
        return;
    }
    /* One call per line: stdio keeps it whole beside other threads' lines. */
    fprintf(stderr, "%s:%d :: %s%s\n", base, line, level_tag(level), start);
}
