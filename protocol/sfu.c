/* Serial-flash update mode: command reports and status reports, the partition
 * erase (with the progress pacer) and write, the unmount/mount of the
 * partitions around a write, and named-file reads. */
#include "sfu.h"
#include "usbapi_internal.h"

#include <stdlib.h>

/* Written twice for each update: two zero bytes before the flash is touched, the caller's priority
   words after the last partition. */
#define PARTITION_PRIORITY_KEY 0x25E6
#define MAX_PRIORITY_WORDS 3
#define ERASE_SHARE 0.3f /* of a partition's progress share */

/* Runs on the caller's thread. The pacer calls the same callback from its own thread, but the
   erase joins the pacer before it returns, so the two do not overlap within one write. */
static void report(UsbApiProgressCallback callback, void *context, int percent)
{
    if (callback)
        callback(context, percent, e_usbapi_ok);
}

/* Clears the whole report because SendHIDSFUCommand sends all 1023 bytes whatever the payload;
   otherwise stack bytes or an earlier chunk's tail would travel along. */
static void new_command(hid_command_t *command, int code)
{
    memset(command, 0, sizeof *command);
    command->report = HIDSFU_REPORT;
    command->command = (unsigned char)code;
}

/* A passed deadline gives 0, never a negative time-out. Both callers take 0 as out of time and do
   not start a read. */
static long long remaining_ms(long long deadline)
{
    long long rest = deadline - elapsedMS();
    return rest > 0 ? rest : 0;
}

/* ---------------------------------------------------------------- commands */

int SendHIDSFUCommand(const hid_command_t *command, UsbApiLock *lock)
{
    /* The mode is worked out from the device handle, not taken from lock->mode, so a stale stored
       mode cannot let a report out in another mode. */
    if (!command || !lock || !lock->device || GetDeviceMode(lock->device) != USBAPI_MODE_HIDSFU)
        return 0;
    return device_interrupt_write(lock->device, EP_INT_OUT, command, HIDSFU_COMMAND_SIZE) == HIDSFU_COMMAND_SIZE;
}

/* Returns 1 only if both the report and the empty packet behind it arrived. When the second is
   missing, *status is already filled although the result is 0, so callers must go by the result. */
int GetHIDSFUCommandStatus(hid_status_t *status, int timeoutMs, UsbApiLock *lock)
{
    if (!status || !lock || !lock->device)
        return 0;
    /* A status byte the read does not fill in then matches none of the device's answers; a
       leftover 0 would pass for HIDSFU_STATUS_DONE. */
    status->status = HIDSFU_STATUS_UNREAD;
    if (device_interrupt_read(lock->device, EP_INT_IN, status, HIDSFU_STATUS_SIZE, timeoutMs) != HIDSFU_STATUS_SIZE)
        return 0;
    /* A full-size report is ended by a zero-length packet; it follows at
     * once, so it gets no more than the usual transfer time-out. */
    unsigned char zlp[HIDSFU_STATUS_SIZE];
    /* The smaller value is used, so a caller with little time left waits no longer for the empty
       packet than for the report itself. */
    int zlpTimeout = timeoutMs < USB_TIMEOUT_MS ? timeoutMs : USB_TIMEOUT_MS;
    return device_interrupt_read(lock->device, EP_INT_IN, zlp, sizeof zlp, zlpTimeout) == 0;
}

/* Reads status reports until one is not "busy". "Busy" keeps the wait alive,
 * but not for ever: 0 when the device did not answer or stayed busy beyond
 * the budget; 1 with the final report in *status. */
static int await_final_report(hid_status_t *status, int budgetMs, int readTimeoutMs, UsbApiLock *lock)
{
    long long deadline = elapsedMS() + budgetMs;
    /* The count is a second limit beside the deadline: a device that answers "busy" at once each
       time is dropped after 10001 reports, even with time left. */
    for (int busy = 0; busy <= HIDSFU_MAX_BUSY_REPORTS; busy++) {
        long long rest = remaining_ms(deadline);
        if (rest == 0)
            break;
        /* A read gets the shorter of its own time-out and what is left of the budget. With 330000
           and 120000 ms, two "busy" answers that each took the full time leave 90000 ms for the
           third read. A read that fails ends the wait without a retry. */
        if (!GetHIDSFUCommandStatus(status, (int)(rest < readTimeoutMs ? rest : readTimeoutMs), lock))
            return 0;
        /* Final does not mean successful: failure codes come back with 1 as well, so callers still
           have to look at status->status. */
        if (status->status != HIDSFU_STATUS_BUSY)
            return 1;
    }
    USBAPI_LOG_ERROR("device still busy after %d ms - giving up\n", budgetMs);
    return 0;
}

