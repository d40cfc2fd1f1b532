/* One seam for time in the USB library and the device classes.
 *
 * The product reads the monotonic clock and sleeps for real. Tests point the
 * seam at a virtual clock (the simulator's), so that waits the device mandates
 * (seconds to minutes) cost no real time. */
#ifndef USBCLOCK_H
#define USBCLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UsbClock {
    uint64_t (*now_ms)(void *ctx);          /* monotonic milliseconds */
    void (*sleep_ms)(void *ctx, uint32_t ms);
    void *ctx;
} UsbClock;

/* Current time in milliseconds on the active clock (monotonic by default). */
uint64_t UsbClockNowMs(void);
/* Sleep on the active clock. */
void UsbClockSleepMs(uint32_t ms);
/* Install a clock; NULL restores the real monotonic clock. Not thread-safe:
 * install before any thread uses the library. */
void UsbClockSet(const UsbClock *clock);

#ifdef __cplusplus
}
#endif

#endif
