/* BCCMD over HCI: PS-key get, set, clear, size and next, and the public
 * PS-key entry points (values in byte form, each word high byte first). */
#define _GNU_SOURCE
#include "hci.h"
#include "usbapi_internal.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* Builds BCCMD requests as frames of little-endian words, sends them over one HCI channel and
   copies each answer's payload back over the caller's buffer. The PS-key helpers put key and
   stores words in front of the data and turn the returned byte count into a data count or a
   yes/no. The public functions take a lock, look up the device in HCI mode and swap bytes between
   high-byte-first and wire order; reading and writing also repeat failed exchanges. The sequence
   number and the latest status are shared by the whole file, so exchanges must run one at a time. */
#define SEQUENCE_UNSEEDED (-1)
/* Answers to other requests that one exchange skips before giving up: a
 * chatty or broken device must not hold the USB mutex for ever. */
#define BCCMD_MAX_STRAY_ANSWERS 32
#define PSKEY_QUERY_ATTEMPTS 20
#define PSKEY_QUERY_PAUSE_MS 50
/* Multiplies with the retries inside pskey_size: a size answer that stays truncated can cost 11 *
   20 = 220 exchanges. */
#define PUBLIC_ATTEMPTS 11
#define PS_HEADER_SIZE 6 /* key, length, stores */

/* Wider than the 16-bit number it holds, so that -1 cannot be mistaken for a real sequence. */
static long s_sequence = SEQUENCE_UNSEEDED;

/* A generator of our own: the process-wide rand() belongs to the program. */
static uint16_t random_sequence(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    /* The process id is mixed in so that two processes starting at the same instant still begin
       from different inputs. */
    uint64_t x = (uint64_t)ts.tv_sec * 1000000007u ^ (uint64_t)ts.tv_nsec ^ ((uint64_t)getpid() << 32);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    /* x % 65534 gives 0 to 65533, so the start lies in 1 to 65534 and is never 0 or 0xFFFF. */
    return (uint16_t)(x % 0xFFFE + 1);
}

uint16_t bccmd_sequence(void)
{
    /* Seeds on first use only. Further calls return the same number until send_bccmd has matched
       an answer and advanced it. */
    if (s_sequence == SEQUENCE_UNSEEDED)
        s_sequence = random_sequence();
    return (uint16_t)s_sequence;
}

void bccmd_set_sequence(uint16_t sequence) { s_sequence = sequence; }

/* The status of the latest BCCMD answer (-1: none came), under the USB mutex.
 * "No value" is the firmware's ordinary answer for a key it does not carry. */
#define BCCMD_STATUS_NO_VALUE 3
static int s_lastStatus = -1;

static void put_word(unsigned char *p, int word)
{
    /* Low byte first: 0x1234 is stored as 34 12. Bits above the sixteenth are dropped. */
    p[0] = (unsigned char)word;
    p[1] = (unsigned char)(word >> 8);
}

/* The result is 0 to 65535 and never negative, so a status read from a frame cannot look like the
   -1 that means no answer. */
static int get_word(const unsigned char *p) { return p[0] | p[1] << 8; }

int bccmd_frame_size(int payloadLength)
{
    int size = payloadLength + BCCMD_HEADER_SIZE;
    return size < BCCMD_MIN_FRAME_SIZE ? BCCMD_MIN_FRAME_SIZE : size;
}

void bccmd_build_frame(unsigned char *frame, int type, uint16_t sequence, int varid, const void *payload, int length)
{
    int size = bccmd_frame_size(length);
    /* Clears the padding behind a short payload too, so no leftover stack bytes go to the device.
       The frame needs room for bccmd_frame_size(length) bytes. */
    memset(frame, 0, (size_t)size);
    put_word(frame + 0, type);
    /* The length field counts words of the whole frame, padding included: an 18-byte frame stores
       9. */
    put_word(frame + 2, size / 2);
    put_word(frame + 4, sequence);
    put_word(frame + 6, varid);
    put_word(frame + 8, 0);
    if (length > 0)
        memcpy(frame + BCCMD_HEADER_SIZE, payload, (size_t)length);
}

/* The payload is both request and answer, so a caller that repeats must fill it again. Returns the
   bytes copied back, -1 when the device answers with a non-zero status, 0 when only stray answers
   came, or the result of hci_pd_status when that is not positive. */