/* Keeps two failures apart: e_usbapi_sfu_status_error means no final report came,
   e_usbapi_sfu_command_failed means the device answered with something other than done. */
eUsbApiStatus WaitForHIDSFUCommandResponse(UsbApiLock *lock)
{
    hid_status_t status;
    if (!await_final_report(&status, HIDSFU_COMMAND_BUDGET_MS, HIDSFU_ACK_TIMEOUT_MS, lock))
        return e_usbapi_sfu_status_error;
    return status.status == HIDSFU_STATUS_DONE ? e_usbapi_ok : e_usbapi_sfu_command_failed;
}

/* Sends one command and waits for its answer. No earlier acknowledgement may be outstanding,
   because it would be taken for the answer to this command. */
eUsbApiStatus RunHIDSFUCommand(const hid_command_t *command, UsbApiLock *lock)
{
    if (!SendHIDSFUCommand(command, lock))
        return e_usbapi_sfu_send_command_error;
    return WaitForHIDSFUCommandResponse(lock);
}

/* ---------------------------------------------------------------- partitions */

SerialFlashPartition *UsbApiCreateStructSerialFlashPartition(unsigned long index, const unsigned char *data,
                                                             unsigned long dataLength,
                                                             const unsigned char *signature,
                                                             unsigned long signatureLength)
{
    /* Only the pointers are stored. Data and signature stay the caller's and must live until the
       write is over; lengths are checked there, not here. */
    SerialFlashPartition *p = calloc(1, sizeof *p);
    if (!p)
        return NULL;
    p->index = index;
    p->data = data;
    p->dataLength = dataLength;
    p->signature = signature;
    p->signatureLength = signatureLength;
    return p;
}

/* Frees the struct alone, not the data and signature it points to. */
void UsbApiFreeStructSerialFlashPartition(SerialFlashPartition *partition) { free(partition); }

/* Needs a device already in HIDSFU mode, since the send refuses any other. The calling thread
   waits for the device while the pacer reports progress from a second thread. */
eUsbApiStatus UsbApiEraseSerialFlashPartition(unsigned long index, void *context, UsbApiProgressCallback callback,
                                              float startPercent, float endPercent, unsigned steps,
                                              UsbApiLock *lock)
{
    if (!lock || !lock->device)
        return e_usbapi_sfu_send_erase_error;
    hid_command_t command;
    new_command(&command, HIDSFU_CMD_ERASE);
    command.data[0] = (unsigned char)index;
    if (!SendHIDSFUCommand(&command, lock))
        return e_usbapi_sfu_send_erase_error;

    /* Started after the send, so a command that never went out shows no progress. A null pacer is
       no error; the erase just runs without progress. With 60 steps of one second the pacer
       reaches its end value after about a minute, even if the erase takes longer. */
    ProgressThread *pacer = ProgressThreadStart(context, callback, (unsigned)startPercent, (unsigned)endPercent, steps);
    /* The device may report "busy" while it erases; like a write's, that
     * keeps the wait alive within the erase's time bound. */
    hid_status_t status;
    /* Budget and read time-out are equal, so a silent device uses up the whole bound in a single
       read. */
    int got = await_final_report(&status, HIDSFU_ERASE_TIMEOUT_MS, HIDSFU_ERASE_TIMEOUT_MS, lock);
    /* Comes before the result is examined, so on success and failure alike no pacer call can
       follow the return. The pacer gives its end value even after a failed erase, and its current
       sleep may hold this up for about a second. */
    ProgressThreadStopAndDelete(pacer);

    if (!got)
        return e_usbapi_sfu_erase_status_error;
    if (status.status != HIDSFU_STATUS_DONE)
        return e_usbapi_sfu_erase_failed;
    return e_usbapi_ok;
}

/* Both kinds of failure become e_usbapi_sfu_ack_error; only the log line keeps which one it was. */
static eUsbApiStatus wait_for_ack(UsbApiLock *lock)
{
    eUsbApiStatus r = WaitForHIDSFUCommandResponse(lock);
    if (r != e_usbapi_ok) {
        USBAPI_LOG_ERROR("\nError waiting for ACK during write. %s\n", UsbApiStatusString(r));
        return e_usbapi_sfu_ack_error;
    }
    return e_usbapi_ok;
}

/* Runs erase, data, CRC and verify in that order, each only if the one before succeeded. The
   device must be in HIDSFU mode already; mode switches and unmounting are the caller's part. */
