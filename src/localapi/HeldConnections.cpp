#include "localapi/HeldConnections.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <vector>

namespace {

// Closes with zero linger: the peer gets a reset, nothing is left to send
// and the socket is gone at once.
void Reset(int fd)
{
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
}

} // namespace

HeldConnections::~HeldConnections()
{
    Stop();
}

void HeldConnections::Start(size_t capacity, std::chrono::milliseconds holdTime)
{
    Stop();
    std::lock_guard<std::mutex> guard(m_lock);
    m_capacity = capacity;
    m_holdTime = holdTime;
    m_wake = capacity > 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    m_running = m_wake >= 0;
    if (m_running)
        m_thread = std::thread([this] { ResetExpired(); });
}

void HeldConnections::Hold(int fd)
{
    int oldest = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_running) {
            if (m_held.size() >= m_capacity) {
                oldest = m_held.front().fd;
                m_held.pop_front();
            }
            if (m_held.empty())
                Wake(); // the thread waits for a first one
            m_held.push_back({Clock::now() + m_holdTime, fd});
            fd = -1;
            m_countChanged.notify_all();
        }
    }
    // Outside the lock: request threads must not wait on each other's resets.
    if (oldest >= 0)
        Reset(oldest);
    if (fd >= 0)
        Reset(fd);
}

void HeldConnections::Stop()
{
    std::deque<Held> left;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = false;
        left.swap(m_held);
        m_countChanged.notify_all();
        if (m_wake >= 0)
            Wake();
    }
    if (m_thread.joinable())
        m_thread.join();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_wake >= 0)
            close(m_wake);
        m_wake = -1;
    }
    for (const Held& held : left)
        Reset(held.fd);
}

size_t HeldConnections::Count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held.size();
}

bool HeldConnections::WaitForCount(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_countChanged.wait_for(guard, limit, [&] { return m_held.size() == count; });
}

// Under the lock: Stop closes the descriptor.
void HeldConnections::Wake()
{
    const uint64_t one = 1;
    ssize_t written = write(m_wake, &one, sizeof(one));
    (void)written; // a full counter wakes the thread just as well
}

// Waits in poll on the event descriptor: its count keeps a wake-up that
// comes between the check and the wait, and a hold's end is a time-out.
void HeldConnections::ResetExpired()
{
    std::vector<int> expired;
    for (;;) {
        int waitMs = -1; // nothing held: until woken
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_running)
                return;
            const Clock::time_point now = Clock::now();
            while (!m_held.empty() && m_held.front().until <= now) {
                expired.push_back(m_held.front().fd);
                m_held.pop_front();
            }
            if (!expired.empty())
                m_countChanged.notify_all();
            if (!m_held.empty()) {
                const auto left = m_held.front().until - now;
                waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
        }
        for (int fd : expired)
            Reset(fd);
        if (!expired.empty()) {
            expired.clear();
            continue;
        }
        pollfd wake = {m_wake, POLLIN, 0};
        if (poll(&wake, 1, waitMs) > 0) {
            uint64_t count;
            ssize_t got = read(m_wake, &count, sizeof(count));
            (void)got;
        }
    }
}
