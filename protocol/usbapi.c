/* USB API frame: the process-wide USB mutex and its lock handles, status
 * texts, the location search and the small query entry points. */
#define _GNU_SOURCE
#include "usbapi_internal.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>

/* Signed, so that a deadline minus the current time can go below zero instead of wrapping to a
   huge wait. */
long long elapsedMS(void) { return (long long)UsbClockNowMs(); }

/* ---------------------------------------------------------------- status texts */

typedef struct StatusText {
    eUsbApiStatus status;
    const char *text;
} StatusText;

/* Searched by value, so neither the order of entries nor gaps in the enum matter. A new status
   needs an entry here, or it reads as "Unknown error". */
static const StatusText s_statusTexts[] = {
    { e_usbapi_ok, "Operation successful" },
    { e_usbapi_completed_ok, "Operation completed OK (e.g. FW backup)" },
    { e_usbapi_headset_found, "Polling found a headset on the USB bus" },
    { e_usbapi_headset_found_in_dfu, "Polling found a headset present, but in DFU-mode" },
    { e_usbapi_headset_detached, "Polled headset is detached due to USB-resets" },
    { e_usbapi_switch_hidsfu_to_hci_failed, "Switch from HIDSFU to HCI mode failed" },
    { e_usbapi_switch_hidsfu_to_hid_failed, "Switch from HIDSFU to HID mode failed" },
    { e_usbapi_switch_hid_to_hidsfu_failed, "Switch from HID to HIDSFU mode failed" },
    { e_usbapi_switch_hid_to_hci_failed, "Switch from HID to HCI mode failed" },
    { e_usbapi_switch_hci_to_hid_failed, "Switch from HCI to HID mode failed" },
    { e_usbapi_unexpected_mode, "Unexpected device mode error" },
    { e_usbapi_backup_unknown_error, "DFU FW Backup unknown error" },
    { e_usbapi_backup_too_big, "DFU FW Backup did not fit in allocated buffer" },
    { e_usbapi_backup_no_memory, "DFU FW Backup could not allocate enough memory" },
    { e_usbapi_backup_failed, "DFU FW Backup failed" },
    { e_usbapi_download_unknown_error, "DFU FW Download unknown error" },
    { e_usbapi_download_manifest_failed, "DFU FW Download manifestation phase failed" },
    { e_usbapi_download_control_failed, "DFU FW Download control transfer failed" },
    { e_usbapi_download_failed, "DFU FW Download failed" },
    { e_usbapi_not_executed, "The API function could not be executed" },
    { e_usbapi_no_headset, "Polling did not detect any present headsets" },
    { e_usbapi_general_error, "General error, unspecified" },
    { e_usbapi_buffer_too_small, "A buffer or array or similar too small" },
    { e_usbapi_not_found, "Device or data not found" },
    { e_usbapi_no_memory, "Memory allocation failed" },
    { e_usbapi_invalid_args, "Invalid arguments to API function" },
    { e_usbapi_not_initialized, "USB API not properly initialized" },
    { e_usbapi_no_endpoints, "Could not get endpoints" },
    { e_usbapi_cannot_exit_dfu, "Could not exit dfu mode" },
    { e_usbapi_cannot_detach, "Could not change state to Detach" },
    { e_usbapi_no_device_descriptor, "Could not get the Device Descriptor" },
    { e_usbapi_cannot_open_interface, "Could not open a interface to the device" },
    { e_usbapi_open_failed, "The OpenDevice create file failed" },
    { e_usbapi_os_call_failed, "An host OS-specific function call failed" },
    { e_usbapi_crc_failed, "Firmware CRC check failed" },
    { e_usbapi_suffix_bcd_mismatch, "Suffix bcbDevice mismatch" },
    { e_usbapi_suffix_pid_mismatch, "Suffix Product ID mismatch" },
    { e_usbapi_suffix_vid_mismatch, "Suffix Vendor ID mismatch" },
    { e_usbapi_suffix_signature, "DFU suffix signature error" },
    { e_usbapi_sfu_validation_error, "SFU write partition validation error" },
    { e_usbapi_sfu_signature_error, "SFU write partition signature error" },
    { e_usbapi_sfu_ack_error, "SFU write partition ack error" },
    { e_usbapi_sfu_send_write_error, "SFU send write partition command error" },
    { e_usbapi_sfu_erase_failed, "SFU erase partition command failed" },
    { e_usbapi_sfu_erase_status_error, "SFU get erase partition command status error" },
    { e_usbapi_sfu_send_erase_error, "SFU send erase partition command error" },
    { e_usbapi_sfu_mount_failed, "SFU mount serial flash partitions failed" },
    { e_usbapi_sfu_unmount_failed, "SFU unmount serial flash partitions failed" },
    { e_usbapi_sfu_read_sequence_mismatch, "SFU read file command sequence mismatch" },
    { e_usbapi_sfu_read_failed, "SFU read file command failed" },
    { e_usbapi_sfu_read_status_error, "SFU get read file command status error" },
    { e_usbapi_sfu_send_read_error, "SFU send read file command error" },
    { e_usbapi_sfu_command_failed, "SFU command failed" },
    { e_usbapi_sfu_status_error, "SFU get command status error" },
    { e_usbapi_sfu_send_command_error, "SFU send command error" },
};