eUsbApiStatus UsbApiWriteSerialFlashPartition(const char *location, unsigned long index, const unsigned char *data,
                                              unsigned long dataLength, const unsigned char *signature,
                                              unsigned long signatureLength, void *context,
                                              UsbApiProgressCallback callback, float startPercent, float endPercent,
                                              UsbApiLock *lock)
{
    if (!location || index > 1 || !lock)
        return e_usbapi_invalid_args;
    /* No data means erase only: signature and data are not looked at, and neither the CRC nor the
       verify command is sent. */
    if (dataLength == 0) {
        eUsbApiStatus r = UsbApiEraseSerialFlashPartition(index, context, callback, startPercent, 1,
                                                          HIDSFU_ERASE_STEPS, lock);
        if (r != e_usbapi_ok)
            return r;
        report(callback, context, 1);
        return e_usbapi_ok;
    }
    /* Checked before the erase, so bad arguments do not cost the partition its old contents. */
    if (signatureLength != HIDSFU_SIGNATURE_SIZE || !signature || !data)
        return e_usbapi_invalid_args;

    /* For a share from 50 to 100 the erase ends at 65, and the write covers 65 to 100. */
    float eraseEnd = startPercent + (endPercent - startPercent) * ERASE_SHARE;
    eUsbApiStatus r = UsbApiEraseSerialFlashPartition(index, context, callback, startPercent, eraseEnd,
                                                      HIDSFU_ERASE_STEPS, lock);
    if (r != e_usbapi_ok)
        return r;
    report(callback, context, (int)eraseEnd);

    unsigned char crc[4];
    memcpy(crc, signature + HIDSFU_CRC_OFFSET, sizeof crc);

    /* One command may stay unacknowledged while the next is sent, so the
     * device works on one block while the next travels. */
    unsigned long written = 0;
    int outstanding = 0;
    hid_command_t command;
    /* 2500 bytes, for example, travel as chunks of 1018, 1018 and 464. */
    while (written < dataLength) {
        unsigned long rest = dataLength - written;
        unsigned n = rest < HIDSFU_WRITE_CHUNK ? (unsigned)rest : HIDSFU_WRITE_CHUNK;
        new_command(&command, HIDSFU_CMD_WRITE);
        /* The length goes high byte first: 1018 is 0x03FA, sent as 0x03, 0xFA. With these two
           bytes a full chunk takes 1020 of the 1021 data bytes in the report. */
        command.data[0] = (unsigned char)(n >> 8);
        command.data[1] = (unsigned char)n;
        memcpy(command.data + 2, data + written, n);
        if (!SendHIDSFUCommand(&command, lock))
            return e_usbapi_sfu_send_write_error;
        outstanding++;
        written += n;
        /* The first round sends without waiting; from the second on, each round waits for one
           acknowledgement, that of the chunk before. */
        while (outstanding >= 2) {
            if ((r = wait_for_ack(lock)) != e_usbapi_ok)
                return r;
            outstanding--;
        }
        /* Counts bytes sent, not acknowledged. With an erase end of 15 and a share end of 50, half
           the data gives 32.5, reported as 32. */
        report(callback, context, (int)((float)written / (float)dataLength * (endPercent - eraseEnd) + eraseEnd));
    }
    /* The last chunk's acknowledgement has to be read here; otherwise RunHIDSFUCommand would take
       it for the answer to the signature command. */
    while (outstanding > 0) {
        if ((r = wait_for_ack(lock)) != e_usbapi_ok)
            return r;
        outstanding--;
    }

    /* Same layout as a write chunk: a two-byte length, here 4, then the CRC bytes. */
    new_command(&command, HIDSFU_CMD_SIGNATURE);
    command.data[0] = 0;
    command.data[1] = 4;
    memcpy(command.data + 2, crc, sizeof crc);
    if (RunHIDSFUCommand(&command, lock) != e_usbapi_ok) {
        USBAPI_LOG_ERROR("Error writing the serial flash signature (CRC).\n");
        return e_usbapi_sfu_signature_error;
    }
    /* The verify command keeps the signature command's bytes 3 to 7. */
    command.command = HIDSFU_CMD_VERIFY;
    /* Those bytes are the 4 in data[1] and the CRC in data[2] to data[5]; a call to new_command
       here would wipe them. */
    command.data[0] = 2;
    if (RunHIDSFUCommand(&command, lock) != e_usbapi_ok) {
        USBAPI_LOG_ERROR("Serial flash verification failed.\n");
        return e_usbapi_sfu_validation_error;
    }
    return e_usbapi_ok;
}

/* Goes to HCI mode to unmount, to HID, into HIDSFU and back for each partition, and out of HID
   again to mount. Any failure returns at once, so the priorities are written only after all
   partitions succeeded. */
