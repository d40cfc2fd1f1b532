// Bus clocks: the real monotonic clock and the discrete virtual test clock.
//
// Virtual time advances only when every thread of the process is waiting:
// each thread either sits in a sleep on this clock or is blocked in the
// kernel (a mutex, a join, a condition variable, I/O). Then the clock jumps
// to the earliest wake-up and releases exactly one sleeper (earliest
// deadline, then earliest to fall asleep); the next one is released only
// when everything is quiet again. Outcomes therefore depend on the order of
// events in virtual time, never on host speed or scheduling. Blocked threads
// are seen in /proc/self/task/<tid>/stat (state R or D = still running).
#include "clock_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace usbsim {

namespace {

uint64_t seamNow(void *ctx) { return static_cast<Clock *>(ctx)->nowMs(); }
void seamSleep(void *ctx, uint32_t ms) { static_cast<Clock *>(ctx)->sleepMs(ms); }

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// State letter of a thread of this process, 0 when it cannot be read (gone).
char threadState(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    // "tid (comm) S ...": comm may hold spaces and parentheses, so take the last ')'.
    const char *p = strrchr(buf, ')');
    if (!p || p[1] != ' ')
        return 0;
    return p[2];
}

} // namespace

Clock::Clock() : usbClock_{seamNow, seamSleep, this} {}

void Clock::sleepMs(uint32_t ms)
{
    const uint64_t deadline = nowMs() + ms;
    while (nowMs() < deadline)
        sleepUntil(deadline, kNotKickable);
}

// ---------------------------------------------------------------- real clock

uint64_t RealClock::nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void RealClock::sleepUntil(uint64_t deadlineMs, uint64_t generation)
{
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        if (generation != kNotKickable && kicks_ != generation)
            return;
        const uint64_t now = nowMs();
        if (now >= deadlineMs)
            return;
        cv_.wait_for(lk, std::chrono::milliseconds(deadlineMs - now));
    }
}

uint64_t RealClock::kickGeneration()
{
    std::lock_guard<std::mutex> lk(m_);
    return kicks_;
}

void RealClock::kick()
{
    std::lock_guard<std::mutex> lk(m_);
    ++kicks_;
    cv_.notify_all();
}

// ------------------------------------------------------------- virtual clock

VirtualClock::VirtualClock(uint64_t startMs) : now_(startMs) {}

uint64_t VirtualClock::nowMs()
{
    entering_.fetch_add(1);
    std::lock_guard<std::mutex> lk(m_);
    entering_.fetch_sub(1);
    return now_;
}

uint64_t VirtualClock::kickGeneration()
{
    entering_.fetch_add(1);
    std::lock_guard<std::mutex> lk(m_);
    entering_.fetch_sub(1);
    return kicks_;
}

void VirtualClock::kick()
{
    entering_.fetch_add(1);
    std::lock_guard<std::mutex> lk(m_);
    entering_.fetch_sub(1);
    ++kicks_;
    for (Waiter *w : waiters_)
        if (w->kickable)
            w->released = true; // it re-checks what it waits for
    cv_.notify_all();
}

void VirtualClock::advanceTo(uint64_t t)
{
    entering_.fetch_add(1);
    std::lock_guard<std::mutex> lk(m_);
    entering_.fetch_sub(1);
    if (t > now_)
        now_ = t;
}

bool VirtualClock::quiet(pid_t self)
{
    for (Waiter *w : waiters_)
        if (w->released)
            return false; // a released sleeper has not run yet
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return false;
    bool allWaiting = true;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        if (tid == self)
            continue;
        bool sleeper = false;
        for (Waiter *w : waiters_)
            if (w->tid == tid)
                sleeper = true;
        if (sleeper)
            continue;
        const char s = threadState(tid);
        if (s == 'R' || s == 'D') {
            allWaiting = false;
            break;
        }
    }
    closedir(d);
    // A thread that is entering the clock may be blocked on m_ (state S) but
    // is about to act; it was counted before it blocked.
    return allWaiting && entering_.load() == 0;
}

void VirtualClock::sleepUntil(uint64_t deadlineMs, uint64_t generation)
{
    entering_.fetch_add(1);
    std::unique_lock<std::mutex> lk(m_);
    entering_.fetch_sub(1);
    const bool kickable = generation != kNotKickable;
    if (deadlineMs <= now_ || (kickable && kicks_ != generation))
        return;
    Waiter self{deadlineMs, seq_++, currentTid(), false, kickable};
    waiters_.push_back(&self);
    int idleRounds = 0;
    while (!self.released) {
        if (quiet(self.tid)) {
            // Release the earliest sleeper; ties go to whoever slept first.
            Waiter *next = *std::min_element(waiters_.begin(), waiters_.end(), [](Waiter *a, Waiter *b) {
                return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
            });
            if (next->deadline > now_)
                now_ = next->deadline;
            next->released = true;
            cv_.notify_all();
            idleRounds = 0;
            continue;
        }
        // Someone else is running: look again shortly (a real-time poll; it
        // only costs latency, never changes the order of events).
        const auto pause = std::chrono::microseconds(idleRounds < 20 ? 100 : 1000);
        ++idleRounds;
        cv_.wait_for(lk, pause);
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    cv_.notify_all();
}

} // namespace usbsim
