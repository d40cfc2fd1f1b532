// Serial-flash text commands of bulk-family devices: ASCII commands on bulk
// channel 0 answered "I_OK" (accepted) and "C_OK" (completed), flash data on
// channel 1, at most 64 KiB per command. Every operation runs under the
// caller's USB lock.
#include "usb/CVUSBConnection.h"

#include "base/CVLog.h"
#include "usb/SerialFlashThread.h"

#include "usbclock.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kCommandChannel = 0;
constexpr int kDataChannel = 1;
constexpr int kAcceptAttempts = 11;
// A device that keeps sending is not drained for ever.
constexpr int kMaxDiscardReads = 256;

bool RangeInsideFlash(unsigned address, unsigned length)
{
    return length <= CVUSBConnection::kFlashSize && address <= CVUSBConnection::kFlashSize - length;
}

std::string FlashCommand(const char* name, unsigned a, unsigned b)
{
    char text[48];
    snprintf(text, sizeof text, "%s=%x,%x\r", name, a, b);
    return text;
}

// Reads and drops what the device still has queued on a bulk channel, until
// a read brings nothing.
void DrainChannel(const char* location, UsbApiLock* lock, int channel, unsigned long chunk, int timeoutMs)
{
    for (int i = 0; i < kMaxDiscardReads; ++i) {
        unsigned long count = chunk;
        unsigned char* bytes = nullptr;
        eUsbApiStatus status = UsbApiReadBulkBytes(location, lock, channel, &bytes, &count, timeoutMs);
        UsbApiFreeMem(bytes);
        if (status != e_usbapi_ok || count == 0)
            return;
    }
}

} // namespace

bool CVUSBConnection::SerFlashSendCommand(UsbApiLock* lock, const std::string& command, bool requireAccept)
{
    unsigned long count = command.size();
    eUsbApiStatus status = UsbApiWriteBulkBytes(GetRequiredDeviceLocation(), lock, kCommandChannel,
                                                reinterpret_cast<const unsigned char*>(command.data()), &count, 1, 200);
    if (status != e_usbapi_ok || count != command.size())
        return false;
    // The bulk channels exist only in HID mode, and the library resets a
    // device in HCI or DFU mode to get there, as a switch back to HID does:
    // keep the ids in step with the device the commands now reach.
    RememberIdsOfHeldDevice(lock);
    for (int attempt = 0; attempt < kAcceptAttempts; ++attempt) {
        if (SerFlashRequireCommandResponse(lock, "I_OK", attempt))
            return true;
        if (attempt < kAcceptAttempts - 1)
            UsbClockSleepMs(100u * (attempt + 1) < 1000u ? 100u * (attempt + 1) : 1000u);
    }
    if (requireAccept)
        return false;
    // Reads and writes go on without the accept; their completion decides.
    CV_LOG_WARNING("no I_OK for \"%.*s\", going on", (int)command.size() - 1, command.c_str());
    return true;
}

bool CVUSBConnection::SerFlashRequireCommandResponse(UsbApiLock* lock, const char* expected, int attempt)
{
    const size_t length = strlen(expected) + 1;
    unsigned long count = length;
    unsigned char* bytes = nullptr;
    eUsbApiStatus status = UsbApiReadBulkBytes(GetRequiredDeviceLocation(), lock, kCommandChannel, &bytes, &count,
                                               attempt == 0 ? 500 : 2000);
    const bool ok = status == e_usbapi_ok && bytes && count == length && memcmp(bytes, expected, length) == 0;
    UsbApiFreeMem(bytes);
    return ok;
}

bool CVUSBConnection::SerFlashRequireCommandCompletedOK(UsbApiLock* lock, unsigned initialDelay, unsigned maxWait,
                                                        unsigned interval)
{
    // Time spent in the reads counts towards maxWait as well, so a device
    // that never completes costs maxWait and not forty read time-outs more.
    const uint64_t start = UsbClockNowMs();
    if (initialDelay)
        UsbClockSleepMs(initialDelay);
    for (;;) {
        if (SerFlashRequireCommandResponse(lock, "C_OK", 0))
            return true;
        if (UsbClockNowMs() - start >= maxWait)
            return false;
        UsbClockSleepMs(interval);
    }
}