static eUsbApiStatus write_partitions_locked(const char *location, SerialFlashPartition **partitions,
                                             unsigned long count, const uint16_t *priorities,
                                             unsigned long priorityWords, void *context,
                                             UsbApiProgressCallback callback, UsbApiLock *lock)
{
    if (!UsbApiPeekDevice(location, lock))
        return e_usbapi_not_found;
    eUsbApiStatus r = UsbApiSwitchToHCI(location, lock);
    if (r != e_usbapi_ok)
        return r;
    static const unsigned char unmounted[2] = { 0, 0 };
    if (UsbApiWritePSKeyBytes(location, lock, PARTITION_PRIORITY_KEY, unmounted, sizeof unmounted) != e_usbapi_ok)
        return e_usbapi_sfu_unmount_failed;
    if (UsbApiSwitchBackToHID(location, lock) != e_usbapi_ok)
        return e_usbapi_switch_hci_to_hid_failed;

    /* Progress is shared out by size: partitions of 300 and 100 bytes get 0 to 75 and 75 to 100. */
    unsigned long total = 0;
    for (unsigned long i = 0; i < count; i++)
        total += partitions[i]->dataLength;
    unsigned long done = 0;
    for (unsigned long i = 0; i < count; i++) {
        const SerialFlashPartition *p = partitions[i];
        if (!UsbApiSwitchMode_HID_to_HIDSFU(location, lock))
            return e_usbapi_switch_hid_to_hidsfu_failed;
        /* All-empty partitions (erase only) have no shares: 0. */
        float start = total ? (float)done / (float)total * 100.0f : 0.0f;
        float end = total ? (float)(done + p->dataLength) / (float)total * 100.0f : 0.0f;
        r = UsbApiWriteSerialFlashPartition(location, p->index, p->data, p->dataLength, p->signature,
                                            p->signatureLength, context, callback, start, end, lock);
        if (r != e_usbapi_ok) {
            USBAPI_LOG_ERROR("write partition %ld failed!, %s\n", (long)p->index, UsbApiStatusString(r));
            return r;
        }
        if (!UsbApiSwitchMode_HIDSFU_to_HID(location, lock))
            return e_usbapi_switch_hidsfu_to_hid_failed;
        /* Added only now, so the next partition's start is computed from the same sum as this
           one's end, and progress has no gap. */
        done += p->dataLength;
    }

    if (UsbApiSwitchOutOfHID(location, lock) != e_usbapi_ok)
        return e_usbapi_switch_hid_to_hci_failed;
    if (UsbApiWritePSKeyBytes(location, lock, PARTITION_PRIORITY_KEY, (const unsigned char *)priorities,
                              (uint16_t)(2 * priorityWords)) != e_usbapi_ok)
        return e_usbapi_sfu_mount_failed;
    /* The last partition may already have reported 100 before the mount, so success is told by the
       return value, not by the percentage. */
    report(callback, context, 100);
    return e_usbapi_ok;
}

eUsbApiStatus UsbApiWriteSerialFlashPartitions(const char *location, SerialFlashPartition **partitions,
                                               unsigned long count, const uint16_t *priorities,
                                               unsigned long priorityWords, void *context,
                                               UsbApiProgressCallback callback, UsbApiLock *callers)
{
    if (!location || !partitions || count == 0 || !priorities || priorityWords == 0 ||
        priorityWords > MAX_PRIORITY_WORDS)
        return e_usbapi_invalid_args;
    /* Done before the lock is taken and the device touched; the locked part then uses the entries
       without checking them again. */
    for (unsigned long i = 0; i < count; i++)
        if (!partitions[i])
            return e_usbapi_invalid_args;
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiWriteSerialFlashPartitions", &own);
    if (!lock)
        return e_usbapi_os_call_failed;
    eUsbApiStatus r =
        write_partitions_locked(location, partitions, count, priorities, priorityWords, context, callback, lock);
    UsbApiLeaveOwnLock(own);
    return r;
}

/* ---------------------------------------------------------------- files */

static int read_file_report(hid_status_t *status, long long deadline, UsbApiLock *lock)
{
    /* A single report gets at most 5000 ms and no more than is left of the file's 60000 ms. */
    long long rest = remaining_ms(deadline);
    if (rest == 0)
        return 0;
    return GetHIDSFUCommandStatus(status,
                                  (int)(rest < HIDSFU_FILE_REPORT_TIMEOUT_MS ? rest : HIDSFU_FILE_REPORT_TIMEOUT_MS),
                                  lock);
}

/* Once the arguments are accepted, *length is the number of valid bytes in buffer on every return,
   errors included. Invalid arguments leave it unchanged. */
