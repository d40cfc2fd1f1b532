/* DFU 1.0 download, the device mode state machine and the complete update. */
#include "dfu.h"
#include "usbapi_internal.h"

#include <stdlib.h>

/* device_state pauses at most this long after a pass, so 151 passes add up to about 30 s of
   pauses. A device last seen in one pass may stay away for 50 pauses, about 10 s, before the
   absent limit of 51 ends the search. */
#define STATE_PASS_PAUSE_MS 200
#define STATE_MAX_PASSES 151
#define STATE_MAX_ABSENT_PASSES 51
#define MANIFEST_STEP_MS 500
#define MANIFEST_STATUS_INTERVAL_MS 5000
#define UPDATE_ATTEMPTS 6
/* Recovery sleeps 500 ms between polls, so 120 polls give a device about 60 s to get out of the
   loader. The 20 reappearance polls below give it about 10 s. */
#define RECOVERY_POLLS 120
#define REAPPEAR_POLLS 20
#define POLL_PAUSE_MS 500
#define ARRIVAL_POLL_MS 10

/* The poll time-out is a 24-bit number chosen by the device and could ask for up to 16,777,215 ms,
   more than four hours. Waits taken from it go through this cap first. */
static unsigned capped_poll(unsigned pollTimeout)
{
    return pollTimeout > DFU_MAX_POLL_MS ? DFU_MAX_POLL_MS : pollTimeout;
}

/* Progress calls carry e_usbapi_ok even when the update fails later; a failure reaches the caller
   only as a return value. */
static void report(UsbApiProgressCallback callback, void *context, int percent)
{
    if (callback)
        callback(context, percent, e_usbapi_ok);
}

/* ---------------------------------------------------------------- requests */

int dfu_get_status(device *dev, dfu_status *st, long long minIntervalMs)
{
    /* The spacing applies only when the previous answer in *st was dfuDNBUSY, so st must hold that
       answer or be initialised by the caller. With an interval of 300 ms, a last request at 1000
       and the clock at 1120, elapsed is 120 and the call sleeps 180 ms. An interval of -1 turns
       the spacing off. */
    if (minIntervalMs != -1 && st->state == DFU_STATE_DNBUSY) {
        long long now = elapsedMS();
        /* If the clock reads earlier than the last request, elapsed counts as 0 and the full
           interval is slept, instead of a negative value stretching the sleep. */
        long long elapsed = now >= st->requestTime ? now - st->requestTime : 0;
        if (elapsed < minIntervalMs) {
            USBAPI_LOG_DEBUG(
                "Consecutive getStatus too quick - sleeping for %lld millis.  last getstatus happened %lld "
                "millis ago\n",
                minIntervalMs - elapsed, elapsed);
            UsbClockSleepMs((uint32_t)(minIntervalMs - elapsed));
        }
    }
    unsigned char bytes[6];
    /* The time is taken before the transfer, so intervals run from request to request and a slow
       answer counts towards the wait. */
    long long requested = elapsedMS();
    /* An answer shorter than six bytes counts as a failure. *st is written only after this check,
       so on failure it still holds the previous answer; wait_for_manifestation relies on that
       state. */
    if (device_control_read(dev, DFU_GETSTATUS, 0, bytes, sizeof bytes) != (int)sizeof bytes)
        return 0;
    st->requestTime = requested;
    st->status = bytes[0];
    /* The poll time-out is three bytes, lowest first: 0x2C 0x01 0x00 gives 44 + 256 = 300 ms. */
    st->pollTimeout = (unsigned)bytes[1] | (unsigned)bytes[2] << 8 | (unsigned)bytes[3] << 16;
    st->state = bytes[4];
    st->iString = bytes[5];
    return 1;
}

int dfu_get_state(device *dev, int *state)
{
    dfu_status st = { 0 };
    st.state = -1;
    /* The state is read from a full status answer. On failure *state is not touched, so callers
       preset it, as device_state does with -1. */
    if (!dfu_get_status(dev, &st, -1))
        return 0;
    *state = st.state;
    return 1;
}

/* A status request that waits out dfuDNBUSY: DFU 1.0 lets a device stay busy
 * after a block, asking each time to be polled again after its poll time-out
 * (0: at once). The next poll comes exactly that long after the previous
 * request. 1 settled, 0 request failed, -1 busy for longer than the budget
 * (on the clock) or for too many immediate polls. */
