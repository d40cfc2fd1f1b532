/*
 * Translates log levels in both directions between the application and the USB library, and
 * forwards the library's lines to CVLogWrite. The application's level is copied once, at
 * installation.
 */
#include "usb/CVUsbLogBridge.h"

#include "base/CVLog.h"
#include "usbapi_log.h"

namespace {

CVLogLevel ToCVLevel(UsbApiLogLevel level)
{
    switch (level) {
    case USBAPI_LOG_LEVEL_DEBUG:
        return CVLogLevel::Debug;
    case USBAPI_LOG_LEVEL_INFO:
        return CVLogLevel::Info;
    case USBAPI_LOG_LEVEL_WARNING:
        return CVLogLevel::Warning;
    case USBAPI_LOG_LEVEL_ERROR:
        break;
    }
    // A value outside the four levels also ends here, so it is logged as an error rather than
    // lost.
    return CVLogLevel::Error;
}

UsbApiLogLevel ToUsbLevel(CVLogLevel level)
{
    switch (level) {
    case CVLogLevel::Debug:
        return USBAPI_LOG_LEVEL_DEBUG;
    case CVLogLevel::Info:
        return USBAPI_LOG_LEVEL_INFO;
    case CVLogLevel::Warning:
        return USBAPI_LOG_LEVEL_WARNING;
    case CVLogLevel::Error:
        break;
    }
    return USBAPI_LOG_LEVEL_ERROR;
}

extern "C" void ForwardUsbLine(void*, UsbApiLogLevel level, const char* file, int line, const char* text)
{
    // The text goes in as an argument, so percent signs in it are not read as format directives.
    CVLogWrite(ToCVLevel(level), file, line, "%s", text);
}

} // namespace

void CVUsbLogBridgeInstall()
{
    UsbApiSetLogLevel(ToUsbLevel(CVLogGetLevel()));
    UsbApiSetLogSink(ForwardUsbLine, nullptr);
}