/* Never returns null. The texts are string constants, so the caller must not free them. */
const char *UsbApiStatusString(eUsbApiStatus status)
{
    for (size_t i = 0; i < sizeof s_statusTexts / sizeof s_statusTexts[0]; i++)
        if (s_statusTexts[i].status == status)
            return s_statusTexts[i].text;
    return "Unknown error";
}

/* ---------------------------------------------------------------- byte order */

static int s_littleEndian = -1;

int isLittleEndian(void)
{
    /* -1 means not probed yet; later calls use the stored answer. */
    if (s_littleEndian < 0) {
        const uint16_t probe = 1;
        /* The 16-bit value 1 has its 1 in the first byte only on a little-endian host. */
        s_littleEndian = *(const uint8_t *)&probe == 1;
    }
    return s_littleEndian;
}

/* 0x1234 stays 0x1234 on a little-endian host and becomes 0x3412 on a big-endian one, so its two
   bytes lie low byte first in memory either way. Higher bits are dropped. */
int swapTwoLowestBytesToLE(int value)
{
    int low = value & 0xFFFF;
    return isLittleEndian() ? low : ((low & 0xFF) << 8) | (low >> 8);
}

/* ---------------------------------------------------------------- the USB mutex */

static pthread_mutex_t s_UsbApiMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
/* Holder identity: the address of a thread-local tag, 0 when nobody holds it.
 * Atomic because the re-entry check reads it before taking the mutex. */
static _Thread_local char s_threadTag;
static atomic_uintptr_t s_lockHolder;
/* Nesting depth of the holder, so that the record survives re-entry. */
static int s_lockDepth;
/* Written and read only by the holder. */
static const char *lastAPICall;

/* Each running thread has its own copy of the tag, so the address identifies it and can never
   equal the 0 that means no holder. */
static uintptr_t this_thread(void) { return (uintptr_t)&s_threadTag; }

/* Can be asked without holding the mutex: a thread's own tag is stored by that thread alone, so
   other threads cannot make the answer wrong while it is being used. */
int UsbApiMutexHeldByMe(void) { return atomic_load(&s_lockHolder) == this_thread(); }

/* The mutex is recursive, so a second lock by the holder gets through after the warning. Each lock
   needs its own unlock. */
void UsbApiMutexLockImpl(void)
{
    if (UsbApiMutexHeldByMe())
        USBAPI_LOG_WARNING("DEADLOCK!!!!!!!!!!!!! @ %s\n", lastAPICall ? lastAPICall : "(none)");
    pthread_mutex_lock(&s_UsbApiMutex);
    /* Holder and depth are changed only while the mutex is held, so the plain int needs no atomic
       access. */
    atomic_store(&s_lockHolder, this_thread());
    s_lockDepth++;
}

