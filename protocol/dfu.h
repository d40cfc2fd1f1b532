/* DFU 1.0 requests, the block download and the mode state machine. */
#ifndef DFU_H
#define DFU_H

#include "device_libusb.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6
};

enum {
    DFU_STATE_APP_IDLE = 0,
    DFU_STATE_APP_DETACH = 1,
    DFU_STATE_DFU_IDLE = 2,
    DFU_STATE_DNBUSY = 4,
    DFU_STATE_DNLOAD_IDLE = 5,
    DFU_STATE_MANIFEST_SYNC = 6,
    DFU_STATE_MANIFEST = 7,
    DFU_STATE_MANIFEST_WAIT_RESET = 8,
    DFU_STATE_ERROR = 10
};

#define DFU_BLOCK_SIZE 1023
#define DFU_SUFFIX_SIZE 16
#define DFU_DETACH_TIMEOUT_MS 4920
/* Device-supplied poll time-outs reach 4.6 hours; no single wait under the
 * USB mutex may take longer than this. */
#define DFU_MAX_POLL_MS 60000
/* Total time a block may keep the device in dfuDNBUSY. */
#define DFU_BUSY_BUDGET_MS 120000
/* Polls a block may take while the device stays in dfuDNBUSY asking to be
 * polled again at once (poll time-out 0), where the time budget alone need
 * not end the wait. */
#define DFU_BUSY_MAX_IMMEDIATE_POLLS 12000
/* Time a device may go on reporting dfuMANIFEST-SYNC or dfuMANIFEST after
 * the announced manifestation time, polled at its poll time-out. */
#define DFU_MANIFEST_BUDGET_MS 60000
/* Shortest pause between those polls (a poll time-out of 0 means "at once"). */
#define DFU_MANIFEST_MIN_POLL_MS 10

typedef struct dfu_status {
    int status;                 /* bStatus, 0 = OK */
    unsigned pollTimeout;       /* bwPollTimeout, ms */
    int state;                  /* bState */
    int iString;
    long long requestTime;      /* when the status was requested, ms */
} dfu_status;

/* 1 and the status when 6 bytes came back. With minIntervalMs != -1 and a
 * previous state of dfuDNBUSY, waits until minIntervalMs after the previous
 * request (record's requestTime) first. */
int dfu_get_status(device *dev, dfu_status *status, long long minIntervalMs);
int dfu_get_state(device *dev, int *state);
eUsbApiStatus dfu_download_buffer(device *dev, const unsigned char *image, unsigned long length, void *context,
                                  UsbApiProgressCallback callback, int skipTransfer, float transferShare);
/* Reads the firmware back into buffer (capacity *length); *length receives
 * the bytes read plus a 16-byte suffix. */
eUsbApiStatus dfu_upload_buffer(device *dev, unsigned char *buffer, unsigned long *length, void *context,
                                UsbApiProgressCallback callback);
/* Brings the device at location into the target mode; closes *current first. */
device *device_state(device **current, int targetMode, const char *location);
int DumpCorvaneFilter(struct usb_device *dev, void *user, filter_result *result);
void ProcessBadDFUSerialId(struct usb_device *dev, const char *filename, void *counter);

#ifdef __cplusplus
}
#endif

#endif