static int dfu_get_settled_status(device *dev, dfu_status *st, long long minIntervalMs)
{
    if (!dfu_get_status(dev, st, minIntervalMs))
        return 0;
    /* The budget runs from the first busy answer's request, not from the latest one, so a device
       that keeps asking for short waits still runs out of it. */
    const long long busySince = st->requestTime;
    int immediatePolls = 0;
    /* An error status ends the loop too and returns 1, so callers must check st->status themselves
       after a settled answer. */
    while (st->status == 0 && st->state == DFU_STATE_DNBUSY) {
        unsigned wait = capped_poll(st->pollTimeout);
        long long nextPoll = st->requestTime + (long long)wait;
        long long now = elapsedMS();
        /* When the transfer itself took longer than the poll time-out, the due time has passed and
           the next poll counts as due now. A last request at 1000 with a 200 ms wait is due at
           1200; at 1350 it becomes 1350. */
        if (nextPoll < now)
            nextPoll = now;
        /* The test uses the time of the next poll, so it gives up before a sleep that would
           overrun the budget rather than after it. */
        if (nextPoll - busySince > DFU_BUSY_BUDGET_MS) {
            USBAPI_LOG_ERROR("device stayed in dfuDNBUSY for more than %d ms\n", DFU_BUSY_BUDGET_MS);
            return -1;
        }
        /* A zero wait uses up hardly any clock time, so the time budget alone would allow a very
           long run of requests. These polls are therefore counted, and a non-zero wait in between
           does not restart the count. */
        if (wait == 0 && ++immediatePolls > DFU_BUSY_MAX_IMMEDIATE_POLLS) {
            USBAPI_LOG_ERROR("device stayed in dfuDNBUSY for %d polls without a poll time-out\n",
                             DFU_BUSY_MAX_IMMEDIATE_POLLS);
            return -1;
        }
        /* The sleep happens inside dfu_get_status: st->state is dfuDNBUSY here, so the wait passed
           as the minimum interval takes effect. */
        if (!dfu_get_status(dev, st, wait))
            return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------- download */

static eUsbApiStatus fail_with_reset(device *dev, eUsbApiStatus status)
{
    /* After this reset the handle is good only for closing, so callers must return without further
       requests. Closing stays with whoever opened the device, and the result of the reset does not
       replace the status being reported. */
    device_reset(dev);
    return status;
}

/* Works in two phases: first it sleeps through the time the device announced while moving progress
   from share towards 100, then it polls the status until manifestation ends. On e_usbapi_ok the
   device has not been reset yet and the caller must do it; on the failure returns it already has
   been. */
static eUsbApiStatus wait_for_manifestation(device *dev, dfu_status *st, unsigned manifestMs, void *context,
                                            UsbApiProgressCallback callback, float share, int *lastProgress)
{
    long long start = elapsedMS();
    long long elapsed;
    /* A manifestMs of 0 skips this loop, which also keeps the division by manifestMs below from
       seeing zero. */
    while ((elapsed = elapsedMS() - start) < (long long)manifestMs) {
        long long left = (long long)manifestMs - elapsed;
        UsbClockSleepMs((uint32_t)(left < MANIFEST_STEP_MS ? left : MANIFEST_STEP_MS));
        elapsed = elapsedMS() - start;
        /* Maps the elapsed time onto the part of the bar above share. With share 80 and 4000 ms
           announced, 1000 ms elapsed gives 0.25 * 20 + 80 = 85. A sleep that runs late can push
           the value past 100, hence the clamp. */
        int progress = (int)((double)elapsed / manifestMs * (100.0 - share) + share);
        if (progress > 100)
            progress = 100;
        USBAPI_LOG_DEBUG("Polling status has taken %lld millis (expecting %u millis total).  Progress %d %%\n", elapsed,
                         manifestMs, progress);
        if (progress != *lastProgress) {
            report(callback, context, progress);
            *lastProgress = progress;
        }
    }
    /* A device that is not manifestation tolerant (DFU 1.0) waits in
     * dfuMANIFEST-SYNC for this request before it manifests, then reports
     * dfuMANIFEST; a slow one may still be manifesting. Either is polled at
     * its poll time-out, never reset: a reset now could leave it without
     * firmware. dfuMANIFEST-WAIT-RESET ends manifestation; the caller's
     * reset follows. Silence proves nothing: the device may have left to
     * restart with the new firmware or have failed; the caller learns which
     * from the mode it comes back in. */
    long long pollStart = elapsedMS();
    for (;;) {
        if (!dfu_get_status(dev, st, MANIFEST_STATUS_INTERVAL_MS)) {
            USBAPI_LOG_ERROR("Failed to get status after manifestation\n");
            /* The failed request left st->state from the previous answer. If that was a download
               or manifest state, the check after the loop reports
               e_usbapi_download_manifest_failed, the one error recover_after_download can still
               turn into success. */
            st->status = 0xFF;
            break;
        }
        if (st->status != 0)
            break;
        if (st->state == DFU_STATE_MANIFEST_WAIT_RESET) {
            USBAPI_LOG_INFO("device manifested and waits for its reset\n");
            return e_usbapi_ok;
        }
        /* Any other state ends the polling. dfuIDLE is the good case, a device that finished and
           is ready for another download; the checks after the loop sort out the rest. */
        if (st->state != DFU_STATE_MANIFEST_SYNC && st->state != DFU_STATE_MANIFEST)
            break;
        unsigned wait = capped_poll(st->pollTimeout);
        /* The lower bound keeps a device that announces 0 ms from being polled without a pause. */
        if (wait < DFU_MANIFEST_MIN_POLL_MS)
            wait = DFU_MANIFEST_MIN_POLL_MS;
        long long next = st->requestTime + (long long)wait;
        /* The budget is tested against the time of the next poll, counted from the start of
           polling and not from the announced time before it. On giving up, the state is still a
           manifest state, so the result is a manifestation failure. */
        if (next - pollStart > DFU_MANIFEST_BUDGET_MS) {
            USBAPI_LOG_ERROR("device still in state %d %lld ms after the announced manifestation time\n", st->state,
                             elapsedMS() - pollStart);
            break;
        }
        long long now = elapsedMS();
        if (next > now)
            UsbClockSleepMs((uint32_t)(next - now));
    }
    if (st->state != DFU_STATE_DFU_IDLE) {
        USBAPI_LOG_ERROR("timeout after %lld ms - but device reported it only needed %u ms\n", elapsedMS() - start,
                         manifestMs);
        return fail_with_reset(dev, e_usbapi_download_manifest_failed);
    }
    if (st->status != 0) {
        USBAPI_LOG_ERROR("unexpected manifestation result.  state %d, status %d\n", st->state, st->status);
        return fail_with_reset(dev, e_usbapi_download_failed);
    }
    return e_usbapi_ok;
}

/* Sends the image block by block, then an empty block that starts manifestation, and waits for
   that to end. Except for a NULL dev, every path resets the device, so afterwards the caller can
   only close it. share is the percentage of the progress bar given to the transfer. With
   skipTransfer the file is still validated and the device still reset, but no block is sent. */
eUsbApiStatus dfu_download_buffer(device *dev, const unsigned char *image, unsigned long length, void *context,
                                  UsbApiProgressCallback callback, int skipTransfer, float share)
{
    if (!dev) {
        USBAPI_LOG_ERROR("No device handle to update\n");
        return e_usbapi_invalid_args;
    }
    /* In HCI or DFU form every device reports 0x8000 and takes any product id. */
    int pid = GetPID(dev) == USBAPI_PID_HCI_OR_DFU ? 0xFFFF : GetPID(dev);
    if (DfuValidateFirmware(image, length, GetVID(dev), pid, 0xFFFF) != e_usbapi_ok) {
        USBAPI_LOG_ERROR("Failed to validate DFU\n");
        return fail_with_reset(dev, e_usbapi_suffix_signature);
    }

    /* The suffix describes the file to the host and is not sent to the device. UsbApiPerformUpdate
       has already refused a length that leaves nothing in front of it, so the subtraction stays
       positive. */
    unsigned long remaining = length - DFU_SUFFIX_SIZE;
    const unsigned char *data = image;
    int block = 0;
    /* The first block requires dfuIDLE, the later ones dfuDNLOAD-IDLE. A device that dropped back
       to dfuIDLE in mid-transfer is caught by this, where it would otherwise take a middle block
       as the start of an image. */
    int expected = DFU_STATE_DFU_IDLE;
    int lastStep = 0;
    int lastProgress = 0;
    long long interval = -1;
    dfu_status st = { 0 };
    st.state = -1;

    while (remaining > 0 && !skipTransfer) {
        PreventOSfromSleeping();
        /* The status request before a block also delivers the verdict on the block before it. The
           last block has no successor in this loop, so its verdict is fetched after it. */
        int got = dfu_get_settled_status(dev, &st, interval);
        if (got == 0) {
            USBAPI_LOG_ERROR("Failed to get DFU status\n");
            return fail_with_reset(dev, e_usbapi_download_failed);
        }
        if (got < 0)
            return fail_with_reset(dev, e_usbapi_download_failed);
        if (st.status != 0) {
            USBAPI_LOG_ERROR("DFU has an error code set: %d\n", st.status);
            return fail_with_reset(dev, e_usbapi_download_failed);
        }
        if (st.state != expected) {
            USBAPI_LOG_ERROR("Device is in unexpected state %d\n", st.state);
            return fail_with_reset(dev, e_usbapi_download_failed);
        }
        interval = capped_poll(st.pollTimeout);

        int size = remaining < DFU_BLOCK_SIZE ? (int)remaining : DFU_BLOCK_SIZE;
        if (device_control_write(dev, DFU_DNLOAD, block, data, size) != size) {
            USBAPI_LOG_ERROR("Download control transfer failed! Abort Download.\n");
            return fail_with_reset(dev, e_usbapi_download_control_failed);
        }
        /* Computed before remaining shrinks, so it counts the blocks before this one. For a length
           of nine blocks the divisor is ten blocks: at the fifth block the step is about 40, and
           share 80 reports 32. The extra block keeps the step below 100. The 64-bit product
           matters where unsigned long has 32 bits, as a length above about 42 MB times 100 would
           overflow there. */
        int step = (int)((unsigned long long)(length - remaining) * 100 / (length + DFU_BLOCK_SIZE));
        if (step != lastStep) {
            lastStep = step;
            lastProgress = (int)(step * share / 100);
            report(callback, context, lastProgress);
        }
        data += size;
        /* Block numbers run from 0 without gaps, and the empty block that closes the transfer
           takes the next number after the last data block. */
        block++;
        remaining -= (unsigned long)size;
        expected = DFU_STATE_DNLOAD_IDLE;
    }

    unsigned manifestMs = 0;
    if (!skipTransfer) {
        /* Fetches the verdict on the last block, and its poll time-out becomes the announced
           manifestation time. It has to come before the empty block, because that request starts
           manifestation. */
        int got = dfu_get_settled_status(dev, &st, interval);
        if (got <= 0) {
            USBAPI_LOG_ERROR("failed to get status after sending image\n");
            return fail_with_reset(dev, e_usbapi_download_failed);
        }
        if (st.status != 0) {
            /* The last block was refused: manifesting it would only fail later. */
            USBAPI_LOG_ERROR("DFU has an error code set after the last block: %d\n", st.status);
            return fail_with_reset(dev, e_usbapi_download_failed);
        }
        manifestMs = capped_poll(st.pollTimeout);
        if (st.state != DFU_STATE_DNLOAD_IDLE)
            USBAPI_LOG_WARNING("In unexpected state %d (status %d) after last dfu getstatus\n", st.state, st.status);
        if (device_control_write(dev, DFU_DNLOAD, block, NULL, 0) < 0) {
            /* Without the empty block the device never manifests: it keeps
             * its old firmware, whatever it shows later. */
            USBAPI_LOG_ERROR("device_control_write failed in dfu_download_buffer\n");
            return fail_with_reset(dev, e_usbapi_download_control_failed);
        }
    }

    /* Setting lastProgress to share as well keeps wait_for_manifestation from reporting the same
       percentage a second time. */
    lastProgress = (int)share;
    report(callback, context, lastProgress);

    if (!skipTransfer) {
        eUsbApiStatus manifested =
            wait_for_manifestation(dev, &st, manifestMs, context, callback, share, &lastProgress);
        /* The device was already reset on this path, so the reset below must not run again on a
           handle that may only be closed. */
        if (manifested != e_usbapi_ok)
            return manifested;
    }

    device_reset(dev); /* the device restarts with the new firmware */
    report(callback, context, 100);
    USBAPI_LOG_INFO("dfu download completed OK\n");
    return e_usbapi_ok;
}

/* ---------------------------------------------------------------- read-back */

#define IMAGE_SIZE_OFFSET 10

/* A read-back given up after a full block leaves the device in
 * dfuUPLOAD-IDLE, where it refuses the next read-back and a download:
 * ABORT takes it back to dfuIDLE. */
static eUsbApiStatus stop_upload(device *dev, int lastBlockBytes, eUsbApiStatus status)
{
    /* A block shorter than DFU_BLOCK_SIZE has already ended the upload on the device side, so only
       a full block needs the abort. If the abort fails, the caller still gets the original reason
       for stopping. */
    if (lastBlockBytes == DFU_BLOCK_SIZE && device_control_write(dev, DFU_ABORT, 0, NULL, 0) < 0)
        USBAPI_LOG_ERROR("DFU_ABORT after a stopped read-back failed\n");
    return status;
}

/* Reads the firmware into buffer and appends a suffix. *length is the capacity on entry and the
   image plus suffix on success; it is unchanged on failure, though buffer may then hold part of an
   image. Unlike the download, this needs a callback and does not reset the device. */
eUsbApiStatus dfu_upload_buffer(device *dev, unsigned char *buffer, unsigned long *length, void *context,
                                UsbApiProgressCallback callback)
{
    if (!dev)
        return e_usbapi_invalid_args;
    dfu_status st = { 0 };
    st.state = -1;
    if (!dfu_get_status(dev, &st, -1))
        return e_usbapi_backup_failed;
    if (st.state != DFU_STATE_DFU_IDLE || st.status != 0)
        return e_usbapi_not_executed;
    if (!buffer || !length || !callback || !dfu_get_status(dev, &st, -1))
        return e_usbapi_backup_failed;

    /* Never trust the device's block or image sizes with the caller's buffer:
     * every copy is bounded by the capacity left for image and suffix. */
    unsigned long capacity = *length;
    /* Both values are unsigned, so without this check a capacity below the suffix size would wrap
       round to a huge room. */
    if (capacity < DFU_SUFFIX_SIZE)
        return e_usbapi_backup_too_big;
    unsigned long room = capacity - DFU_SUFFIX_SIZE;
    unsigned long bytes = 0;
    unsigned long imageSize = 0;
    int lastProgress = -1;
    unsigned char block[DFU_BLOCK_SIZE];
    for (int number = 0;; number++) {
        int got = device_control_read(dev, DFU_UPLOAD, number, block, DFU_BLOCK_SIZE);
        if (got < 0) {
            USBAPI_LOG_ERROR("device_control_write failed in dfu_download_buffer\n");
            return e_usbapi_backup_failed;
        }
        /* bytes does not exceed room here, so the subtraction cannot wrap, while adding got to
           bytes first could. With room 5000 and 4800 bytes stored, a block of 300 is over the 200
           left and is refused before the copy. */
        if ((unsigned long)got > room - bytes)
            return stop_upload(dev, got, e_usbapi_backup_too_big);
        memcpy(buffer + bytes, block, (size_t)got);
        bytes += (unsigned long)got;
        if (number == 0) {
            /* The size field is read from offsets 10 to 13, so the first block must bring at least
               14 bytes. */
            if (bytes < IMAGE_SIZE_OFFSET + 4)
                return e_usbapi_backup_failed;
            const unsigned char *p = buffer + IMAGE_SIZE_OFFSET;
            /* The size is stored lowest byte first: 00 00 02 00 gives 131072. It serves to refuse
               an image that is too big after one block and to scale progress. It does not end the
               loop and does not replace the bound on each copy. */
            imageSize = (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 |
                        (unsigned long)p[3] << 24;
            if (imageSize > room)
                return stop_upload(dev, got, e_usbapi_backup_too_big);
        }
        int progress = (int)((unsigned long long)bytes * 100 / (imageSize + DFU_BLOCK_SIZE));
        if (progress != lastProgress) {
            lastProgress = progress;
            callback(context, progress, e_usbapi_ok);
        }
        /* A short block marks the end, and zero bytes count as short. An image that is an exact
           multiple of the block size therefore takes one more read, which returns 0. */
        if (got < DFU_BLOCK_SIZE)
            break;
    }
    *length = bytes + DFU_SUFFIX_SIZE;
    /* The suffix fits because bytes never grew past room, which is the capacity less the suffix
       size. *length must already include the suffix when it is passed here. */
    DfuAddSuffix(buffer, *length, 0xFFFF, 0xFFFF, 0xFFFF);
    callback(context, 100, e_usbapi_ok);
    return e_usbapi_ok;
}

/* ---------------------------------------------------------------- bus dump */

int DumpCorvaneFilter(struct usb_device *dev, void *user, filter_result *result)
{
    (void)user;
    if (result)
        result->configuration = -1;
    /* Every path returns 0: the filter is run for its log lines and not to select a device, and
       dump_bus accordingly passes no found or opened callback. */
    if (!dev || dev->descriptor.idVendor != CORVANE_VID)
        return 0;
    /* The order of the tests matters: each pointer and count is checked before the next level is
       read, since a device may come without its descriptor arrays. */
    int hasAlt = dev->config && dev->descriptor.bNumConfigurations > 0 && dev->config[0].bNumInterfaces > 0 &&
                 dev->config[0].interface && dev->config[0].interface[0].num_altsetting > 0;
    if (!hasAlt) {
        USBAPI_LOG_WARNING("Unable to find valid configuration for device @ %s\n", dev->filename);
        return 0;
    }
    /* The string belongs to this function and is freed below; a NULL serial is logged as an empty
       one. */
    char *serial = read_device_serial_id(dev);
    USBAPI_LOG_INFO("Corvane device %x:%x device @ physical location %s (usb serial id '%s')\n",
                    dev->descriptor.idVendor, dev->descriptor.idProduct, dev->filename, serial ? serial : "");
    free(serial);
    return 0;
}

static void dump_bus(void) { device_iterate(DumpCorvaneFilter, NULL, NULL, NULL); }

/* ---------------------------------------------------------------- mode state machine */

static const char *where(const char *location) { return location ? location : "(any)"; }

/* Brings the device into the target mode and returns it open, for the caller to close, or returns
   NULL. Each pass looks for the DFU interface, then for HID, takes one step towards the target and
   searches again, as a mode change makes the device leave the bus. From HID to DFU this takes
   several passes: switch to HCI, find appIDLE, detach and reset, then find dfuIDLE. */
device *device_state(device **current, int target, const char *location)
{
    int passes = 0;
    int absent = 0;
    /* The old handle is consumed whatever the outcome, so the caller must not use it again. absent
       starts at 1 because the device was known to be there, which stops the first empty pass from
       giving up at once. */
    if (current && *current) {
        device_close(*current);
        *current = NULL;
        absent = 1;
    }
    for (;;) {
        /* Set when the device is already back in the form the next pass needs. */
        int retryAtOnce = 0;
        /* Class 0xFE with subclass 1 is the DFU interface. It is present in the loader and also
           beside the HCI interface in normal operation, so the DFU state has to tell the two
           apart. */
        device *d = find_device(0xFE, 0xFE, 1, 0, location);
        if (d) {
            int state = -1;
            int reset = 1;
            if (!dfu_get_state(d, &state)) {
                USBAPI_LOG_ERROR("dfu_get_state failed - stack is stuck? for device %s\n", where(location));
                device_close(d);
                dump_bus();
                return NULL;
            }
            if (state == DFU_STATE_ERROR) {
                USBAPI_LOG_WARNING("DFU error state\n");
                if (target != USBAPI_MODE_DFU) {
                    USBAPI_LOG_ERROR("device_state STATE_DFU_ERROR for %s (target == %d), count=%d\n", where(location),
                                     target, passes);
                    device_close(d);
                    return NULL;
                }
                /* In DFU, CLRSTATUS takes a device from dfuERROR to dfuIDLE, so the device is
                   returned without asking for its state again. */
                if (device_control_write(d, DFU_CLRSTATUS, 0, NULL, 0) >= 0) {
                    USBAPI_LOG_INFO("after DFU_CLRSTATUS assume device %s in STATE_DFU_IDLE, count %d\n",
                                    where(location), passes);
                    return d;
                }
                USBAPI_LOG_ERROR("device_control_write DFU_CLRSTATUS failed in device_state for %s\n", where(location));
                /* After a failed clear the device is only closed, not reset, and the next pass
                   looks at it afresh. */
                reset = 0;
            } else if (target == USBAPI_MODE_HID) {
                /* leaving DFU or HCI for HID is a reset */
            } else if (state == DFU_STATE_DFU_IDLE) {
                /* With target HCI a device in dfuIDLE falls through to the common reset, which
                   takes it out of the loader. */
                if (target == USBAPI_MODE_DFU) {
                    USBAPI_LOG_INFO("found device %s in STATE_DFU_IDLE, count %d\n", where(location), passes);
                    return d;
                }
            } else if (state == DFU_STATE_APP_DETACH) {
                /* Both branches only log; the reset further down does the work. A reset during
                   appDETACH makes a device enter DFU mode, and the next pass carries on from the
                   state it finds. */
                if (target == USBAPI_MODE_HCI)
                    USBAPI_LOG_DEBUG("Found DFU in APP_DETACH & targetting DFU - sending reset to go into DFU_IDLE\n");
                else
                    USBAPI_LOG_INFO("DFU is in APP_DETACH state, but target is %d\n", target);
            } else if (state != DFU_STATE_APP_IDLE) {
                /* States left by an interrupted transfer, such as dfuDNLOAD-IDLE, also end up here
                   and go on to the common reset. */
                USBAPI_LOG_WARNING("unexpected DFU state %d\n", state);
            } else if (target == USBAPI_MODE_HCI) {
                /* The DFU handle is given up before the HCI interface is opened. d may then be
                   NULL, which is why the reset and close below test it again; such a pass simply
                   counts as a retry. */
                device_close(d);
                d = find_hci_device(1, location);
                if (d) {
                    USBAPI_LOG_INFO("found HCI device %s\n", where(location));
                    return d;
                }
                USBAPI_LOG_DEBUG("unable to find HCI device %s. count = %d\n", where(location), passes);
            } else {
                /* appIDLE, target DFU: detach, then a reset enters the loader */
                if (device_control_write(d, DFU_DETACH, DFU_DETACH_TIMEOUT_MS, NULL, 0) < 0)
                    USBAPI_LOG_ERROR("device_control_write failed in device_state B for %s\n", where(location));
                int after = -1;
                /* If this request fails, after stays -1. That is logged as a bad state, but the
                   reset still follows and the next pass decides by what it finds. */
                dfu_get_state(d, &after);
                if (after == DFU_STATE_DFU_IDLE) {
                    USBAPI_LOG_WARNING(
                        "recovery mode?  after sending DETACH in APP_IDLE, got into DFU_IDLE without reset\n");
                    return d;
                }
                if (after != DFU_STATE_APP_DETACH) {
                    USBAPI_LOG_ERROR("bad state after DFU_DETACH for %s, s = %d\n", where(location), after);
                    dump_bus();
                }
            }
            if (d) {
                if (reset && device_reset(d) < 0)
                    USBAPI_LOG_ERROR("device_reset for %s, count %d\n", where(location), passes);
                device_close(d);
            }
            USBAPI_LOG_DEBUG("find_device failed for %s\n", where(location));
            /* The device was present in this pass, so the count of passes without it starts over
               and it gets the full absence allowance to come back from the reset. */
            absent = 1;
        } else {
            if (target == USBAPI_MODE_HCI)
                USBAPI_LOG_DEBUG("looking for HCI device %s but device not found - trying to see if it's in HID mode\n",
                                 where(location));
            /* The HID search may switch a product to HCI by itself and then return nothing.
               Comparing the counter before and after tells that case from a device that is really
               missing. */
            unsigned switches = device_search_switches();
            device *h = find_device(3, 3, 0, 0, location);
            if (!h && device_search_switches() != switches) {
                /* The search switched the device itself; a real headset
                 * takes 1-3 s to come back, longer than the search waits:
                 * keep polling for it rather than give up as absent. */
                USBAPI_LOG_DEBUG("device %s switched out of HID mode by the search, count %d\n", where(location),
                                 passes);
                absent = 1;
            }
            if (h) {
                if (target == USBAPI_MODE_HID)
                    return h;
                int pid = GetPID(h);
                /* Products that use HID reports but are not marked for automatic switching are
                   left in HID mode. The call gives up rather than change their mode against that
                   policy. */
                if (IsHIDreportsPID(pid) && !IsHIDreportsPIDAutoswitch(pid)) {
                    USBAPI_LOG_ERROR("device state of dobbin is not what is needed but policy is not to auto-switch\n");
                    device_close(h);
                    return NULL;
                }
                /* The result is not checked: the next pass finds out whether the switch worked, by
                   seeing either the DFU interface or the HID one again. */
                device_hid_to_hci(h);
                USBAPI_LOG_INFO("found HID class device %s - changed modes, count %d\n", where(location), passes);
                device_close(h);
                USBAPI_LOG_DEBUG("found HID class device %s - closed device, count %d, target %d\n", where(location),
                                 passes, target);
                absent = 1;
            } else {
                /* The device may have come back in HCI form between the two searches. It is closed
                   again and the next pass starts without a pause, so that the state logic above
                   handles it. */
                device *again = find_device(0xFE, 0xFE, 1, 0, location);
                if (again) {
                    device_close(again);
                    USBAPI_LOG_DEBUG("device auto-switched - trying again\n");
                    absent = 1;
                    retryAtOnce = 1;
                } else {
                    rescan_hardware_win32();
                    USBAPI_LOG_DEBUG("device_state failed to find HID device %s, count %d, target %d\n",
                                     where(location), passes, target);
                    /* absent is still 0 only in the first pass of a call that was given no open
                       device. Nothing was ever seen at the location then, so waiting for a return
                       would be pointless. */
                    if (absent == 0)
                        return NULL;
                }
            }
        }

        if (passes >= STATE_MAX_PASSES) {
            USBAPI_LOG_ERROR("too many retries (1) %d without finding device %s\n", passes, where(location));
            return NULL;
        }
        if (absent >= STATE_MAX_ABSENT_PASSES) {
            USBAPI_LOG_ERROR("too many retries (2) %d without finding device %s\n", passes, where(location));
            return NULL;
        }
        passes++;
        absent++;
        /* The pause ends early when the device arrives. The rescan after it refreshes the bus
           list, which the searches of the next pass depend on. */
        if (!retryAtOnce)
            device_wait_for_location(location, STATE_PASS_PAUSE_MS, 0);
        device_rescan_usb(1);
    }
}

void ProcessBadDFUSerialId(struct usb_device *dev, const char *filename, void *counter)
{
    (void)dev;
    if (counter)
        ++*(int *)counter;
    /* The file name serves as the location. Only the change to HID mode is wanted, so the handle
       that comes back is closed at once. */
    device *d = device_state(NULL, USBAPI_MODE_HID, filename);
    device_close(d);
}

/* ---------------------------------------------------------------- entry points */

int UsbApiGetDevice(const char *location, UsbApiLock *lock, int target)
{
    if (!lock || !lock->ownsMutex)
        return 0;
    /* The recorded mode is refreshed first, so the shortcut below does not rest on a mode the
       device has since left. */
    UpdateDeviceMode(lock);
    if (lock->device && lock->mode == target)
        return 1;
    device_rescan_usb(lock->device == NULL);
    /* device_state closes the handle held by the lock even when it fails, so after this line the
       lock owns either the new device or none. */
    device *d = device_state(&lock->device, target, location);
    lock->device = NULL;
    if (!d) {
        rescan_hardware_win32();
        lock->mode = USBAPI_MODE_NONE;
        return 0;
    }
    lock->device = d;
    lock->mode = target;
    /* A mismatch is only logged; the lock keeps the requested mode and the call still succeeds. */
    int computed = GetDeviceMode(d);
    if (computed != target)
        USBAPI_LOG_WARNING("calculated device mode (%d) doesn't match requested (%d)\n\n", computed, target);
    return 1;
}

/* After the download: the device leaves DFU mode and comes back with its new
 * firmware. Polls with the USB mutex released between polls. */
/* Up to maxMs without the USB mutex, back early once the device at the
 * location arrives. */
static void pause_for_arrival(const char *location, unsigned maxMs)
{
    long long start = elapsedMS();
    for (;;) {
        /* The remaining time is worked out from the clock on each round, so time spent in the
           rescan counts against maxMs and the last sleep is cut to what is left. */
        long long rest = (long long)maxMs - (elapsedMS() - start);
        if (rest <= 0)
            return;
        UsbClockSleepMs((uint32_t)(rest < ARRIVAL_POLL_MS ? rest : ARRIVAL_POLL_MS));
        /* The mutex is held only for the rescan and released before the next sleep, so other
           callers can use the USB layer between the 10 ms slices. */
        UsbApiMutexLock();
        UsbApiRecordCall("UsbApiIsDeviceConnected");
        /* Presence alone is not enough: a device still sitting in the loader would end the pause
           at once. The bus must have changed as well, and a failed rescan, which returns -1, does
           not count as a change. */
        int arrived = device_rescan_usb(0) > 0 && device_location_present(location);
        UsbApiClearCall();
        UsbApiMutexUnlock();
        if (arrived)
            return;
    }
}

/* Must be called without the USB mutex, which it takes and releases for each poll. Any mode other
   than DFU counts as success, since it shows that the device has left the loader. */
static eUsbApiStatus wait_for_reappearance(const char *location)
{
    int stuckInLoader = 0;
    long long start = elapsedMS();
    for (int poll = 0; poll < REAPPEAR_POLLS; poll++) {
        UsbApiMutexLock();
        UsbApiRecordCall("UsbApiIsDeviceConnected");
        int mode = USBAPI_MODE_NONE;
        device *dev = PeekDeviceLocked(1, location, &mode);
        if (dev && mode != USBAPI_MODE_DFU) {
            device_close(dev);
            UsbApiClearCall();
            UsbApiMutexUnlock();
            USBAPI_LOG_INFO("found %s after %lld ms as a result of a resetting after a successful DFU\n",
                            where(location), elapsedMS() - start);
            return e_usbapi_ok;
        }
        if (dev) {
            /* Still in the loader: the new firmware did not start (yet). */
            USBAPI_LOG_WARNING("device %s still in dfu mode after a successful download - resetting.  count %d\n",
                               where(location), poll);
            /* The flag stays set for all later polls. It decides the error at the end: a device
               seen in the loader means that manifestation failed, one not seen at all gives the
               unknown error. */
            stuckInLoader = 1;
            device_reset(dev);
            device_close(dev);
        }
        /* Released before the pause because pause_for_arrival takes the mutex itself for each
           slice. */
        UsbApiClearCall();
        UsbApiMutexUnlock();
        pause_for_arrival(location, POLL_PAUSE_MS);
        rescan_hardware_win32();
    }
    USBAPI_LOG_ERROR("unable to find device %s within %d seconds after DFU\n", where(location),
                     REAPPEAR_POLLS * POLL_PAUSE_MS / 1000);
    return stuckInLoader ? e_usbapi_download_manifest_failed : e_usbapi_download_unknown_error;
}

/* After a failed download: get the device out of the loader if it can
 * leave, and learn whether an unanswered manifestation in fact worked. */
static eUsbApiStatus recover_after_download(const char *location, eUsbApiStatus result)
{
    /* A device in the loader is reset and polled again, one in another mode ends the loop, and a
       missing one is waited for unless the download itself failed. The caller holds the USB mutex
       throughout, including the sleeps. */
    for (int pass = 0; result != e_usbapi_ok && pass < RECOVERY_POLLS; pass++) {
        int mode = USBAPI_MODE_NONE;
        device *dev = PeekDeviceLocked(1, location, &mode);
        if (dev && mode == USBAPI_MODE_DFU) {
            USBAPI_LOG_INFO("device %s still in dfu mode - resetting.  count %d\n", where(location), pass);
            device_reset(dev);
            device_close(dev);
        } else if (dev) {
            device_close(dev);
            if (result == e_usbapi_download_manifest_failed) {
                USBAPI_LOG_WARNING(
                    "device %s has left dfu after manifestation failed to respond.  count %d.  continuing\n",
                    where(location), pass);
                /* The device stopped answering during manifestation but now runs outside the
                   loader, so the update counts as done and UsbApiPerformUpdate goes on to
                   wait_for_reappearance. Other errors are kept even though the device is back. */
                result = e_usbapi_ok;
            } else {
                USBAPI_LOG_ERROR("device %s in mode %d but error was %d\n", where(location), mode, result);
            }
            break;
        } else {
            USBAPI_LOG_DEBUG("unable to find device %s after dfu.  count %d\n", where(location), pass);
            /* After e_usbapi_download_failed a missing device ends the recovery at once. With
               other errors, such as an unanswered manifestation, it may still be restarting and
               polling goes on. */
            if (result == e_usbapi_download_failed)
                break;
        }
        UsbClockSleepMs(POLL_PAUSE_MS);
    }
    return result;
}

/* Checks the file, brings the device into DFU mode, downloads once, recovers from a failure and
   finally waits for the device to return. The USB mutex is held up to that last wait, and both
   exits release it exactly once. */
eUsbApiStatus UsbApiPerformUpdate(const char *location, const unsigned char *image, unsigned long length,
                                  void *context, UsbApiProgressCallback callback, int skipTransfer, float share)
{
    UsbApiMutexLock();
    UsbApiRecordCall("UsbApiPerformUpdate");
    device_init();

    eUsbApiStatus result;
    /* These refusals leave the device untouched and skip recovery. The length test also guarantees
       at least one byte of image in front of the suffix. */
    if (!image || length <= DFU_SUFFIX_SIZE || !callback) {
        result = e_usbapi_invalid_args;
    } else if (DfuValidateFirmware(image, length, CORVANE_VID, 0xFFFF, 0xFFFF) != e_usbapi_ok) {
        /* Refuse a broken or foreign file before the device leaves its mode. */
        USBAPI_LOG_ERROR("Failed to validate DFU\n");
        result = e_usbapi_suffix_signature;
    } else {
        /* This result stands if none of the attempts gets the device into DFU mode. */
        result = e_usbapi_not_found;
        /* The attempts cover only the way into DFU mode. Once a device is found the download runs
           a single time, and the loop ends whatever its result. */
        for (int attempt = 0; attempt < UPDATE_ATTEMPTS; attempt++) {
            device_rescan_usb(1);
            device *dev = device_state(NULL, USBAPI_MODE_DFU, location);
            if (dev) {
                result = dfu_download_buffer(dev, image, length, context, callback, skipTransfer, share);
                device_close(dev);
                USBAPI_LOG_INFO("dfu_download_buffer returned with %d\n", result);
                break;
            }
            USBAPI_LOG_WARNING("Unable to find device in DFU mode - failure count = %d\n", attempt + 1);
        }
        if (result != e_usbapi_ok)
            result = recover_after_download(location, result);
        if (result == e_usbapi_ok) {
            device_rescan_usb(1);
            /* wait_for_reappearance takes the mutex itself, so this path clears the call record,
               unlocks and returns directly instead of running the common exit below. */
            UsbApiClearCall();
            UsbApiMutexUnlock();
            return wait_for_reappearance(location);
        }
    }
    USBAPI_LOG_INFO("%s returning with %d\n", "UsbApiPerformUpdate", result);
    UsbApiClearCall();
    UsbApiMutexUnlock();
    return result;
}