void UsbApiMutexUnlockImpl(void)
{
    if (!UsbApiMutexHeldByMe()) {
        USBAPI_LOG_ERROR("UNLOCKED BY THREAD THAT DOESN'T OWN LOCK!!!!!!!!!!!!!\n");
        return; /* releasing another thread's mutex would corrupt it */
    }
    /* Only the outermost unlock clears the holder, and it does so before releasing the mutex.
       Afterwards another thread might already have stored its tag, and this line would wipe it. */
    if (--s_lockDepth == 0)
        atomic_store(&s_lockHolder, (uintptr_t)0);
    pthread_mutex_unlock(&s_UsbApiMutex);
}

void UsbApiMutexLock(void) { UsbApiMutexLockImpl(); }

void UsbApiMutexUnlock(void) { UsbApiMutexUnlockImpl(); }

/* Keeps the pointer, not a copy, so the name must stay valid while it is recorded; the calls in
   this file pass string literals. Ignored when the thread does not hold the mutex. */
void UsbApiRecordCall(const char *name)
{
    if (UsbApiMutexHeldByMe())
        lastAPICall = name;
}

void UsbApiClearCall(void)
{
    if (UsbApiMutexHeldByMe())
        lastAPICall = NULL;
}

/* Null can mean that nothing is recorded or that the asking thread is not the holder. */
const char *UsbApiLastCall(void) { return UsbApiMutexHeldByMe() ? lastAPICall : NULL; }

/* ---------------------------------------------------------------- lock handles */

UsbApiLock *UsbApiCreateLockImpl(void)
{
    /* Allocated before the mutex is taken, so a failure leaves nothing to undo. On success the
       function returns with the mutex held, and the handle must be freed on the same thread,
       because the unlock refuses any other. */
    UsbApiLock *lock = calloc(1, sizeof *lock);
    if (!lock)
        return NULL;
    UsbApiMutexLock();
    lock->ownsMutex = 1;
    lock->device = NULL;
    lock->mode = USBAPI_MODE_NONE;
    device_init();
    return lock;
}

/* Adds the caller's name to what UsbApiCreateLockImpl does. Meant to be paired with
   UsbApiFreeLock, which expects that name to be recorded. */
UsbApiLock *UsbApiCreateLock(const char *name)
{
    UsbApiLock *lock = UsbApiCreateLockImpl();
    if (!lock)
        return NULL;
    /* The mutex is held by now, so a name found here was left by an earlier call or belongs to an
       enclosing one on this thread. It is only logged, then replaced. */
    if (lastAPICall)
        USBAPI_LOG_WARNING(
            "POTENTIAL DEADLOCK!!!!! %s hasn't properly cleared lock record, but trying to acquire lock in %s\n",
            lastAPICall, name ? name : "(none)");
    lastAPICall = name;
    return lock;
}

/* Expects the call record to be empty already, as UsbApiFreeLock and UsbApiLeaveOwnLock make it; a
   name still there is cleared and logged. */
void UsbApiFreeLockImpl(UsbApiLock *lock)
{
    if (!lock)
        return;
    if (lock->ownsMutex && lastAPICall) {
        lastAPICall = NULL;
        USBAPI_LOG_WARNING(
            "place where lock was freed didn't unrecord the location recording where the lock was grabbed\n");
    }
    /* Closed while the mutex is still held, so another thread cannot start using the bus in the
       middle of it. */
    device_close(lock->device);
    lock->device = NULL;
    if (lock->ownsMutex)
        UsbApiMutexUnlock();
    free(lock);
}

