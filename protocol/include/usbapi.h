/* Corvane USB device protocol library.
 *
 * Plain functions over the libusb 0.1 API. Every operation on one of the
 * maker's devices (vendor 0x1F6F) goes through here, under one process-wide
 * USB mutex. */
#ifndef USBAPI_H
#define USBAPI_H

#include "usbapi_log.h"
#include "usbapi_products.h"
#include "usbclock.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every entry point: 0 and small positive values report success or
 * information, negative values are errors. Texts: UsbApiStatusString. */
typedef enum eUsbApiStatus {
    e_usbapi_ok = 0,
    e_usbapi_completed_ok = 1,
    e_usbapi_headset_found = 2,
    e_usbapi_headset_found_in_dfu = 3,
    e_usbapi_headset_detached = 4,
    e_usbapi_switch_hidsfu_to_hci_failed = -78,
    e_usbapi_switch_hidsfu_to_hid_failed = -79,
    e_usbapi_switch_hid_to_hidsfu_failed = -80,
    e_usbapi_switch_hid_to_hci_failed = -81,
    e_usbapi_switch_hci_to_hid_failed = -82,
    e_usbapi_unexpected_mode = -83,
    e_usbapi_backup_unknown_error = -84,
    e_usbapi_backup_too_big = -85,
    e_usbapi_backup_no_memory = -86,
    e_usbapi_backup_failed = -87,
    e_usbapi_download_unknown_error = -88,
    e_usbapi_download_manifest_failed = -89,
    e_usbapi_download_control_failed = -90,
    e_usbapi_download_failed = -91,
    e_usbapi_not_executed = -92,
    e_usbapi_no_headset = -93,
    e_usbapi_general_error = -94,
    e_usbapi_buffer_too_small = -95,
    e_usbapi_not_found = -96,
    e_usbapi_no_memory = -97,
    e_usbapi_invalid_args = -98,
    e_usbapi_not_initialized = -99,
    e_usbapi_no_endpoints = -193,
    e_usbapi_cannot_exit_dfu = -194,
    e_usbapi_cannot_detach = -195,
    e_usbapi_no_device_descriptor = -196,
    e_usbapi_cannot_open_interface = -197,
    e_usbapi_open_failed = -198,
    e_usbapi_os_call_failed = -199,
    e_usbapi_crc_failed = -295,
    e_usbapi_suffix_bcd_mismatch = -296,
    e_usbapi_suffix_pid_mismatch = -297,
    e_usbapi_suffix_vid_mismatch = -298,
    e_usbapi_suffix_signature = -299,
    e_usbapi_sfu_validation_error = -384,
    e_usbapi_sfu_signature_error = -385,
    e_usbapi_sfu_ack_error = -386,
    e_usbapi_sfu_send_write_error = -387,
    e_usbapi_sfu_erase_failed = -388,
    e_usbapi_sfu_erase_status_error = -389,
    e_usbapi_sfu_send_erase_error = -390,
    e_usbapi_sfu_mount_failed = -391,
    e_usbapi_sfu_unmount_failed = -392,
    e_usbapi_sfu_read_sequence_mismatch = -393,
    e_usbapi_sfu_read_failed = -394,
    e_usbapi_sfu_read_status_error = -395,
    e_usbapi_sfu_send_read_error = -396,
    e_usbapi_sfu_command_failed = -397,
    e_usbapi_sfu_status_error = -398,
    e_usbapi_sfu_send_command_error = -399,
} eUsbApiStatus;

/* Device modes: the form in which a device presents itself on the bus. */
enum {
    USBAPI_MODE_NONE = 0,
    USBAPI_MODE_HID = 1,
    USBAPI_MODE_HCI = 2,
    USBAPI_MODE_DFU = 3,
    USBAPI_MODE_HIDSFU = 4
};

/* Progress callback of long operations: caller's context, percent, status. */
typedef void (*UsbApiProgressCallback)(void *context, int percent, eUsbApiStatus status);

struct usb_device;          /* libusb 0.1 device (usb.h) */
typedef struct device device; /* an open, claimed device of the device layer */

