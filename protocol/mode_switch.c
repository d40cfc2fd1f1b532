/* Explicit mode switches: HID <-> HCI (switch command, USB reset), HID ->
 * serial-flash update mode ("AT+CVSF_DFU") and back out of it (switch-mode
 * command). Every switch makes the device leave the bus and come back, so the
 * handle's device is closed and replaced each time. */
#include "sfu.h"
#include "usbapi_internal.h"

#define SWITCH_POLLS 20
#define SWITCH_POLL_MS 100
#define SWITCH_TO_MODE_ATTEMPTS 50
#define SWITCH_TO_MODE_PAUSE_MS 100
#define BUS_EVENT_POLLS 501
#define BUS_EVENT_POLL_MS 10

static const char s_toSerialFlashMode[] = "AT+CVSF_DFU";

static const char *where(const char *location) { return location ? location : "(any)"; }

static void empty_handle(UsbApiLock *lock)
{
    device_close(lock->device);
    lock->device = NULL;
    lock->mode = USBAPI_MODE_NONE;
}

static void store_device(UsbApiLock *lock, device *dev)
{
    lock->device = dev;
    lock->mode = GetDeviceMode(dev);
}

/* Makes the handle hold a device, looking one up at the location when it
 * holds none; 0 (after asking the host to re-enumerate) when there is none. */
static int hold_device(const char *location, UsbApiLock *lock)
{
    device_init();
    if (lock->device)
        return 1;
    device *found = PeekDeviceLocked(1, location, NULL);
    if (!found) {
        rescan_hardware_win32();
        return 0;
    }
    store_device(lock, found);
    return 1;
}

/* What counts as arrival after a switch command. */
typedef int (*SwitchArrival)(device *dev);

/* Only the HCI form counts: a device that ignored the command is still
 * there in HID form, and that is no switch. */
static int arrived_in_hci(device *dev) { return GetDeviceMode(dev) == USBAPI_MODE_HCI; }

/* Any form but the HCI/DFU one counts. One still in HCI form may not have
 * left the bus yet after the reset, so polling goes on within the window. */
static int arrived_out_of_hci(device *dev) { return GetPID(dev) != USBAPI_PID_HCI_OR_DFU; }

/* Polls the location for the device in the form the switch was to bring it
 * to and stores it in the handle; 0 when it did not turn up in time. */
static int await_switch(const char *location, UsbApiLock *lock, SwitchArrival arrived, const char *form)
{
    for (int poll = 0; poll < SWITCH_POLLS; poll++) {
        device *dev = PeekDeviceLocked(1, location, NULL);
        if (dev && arrived(dev)) {
            store_device(lock, dev);
            USBAPI_LOG_DEBUG("%s took %d ms to switch to %s\n", where(location), poll * SWITCH_POLL_MS, form);
            return 1;
        }
        device_close(dev);
        UsbClockSleepMs(SWITCH_POLL_MS);
        rescan_hardware_win32();
    }
    return 0;
}

eUsbApiStatus UsbApiSwitchOutOfHID(const char *location, UsbApiLock *callers)
{
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiSwitchOutOfHID", &own);
    if (!lock)
        return e_usbapi_os_call_failed;

    eUsbApiStatus result = e_usbapi_no_headset;
    if (!hold_device(location, lock))
        goto done;
    if (GetPID(lock->device) == USBAPI_PID_HCI_OR_DFU) {
        int dfu = device_is_dfu(lock->device);
        empty_handle(lock);
        result = dfu ? e_usbapi_headset_found_in_dfu : e_usbapi_os_call_failed;
        goto done;
    }

    empty_handle(lock);
    eUsbApiStatus failure = forceToHCI(location) ? e_usbapi_os_call_failed : e_usbapi_no_headset;
    if (await_switch(location, lock, arrived_in_hci, "HCI")) {
        result = e_usbapi_ok;
    } else {
        result = failure;
        USBAPI_LOG_ERROR("failed to find %s after %d ms after switching to hci\n", where(location),
                         SWITCH_POLLS * SWITCH_POLL_MS);
    }
done:
    UsbApiLeaveOwnLock(own);
    return result;
}