void UsbApiFreeLock(UsbApiLock *lock)
{
    /* A null handle holds nothing: touching the record from a thread that
     * may not hold the mutex would race with the holder. */
    if (!lock)
        return;
    if (lock->ownsMutex) {
        if (!lastAPICall)
            USBAPI_LOG_WARNING("POTENTIAL DEADLOCK!!!!!!! Lock held but lost track of who had locked it\n");
        /* Cleared before the call below, which would otherwise warn about a name left behind. */
        lastAPICall = NULL;
    }
    UsbApiFreeLockImpl(lock);
}

/* Lets an entry point work with or without a caller's lock. A given lock is used as it is and *own
   stays null; otherwise a new one is made and returned in both places. A null result means that no
   lock could be made. */
UsbApiLock *UsbApiEnterOwnLock(UsbApiLock *callers, const char *name, UsbApiLock **own)
{
    *own = NULL;
    if (callers)
        return callers;
    *own = UsbApiCreateLockImpl();
    if (*own)
        UsbApiRecordCall(name);
    return *own;
}

/* Counterpart of UsbApiEnterOwnLock, to be called on every path after it succeeded. With a
   caller's lock own is null and nothing is released. */
void UsbApiLeaveOwnLock(UsbApiLock *own)
{
    if (!own)
        return;
    UsbApiClearCall();
    UsbApiFreeLockImpl(own);
}

/* ---------------------------------------------------------------- device modes */

int GetDeviceMode(device *dev)
{
    if (!dev)
        return USBAPI_MODE_NONE;
    /* Must come before the product ID test: that ID stands for HCI and DFU alike, so a device in
       DFU mode would be taken for HCI. */
    if (device_is_dfu(dev))
        return USBAPI_MODE_DFU;
    if (GetPID(dev) == USBAPI_PID_HCI_OR_DFU)
        return USBAPI_MODE_HCI;
    if (device_hid_is_sfu(dev))
        return USBAPI_MODE_HIDSFU;
    /* What is left counts as HID; there is no result for an unknown form. */
    return USBAPI_MODE_HID;
}

/* Fills in a mode that is not set yet. A stored mode that differs is logged but kept, so code that
   switches the device has to set lock->mode itself. */
void UpdateDeviceMode(UsbApiLock *lock)
{
    if (!lock)
        return;
    if (lock->device) {
        int mode = GetDeviceMode(lock->device);
        if (lock->mode == USBAPI_MODE_NONE)
            lock->mode = mode;
        else if (lock->mode != mode)
            USBAPI_LOG_WARNING("stored device mode (%d) doesn't match current mode (%d)\n", lock->mode, mode);
    } else if (lock->mode != USBAPI_MODE_NONE) {
        /* Without a device the mode has to be USBAPI_MODE_NONE; here the stored value is
           corrected, not just logged. */
        USBAPI_LOG_WARNING("Invalid device mode in lock\n");
        lock->mode = USBAPI_MODE_NONE;
    }
}

/* ---------------------------------------------------------------- location search */

typedef struct SearchCriterion {
    /* classA and classB are alternatives: an interface matches with either one, together with the
       subclass. */
    int classA;
    int classB;
    int subclass;
    unsigned char flags; /* bit 0: interface number 0 only */
} SearchCriterion;

#define CRITERION_INTERFACE0_ONLY 0x01

/* Three times -1 is the wildcard of criterion_met, which lets PeekDeviceLocked find a device
   whatever interfaces it shows. */
static const SearchCriterion s_anyInterface = { -1, -1, -1, 0 };
/* Class 3 is the USB class for HID. */
static const SearchCriterion s_hidInterface = { 3, 3, 0, 0 };
/* Class 0xFE with subclass 1 is the USB firmware upgrade interface. */
static const SearchCriterion s_dfuInterface = { 0xFE, 0xFE, 1, 0 };

/* Shared by the two callbacks of one search. FindDeviceFilter reads the criteria and found;
   FindDeviceIterator stores the open device in found, which SearchLocation then returns. */
typedef struct SearchContext {
    const SearchCriterion *criteria;
    int count;
    const char *location;
    device *found;
    int handed;
} SearchContext;

