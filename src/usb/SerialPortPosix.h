// A serial port of this machine (or a pseudo-terminal) through the POSIX
// terminal calls: 9600 baud, 8 data bits, no parity, one stop bit, no flow
// control, raw input and output, non-blocking.
#ifndef SERIALPORTPOSIX_H
#define SERIALPORTPOSIX_H

#include "usb/SerialPort.h"

#include <atomic>

class SerialPortPosix : public SerialPort {
public:
    // How long one ReadAndAccumBytes waits for bytes.
    static constexpr int kReadWaitMs = 2000;
    // The line settles this long (on the USB clock) after it is configured.
    static constexpr unsigned kSettleMs = 1000;

    SerialPortPosix();
    ~SerialPortPosix() override;

    bool Open(wxString name) override;
    void Close() override;
    bool ReadAndAccumBytes() override;
    int Write(const unsigned char* data, unsigned len) override;
    void WakeReader() override;

private:
    std::atomic<int> m_fd{-1};
    int m_wake[2] = {-1, -1}; // a pipe that interrupts the reader's wait
};

#endif
