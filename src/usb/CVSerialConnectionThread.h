// The reader of a headset's serial link: reads the port, finds frames in
// what arrives, matches each response to the one outstanding command and
// hands it to the sender waiting for it. Events of the registered
// notifications are read and dropped.
//
// Holds at most one outstanding command. The receive buffer never grows
// beyond a frame: bytes that cannot start a frame the host waits for are
// dropped one by one until the buffer starts with one again.
#ifndef CVSERIALCONNECTIONTHREAD_H
#define CVSERIALCONNECTIONTHREAD_H

#include "usb/VciFrames.h"

#include <wx/thread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

class CVEventHandler;
class SerialPort;

class CVSerialConnectionThread : public wxThread {
public:
    static constexpr unsigned kResponseTimeoutMs = 10000;

    // Becomes the port's reader. Joinable: Run it, RequestStop and Wait.
    CVSerialConnectionThread(CVEventHandler* handler, SerialPort* port,
                             unsigned responseTimeoutMs = kResponseTimeoutMs);
    ~CVSerialConnectionThread() override;

    // Sends the command (always consumed) and waits for its response, at
    // most the response time-out; false (and no response) on a failed
    // write, a time-out, or a reader that has ended. The caller deletes the
    // response.
    bool SendCommand(const VciCommand* command, VciResponse** response);
    // True when every byte was written.
    bool SendRawBytes(const unsigned char* data, unsigned len);

    // Called on the reader thread by the port.
    void AccumulateRxBytes(const unsigned char* data, unsigned len);

    // Whether the reader still reads: false once the port could no longer
    // be read or a stop was asked for and seen.
    bool IsReading() const { return m_reading.load(); }
    void RequestStop();
    // Bytes held waiting for the rest of a frame.
    size_t PendingRxBytes();
    void SetResponseTimeoutMs(unsigned ms) { m_responseTimeoutMs.store(ms); }

protected:
    ExitCode Entry() override;

private:
    void ReceiveEvent(const VciResponse* event);
    bool IsSynchronizedLocked() const;

    SerialPort* m_port;
    std::atomic<unsigned> m_responseTimeoutMs;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reading{true};

    std::mutex m_lock;
    std::condition_variable m_responded;
    const VciCommand* m_pending = nullptr;
    VciResponse* m_response = nullptr;
    std::vector<uint16_t> m_registrationTags;
    std::vector<unsigned char> m_rx;
};

#endif
