/* Diagnostics of the USB library.
 *
 * Every diagnostic is one line with a level and the file and line that wrote
 * it. By default lines at info level and above go to standard error as
 * "file:line :: level: text" ("file:line :: text" at info level), the form
 * of the application's own log. A program can take the lines instead (for
 * example into its own log facility) by installing a sink. */
#ifndef USBAPI_LOG_H
#define USBAPI_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum UsbApiLogLevel {
    USBAPI_LOG_LEVEL_DEBUG = 0,
    USBAPI_LOG_LEVEL_INFO = 1,
    USBAPI_LOG_LEVEL_WARNING = 2,
    USBAPI_LOG_LEVEL_ERROR = 3
} UsbApiLogLevel;

/* Receives one diagnostic line: its level, the library source file (base
 * name) and line, and the text without a line end. May be called from any
 * thread that calls into the library (and from the erase's pacer thread). */
typedef void (*UsbApiLogSink)(void *context, UsbApiLogLevel level, const char *file, int line, const char *text);

/* Lines below this level are dropped before they are formatted; info unless set. */
void UsbApiSetLogLevel(UsbApiLogLevel level);
UsbApiLogLevel UsbApiGetLogLevel(void);
/* Installs a sink; NULL restores standard error. Install it before any
 * thread uses the library. */
void UsbApiSetLogSink(UsbApiLogSink sink, void *context);

#ifdef __cplusplus
}
#endif

#endif