void CVUSBConnection::SerFlashDiscardResponseBytes(UsbApiLock* lock)
{
    DrainChannel(GetRequiredDeviceLocation(), lock, kCommandChannel, 0x10000, 500);
}

void CVUSBConnection::SerFlashDiscardDataBytes(UsbApiLock* lock)
{
    DrainChannel(GetRequiredDeviceLocation(), lock, kDataChannel, 1024, 50);
}

bool CVUSBConnection::SerialFlashRetry(UsbApiLock* lock, unsigned retries)
{
    if (retries == 0)
        return false;
    // The text commands live in HID mode: fetch the device again in that
    // mode, as the bulk transfers do (the HID search would switch an
    // auto-switching device away from its bulk channels).
    if (!UsbApiGetBulkDevice(GetRequiredDeviceLocation(), lock))
        CV_LOG_WARNING("retry: device %s not found in HID mode",
                       GetRequiredDeviceLocation() ? GetRequiredDeviceLocation() : "");
    return true;
}

bool CVUSBConnection::SerialFlashEraseAll(UsbApiLock* lock, unsigned retries)
{
    SerFlashDiscardResponseBytes(lock);
    if (!SerFlashSendCommand(lock, "sferase=0,0\r", true))
        return false;
    if (SerFlashRequireCommandCompletedOK(lock, 60000, 300000, 500))
        return true;
    if (!SerialFlashRetry(lock, retries))
        return false;
    return SerialFlashEraseAll(lock, retries - 1);
}

bool CVUSBConnection::SerialFlashEraseBlocks(UsbApiLock* lock, unsigned firstBlock, unsigned count, unsigned retries)
{
    if (count > kFlashBlocks || firstBlock > kFlashBlocks - count)
        return false;
    SerFlashDiscardResponseBytes(lock);
    for (unsigned block = firstBlock; block < firstBlock + count; ++block) {
        if (SerFlashSendCommand(lock, FlashCommand("sferase", block * kFlashBlockSize, 64), true) &&
            SerFlashRequireCommandCompletedOK(lock, 200, 2000, 50))
            continue;
        if (!SerialFlashRetry(lock, retries))
            return false;
        return SerialFlashEraseBlocks(lock, block, firstBlock + count - block, retries - 1);
    }
    return true;
}

bool CVUSBConnection::SerialFlashWriteSingleCommand(UsbApiLock* lock, unsigned address, unsigned n,
                                                    const unsigned char* data)
{
    if (!SerFlashSendCommand(lock, FlashCommand("sfusbwrite", address, n == 0x10000 ? 0 : n), false))
        return false;
    unsigned long count = n;
    eUsbApiStatus status = UsbApiWriteBulkBytes(GetRequiredDeviceLocation(), lock, kDataChannel, data, &count, 1, 5000);
    if (status != e_usbapi_ok || count < n)
        return false;
    // The data is on the flash only when the device says so.
    if (!SerFlashRequireCommandCompletedOK(lock, 0, 2000, 50)) {
        CV_LOG_ERROR("no C_OK for the write of %x bytes at %x", n, address);
        return false;
    }
    return true;
}

bool CVUSBConnection::SerialFlashWrite(UsbApiLock* lock, unsigned address, unsigned length, const unsigned char* data,
                                       unsigned retries)
{
    if (!RangeInsideFlash(address, length) || (address & 1))
        return false;
    if (!data && length)
        return false;
    if (length & 1) {
        // Whole words only. The pad byte is 0xFF, which programming leaves
        // as it is: the byte after the range keeps its contents.
        std::vector<unsigned char> padded(length + 1, 0xFF);
        memcpy(padded.data(), data, length);
        return SerialFlashWrite(lock, address, length + 1, padded.data(), retries);
    }
    SerFlashDiscardResponseBytes(lock);
    if (length == 0)
        return true;
    for (unsigned done = 0; done < length;) {
        const unsigned n = length - done < kFlashBlockSize ? length - done : kFlashBlockSize;
        if (!SerialFlashWriteSingleCommand(lock, address + done, n, data + done)) {
            if (!SerialFlashRetry(lock, retries))
                return false;
            return SerialFlashWrite(lock, address, length, data, retries - 1);
        }
        done += n;
    }
    return true;
}