static int criterion_met(const SearchCriterion *c, const struct usb_interface_descriptor *alt)
{
    /* Only all three together are a wildcard. A single -1 is compared like any value and matches
       no descriptor byte, as those run from 0 to 255. */
    if (c->classA == -1 && c->classB == -1 && c->subclass == -1)
        return 1;
    return (alt->bInterfaceClass == c->classA || alt->bInterfaceClass == c->classB) &&
           alt->bInterfaceSubClass == c->subclass;
}

/* Returns 1 to select the device, with the matching alternate setting in *result. Settings are the
   outer loop and criteria the inner one, so the first matching setting wins, whichever criterion
   it meets. */
static int FindDeviceFilter(struct usb_device *dev, void *user, filter_result *result)
{
    SearchContext *ctx = user;
    /* Once a device is held, the rest of the bus is refused. */
    if (ctx->found)
        return 0;
    if (!UsbCorvaneDeviceFilter(dev, NULL, result) || !matches_device_location(ctx->location, dev))
        return 0;
    int pid = dev->descriptor.idProduct;
    altsetting_walk w;
    for (altsetting_walk_begin(&w, dev); altsetting_walk_next(&w);) {
        const struct usb_interface_descriptor *alt = w.alt;
        for (int k = 0; k < ctx->count; k++) {
            const SearchCriterion *crit = &ctx->criteria[k];
            int interface0Only = crit->flags & CRITERION_INTERFACE0_ONLY;
            if (is_dongle_pid(pid)) {
                /* Dongles are matched on DONGLE_INTERFACE alone, so a criterion that asks for
                   interface 0 rejects the whole device here. */
                if (interface0Only) {
                    USBAPI_LOG_ERROR("looking for requiring interface 0 on hid dobbin device? - "
                                     "skipping %s\n",
                                     dev->filename);
                    return 0;
                }
                if (alt->bInterfaceNumber != DONGLE_INTERFACE)
                    continue;
            }
            if (!criterion_met(crit, alt))
                continue;
            /* Gives up on the device, not just on this setting. */
            if (interface0Only && alt->bInterfaceNumber != 0)
                return 0;
            /* The walk's position and the descriptor's own interface number are passed on
               separately, as they need not be equal. */
            result->configuration = w.configuration;
            result->interface = w.interface;
            result->altsetting = w.altsetting;
            result->interface_number = alt->bInterfaceNumber;
            return 1;
        }
    }
    return 0;
}

static void FindDeviceIterator(device *dev, void *user)
{
    SearchContext *ctx = user;
    /* Closing the device that is already held would leave found pointing at a closed handle. */
    if (dev == ctx->found)
        return;
    ctx->handed++;
    /* If a second device is handed over, the earlier one is closed, so the search ends with one
       open handle at most. */
    device_close(ctx->found);
    ctx->found = dev;
}

/* Returns an open device that the caller must close or put into a lock, or null when nothing
   matched. */
static device *SearchLocation(int reinit, const char *location, const SearchCriterion *criteria, int count)
{
    SearchContext ctx = { criteria, count, location, NULL, 0 };
    device_rescan_usb(reinit);
    device_iterate(FindDeviceFilter, NULL, FindDeviceIterator, &ctx);
    return ctx.found;
}

/* *mode is set even when nothing is found, because GetDeviceMode gives USBAPI_MODE_NONE for null. */
device *PeekDeviceLocked(int reinit, const char *location, int *mode)
{
    device *dev = SearchLocation(reinit, location, &s_anyInterface, 1);
    if (mode)
        *mode = GetDeviceMode(dev);
    return dev;
}

/* Narrower than PeekDeviceLocked: the device must show a HID or a DFU interface. */
device *FindHeadsetLocked(int reinit, const char *location)
{
    const SearchCriterion criteria[2] = { s_hidInterface, s_dfuInterface };
    return SearchLocation(reinit, location, criteria, 2);
}

/* ---------------------------------------------------------------- entry points */

