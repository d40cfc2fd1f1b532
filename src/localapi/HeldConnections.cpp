#include "localapi/HeldConnections.h"

#include <sys/socket.h>
#include <unistd.h>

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
    m_running = capacity > 0;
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
            const bool wasEmpty = m_held.empty();
            m_held.push_back({Clock::now() + m_holdTime, fd});
            fd = -1;
            if (wasEmpty)
                m_changed.notify_one(); // the thread waits for a first one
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
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    for (const Held& held : left)
        Reset(held.fd);
}

size_t HeldConnections::Count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held.size();
}

void HeldConnections::ResetExpired()
{
    std::unique_lock<std::mutex> lock(m_lock);
    std::vector<int> expired;
    while (m_running) {
        if (m_held.empty()) {
            m_changed.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        while (!m_held.empty() && m_held.front().until <= now) {
            expired.push_back(m_held.front().fd);
            m_held.pop_front();
        }
        if (expired.empty()) {
            // A copy: the oldest may be reset by Hold while this waits.
            const Clock::time_point next = m_held.front().until;
            m_changed.wait_until(lock, next);
            continue;
        }
        lock.unlock();
        for (int fd : expired)
            Reset(fd);
        expired.clear();
        lock.lock();
    }
}
