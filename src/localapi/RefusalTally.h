// Counts refused connections and logs them as one line per period, so that
// a flood of them cannot fill the log: the first refusal is logged at once,
// later ones as a count when the period has passed (and at the end).
#ifndef REFUSALTALLY_H
#define REFUSALTALLY_H

#include <chrono>
#include <mutex>
#include <string>

class RefusalTally {
public:
    // `what` names what is refused in the log line ("connections of ...").
    RefusalTally(std::string what, std::chrono::seconds period);
    // Logs what is still uncounted.
    ~RefusalTally();
    RefusalTally(const RefusalTally&) = delete;
    RefusalTally& operator=(const RefusalTally&) = delete;

    // One more refusal; logs the count when the period is over.
    void Note();
    // Logs what is still uncounted.
    void Flush();
    // Every refusal noted so far.
    unsigned long long Total() const;

private:
    void LogLocked();

    const std::string m_what;
    const std::chrono::steady_clock::duration m_period;
    mutable std::mutex m_lock;
    unsigned long long m_total = 0;
    unsigned long long m_unlogged = 0;
    std::chrono::steady_clock::time_point m_lastLog;
    bool m_loggedOnce = false;
};

#endif