/* Lock handle: while it lives, its creator holds the process-wide USB mutex
 * and may keep one device open and claimed across calls. */
typedef struct UsbApiLock {
    int ownsMutex;          /* 1 when this handle holds the USB mutex */
    struct device *device;  /* device kept open between calls, or NULL */
    int mode;               /* last known USBAPI_MODE_* of that device, 0 unknown */
} UsbApiLock;

/* What a bus-walk filter tells the walker: which alternate setting to open.
 * configuration == -1: do not open the device. */
typedef struct filter_result {
    int configuration;
    int interface;
    int altsetting;
    int interface_number;
} filter_result;

typedef int (*UsbApiFilterCallback)(struct usb_device *dev, void *user, filter_result *result);
/* `location` is the device's location (get_device_physical_location). */
typedef void (*UsbApiFoundCallback)(struct usb_device *dev, const char *location, void *user);
/* Receives ownership of the opened handle (free it with device_close). */
typedef void (*UsbApiOpenedCallback)(device *dev, void *user);

/* ---- frame ---- */

/* Fixed text of a status code; "Unknown error" for any other value. */
const char *UsbApiStatusString(eUsbApiStatus status);

/* Takes the USB mutex (blocking) and returns a handle that keeps it until
 * UsbApiFreeLock. name is recorded for deadlock diagnostics. */
UsbApiLock *UsbApiCreateLock(const char *name);
/* Closes the handle's device, releases the mutex, frees the handle. */
void UsbApiFreeLock(UsbApiLock *lock);

/* In the entry points below a NULL lock means: take the USB mutex for this
 * call only (and close whatever the call opened before returning). A NULL
 * location means the first of the maker's devices. */

/* 1 when the handle holds a device or the device at location was found and
 * stored in it; 0 otherwise (also for a NULL handle). */
int UsbApiPeekDevice(const char *location, UsbApiLock *lock);
/* 2 when the device is present in HID or DFU form, -93 when not, -199 when
 * no lock could be made. *needsManualSwitch: 1 for the dongle. */
eUsbApiStatus UsbApiIsHeadsetAttached(const char *location, UsbApiLock *lock, int *needsManualSwitch);
/* Rescans and walks every maker device under the USB mutex; returns 1. */
int UsbApiWalk(UsbApiFilterCallback filter, UsbApiFoundCallback found, UsbApiOpenedCallback opened,
               void *user);
/* 1 when the device at location is in DFU mode. */
int UsbApiIsDFU(const char *location, UsbApiLock *lock);
/* 1 and the ids and mode of the device at location, 0 when not found. */
int UsbApiGetVIDPid(const char *location, int *pid, int *vid, int *mode);
/* Frees a buffer that the library returned. */
void UsbApiFreeMem(void *buffer);

/* Told once per bus location (for the life of the process) when a maker's
 * device there is on the bus but this user may not open it (no udev rule
 * gives access). Called on the thread that tried to open it, with the USB
 * mutex held: the callback must only pass the news on. NULL removes it. */
typedef void (*UsbApiAccessDeniedCallback)(void *context, const char *location);
void UsbApiSetAccessDeniedCallback(UsbApiAccessDeniedCallback callback, void *context);
/* Explicit initialisation; 0. */
eUsbApiStatus UsbApiInit(void);
/* Closes a raw device handle. */
void UsbApiClose(device *dev);

int isLittleEndian(void);
/* The low 16 bits of value in little-endian order. */
int swapTwoLowestBytesToLE(int value);

/* ---- PS keys (device brought into HCI mode) and raw bulk transfers
 * (device brought into HID mode) ---- */

/* Values travel in byte form: each 16-bit word high byte first. */
/* 0 and a new buffer (free with UsbApiFreeMem) of *count bytes; -98, -93,
 * -199 (on a failed data read *buffer still holds a buffer to free). */
eUsbApiStatus UsbApiReadPSKeyBytes(const char *location, UsbApiLock *lock, uint16_t key, unsigned char **buffer,
                                   uint16_t *count);