eUsbApiStatus ReadFileLocked(const char *name, unsigned char *buffer, unsigned long *length, UsbApiLock *lock)
{
    /* The name is copied with its zero byte into the 1021 data bytes of the report, so it may have
       1020 characters at most. */
    if (!name || !*name || strlen(name) + 1 > HIDSFU_MAX_FILE_NAME || !buffer || !length)
        return e_usbapi_invalid_args;
    unsigned long capacity = *length;
    *length = 0;

    hid_command_t command;
    new_command(&command, HIDSFU_CMD_READ_FILE);
    memcpy(command.data, name, strlen(name) + 1);
    if (!SendHIDSFUCommand(&command, lock))
        return e_usbapi_sfu_send_read_error;

    /* The device decides how much it sends: every report is checked against
     * the caller's capacity, and the whole answer is bounded in time. */
    long long deadline = elapsedMS() + HIDSFU_FILE_BUDGET_MS;
    hid_status_t status;
    if (!read_file_report(&status, deadline, lock))
        return e_usbapi_sfu_read_status_error;
    /* Comes before the sequence check, so a refused read is reported as such and not as a
       mismatch. */
    if (status.status == HIDSFU_STATUS_READ_FAILED)
        return e_usbapi_sfu_read_failed;
    unsigned expected = 0;
    unsigned long total = 0;
    for (;;) {
        if (status.sequence != expected) {
            USBAPI_LOG_ERROR("Message sequence mismatch Expected: %d, received: %d\n", expected, status.sequence);
            *length = total;
            return e_usbapi_sfu_read_sequence_mismatch;
        }
        if (status.status != HIDSFU_STATUS_DONE && status.status != HIDSFU_STATUS_BUSY)
            break;
        /* The count byte comes from the device and can be up to 255, while a report holds 59 data
           bytes; the limit keeps the copy inside status.data. */
        unsigned n = status.count <= HIDSFU_STATUS_DATA ? status.count : HIDSFU_STATUS_DATA;
        /* total never exceeds capacity, so the subtraction cannot wrap. A file that fills the
           buffer exactly is accepted. */
        if (n > capacity - total) {
            USBAPI_LOG_ERROR("file %s does not fit the %lu bytes given for it\n", name, capacity);
            *length = total;
            return e_usbapi_buffer_too_small;
        }
        memcpy(buffer + total, status.data, n);
        total += n;
        /* Tested after the copy because the last report carries data too. */
        if (status.status != HIDSFU_STATUS_BUSY)
            break;
        /* Wraps with the one-byte sequence field: 255 is followed by 0. */
        expected = (expected + 1) & 0xFF;
        if (!read_file_report(&status, deadline, lock)) {
            *length = total;
            return e_usbapi_sfu_read_status_error;
        }
    }
    *length = total;
    return status.status == HIDSFU_STATUS_DONE ? e_usbapi_ok : e_usbapi_sfu_read_failed;
}

/* Stops at the first file that fails: earlier items keep their data, later ones are left
   untouched. The mode switch at the end is made after a failed read too, and its own failure
   replaces the read's status. */
eUsbApiStatus UsbApiReadFilesFromSerialFlash(const char *location, const char *const *names,
                                             const SerialFlashFileItem *items, unsigned long count,
                                             UsbApiLock *callers)
{
    if (!location || (count > 0 && (!names || !items)))
        return e_usbapi_invalid_args;
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiReadFilesFromSerialFlash", &own);
    if (!lock)
        return e_usbapi_os_call_failed;
    eUsbApiStatus result;
    if (!UsbApiPeekDevice(location, lock)) {
        result = e_usbapi_not_found;
    } else if ((result = UsbApiSwitchToHIDSFU(location, lock)) == e_usbapi_ok) {
        for (unsigned long i = 0; i < count && result == e_usbapi_ok; i++)
            result = ReadFileLocked(names[i], items[i].buffer, items[i].length, lock);
        /* The device is left in HCI mode. */
        if (!UsbApiSwitchMode_HIDSFU_to_HCI(location, lock))
            result = e_usbapi_switch_hidsfu_to_hci_failed;
    }
    UsbApiLeaveOwnLock(own);
    return result;
}

eUsbApiStatus UsbApiReadFileFromSerialFlash(const char *location, const char *name, unsigned char *buffer,
                                            unsigned long *length, UsbApiLock *lock)
{
    /* Holds the caller's own length pointer, so the number of bytes read reaches the caller
       directly. */
    const SerialFlashFileItem item = { buffer, length };
    return UsbApiReadFilesFromSerialFlash(location, &name, &item, 1, lock);
}