bool CVUSBConnection::SerialFlashReadSingleCommand(UsbApiLock* lock, unsigned address, unsigned n,
                                                   unsigned char* buffer)
{
    if (!SerFlashSendCommand(lock, FlashCommand("sfusbread", address, n == 0x10000 ? 0 : n), false))
        return false;
    unsigned long received = 0;
    int emptyReads = 0;
    while (received < n) {
        unsigned long count = 0x10000;
        unsigned char* bytes = nullptr;
        eUsbApiStatus status = UsbApiReadBulkBytes(GetRequiredDeviceLocation(), lock, kDataChannel, &bytes, &count, 500);
        if (status == e_usbapi_ok && bytes && count > 0) {
            emptyReads = 0;
            const unsigned long missing = n - received;
            memcpy(buffer + received, bytes, count < missing ? count : missing);
            received += count;
        } else if (++emptyReads > 10) {
            UsbApiFreeMem(bytes);
            break;
        }
        UsbApiFreeMem(bytes);
    }
    SerFlashRequireCommandCompletedOK(lock, 0, 2000, 50);
    if (received != n)
        CV_LOG_ERROR("read of %x bytes at %x brought %lx bytes", n, address, received);
    return received == n;
}

bool CVUSBConnection::SerialFlashRead(UsbApiLock* lock, unsigned address, unsigned length, unsigned char* buffer,
                                      unsigned retries)
{
    if (!RangeInsideFlash(address, length))
        return false;
    if (!buffer && length)
        return false;
    if (address & 1) {
        // The even range around the request; it stays inside the flash
        // because the flash ends on an even address.
        const unsigned wide = (length + 2) & ~1u;
        std::vector<unsigned char> temp(wide);
        if (!SerialFlashRead(lock, address - 1, wide, temp.data(), retries))
            return false;
        if (length)
            memcpy(buffer, temp.data() + 1, length);
        return true;
    }
    if (length & 1) {
        std::vector<unsigned char> temp(length + 1);
        if (!SerialFlashRead(lock, address, length + 1, temp.data(), retries))
            return false;
        memcpy(buffer, temp.data(), length);
        return true;
    }
    SerFlashDiscardDataBytes(lock);
    SerFlashDiscardResponseBytes(lock);
    if (length == 0)
        return true;
    for (unsigned done = 0; done < length;) {
        const unsigned n = length - done < kFlashBlockSize ? length - done : kFlashBlockSize;
        if (!SerialFlashReadSingleCommand(lock, address + done, n, buffer + done)) {
            if (!SerialFlashRetry(lock, retries))
                return false;
            return SerialFlashRead(lock, address, length, buffer, retries - 1);
        }
        done += n;
    }
    return true;
}

namespace {

void StopAndDelete(SerialFlashThread* thread)
{
    if (!thread)
        return;
    thread->RequestStop();
    thread->Wait();
    delete thread;
}

} // namespace

// The threads are started, stopped and joined outside the lock that guards
// the pointer, so that no lock of ours is held inside the toolkit's.
bool CVUSBConnection::SerFlashLoopTest()
{
    SerialFlashThread* previous;
    {
        std::lock_guard<std::mutex> guard(m_loopTestLock);
        previous = m_loopTest;
        m_loopTest = nullptr;
    }
    // A new test replaces a running one.
    StopAndDelete(previous);
    SerialFlashThread* thread = new SerialFlashThread(this);
    if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) {
        CV_LOG_ERROR("could not start the serial-flash loop test");
        delete thread;
        return false;
    }
    SerialFlashThread* raced;
    {
        std::lock_guard<std::mutex> guard(m_loopTestLock);
        raced = m_loopTest;
        m_loopTest = thread;
    }
    StopAndDelete(raced);
    return true;
}

void CVUSBConnection::StopSerFlashLoopTest()
{
    SerialFlashThread* thread;
    {
        std::lock_guard<std::mutex> guard(m_loopTestLock);
        thread = m_loopTest;
        m_loopTest = nullptr;
    }
    StopAndDelete(thread);
}

int CVUSBConnection::SerFlashLoopTestIterationsStarted()
{
    std::lock_guard<std::mutex> guard(m_loopTestLock);
    return m_loopTest ? m_loopTest->GetStartedIterations() : 0;
}
