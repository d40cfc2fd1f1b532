// Development test of a device's serial flash: erase, write a pseudo-random
// pattern over the whole flash, read it back and compare, again and again
// until an iteration fails or a stop is requested.
#ifndef SERIALFLASHTHREAD_H
#define SERIALFLASHTHREAD_H

#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <mutex>

class CVUSBConnection;

class SerialFlashThread : public wxThread {
public:
    explicit SerialFlashThread(CVUSBConnection* connection);

    // The test ends after the iteration in progress.
    void RequestStop() { m_stop.store(true); }
    int GetCompletedIterations() const { return m_completed.load(); }
    // Iterations begun; a begun iteration runs to its end even when stopped.
    int GetStartedIterations() const { return m_started.load(); }
    bool Failed() const { return m_failed.load(); }
    bool Finished() const { return m_finished.load(); }
    // The last status message, e.g. "COMPLETED OK iteration 0".
    wxString GetLastMessage();

    // The test itself; runs on the calling thread.
    ExitCode LoopTest();

protected:
    ExitCode Entry() override;

private:
    void Status(const wxString& text);

    CVUSBConnection* m_connection;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_started{0};
    std::atomic<int> m_completed{0};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_finished{false};
    std::mutex m_messageLock;
    wxString m_lastMessage;
};

#endif