int UsbApiPeekDevice(const char *location, UsbApiLock *lock)
{
    if (!lock || !lock->ownsMutex)
        return 0;
    /* A device already held is accepted without a rescan, and location is not compared with it. */
    if (lock->device)
        return 1;
    lock->device = PeekDeviceLocked(1, location, NULL);
    if (!lock->device) {
        /* Keeps mode and device in step, as UpdateDeviceMode expects. */
        lock->mode = USBAPI_MODE_NONE;
        return 0;
    }
    UpdateDeviceMode(lock);
    return 1;
}

static int needs_manual_switch(device *dev)
{
    int pid = GetPID(dev);
    return IsHIDreportsPID(pid) && !IsHIDreportsPIDAutoswitch(pid);
}

/* With a caller's lock the device found stays open in it for later calls; with a lock of its own
   it is closed on the way out and only the result remains. */
eUsbApiStatus UsbApiIsHeadsetAttached(const char *location, UsbApiLock *callers, int *needsManualSwitch)
{
    if (needsManualSwitch)
        *needsManualSwitch = 0;
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiIsHeadsetAttached", &own);
    if (!lock)
        return e_usbapi_os_call_failed;

    eUsbApiStatus result = e_usbapi_headset_found;
    if (!lock->device) {
        device_init();
        lock->device = FindHeadsetLocked(1, location);
        if (lock->device)
            UpdateDeviceMode(lock);
    }
    if (!lock->device) {
        /* Meant for later calls: this one still answers e_usbapi_no_headset and does not search
           again. */
        rescan_hardware_win32();
        result = e_usbapi_no_headset;
    } else if (needsManualSwitch) {
        *needsManualSwitch = needs_manual_switch(lock->device);
    }
    UsbApiLeaveOwnLock(own);
    return result;
}

/* The callbacks run with the mutex held. One that takes a lock itself re-enters the mutex and sets
   off the warning in UsbApiMutexLockImpl. The result is 1 whether or not a device was found. */
int UsbApiWalk(UsbApiFilterCallback filter, UsbApiFoundCallback found, UsbApiOpenedCallback opened, void *user)
{
    UsbApiMutexLock();
    UsbApiRecordCall("UsbApiWalk");
    device_rescan_usb(1);
    device_iterate(filter, found, opened, user);
    UsbApiClearCall();
    UsbApiMutexUnlock();
    return 1;
}

/* 0 also stands for a device that was not found and for a lock that could not be made. */
int UsbApiIsDFU(const char *location, UsbApiLock *callers)
{
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiIsDFU", &own);
    if (!lock)
        return 0;
    int dfu = 0;
    device_init();
    if (UsbApiPeekDevice(location, lock))
        dfu = lock->mode != USBAPI_MODE_NONE ? lock->mode == USBAPI_MODE_DFU : device_is_dfu(lock->device);
    else
        USBAPI_LOG_INFO("unable to find device %s to determine whether or not it's in dfu mode\n",
                        location ? location : "(any)");
    UsbApiLeaveOwnLock(own);
    return dfu;
}

/* Takes the mutex without a lock handle, since the device is closed again before the return. The
   outputs stay unchanged when no device is found, and each of them may be null. */
int UsbApiGetVIDPid(const char *location, int *pid, int *vid, int *mode)
{
    UsbApiMutexLock();
    UsbApiRecordCall("UsbApiGetVIDPid");
    device_init();
    device_rescan_usb(0);
    device *dev = find_device(-1, -1, -1, 0, location);
    if (dev) {
        if (pid)
            *pid = GetPID(dev);
        if (vid)
            *vid = GetVID(dev);
        if (mode)
            *mode = GetDeviceMode(dev);
        device_close(dev);
    }
    UsbApiClearCall();
    UsbApiMutexUnlock();
    /* The handle is closed by now; the pointer is only compared, not used. */
    return dev != NULL;
}

/* Gives back buffers allocated here, such as the one from UsbApiReadBulkBytes. */
void UsbApiFreeMem(void *buffer) { free(buffer); }

