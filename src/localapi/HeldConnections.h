// Refused connections kept open, unread and unanswered, for a while before
// they are reset. A client that re-opens each connection as soon as it is
// shut would otherwise be refused as fast as the server can refuse, and its
// fresh connections would always stand in the accept queue in front of the
// owner's; held, they come back only as fast as they are let go. Bounded:
// at most `capacity` sockets (the oldest is reset first when one more
// comes), all reset when holding stops.
#ifndef HELDCONNECTIONS_H
#define HELDCONNECTIONS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

class HeldConnections {
public:
    HeldConnections() = default;
    // Stops holding.
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // Starts the thread that resets the connections whose time is up.
    // Capacity 0: nothing is held.
    void Start(size_t capacity, std::chrono::milliseconds holdTime);
    // Takes over the descriptor of a connection's socket and resets it
    // after the hold time; at once when not holding.
    void Hold(int fd);
    // Resets every held connection and ends the thread.
    void Stop();
    // Connections held now.
    size_t Count() const;
    // Waits until `count` connections are held; false when `limit` passed first.
    bool WaitForCount(size_t count, std::chrono::milliseconds limit) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point until;
        int fd;
    };
    void ResetExpired();
    void Wake();

    mutable std::mutex m_lock;
    mutable std::condition_variable m_countChanged;
    std::deque<Held> m_held; // the oldest first: all are held equally long
    size_t m_capacity = 0;
    std::chrono::milliseconds m_holdTime{0};
    bool m_running = false;
    int m_wake = -1; // an event descriptor: something changed
    std::thread m_thread;
};

#endif
