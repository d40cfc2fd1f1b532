// A serial port that a headset's VCI link runs over: opened by name, read by
// the link's reader thread, which it hands every received byte, and written
// by the link's command senders.
#ifndef SERIALPORT_H
#define SERIALPORT_H

#include <wx/string.h>

#include <atomic>
#include <mutex>

class CVSerialConnectionThread;

class SerialPort {
public:
    SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    virtual ~SerialPort();

    virtual bool Open(wxString name) = 0;
    virtual void Close();
    // Waits a while for bytes and hands what came to the target. False when
    // the port can no longer be read (closed, unplugged, hung up).
    virtual bool ReadAndAccumBytes() = 0;
    // Bytes written, or -1.
    virtual int Write(const unsigned char* data, unsigned len) = 0;
    // Makes a ReadAndAccumBytes that is waiting return at once, so that a
    // reader asked to stop does not sit out the wait. Default: nothing.
    virtual void WakeReader() {}

    // Empty while closed.
    wxString GetName();
    void SetAccumRxBytesTarget(CVSerialConnectionThread* target) { m_target.store(target); }
    // Hands received bytes to the target, when one is set.
    bool InternalAccumulateRxBytes(const unsigned char* data, unsigned len);

protected:
    void SetName(const wxString& name);

private:
    std::mutex m_nameLock;
    wxString m_name;
    std::atomic<CVSerialConnectionThread*> m_target{nullptr};
};

#endif