int send_bccmd(device *dev, int type, int varid, void *payload, int length)
{
    int size = bccmd_frame_size(length);
    /* The channel byte and frame must fit the one-byte HCI parameter length,
     * and the answer event the event buffer. */
    if (length < 0 || size + 1 > HCI_MAX_PARAMETERS || size + 3 > HCI_EVENT_BUFFER_SIZE)
        return e_usbapi_invalid_args;
    unsigned char frame[HCI_EVENT_BUFFER_SIZE];
    uint16_t sequence = bccmd_sequence();
    /* Cleared before sending, so a transport failure is not read later as the status of an earlier
       exchange. */
    s_lastStatus = -1;
    bccmd_build_frame(frame, type, sequence, varid, payload, length);
    hci_pd_wrap(dev, BCCMD_CHANNEL, frame, size);

    int got;
    for (int stray = 0;; stray++) {
        got = hci_pd_status(dev, BCCMD_CHANNEL, frame, size);
        if (got <= 0) {
            USBAPI_LOG_ERROR("Failed to get status from bccmd: %d\n", got);
            return got;
        }
        /* An answer shorter than the header has no complete status to read, so it counts as a
           stray like one with a foreign sequence. */
        if (got >= BCCMD_HEADER_SIZE && get_word(frame + 4) == sequence)
            break;
        /* Tested after a mismatch with stray counting from 0, so 32 strays are skipped and the
           33rd ends the exchange. */
        if (stray >= BCCMD_MAX_STRAY_ANSWERS) {
            USBAPI_LOG_ERROR("no answer to bccmd sequence %d among %d events - giving up\n", sequence, stray + 1);
            return 0;
        }
        USBAPI_LOG_WARNING("Got invalid sequence response from device (%d - expecting %d) - retrying\n",
                           got >= 6 ? get_word(frame + 4) : -1, sequence);
    }
    /* Reached only after a matching answer, so a refused request uses up its number but a
       timed-out one does not. The cast wraps 65535 to 0, which keeps the value from ever becoming
       the unseeded mark. */
    s_sequence = (uint16_t)(sequence + 1);

    int status = get_word(frame + 8);
    s_lastStatus = status;
    if (status == BCCMD_STATUS_NO_VALUE) {
        USBAPI_LOG_DEBUG("bccmd status not ok: %d (no value)\n", status);
        return -1;
    }
    if (status != 0) {
        USBAPI_LOG_WARNING("bccmd status not ok: %d\n", status);
        return -1;
    }
    int answer = got - BCCMD_HEADER_SIZE;
    /* The answer may carry frame padding beyond the payload, so the copy is capped at the room the
       caller gave. */
    int count = answer < length ? answer : length;
    memcpy(payload, frame + BCCMD_HEADER_SIZE, (size_t)count);
    return count;
}

/* Leaves the value in wire order and returns its bytes. An odd byte count is rounded down to whole
   words. */
int read_pskey(device *dev, int key, void *buffer, int bytes)
{
    int words = bytes / 2;
    if (words > BCCMD_MAX_PSKEY_WORDS)
        return e_usbapi_invalid_args;
    unsigned char payload[PS_HEADER_SIZE + 2 * BCCMD_MAX_PSKEY_WORDS] = { 0 };
    put_word(payload + 0, key);
    put_word(payload + 2, words);
    put_word(payload + 4, BCCMD_STORES_DEFAULT);
    /* The request already has the length of the full answer, because send_bccmd copies back no
       more than it was given. */
    int r = send_bccmd(dev, BCCMD_GET, BCCMD_VARID_PS, payload, PS_HEADER_SIZE + 2 * words);
    if (r <= 0)
        return r;
    /* The count includes the three header words: a full answer for an 8-byte value is 14, which
       leaves 8. */
    int data = r - PS_HEADER_SIZE;
    if (data <= 0)
        return 0;
    if (data > 2 * words)
        data = 2 * words;
    memcpy(buffer, payload + PS_HEADER_SIZE, (size_t)data);
    return data;
}

int write_pskey(device *dev, int key, const void *data, int bytes)
{
    int words = bytes / 2;
    if (words > BCCMD_MAX_PSKEY_WORDS)
        return e_usbapi_invalid_args;
    unsigned char payload[PS_HEADER_SIZE + 2 * BCCMD_MAX_PSKEY_WORDS];
    put_word(payload + 0, key);
    put_word(payload + 2, words);
    put_word(payload + 4, BCCMD_STORES_DEFAULT);
    if (words > 0)
        memcpy(payload + PS_HEADER_SIZE, data, (size_t)(2 * words));
    int r = send_bccmd(dev, BCCMD_SET, BCCMD_VARID_PS, payload, PS_HEADER_SIZE + 2 * words);
    /* Takes the header off again, so a complete 8-byte write returns 8 and the public writer can
       compare it with what it sent. */
    return r > 0 ? r - PS_HEADER_SIZE : r;
}

/* Clearing needs no length word, only key and stores. A positive result means the device accepted
   it. */
int erase_pskey(device *dev, int key)
{
    unsigned char payload[4];
    put_word(payload + 0, key);
    put_word(payload + 2, BCCMD_STORES_DEFAULT);
    return send_bccmd(dev, BCCMD_SET, BCCMD_VARID_PS_CLEAR, payload, sizeof payload);
}

