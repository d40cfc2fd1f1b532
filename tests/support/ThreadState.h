// What another thread of this process is doing, as the kernel shows it: for
// tests that wait until a thread has blocked instead of sleeping a fixed time.
#ifndef THREADSTATE_H
#define THREADSTATE_H

#include <fstream>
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

#endif