eUsbApiStatus UsbApiInit(void)
{
    /* The mutex is needed because UsbApiClearCall does nothing for a thread that does not hold it. */
    UsbApiMutexLock();
    UsbApiClearCall();
    UsbApiMutexUnlock();
    device_init();
    return e_usbapi_ok;
}

void UsbApiClose(device *dev) { device_close(dev); }

/* ---------------------------------------------------------------- raw bulk transfers */

#define BULK_READ_PIECE 1022
/* 1024 is a multiple of the 64-byte packet, so a full piece really goes out as 1022 bytes. */
#define BULK_WRITE_PIECE 1024
#define BULK_PACKET 64

/* How long a device reset out of HCI mode may take to come back in HID
 * form, and how often to look for it meanwhile. */
#define BULK_HID_RETURN_MS 5000
/* With the 5000 ms above this gives up to 50 looks. */
#define BULK_HID_POLL_MS 100

/* The device in HID form without the HID search's switch: as it is, or back
 * from HCI mode by a reset. 0 when it is in neither form. */
static int bulk_device_as_is(const char *location, UsbApiLock *lock)
{
    /* The lock is emptied before the search, so a return of 0 always leaves it without a device
       and without a mode. */
    if (lock->device)
        device_close(lock->device);
    lock->device = NULL;
    lock->mode = USBAPI_MODE_NONE;
    device_rescan_usb(1);
    device *d = find_hid_device_as_is(location);
    if (!d) {
        device *hci = find_hci_device(1, location);
        if (!hci)
            return 0;
        /* Leaving HCI mode for HID is a reset. */
        if (device_reset(hci) < 0)
            USBAPI_LOG_WARNING("reset of %s to leave HCI mode failed\n", location ? location : "");
        /* Closed whether or not the reset worked: the device comes back as a new one on the bus
           and needs a new handle. */
        device_close(hci);
        /* Sleeps before each look and rescans each time, since the returning device shows up only
           in a fresh list. It runs after a failed reset too. */
        for (unsigned waited = 0; !d && waited < BULK_HID_RETURN_MS; waited += BULK_HID_POLL_MS) {
            UsbClockSleepMs(BULK_HID_POLL_MS);
            device_rescan_usb(1);
            d = find_hid_device_as_is(location);
        }
        if (!d) {
            USBAPI_LOG_ERROR("%s did not come back in HID mode within %d ms of its reset\n", location ? location : "",
                             BULK_HID_RETURN_MS);
            return 0;
        }
    }
    lock->device = d;
    lock->mode = USBAPI_MODE_HID;
    return 1;
}

/* Tries three ways in turn: the device already held in HID mode, the device as it is or after a
   reset out of HCI, and last the HID search. */
int UsbApiGetBulkDevice(const char *location, UsbApiLock *lock)
{
    if (!lock || !lock->ownsMutex)
        return 0;
    /* Sets a mode that is still unset, so that a device just put into the lock can pass the test
       below. */
    UpdateDeviceMode(lock);
    if (lock->device && lock->mode == USBAPI_MODE_HID)
        return 1;
    /* Products the HID search switches to HCI on its own would never be held
     * in HID form by that search; every product is looked for as it is. A
     * device in neither form (DFU mode, gone) is left to the HID search. */
    if (bulk_device_as_is(location, lock))
        return 1;
    return UsbApiGetDevice(location, lock, USBAPI_MODE_HID);
}

/* Bulk channels exist only in HID mode: bring the device there, or report
 * it missing (after letting the host re-enumerate). */
static eUsbApiStatus bulk_device(const char *location, UsbApiLock *lock)
{
    if (UsbApiGetBulkDevice(location, lock))
        return e_usbapi_ok;
    rescan_hardware_win32();
    return e_usbapi_no_headset;
}

/* *count is the number of bytes wanted going in and the number read coming out. *buffer is
   allocated here and belongs to the caller, who releases it with UsbApiFreeMem; it stays null when
   nothing was read. */
