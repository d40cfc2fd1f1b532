/*
 * Holds what all ports share: the name, copied under a mutex in both directions, and the hand-over
 * of received bytes.
 */
#include "usb/SerialPort.h"

#include "usb/CVSerialConnectionThread.h"

SerialPort::~SerialPort() { SetName(wxString()); }

void SerialPort::Close() { SetName(wxString()); }

wxString SerialPort::GetName()
{
    std::lock_guard<std::mutex> guard(m_nameLock);
    return wxString(m_name.wc_str());
}

void SerialPort::SetName(const wxString& name)
{
    std::lock_guard<std::mutex> guard(m_nameLock);
    m_name = wxString(name.wc_str());
}

bool SerialPort::InternalAccumulateRxBytes(const unsigned char* data, unsigned len)
{
    // The pointer is loaded once, so the test and the call use the same target. Without a target
    // the bytes are dropped.
    if (CVSerialConnectionThread* target = m_target.load())
        target->AccumulateRxBytes(data, len);
    return true;
}
