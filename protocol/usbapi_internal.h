/* Internals shared by the files of the USB library. */
#ifndef USBAPI_INTERNAL_H
#define USBAPI_INTERNAL_H

#include "device_libusb.h"

#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Diagnostics: one line each, with its level and the writing file and line
 * (usbapi_log.h). Debug lines cost nothing unless the level is lowered. */
#define USBAPI_LOG_AT(level, ...)                                                                                      \
    do {                                                                                                               \
        if (usbapi_log_enabled(level))                                                                                 \
            usbapi_log(level, __FILE__, __LINE__, __VA_ARGS__);                                                        \
    } while (0)
#define USBAPI_LOG_DEBUG(...) USBAPI_LOG_AT(USBAPI_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define USBAPI_LOG_INFO(...) USBAPI_LOG_AT(USBAPI_LOG_LEVEL_INFO, __VA_ARGS__)
#define USBAPI_LOG_WARNING(...) USBAPI_LOG_AT(USBAPI_LOG_LEVEL_WARNING, __VA_ARGS__)
#define USBAPI_LOG_ERROR(...) USBAPI_LOG_AT(USBAPI_LOG_LEVEL_ERROR, __VA_ARGS__)
int usbapi_log_enabled(UsbApiLogLevel level);
void usbapi_log(UsbApiLogLevel level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Process-wide USB mutex with holder record. */
void UsbApiMutexLock(void);
void UsbApiMutexUnlock(void);
void UsbApiMutexLockImpl(void);
void UsbApiMutexUnlockImpl(void);
/* Sets/clears the name of the operation holding the mutex (holder only). */
void UsbApiRecordCall(const char *name);
void UsbApiClearCall(void);
/* Name recorded for the current holder, or NULL. */
const char *UsbApiLastCall(void);
/* 1 when the calling thread holds the USB mutex. */
int UsbApiMutexHeldByMe(void);

UsbApiLock *UsbApiCreateLockImpl(void);
void UsbApiFreeLockImpl(UsbApiLock *lock);

/* Entry points with an optional lock: returns the caller's handle, or a
 * handle of its own recorded under name (*own set); NULL when none could
 * be made. UsbApiLeaveOwnLock frees an own handle (closing its device). */
UsbApiLock *UsbApiEnterOwnLock(UsbApiLock *callers, const char *name, UsbApiLock **own);
void UsbApiLeaveOwnLock(UsbApiLock *own);

/* Rescans and searches the location with any interface; *mode receives
 * the found device's mode. */
device *PeekDeviceLocked(int reinit, const char *location, int *mode);
void UpdateDeviceMode(UsbApiLock *lock);
int GetDeviceMode(device *dev);

/* Location search with HID then DFU criteria (presence checks). */
device *FindHeadsetLocked(int reinit, const char *location);

/* Milliseconds on the monotonic clock seam. */
long long elapsedMS(void);

#ifdef __cplusplus
}
#endif

#endif
