/* Sends time queries and sleeps through a replaceable function table that starts on the monotonic
   system clock. */
#define _POSIX_C_SOURCE 200809L
#include "usbclock.h"

#include <errno.h>
#include <time.h>

static uint64_t real_now_ms(void *ctx)
{
    (void)ctx;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static void real_sleep_ms(void *ctx, uint32_t ms)
{
    (void)ctx;
    struct timespec ts = { (time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L };
    /* An interrupted sleep leaves the remaining time in ts, so retrying finishes the requested
       delay without restarting it. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static const UsbClock s_realClock = { real_now_ms, real_sleep_ms, 0 };
static UsbClock s_clock = { real_now_ms, real_sleep_ms, 0 };

uint64_t UsbClockNowMs(void) { return s_clock.now_ms(s_clock.ctx); }

void UsbClockSleepMs(uint32_t ms) { s_clock.sleep_ms(s_clock.ctx, ms); }

/* Copies the table but not what ctx points to; null restores the real clock. */
void UsbClockSet(const UsbClock *clock) { s_clock = clock ? *clock : s_realClock; }