eUsbApiStatus UsbApiReadBulkBytes(const char *location, UsbApiLock *callers, int channel, unsigned char **buffer,
                                  unsigned long *count, int timeoutMs)
{
    if (!buffer || !count)
        return e_usbapi_invalid_args;
    unsigned long wanted = *count;
    *count = 0;
    *buffer = NULL;
    /* Tested after the outputs are cleared, so a wrong channel leaves a null buffer and a count of
       0. */
    if (channel != 0 && channel != 1)
        return e_usbapi_invalid_args;
    int endpoint = channel == 0 ? EP_BULK0_IN : EP_BULK1_IN;

    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiReadBulkBytes", &own);
    if (!lock)
        return e_usbapi_os_call_failed;
    eUsbApiStatus result = bulk_device(location, lock);
    while (result == e_usbapi_ok && *count < wanted) {
        unsigned char piece[BULK_READ_PIECE];
        int got = device_bulk_read(lock->device, endpoint, piece, sizeof piece, timeoutMs);
        /* If some bytes have already arrived the result stays e_usbapi_ok, so a caller must
           compare *count with what it asked for. */
        if (got <= 0) {
            /* An empty read ends the transfer as a failed one does. */
            if (*count == 0)
                result = e_usbapi_general_error;
            break;
        }
        /* Allocated with the first data and at the full size wanted, so it never has to grow, and
           a read that brings nothing leaves nothing to free. */
        if (!*buffer) {
            *buffer = calloc(wanted, 1);
            if (!*buffer) {
                result = e_usbapi_no_memory;
                break;
            }
        }
        /* A piece may bring more than is still wanted, and the surplus is dropped: with 1500
           wanted and two full pieces, 1022 and then 478 bytes are kept. */
        unsigned long keep = (unsigned long)got < wanted - *count ? (unsigned long)got : wanted - *count;
        memcpy(*buffer + *count, piece, keep);
        *count += keep;
    }
    UsbApiLeaveOwnLock(own);
    return result;
}

/* *count is the number of bytes to send going in and the number accepted coming out, also after an
   error in mid-transfer. With a count of 0 the device is still looked for, but nothing is sent. */
eUsbApiStatus UsbApiWriteBulkBytes(const char *location, UsbApiLock *callers, int channel, const unsigned char *data,
                                   unsigned long *count, int writeAll, int timeoutMs)
{
    if (!count || (!data && *count))
        return e_usbapi_invalid_args;
    unsigned long remaining = *count;
    *count = 0;
    if (channel != 0 && channel != 1)
        return e_usbapi_invalid_args;
    int endpoint = channel == 0 ? EP_BULK0_OUT : EP_BULK1_OUT;

    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiWriteBulkBytes", &own);
    if (!lock)
        return e_usbapi_os_call_failed;
    eUsbApiStatus result = bulk_device(location, lock);
    while (result == e_usbapi_ok && remaining > 0) {
        int piece = remaining < BULK_WRITE_PIECE ? (int)remaining : BULK_WRITE_PIECE;
        /* 1024 becomes 1022, and 64 becomes 62 with 2 left for the next round. The smallest piece
           that gets here is 64, so the length stays above zero. */
        if (piece % BULK_PACKET == 0)
            piece -= 2; /* no transfer ends exactly on a packet boundary */
        int written = device_bulk_write(lock->device, endpoint, data + *count, piece, timeoutMs);
        if (written <= 0) {
            /* Nothing accepted: going on would loop for ever. */
            result = e_usbapi_general_error;
            break;
        }
        *count += (unsigned long)written;
        /* Goes by what the device accepted, not by the piece offered, so a partial write goes on
           at the first byte not taken. */
        remaining -= (unsigned long)written;
        /* Without writeAll a single piece is sent, at most 1023 bytes, and *count tells the caller
           where to go on. */
        if (!writeAll)
            break;
    }
    UsbApiLeaveOwnLock(own);
    return result;
}
