// What another thread of this process is doing, as the kernel shows it: for
// tests that wait until a thread has blocked instead of sleeping a fixed time.
#ifndef THREADSTATE_H
#define THREADSTATE_H

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

// The calling thread's kernel id.
inline long ThisThreadId()
{
    return syscall(SYS_gettid);
}

// Whether the thread is blocked in that system call (SYS_futex for a mutex,
// SYS_flock for a file lock); where the kernel does not show system calls,
// whether it sleeps at all.
inline bool ThreadBlockedIn(long tid, long call)
{
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::ifstream syscalls(dir + "/syscall");
    long number = -1;
    if (syscalls >> number)
        return number == call;
    std::ifstream stat(dir + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t nameEnd = line.rfind(')'); // the state follows the name
    return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S';
}

// Waits until the thread whose id `tid` will hold is blocked in that system
// call, or until `passed` says it got past the point it should block at (a
// fault the caller reports). Gives the processor away between looks instead
// of sleeping; the 30 s bound only ends a test that has already failed.
// True when the thread was seen blocked.
template <typename Passed>
bool WaitUntilThreadBlockedIn(const std::atomic<long>& tid, long call, Passed passed)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!passed() && std::chrono::steady_clock::now() < deadline) {
        if (tid != 0 && ThreadBlockedIn(tid, call))
            return true;
        std::this_thread::yield();
    }
    return false;
}
#endif
