/* Serial-flash update mode (HIDSFU): binary command reports on interrupt
 * OUT 0x02, status reports on interrupt IN 0x81; the partition erase with
 * its progress pacer. Internal to the USB library. */
#ifndef SFU_H
#define SFU_H

#include "device_libusb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HIDSFU_COMMAND_SIZE 1023
#define HIDSFU_STATUS_SIZE 64
#define HIDSFU_STATUS_DATA 59
#define HIDSFU_WRITE_CHUNK 1018        /* 1023-byte report less 5 header bytes */
#define HIDSFU_MAX_FILE_NAME 1021      /* name and its zero byte */
#define HIDSFU_SIGNATURE_SIZE 140
#define HIDSFU_CRC_OFFSET 136          /* the four signature bytes the device checks */

enum {
    HIDSFU_REPORT = 0x01,
    HIDSFU_CMD_SWITCH_MODE = 1,
    HIDSFU_CMD_ERASE = 2,
    HIDSFU_CMD_WRITE = 3,
    HIDSFU_CMD_SIGNATURE = 4,
    HIDSFU_CMD_VERIFY = 5,
    HIDSFU_CMD_READ_FILE = 6
};

enum {
    HIDSFU_STATUS_DONE = 0,            /* also: last part of a file */
    HIDSFU_STATUS_BUSY = 1,            /* also: more of the file follows */
    HIDSFU_STATUS_READ_FAILED = 2,
    HIDSFU_STATUS_UNREAD = 0xFF        /* preset before every read */
};

typedef struct hid_command_t {
    unsigned char report;              /* HIDSFU_REPORT */
    unsigned char command;
    unsigned char data[HIDSFU_COMMAND_SIZE - 2];
} hid_command_t;

typedef struct hid_status_t {
    unsigned char unused[2];
    unsigned char status;
    unsigned char sequence;            /* read-file answers: 0, 1, 2, ... (8 bits) */
    unsigned char count;               /* data bytes in this report */
    unsigned char data[HIDSFU_STATUS_DATA];
} hid_status_t;

/* Waits the device imposes; the totals keep a device that answers "busy"
 * for ever from holding the USB mutex for ever. */
#define HIDSFU_ACK_TIMEOUT_MS 120000
#define HIDSFU_COMMAND_BUDGET_MS 330000
#define HIDSFU_ERASE_TIMEOUT_MS 330000
#define HIDSFU_MAX_BUSY_REPORTS 10000
#define HIDSFU_FILE_REPORT_TIMEOUT_MS 5000
#define HIDSFU_FILE_BUDGET_MS 60000
#define HIDSFU_ERASE_STEPS 60

int SendHIDSFUCommand(const hid_command_t *command, UsbApiLock *lock);
int GetHIDSFUCommandStatus(hid_status_t *status, int timeoutMs, UsbApiLock *lock);
eUsbApiStatus WaitForHIDSFUCommandResponse(UsbApiLock *lock);
eUsbApiStatus RunHIDSFUCommand(const hid_command_t *command, UsbApiLock *lock);

device *WaitForDeviceToDisappearThenReappearLocked(const char *location);

eUsbApiStatus UsbApiEraseSerialFlashPartition(unsigned long index, void *context, UsbApiProgressCallback callback,
                                              float startPercent, float endPercent, unsigned steps,
                                              UsbApiLock *lock);
eUsbApiStatus UsbApiWriteSerialFlashPartition(const char *location, unsigned long index, const unsigned char *data,
                                              unsigned long dataLength, const unsigned char *signature,
                                              unsigned long signatureLength, void *context,
                                              UsbApiProgressCallback callback, float startPercent, float endPercent,
                                              UsbApiLock *lock);
/* *length: capacity of buffer in, bytes read out. */
eUsbApiStatus ReadFileLocked(const char *name, unsigned char *buffer, unsigned long *length, UsbApiLock *lock);

/* Progress pacer: calls callback(context, percent, 0) from a thread of its
 * own, once a second over `steps` steps from start to end, and end once
 * more when stopped or done. */
typedef struct ProgressThread ProgressThread;
ProgressThread *ProgressThreadStart(void *context, UsbApiProgressCallback callback, unsigned startPercent,
                                    unsigned endPercent, unsigned steps);
/* Requests the stop, waits until the pacer has given its last value, frees it. */
void ProgressThreadStopAndDelete(ProgressThread *pacer);

#ifdef __cplusplus
}
#endif

#endif