/* Repeats a query while the answer is truncated (1 to full-1 bytes). */
static int query_with_retries(device *dev, int varid, unsigned char *payload, const unsigned char *request, int length,
                              const char *retryText)
{
    int r = 0;
    for (int attempt = 1; attempt <= PSKEY_QUERY_ATTEMPTS; attempt++) {
        if (attempt > 1) {
            USBAPI_LOG_WARNING("%s", retryText);
            /* The second attempt follows at once; attempts 3 to 20 each wait first, at most 18 *
               50 = 900 ms in all. */
            if (attempt >= 3)
                UsbClockSleepMs(PSKEY_QUERY_PAUSE_MS);
        }
        /* A truncated answer has overwritten part of the payload, so each attempt starts from the
           untouched request. */
        memcpy(payload, request, (size_t)length);
        r = send_bccmd(dev, BCCMD_GET, varid, payload, length);
        /* Failures and refusals are not repeated here, only short answers. After the last attempt
           the short count is returned and the callers reject it by its size. */
        if (r < 1 || r >= length)
            break;
    }
    return r;
}

/* The device reports words and the result is in bytes: 32 words give 64. On failure *size is left
   as it was. */
int pskey_size(device *dev, int key, uint16_t *size)
{
    unsigned char request[4], payload[4];
    put_word(request + 0, key);
    put_word(request + 2, 0);
    int r = query_with_retries(dev, BCCMD_VARID_PS_SIZE, payload, request, sizeof request,
                               "Bad bccmd response for getting pskey size - retrying\n");
    /* A refusal, which includes a key without a value, was already logged by send_bccmd. */
    if (r == -1)
        return 0;
    if (r != (int)sizeof payload) {
        USBAPI_LOG_WARNING("bccmd response for pskey size too small???? : %d but expecting %zu\n", r, sizeof payload);
        return 0;
    }
    *size = (uint16_t)(get_word(payload + 2) * 2);
    return 1;
}

int pskey_next(device *dev, int storeMask, int key, uint16_t *next)
{
    unsigned char request[6], payload[6];
    put_word(request + 0, key);
    /* The default stores are always added, so a caller's mask can widen the search but not narrow
       it below them. */
    put_word(request + 2, storeMask | BCCMD_STORES_DEFAULT);
    put_word(request + 4, 0);
    int r = query_with_retries(dev, BCCMD_VARID_PS_NEXT, payload, request, sizeof request,
                               "bad bccmd response - retrying getting next pskey\n");
    if (r != (int)sizeof payload) {
        USBAPI_LOG_WARNING("bccmd response too small???? : %d but expecting %zu\n", r, sizeof payload);
        return 0;
    }
    *next = (uint16_t)get_word(payload + 4);
    return 1;
}

/* ---------------------------------------------------------------- public entry points */

/* Exchanges the bytes of each whole word: public form <-> wire form. */
static void swap_words(unsigned char *bytes, int count)
{
    /* A last odd byte stays in place. Applying the swap twice restores the input, so one routine
       serves both directions. */
    for (int i = 0; i + 1 < count; i += 2) {
        unsigned char t = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = t;
    }
}

/* The caller owns *buffer and frees it, even when the call fails after allocating it; the bytes
   are in public order only on success. */
eUsbApiStatus UsbApiReadPSKeyBytes(const char *location, UsbApiLock *callers, uint16_t key, unsigned char **buffer,
                                   uint16_t *count)
{
    if (!buffer || !count)
        return e_usbapi_invalid_args;
    *buffer = NULL;
    *count = 0;
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiReadPSKeyBytes", &own);
    if (!lock)
        return e_usbapi_os_call_failed;

    eUsbApiStatus result = e_usbapi_ok;
    uint16_t size = 0;
    int attempt = 0;
    if (!UsbApiGetDevice(location, lock, USBAPI_MODE_HCI)) {
        result = e_usbapi_no_headset;
        goto done;
    }
    /* Counts failures: success on the third try leaves attempt at 2, and 11 means that no try
       succeeded. */
    while (attempt < PUBLIC_ATTEMPTS && !pskey_size(lock->device, key, &size))
        attempt++;
    if (attempt == PUBLIC_ATTEMPTS) {
        /* Reflects the last try only, and must be read before another exchange replaces it. */
        if (s_lastStatus == BCCMD_STATUS_NO_VALUE)
            USBAPI_LOG_DEBUG("pskey 0x%x holds no value\n", key);
        else
            USBAPI_LOG_ERROR("Failed to read pskey size of 0x%x\n", key);
        result = e_usbapi_os_call_failed;
        goto done;
    }
    if (attempt > 0)
        USBAPI_LOG_DEBUG("Read pskey size of 0x%x after %d attempts\n", key, attempt);

    *buffer = calloc(size ? size : 1, 1);
    /* An empty value still asks for one byte, since calloc of zero bytes may return NULL and would
       look like lack of memory here. */
    if (!*buffer) {
        result = e_usbapi_no_memory;
        goto done;
    }
    /* Starts at -1 so that a key of size 0 is still read once. */
    int got = -1;
    for (attempt = 0; attempt < PUBLIC_ATTEMPTS && got != size; attempt++)
        got = read_pskey(lock->device, key, *buffer, size);
    /* The count never claims more than the buffer holds, nor a failure code. */
    *count = (uint16_t)(got < 0 ? 0 : got);
    if (got != size) {
        result = e_usbapi_os_call_failed;
        goto done;
    }
    swap_words(*buffer, size);

done:
    UsbApiLeaveOwnLock(own);
    return result;
}

