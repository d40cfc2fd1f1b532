// Progress pacer of the serial-flash erase: the device says nothing until the
// erase is done (minutes), so a thread of its own keeps the progress moving.
// It touches nothing but the caller's callback, which must therefore be safe
// to call from another thread.
#include "sfu.h"

#include <atomic>
#include <new>
#include <thread>

namespace {
constexpr uint32_t kStepMs = 1000;
}

struct ProgressThread {
    ProgressThread(void *context, UsbApiProgressCallback callback, unsigned start, unsigned end, unsigned steps)
        : m_context(context), m_callback(callback), m_startProgress(static_cast<float>(start)),
          m_endProgress(static_cast<float>(end)), m_steps(steps)
    {
    }

    ~ProgressThread()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    void Run() { m_thread = std::thread([this] { Entry(); OnExit(); }); }

    void RequestStop() { m_stop.store(true); }

    void Wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    void Entry()
    {
        m_exited.store(false);
        for (unsigned i = 1; i <= m_steps && !m_stop.load(); i++) {
            // Not checked against each other: an end below the start counts down.
            Report(static_cast<int>((m_endProgress - m_startProgress) * (static_cast<float>(i) / m_steps) +
                                    m_startProgress));
            UsbClockSleepMs(kStepMs);
        }
        Report(static_cast<int>(m_endProgress));
    }

    void OnExit() { m_exited.store(true); }

    void Report(int percent)
    {
        if (m_callback)
            m_callback(m_context, percent, e_usbapi_ok);
    }

    void *m_context;
    UsbApiProgressCallback m_callback;
    std::atomic<bool> m_stop{ false };
    std::atomic<bool> m_exited{ false };
    float m_startProgress;
    float m_endProgress;
    unsigned m_steps;
    std::thread m_thread;
};

extern "C" ProgressThread *ProgressThreadStart(void *context, UsbApiProgressCallback callback, unsigned startPercent,
                                               unsigned endPercent, unsigned steps)
{
    ProgressThread *pacer = new (std::nothrow) ProgressThread(context, callback, startPercent, endPercent, steps);
    if (!pacer)
        return nullptr;
    try {
        pacer->Run();
    } catch (...) {
        delete pacer; // no thread: the erase goes on without a pacer
        return nullptr;
    }
    return pacer;
}

extern "C" void ProgressThreadStopAndDelete(ProgressThread *pacer)
{
    if (!pacer)
        return;
    pacer->RequestStop();
    pacer->Wait();
    delete pacer;
}