eUsbApiStatus UsbApiSwitchBackToHID(const char *location, UsbApiLock *callers)
{
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiSwitchBackToHID", &own);
    if (!lock)
        return e_usbapi_os_call_failed;

    eUsbApiStatus result = e_usbapi_no_headset;
    if (!hold_device(location, lock))
        goto done;
    if (GetPID(lock->device) != USBAPI_PID_HCI_OR_DFU) {
        result = e_usbapi_os_call_failed;
        goto done;
    }

    device_reset(lock->device);
    empty_handle(lock);
    if (await_switch(location, lock, arrived_out_of_hci, "HID"))
        result = e_usbapi_ok;
    else
        USBAPI_LOG_ERROR("%s: switched back to HID but failed to find device after %d ms\n", where(location),
                         SWITCH_POLLS * SWITCH_POLL_MS);
done:
    UsbApiLeaveOwnLock(own);
    return result;
}

eUsbApiStatus UsbApiSwitchToMode(const char *location, int mode, int flags, UsbApiLock *lock)
{
    if (mode != 0 && mode != 1) {
        USBAPI_LOG_ERROR("Invalid mode %d for %s to switch to\n", mode, where(location));
        return e_usbapi_invalid_args;
    }
    long long start = elapsedMS();
    for (int attempt = 0; attempt < SWITCH_TO_MODE_ATTEMPTS; attempt++) {
        eUsbApiStatus r = mode == 1 ? UsbApiSwitchOutOfHID(location, lock) : UsbApiSwitchBackToHID(location, lock);
        if (r != e_usbapi_no_headset) {
            if (r != e_usbapi_ok) {
                USBAPI_LOG_ERROR("Unexpected error %d switching to mode %d\n", r, mode);
                return r;
            }
            USBAPI_LOG_DEBUG("Found %s in mode %d %lld ms after switch\n", where(location), mode, elapsedMS() - start);
            return e_usbapi_ok;
        }
        if (!(flags & 1)) {
            USBAPI_LOG_ERROR("%s not found & is not expected to be missing\n", where(location));
            return e_usbapi_no_headset;
        }
        UsbClockSleepMs(SWITCH_TO_MODE_PAUSE_MS);
    }
    return e_usbapi_no_headset;
}

/* The mode of the handle's device, looking the device up when the handle
 * holds none. */
static int current_mode(const char *location, UsbApiLock *lock)
{
    if (!UsbApiPeekDevice(location, lock))
        return USBAPI_MODE_NONE;
    return GetDeviceMode(lock->device);
}

eUsbApiStatus UsbApiSwitchToHCI(const char *location, UsbApiLock *lock)
{
    if (!location || !lock)
        return e_usbapi_invalid_args;
    switch (current_mode(location, lock)) {
    case USBAPI_MODE_HIDSFU:
        return UsbApiSwitchMode_HIDSFU_to_HCI(location, lock) ? e_usbapi_ok : e_usbapi_switch_hidsfu_to_hci_failed;
    case USBAPI_MODE_HCI:
        return e_usbapi_ok;
    case USBAPI_MODE_HID:
        return UsbApiSwitchOutOfHID(location, lock) == e_usbapi_ok ? e_usbapi_ok : e_usbapi_switch_hid_to_hci_failed;
    default:
        return e_usbapi_unexpected_mode;
    }
}

eUsbApiStatus UsbApiSwitchToHIDSFU(const char *location, UsbApiLock *lock)
{
    if (!location || !lock)
        return e_usbapi_invalid_args;
    switch (current_mode(location, lock)) {
    case USBAPI_MODE_HIDSFU:
        return e_usbapi_ok;
    case USBAPI_MODE_HCI:
        if (UsbApiSwitchBackToHID(location, lock) != e_usbapi_ok)
            return e_usbapi_switch_hci_to_hid_failed;
        return UsbApiSwitchMode_HID_to_HIDSFU(location, lock) ? e_usbapi_ok : e_usbapi_switch_hid_to_hidsfu_failed;
    case USBAPI_MODE_HID:
        return UsbApiSwitchMode_HID_to_HIDSFU(location, lock) ? e_usbapi_ok : e_usbapi_switch_hid_to_hidsfu_failed;
    default:
        return e_usbapi_unexpected_mode;
    }
}