eUsbApiStatus UsbApiWritePSKeyBytes(const char *location, UsbApiLock *callers, uint16_t key,
                                    const unsigned char *data, uint16_t count)
{
    /* A null pointer with a count of 0 is accepted and writes an empty value. */
    if (!data && count != 0)
        return e_usbapi_invalid_args;
    /* A key holds whole 16-bit words; an odd count would lose its last byte. */
    if (count % 2 != 0) {
        USBAPI_LOG_ERROR("pskey 0x%x: %u bytes are not a whole number of words\n", key, (unsigned)count);
        return e_usbapi_invalid_args;
    }
    int words = count / 2;
    if (words > BCCMD_MAX_PSKEY_WORDS) {
        USBAPI_LOG_ERROR("pskey 0x%x of %d words is too long for one exchange\n", key, words);
        return e_usbapi_invalid_args;
    }
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiWritePSKeyBytes", &own);
    if (!lock)
        return e_usbapi_os_call_failed;

    /* A key the device refused every time is a failure of the device, not
     * of the caller's arguments. */
    eUsbApiStatus result = e_usbapi_general_error;
    if (!UsbApiGetDevice(location, lock, USBAPI_MODE_HCI)) {
        result = e_usbapi_no_headset;
    } else {
        unsigned char wire[2 * BCCMD_MAX_PSKEY_WORDS];
        if (words > 0)
            memcpy(wire, data, (size_t)(2 * words));
        /* Swaps a local copy, because the caller's data is const and each retry must send the same
           wire bytes. */
        swap_words(wire, 2 * words);
        for (int attempt = 0; attempt < PUBLIC_ATTEMPTS; attempt++) {
            /* Only a complete write counts; a partial one is sent again from the start. */
            if (write_pskey(lock->device, key, wire, 2 * words) == 2 * words) {
                result = e_usbapi_ok;
                break;
            }
        }
    }
    UsbApiLeaveOwnLock(own);
    return result;
}

/* Makes a single attempt, unlike reading and writing. */
eUsbApiStatus UsbApiErasePSKey(const char *location, UsbApiLock *callers, uint16_t key)
{
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiErasePSKey", &own);
    if (!lock)
        return e_usbapi_os_call_failed;
    eUsbApiStatus result;
    if (!UsbApiGetDevice(location, lock, USBAPI_MODE_HCI))
        result = e_usbapi_no_headset;
    else
        result = erase_pskey(lock->device, key) > 0 ? e_usbapi_ok : e_usbapi_general_error;
    UsbApiLeaveOwnLock(own);
    return result;
}

eUsbApiStatus UsbApiGetPSKeyNextAddress(const char *location, UsbApiLock *callers, int store, uint16_t key,
                                        uint16_t *next)
{
    /* The store is a bit position: 0 to 3 become the masks 1, 2, 4 and 8 handed to pskey_next. */
    if (store < 0 || store > 3) {
        USBAPI_LOG_ERROR("invalid bluecore store to get next address\n");
        return e_usbapi_invalid_args;
    }
    if (!next) {
        USBAPI_LOG_ERROR("invalid param to get next address\n");
        return e_usbapi_invalid_args;
    }
    UsbApiLock *own;
    UsbApiLock *lock = UsbApiEnterOwnLock(callers, "UsbApiGetPSKeyNextAddress", &own);
    if (!lock) {
        USBAPI_LOG_ERROR("failed to create lock\n");
        return e_usbapi_os_call_failed;
    }
    eUsbApiStatus result = e_usbapi_ok;
    if (!UsbApiGetDevice(location, lock, USBAPI_MODE_HCI)) {
        USBAPI_LOG_ERROR("failed to find device %s\n", location ? location : "(any)");
        rescan_hardware_win32();
        result = e_usbapi_no_headset;
    } else if (!pskey_next(lock->device, 1 << store, key, next)) {
        USBAPI_LOG_ERROR("failed to get next pskey after %04x\n", key);
        result = e_usbapi_general_error;
    }
    UsbApiLeaveOwnLock(own);
    return result;
}
