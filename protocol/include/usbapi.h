/* Corvane USB device protocol library.
 *
 * Plain functions over the libusb 0.1 API. Every operation on one of the
 * maker's devices (vendor 0x1F6F) goes through here, under one process-wide
 * USB mutex. */
#ifndef USBAPI_H
#define USBAPI_H

#include "usbclock.h"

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

/* Fixed text of a status code; "Unknown error" for any other value. */
const char *UsbApiStatusString(eUsbApiStatus status);

#ifdef __cplusplus
}
#endif

#endif