/* 0; -98 (bad arguments, more than 112 words), -93, -94 (refused by the
 * device in every attempt). */
eUsbApiStatus UsbApiWritePSKeyBytes(const char *location, UsbApiLock *lock, uint16_t key, const unsigned char *data,
                                    uint16_t count);
/* 0; -93; -94 when the erase failed. */
eUsbApiStatus UsbApiErasePSKey(const char *location, UsbApiLock *lock, uint16_t key);
/* 0 and the next key after key in store 0..3; -98, -199, -93, -94. */
eUsbApiStatus UsbApiGetPSKeyNextAddress(const char *location, UsbApiLock *lock, int store, uint16_t key,
                                        uint16_t *next);
/* Channel 0 reads 0x86, channel 1 0x8A. *count: bytes wanted in, read out;
 * *buffer: a new buffer (free with UsbApiFreeMem) or NULL. */
eUsbApiStatus UsbApiReadBulkBytes(const char *location, UsbApiLock *lock, int channel, unsigned char **buffer,
                                  unsigned long *count, int timeoutMs);
/* Channel 0 writes 0x06, channel 1 0x0A. *count: bytes to write in,
 * written out. Without writeAll only the first piece is written. */
eUsbApiStatus UsbApiWriteBulkBytes(const char *location, UsbApiLock *lock, int channel, const unsigned char *data,
                                   unsigned long *count, int writeAll, int timeoutMs);

/* ---- device layer, as used by the discovery walker ---- */

/* Accepts the maker's devices; never asks the walker to open one. */
int UsbCorvaneDeviceFilter(struct usb_device *dev, void *user, filter_result *result);
int IsHIDreportsPID(int pid);
int IsHIDreportsPIDAutoswitch(int pid);
/* The device's location on the bus: its port path from sysfs ("1-1.4"),
 * which survives re-enumeration, or the library's file name where sysfs
 * does not know the device. The text lives until the thread's next call. */
const char *get_device_physical_location(struct usb_device *dev);
/* Opens the device and reads its serial number: malloc'ed text or NULL. */
char *read_device_serial_id(struct usb_device *dev);
int matches_device_location(const char *location, struct usb_device *dev);
/* "Corvane_" followed by exactly 12 hex digits. */
int isPotentiallySerialNumber(const char *text);
int device_is_dfu_raw(struct usb_device *dev);
int device_is_hci_raw(struct usb_device *dev);
int GetVID(device *dev);
int GetPID(device *dev);
void device_close(device *dev);

/* ---- DFU download and mode state machine ---- */

/* Checks a DFU file suffix: 0, -299 (form), -298 (vendor), -297 (product),
 * -296 (release) or -295 (CRC). An argument of 0xFFFF skips that comparison. */
eUsbApiStatus DfuValidateFirmware(const unsigned char *image, unsigned long length, int vendor, int product,
                                  int bcdDevice);
/* Writes a suffix with a valid CRC into the last 16 bytes; -299 when the
 * buffer is missing or shorter than 16 bytes, else 0. */
int DfuAddSuffix(unsigned char *buffer, unsigned long length, int vendor, int product, int bcdDevice);
/* 1 when the handle holds the device at location in the target mode
 * (1 HID, 2 HCI, 3 DFU) afterwards. */
int UsbApiGetDevice(const char *location, UsbApiLock *lock, int targetMode);
/* 1 when the handle holds the device at location in HID mode for its bulk
 * channels afterwards: found as it is, without the switch to HCI that the
 * HID search makes for the products the library switches on its own, or
 * reset out of HCI mode. */
int UsbApiGetBulkDevice(const char *location, UsbApiLock *lock);
/* The complete firmware update of the device at location. */
eUsbApiStatus UsbApiPerformUpdate(const char *location, const unsigned char *image, unsigned long length,
                                  void *context, UsbApiProgressCallback callback, int skipTransfer,
                                  float transferShare);
/* Keeps the host awake during a download (nothing to do on this platform). */
void PreventOSfromSleeping(void);

/* ---- mode switches and serial-flash update mode ---- */

