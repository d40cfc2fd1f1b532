// Clock implementations behind usbsim::Clock.
#ifndef USBSIM_CLOCK_IMPL_H
#define USBSIM_CLOCK_IMPL_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "usbsim.h"

namespace usbsim {

class RealClock : public Clock {
public:
    uint64_t nowMs() override;
    void sleepUntil(uint64_t deadlineMs, uint64_t generation) override;
    uint64_t kickGeneration() override;
    void kick() override;

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t kicks_ = 0;
};

class VirtualClock : public Clock {
public:
    explicit VirtualClock(uint64_t startMs = 1000000);
    uint64_t nowMs() override;
    void sleepUntil(uint64_t deadlineMs, uint64_t generation) override;
    uint64_t kickGeneration() override;
    void kick() override;
    void advanceTo(uint64_t t);

private:
    struct Waiter {
        // Virtual time in ms at which the sleeper is due.
        uint64_t deadline;
        uint64_t seq;
        pid_t tid;
        bool released;
        bool kickable;
    };
    // Call with m_ held. The calling thread passes its own tid, as it is running and would
    // otherwise look busy.
    bool quiet(pid_t self);

    std::mutex m_;
    std::condition_variable cv_;
    // Raised before locking m_ and lowered once it is held, so quiet() can tell a thread queued on
    // m_ from one that waits.
    std::atomic<int> entering_{0};
    uint64_t now_;
    uint64_t kicks_ = 0;
    uint64_t seq_ = 0;
    // Points into the stack frames of sleepUntil(), which removes its entry before returning.
    std::vector<Waiter *> waiters_;
};

} // namespace usbsim

#endif
