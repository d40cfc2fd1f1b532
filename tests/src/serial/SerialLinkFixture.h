// A simulated VCI headset on a pseudo-terminal pair, the host's serial port
// on the other end, and a clock seam on which the link's pauses pass at
// once (and are counted).
#ifndef SERIAL_LINK_FIXTURE_H
#define SERIAL_LINK_FIXTURE_H

#include "usb/CVDevicePSKeyRW.h"
#include "usb/CVSerialConnection.h"
#include "usb/SerialPortPosix.h"
#include "usbclock.h"
#include "vcisim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Sleeping moves this clock on at once.
struct InstantClock {
    static uint64_t now(void* ctx) { return static_cast<InstantClock*>(ctx)->ms.load(); }
    static void sleep(void* ctx, uint32_t ms) { static_cast<InstantClock*>(ctx)->ms.fetch_add(ms); }
    std::atomic<uint64_t> ms{0};
    UsbClock seam{now, sleep, this};
};

// A USB connection that records what reaches it.
class RecordingConnection : public CVDevicePSKeyRW {
public:
    bool IsConnected() override { return connected; }
    bool WritePSKeyBytes(unsigned, unsigned, const unsigned char*, unsigned, bool) override
    {
        ++writes;
        return true;
    }
    unsigned char* ReadPSKeyBytes(unsigned, unsigned* length) override
    {
        ++reads;
        *length = 0;
        return nullptr;
    }
    CVPSKeyInfoList* ReadPSKeyList() override { return nullptr; }
    bool WritePSKeyList(const CVPSKeyInfoList*, const CVPSKeyInfoList*) override { return false; }
    bool ValidatePSKeyList(const CVPSKeyInfoList*, const CVPSKeyInfoList*) override { return false; }
    FlashIface* GetSerialFlashIface() override { return nullptr; }
    int ErasePSKey(unsigned key, UsbApiLock*) override
    {
        erased.push_back(key);
        return 0;
    }
    int GetPID(bool raw) override { return raw ? rawPid : pid; }

    bool connected = true;
    int rawPid = 0x33, pid = 0x03;
    int reads = 0, writes = 0;
    std::vector<unsigned> erased;
};

class SerialLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        UsbClockSet(&clock.seam);
        ASSERT_FALSE(headset.portName().empty()) << "no pseudo-terminal pair";
        ASSERT_TRUE(port.Open(headset.portName()));
    }
    void TearDown() override
    {
        link.reset();
        UsbClockSet(nullptr);
    }

    // Connects over the port; true when the headset answered.
    bool connect(bool registerNotifications = true,
                 unsigned timeoutMs = CVSerialConnectionThread::kResponseTimeoutMs)
    {
        link.reset(new CVSerialConnection(nullptr, &port, registerNotifications, timeoutMs));
        return link->IsConnected();
    }

    // The frames the headset received from the given one on.
    std::vector<Bytes> framesFrom(size_t first) const
    {
        std::vector<Bytes> frames;
        const auto commands = headset.commands();
        for (size_t i = first; i < commands.size(); ++i)
            frames.push_back(commands[i].bytes);
        return frames;
    }

    InstantClock clock;
    vcisim::VciHeadset headset;
    SerialPortPosix port;
    std::unique_ptr<CVSerialConnection> link;
};

#endif
