/*
 * Pairs commands sent over a serial port with the responses that come back. A sender writes its
 * frame and sleeps on a condition variable, while the reader thread gathers bytes, cuts frames out
 * of them and wakes the sender when both client tag and command type match. The pending command,
 * its response, the registration tags and the receive buffer are shared under m_lock. The thread
 * has to be running before a command is sent, or the sender waits out its full time-out.
 */
#include "usb/CVSerialConnectionThread.h"

#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "usb/CVDeviceIds.h"
#include "usb/SerialPort.h"

#include <chrono>
#include <memory>

CVSerialConnectionThread::CVSerialConnectionThread(CVEventHandler* /*events: the link reports none*/, SerialPort* port,
                                                   unsigned responseTimeoutMs)
    : wxThread(wxTHREAD_JOINABLE), m_port(port), m_responseTimeoutMs(responseTimeoutMs)
{
    if (m_port)
        m_port->SetAccumRxBytesTarget(this);
}

CVSerialConnectionThread::~CVSerialConnectionThread()
{
    // The port is used here, so it must outlive this object; detaching keeps it from holding a
    // pointer to a destroyed target.
    if (m_port)
        m_port->SetAccumRxBytesTarget(nullptr);
    VciResponse_delete(m_response);
}

void CVSerialConnectionThread::RequestStop()
{
    // Set before the wake-up: in the other order the reader could wake, still see no stop and go
    // back to reading.
    m_stop.store(true);
    if (m_port)
        m_port->WakeReader();
}

wxThread::ExitCode CVSerialConnectionThread::Entry()
{
    while (!m_stop.load() && m_port && m_port->ReadAndAccumBytes()) {
    }
    if (!m_stop.load())
        CV_LOG_WARNING("serial link: the port can no longer be read; the link is down");
    {
        // Changing the flag under the lock keeps a sender from missing it between testing its wait
        // condition and falling asleep.
        std::lock_guard<std::mutex> guard(m_lock);
        m_reading.store(false);
    }
    // A sender waiting for a response learns at once that none will come.
    m_responded.notify_all();
    return nullptr;
}

bool CVSerialConnectionThread::SendCommand(const VciCommand* command, VciResponse** response)
{
    // Takes ownership first, so the early returns free the command too; it stays alive through the
    // wait because m_pending points to it.
    std::unique_ptr<VciCommand, void (*)(VciCommand*)> owned(const_cast<VciCommand*>(command), VciCommand_delete);
    if (response)
        *response = nullptr;
    if (!command || !response || !m_port)
        return false;
    unsigned length = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> frame(VciCommand_GetBytes(command, &length), CVUtils_free);
    if (!frame)
        return false;

    // Held across the write, so a fast answer cannot be examined until the wait below releases the
    // lock.
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_reading.load())
        return false;
    m_pending = command;
    VciResponse_delete(m_response);
    m_response = nullptr;
    bool written = m_port->Write(frame.get(), length) == static_cast<int>(length);
    // An odd frame is followed by one zero byte: 7 bytes go out as 8.
    if (written && length % 2) {
        const unsigned char pad = 0;
        written = m_port->Write(&pad, 1) == 1;
    }
    if (written) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_responseTimeoutMs.load());
        m_responded.wait_until(lock, deadline, [this] { return m_response != nullptr || !m_reading.load(); });
    }
    *response = m_response;
    // Ownership passes to the caller. With m_pending cleared, a response arriving after the
    // time-out is discarded.
    m_response = nullptr;
    m_pending = nullptr;
    return written && *response != nullptr;
}

bool CVSerialConnectionThread::SendRawBytes(const unsigned char* data, unsigned len)
{
    if (!m_port || (!data && len))
        return false;
    return m_port->Write(data, len) == static_cast<int>(len);
}

// The caller must hold m_lock.
bool CVSerialConnectionThread::IsSynchronizedLocked() const
{
    return VciResponse_IsSynchronized(m_rx.data(), static_cast<unsigned>(m_rx.size()), m_pending,
                                      m_registrationTags.data(), static_cast<unsigned>(m_registrationTags.size()));
}

size_t CVSerialConnectionThread::PendingRxBytes()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rx.size();
}

void CVSerialConnectionThread::AccumulateRxBytes(const unsigned char* data, unsigned len)
{
    if (!data || !len)
        return;
    std::vector<std::unique_ptr<VciResponse, void (*)(VciResponse*)>> events;
    bool signal = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_rx.insert(m_rx.end(), data, data + len);
        // One read may complete several frames, so this repeats until no frame can be built; the
        // remaining bytes wait for the next call.
        for (;;) {
            size_t dropped = 0;
            while (!m_rx.empty() && !IsSynchronizedLocked()) {
                m_rx.erase(m_rx.begin());
                ++dropped;
            }
            if (dropped)
                CV_LOG_DEBUG("serial link: %zu bytes dropped to find the next frame", dropped);
            VciResponse* frame = VciResponse_new(m_rx.data(), static_cast<unsigned>(m_rx.size()));
            if (!frame)
                break;
            m_rx.erase(m_rx.begin(), m_rx.begin() + VciResponse_GetNumBytes(frame));
            if (VciResponse_IsEvent(frame)) {
                events.emplace_back(frame, VciResponse_delete);
            } else if (m_pending && VciResponse_GetClientTag(frame) == m_pending->clientTag &&
                       VciResponse_GetResponseType(frame) == m_pending->commandType) {
                if (m_pending->commandType == e_vciCmd_RegisterNotification && VciResponse_IsOK(frame))
                    m_registrationTags.push_back(VciResponse_GetClientTag(frame));
                // A second match before the sender wakes replaces the first.
                VciResponse_delete(m_response);
                m_response = frame;
                signal = true;
            } else {
                VciResponse_delete(frame);
            }
        }
        // A synchronised start is a frame of at most the longest frame's
        // length; more means a bug, never a reason to grow without end.
        if (m_rx.size() > kVciMaxResponseFrameBytes)
            m_rx.erase(m_rx.begin(), m_rx.end() - kVciMaxResponseFrameBytes);
    }
    if (signal)
        m_responded.notify_all();
    // Handled after the lock is released, so events do not hold up senders.
    for (const auto& event : events)
        ReceiveEvent(event.get());
}

void CVSerialConnectionThread::ReceiveEvent(const VciResponse* event)
{
    CVDevice_eHSEvent hsEvent;
    if (!CVDevice_GetHSEventFromID(nullptr, VciResponse_GetEventMessageID(event), &hsEvent))
        return;
    CV_LOG_DEBUG("serial link: headset event %d (%s)", static_cast<int>(hsEvent),
                 CVDevice_GetHSEventLogString(hsEvent));
}
