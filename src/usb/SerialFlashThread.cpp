/*
 * Runs a destructive flash test on its own thread or, through LoopTest, on the caller's. Each
 * iteration builds a new pattern, takes the USB lock, erases, writes and reads back, then frees
 * the lock and compares. Progress reaches other threads through atomic counters and flags and
 * through a last message guarded by a mutex.
 */
#include "usb/SerialFlashThread.h"

#include "base/CVLog.h"
#include "usb/CVUSBConnection.h"

#include <wx/log.h>

#include <cstdlib>
#include <cstring>
#include <memory>

SerialFlashThread::SerialFlashThread(CVUSBConnection* connection)
    : wxThread(wxTHREAD_JOINABLE), m_connection(connection)
{
}

// The exit code is 0 for success and failure alike; the outcome is read from Failed.
wxThread::ExitCode SerialFlashThread::Entry() { return LoopTest(); }

wxString SerialFlashThread::GetLastMessage()
{
    std::lock_guard<std::mutex> guard(m_messageLock);
    // Building the string from the raw characters gives the caller its own copy, which shares no
    // buffer with the member another thread may replace.
    return wxString(m_lastMessage.wc_str());
}

void SerialFlashThread::Status(const wxString& text)
{
    {
        std::lock_guard<std::mutex> guard(m_messageLock);
        m_lastMessage = wxString(text.wc_str());
    }
    // To the toolkit's status log as well, where the loop-test command shows
    // them in its log window; from this thread the toolkit queues them for
    // its main thread.
    wxLogStatus("%s", text);
    // Failure messages carry their severity as an "ERROR:" prefix; the log
    // names it by level instead.
    wxString rest;
    // Messages come with or without a space after the prefix, so leading blanks are stripped:
    // "ERROR:Failed to write" is logged as "Failed to write".
    if (text.StartsWith("ERROR:", &rest))
        CV_LOG_ERROR("%s", (const char*)rest.Strip(wxString::leading).utf8_str());
    else
        CV_LOG_INFO("%s", (const char*)text.utf8_str());
}

wxThread::ExitCode SerialFlashThread::LoopTest()
{
    const unsigned size = CVUSBConnection::kFlashSize;
    std::unique_ptr<unsigned char[]> pattern(new unsigned char[size]);
    std::unique_ptr<unsigned char[]> readBack(new unsigned char[size]);
    unsigned seed = 123456;

    // The stop flag is looked at only here, between iterations, so a stop never leaves an erase or
    // write half done.
    for (int iteration = 0; !m_stop.load(); ++iteration) {
        m_started.fetch_add(1);
        Status(wxString::Format("Starting iteration %d: creating pseudorandom test data", iteration));
        // rand_r keeps the pattern independent of other threads' rand().
        unsigned state = seed;
        // The seed grows by one per iteration: iteration 0 uses 123456, iteration 1 uses 123457.
        // Data left over from the previous round therefore does not pass for the new pattern.
        for (unsigned i = 0; i < size; ++i)
            pattern[i] = static_cast<unsigned char>(rand_r(&state) & 0xFF);
        memset(readBack.get(), 0, size);

        // The lock is held for one iteration's device work only, which gives other users of the
        // library a turn between iterations.
        UsbApiLock* lock = UsbApiCreateLock("wxThread::ExitCode SerialFlashThread::LoopTest()");
        wxString error;
        // Odd iterations erase the whole flash with one command, even ones erase it block by
        // block, so two iterations cover both ways.
        if (iteration & 1) {
            if (!m_connection->SerialFlashEraseAll(lock, 5))
                error = wxString::Format("ERROR: Failed to erase flash all at once (iteration %d)", iteration);
        } else if (!m_connection->SerialFlashEraseBlocks(lock, 0, CVUSBConnection::kFlashBlocks, 5)) {
            error = wxString::Format("ERROR: Failed to erase flash block by block (iteration %d)", iteration);
        }
        ++seed;
        // Once a step has failed the later ones are skipped, which keeps the first error as the
        // one reported and still reaches the release of the lock.
        if (error.empty() && !m_connection->SerialFlashWrite(lock, 0, size, pattern.get(), 5))
            error = wxString::Format("ERROR:Failed to write to flash (iteration %d)", iteration);
        if (error.empty() && !m_connection->SerialFlashRead(lock, 0, size, readBack.get(), 5))
            error = wxString::Format("ERROR: Failed to read from flash (iteration %d)", iteration);
        UsbApiFreeLock(lock);
        if (error.empty() && memcmp(pattern.get(), readBack.get(), size) != 0)
            error = wxString::Format("ERROR: Data read from flash does not match data written to flash (iteration %d)",
                                     iteration);
        if (!error.empty()) {
            Status(error);
            // This replaces the detailed error as the last message; the detail remains in the
            // logs.
            Status(wxString::Format("ERROR: FAILED iteration %d", iteration));
            m_failed.store(true);
            break;
        }
        Status(wxString::Format("COMPLETED OK iteration %d", iteration));
        m_completed.fetch_add(1);
    }
    // Set last, so a thread that sees Finished also sees the final counters and failure flag.
    m_finished.store(true);
    return 0;
}