device *WaitForDeviceToDisappearThenReappearLocked(const char *location)
{
    if (!location)
        return NULL;
    int gone = 0;
    int poll;
    for (poll = 0; poll < BUS_EVENT_POLLS; poll++) {
        device *dev = PeekDeviceLocked(poll == 0, location, NULL);
        if (!dev) {
            gone = 1;
            break;
        }
        device_close(dev);
        UsbClockSleepMs(BUS_EVENT_POLL_MS);
    }
    if (!gone) {
        USBAPI_LOG_WARNING("Timeout waiting for device %s to disappear, after %d ms\n", location,
                           poll * BUS_EVENT_POLL_MS);
        return NULL;
    }
    USBAPI_LOG_DEBUG("Device %s disappeared after %d ms\n", location, poll * BUS_EVENT_POLL_MS);
    for (poll = 0; poll < BUS_EVENT_POLLS; poll++) {
        device *dev = PeekDeviceLocked(1, location, NULL);
        if (dev) {
            USBAPI_LOG_DEBUG("Device %s reappeared after %d ms\n", location, poll * BUS_EVENT_POLL_MS);
            return dev;
        }
        UsbClockSleepMs(BUS_EVENT_POLL_MS);
    }
    USBAPI_LOG_ERROR("Timeout waiting for device %s to reappear, after %d ms\n", location, poll * BUS_EVENT_POLL_MS);
    return NULL;
}

/* After a switch command: the device comes back; 1 when it is in the
 * expected mode (USBAPI_MODE_NONE: any). */
static int take_reappeared(const char *location, UsbApiLock *lock, int expected)
{
    empty_handle(lock);
    device *dev = WaitForDeviceToDisappearThenReappearLocked(location);
    if (!dev)
        return 0;
    store_device(lock, dev);
    if (expected != USBAPI_MODE_NONE && lock->mode != expected) {
        USBAPI_LOG_ERROR("device %s came back in mode %d instead of %d\n", location, lock->mode, expected);
        return 0;
    }
    return 1;
}

int UsbApiSwitchMode_HID_to_HIDSFU(const char *location, UsbApiLock *lock)
{
    if (!location || !lock || !lock->device || GetDeviceMode(lock->device) != USBAPI_MODE_HID)
        return 0;
    if (bulk_endpoint_found(lock->device, EP_BULK0_OUT))
        device_send_command_to_bulk_endpoint(lock->device, s_toSerialFlashMode, EP_BULK0_OUT);
    else
        device_hid_set_report(lock->device, 0, s_toSerialFlashMode, sizeof s_toSerialFlashMode);
    return take_reappeared(location, lock, USBAPI_MODE_HIDSFU);
}

int UsbApiSwitchMode_HIDSFU_to_Mode(const char *location, int mode, UsbApiLock *lock)
{
    if (!location || !lock || !lock->device || GetDeviceMode(lock->device) != USBAPI_MODE_HIDSFU)
        return 0;
    if (!device_sfu_to_mode(lock->device, mode))
        return 0;
    static const int expected[3] = { USBAPI_MODE_HCI, USBAPI_MODE_HID, USBAPI_MODE_NONE };
    return take_reappeared(location, lock, mode >= 0 && mode <= 2 ? expected[mode] : USBAPI_MODE_NONE);
}

int UsbApiSwitchMode_HIDSFU_to_HCI(const char *location, UsbApiLock *lock)
{
    return UsbApiSwitchMode_HIDSFU_to_Mode(location, 0, lock);
}

int UsbApiSwitchMode_HIDSFU_to_HID(const char *location, UsbApiLock *lock)
{
    return UsbApiSwitchMode_HIDSFU_to_Mode(location, 1, lock);
}

int UsbApiSwitchMode_HIDSFU_to_SFLASH(const char *location, UsbApiLock *lock)
{
    return UsbApiSwitchMode_HIDSFU_to_Mode(location, 2, lock);
}