/* One serial-flash partition to write; points to the caller's buffers. */
typedef struct SerialFlashPartition {
    unsigned long index;                /* partition 0 or 1 */
    const unsigned char *data;          /* the image; length 0: erase only */
    unsigned long dataLength;
    const unsigned char *signature;     /* 140 bytes; 136-139 the CRC the device checks */
    unsigned long signatureLength;
} SerialFlashPartition;

/* One file to read: *length is the buffer's capacity on entry and the
 * number of bytes read on return. */
typedef struct SerialFlashFileItem {
    unsigned char *buffer;
    unsigned long *length;
} SerialFlashFileItem;

/* From HID to HCI: 0; 3 already in DFU mode; -199 already in HCI mode (or
 * seen in HCI form but then lost); -93 not found or not switched. */
eUsbApiStatus UsbApiSwitchOutOfHID(const char *location, UsbApiLock *lock);
/* From HCI or DFU back to HID by a USB reset: 0; -93; -199 not in HCI/DFU form. */
eUsbApiStatus UsbApiSwitchBackToHID(const char *location, UsbApiLock *lock);
/* mode 1: out of HID into HCI; mode 0: back to HID; other modes -98. Flag
 * bit 0: the device may be missing for a while (50 tries 100 ms apart). */
eUsbApiStatus UsbApiSwitchToMode(const char *location, int mode, int flags, UsbApiLock *lock);
/* From any mode into HCI: 0, -78, -81, -83 (other mode), -98 (no location or handle). */
eUsbApiStatus UsbApiSwitchToHCI(const char *location, UsbApiLock *lock);
/* From any mode into serial-flash update mode: 0, -82, -80, -83, -98. */
eUsbApiStatus UsbApiSwitchToHIDSFU(const char *location, UsbApiLock *lock);
/* 1 when the handle's HID device came back in serial-flash update mode. */
int UsbApiSwitchMode_HID_to_HIDSFU(const char *location, UsbApiLock *lock);
/* Switch-mode command, mode 0 HCI, 1 HID, 2 serial flash; 1 when the
 * device came back (in HCI or HID form for modes 0 and 1). */
int UsbApiSwitchMode_HIDSFU_to_Mode(const char *location, int mode, UsbApiLock *lock);
int UsbApiSwitchMode_HIDSFU_to_HCI(const char *location, UsbApiLock *lock);
int UsbApiSwitchMode_HIDSFU_to_HID(const char *location, UsbApiLock *lock);
int UsbApiSwitchMode_HIDSFU_to_SFLASH(const char *location, UsbApiLock *lock);

SerialFlashPartition *UsbApiCreateStructSerialFlashPartition(unsigned long index, const unsigned char *data,
                                                             unsigned long dataLength,
                                                             const unsigned char *signature,
                                                             unsigned long signatureLength);
void UsbApiFreeStructSerialFlashPartition(SerialFlashPartition *partition);
/* Unmounts the partitions (PS key 0x25E6 = one zero word), erases and writes
 * each partition in serial-flash update mode, and mounts them again with the
 * priority words (1 to 3, their bytes as they lie in memory: high byte
 * first). Progress 0..100 through callback. The device ends in HCI mode. */
eUsbApiStatus UsbApiWriteSerialFlashPartitions(const char *location, SerialFlashPartition **partitions,
                                               unsigned long count, const uint16_t *priorities,
                                               unsigned long priorityWords, void *context,
                                               UsbApiProgressCallback callback, UsbApiLock *lock);
/* Reads named files of the serial flash; the device ends in HCI mode.
 * *length: capacity in, bytes read out; -95 when a file does not fit. */
eUsbApiStatus UsbApiReadFileFromSerialFlash(const char *location, const char *name, unsigned char *buffer,
                                            unsigned long *length, UsbApiLock *lock);
eUsbApiStatus UsbApiReadFilesFromSerialFlash(const char *location, const char *const *names,
                                             const SerialFlashFileItem *items, unsigned long count,
                                             UsbApiLock *lock);

#ifdef __cplusplus
}
#endif

#endif
