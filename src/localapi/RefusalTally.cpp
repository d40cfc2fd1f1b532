/*
 * Two counters move together under one mutex: a total that only grows, and a backlog that each log
 * line reports and sets back to zero.
 */
#include "localapi/RefusalTally.h"

#include "base/CVLog.h"

RefusalTally::RefusalTally(std::string what, std::chrono::seconds period) : m_what(std::move(what)), m_period(period)
{
}

RefusalTally::~RefusalTally()
{
    Flush();
}

void RefusalTally::Note()
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_total;
    ++m_unlogged;
    // With a 60 s period, refusals at 0, 10 and 70 s log 1 at once, nothing, then 2.
    if (!m_loggedOnce || now - m_lastLog >= m_period) {
        LogLocked();
        m_lastLog = now;
        m_loggedOnce = true;
    }
}

void RefusalTally::Flush()
{
    std::lock_guard<std::mutex> guard(m_lock);
    LogLocked();
}

unsigned long long RefusalTally::Total() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_total;
}

void RefusalTally::LogLocked()
{
    if (m_unlogged == 0)
        return;
    CV_LOG_WARNING("local API: refused %llu %s", m_unlogged, m_what.c_str());
    m_unlogged = 0;
}
