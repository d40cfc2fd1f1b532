/*
 * Drives a terminal device through a non-blocking descriptor kept in an atomic, where -1 means
 * closed. Open configures the line before it publishes the descriptor, and reads and writes fetch
 * it anew on each call. The reader waits in poll on both the port and an internal pipe, so
 * WakeReader can end the wait by writing to the pipe.
 */
#include "usb/SerialPortPosix.h"

#include "base/CVLog.h"
#include "usbclock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

SerialPortPosix::SerialPortPosix()
{
    // Without the pipe the port still works, but a waiting reader then sits out its full timeout.
    if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        m_wake[0] = m_wake[1] = -1;
}

SerialPortPosix::~SerialPortPosix()
{
    Close();
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

bool SerialPortPosix::Open(wxString name)
{
    // Opening again first closes the earlier port, so a failed Open leaves the object closed and
    // without a name.
    Close();
    const int fd = ::open(name.fn_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        CV_LOG_WARNING("cannot open serial port %s: %s", static_cast<const char*>(name.utf8_str()), strerror(errno));
        return false;
    }
    termios line;
    const int flags = fcntl(fd, F_GETFL);
    // The steps are chained so that the first failure stops the rest and leaves its errno for the
    // warning below.
    bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && tcgetattr(fd, &line) == 0;
    if (ok) {
        cfsetispeed(&line, B9600);
        cfsetospeed(&line, B9600);
        line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        line.c_cflag |= CS8 | CLOCAL | CREAD;
        // Frames are binary: no flow-control characters, no translation of
        // carriage returns or line feeds either way.
        line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                                               IGNCR | ICRNL);
        line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        line.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
        // A read with nothing to give says "would block", never "end of file".
        line.c_cc[VMIN] = 1;
        line.c_cc[VTIME] = 0;
        ok = tcsetattr(fd, TCSANOW, &line) == 0;
    }
    if (!ok) {
        CV_LOG_WARNING("cannot configure serial port %s: %s", static_cast<const char*>(name.utf8_str()),
                       strerror(errno));
        ::close(fd);
        return false;
    }
    // The descriptor is stored only after the pause, so no other thread can read or write while
    // the line settles.
    UsbClockSleepMs(kSettleMs);
    m_fd.store(fd);
    SetName(name);
    return true;
}

void SerialPortPosix::Close()
{
    // The exchange hands the descriptor to one caller only, so two calls of Close cannot close the
    // same number twice.
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    SerialPort::Close();
}

void SerialPortPosix::WakeReader()
{
    if (m_wake[1] >= 0) {
        // The result is ignored on purpose: if the pipe is full, bytes are already waiting in it
        // and the reader wakes anyway.
        const unsigned char one = 1;
        (void)!::write(m_wake[1], &one, 1);
    }
}

bool SerialPortPosix::ReadAndAccumBytes()
{
    const int fd = m_fd.load();
    if (fd < 0)
        return false;
    pollfd waits[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    const int ready = poll(waits, m_wake[0] >= 0 ? 2 : 1, kReadWaitMs);
    // A wait interrupted by a signal is not a port failure, so the reader is told to carry on.
    if (ready < 0)
        return errno == EINTR;
    if (ready == 0)
        return true;
    if (waits[1].revents) {
        unsigned char drain[16];
        // The pipe is emptied, or the next poll would return at once without waiting. When the
        // pipe was not polled, its revents is still 0 and this is skipped.
        while (::read(m_wake[0], drain, sizeof drain) > 0) {
        }
    }
    const short events = waits[0].revents;
    if (events & (POLLERR | POLLNVAL))
        return false;
    // Only the pipe woke the reader; the port is still usable.
    if (!(events & (POLLIN | POLLHUP)))
        return true;
    unsigned char bytes[256];
    bool any = false;
    // Reads until the descriptor has nothing more, handing over up to 256 bytes at a time.
    for (;;) {
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n > 0) {
            any = true;
            InternalAccumulateRxBytes(bytes, static_cast<unsigned>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // After a hang-up, bytes that were still buffered count as a good read; the following call
        // finds none and reports the port as gone.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return any || !(events & POLLHUP);
        // End of file or a read error: the other end is gone.
        return false;
    }
}

int SerialPortPosix::Write(const unsigned char* data, unsigned len)
{
    const int fd = m_fd.load();
    if (fd < 0 || (!data && len))
        return -1;
    for (;;) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        // The count can be less than len, and a full output buffer gives -1, so the caller must
        // compare the result with what it asked for.
        return n < 0 ? -1 : static_cast<int>(n);
    }
}
