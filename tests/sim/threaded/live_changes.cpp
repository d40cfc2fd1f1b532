// A test changes a simulated headset while another thread uses it through
// the usb_* calls, as hardware changes under a running program: the changes
// are ordered with the host's requests by the bus lock (ThreadSanitizer
// reports any change that is not).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../simtest.h"

using namespace usbsim;
using simtest::words;

namespace {

constexpr uint16_t kKey = 0x0292;

uint16_t wordAt(const std::vector<char> &b, size_t i)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(b[2 * i]) | static_cast<uint8_t>(b[2 * i + 1]) << 8);
}

// One PS get of kKey (one word) as the host frames it; the word read, or -1.
int readKey(usb_dev_handle *h, uint16_t seq)
{
    std::vector<uint8_t> frame = words({0, 9, seq, 0x7003, 0, kKey, 1, 0, 0});
    std::vector<uint8_t> cmd{0x00, 0xFC, static_cast<uint8_t>(frame.size() + 1), 0xC2};
    cmd.insert(cmd.end(), frame.begin(), frame.end());
    if (usb_control_msg(h, 0x20, 0, 0, 0, reinterpret_cast<char *>(cmd.data()), static_cast<int>(cmd.size()),
                        5000) <= 0)
        return -1;
    std::vector<char> ev(244);
    const int n = usb_interrupt_read(h, 0x01, ev.data(), static_cast<int>(ev.size()), 5000);
    // Event header (3 bytes) then the frame: status at word 4, the value at word 8.
    if (n < 3 + 18)
        return -1;
    std::vector<char> answer(ev.begin() + 3, ev.begin() + n);
    return wordAt(answer, 4) == 0 ? wordAt(answer, 8) : -1;
}

} // namespace

TEST(LiveChanges, KeysAndFaultsChangedWhileTheHostReadsThem)
{
    simtest::KindBus bus;
    Device &dev = bus.add(hidReportsHeadset(), Mode::HCI);
    auto bccmd = dev.model<BccmdModel>();
    bccmd->setKey(dev, kKey, {1});
    usb_dev_handle *h = simtest::openClaimed(dev, 0);
    ASSERT_NE(h, nullptr);

    std::mutex readsLock;
    std::condition_variable readDone;
    int reads = 0;
    std::atomic<int> lastValue{-1};
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (uint16_t seq = 1; !stop.load(); ++seq) {
            lastValue.store(readKey(h, seq));
            std::lock_guard<std::mutex> counted(readsLock);
            ++reads;
            readDone.notify_all();
        }
    });
    // This thread blocks on the condition variable, so the bus clock the
    // host's reads wait on moves on meanwhile; the bound only ends a test
    // that has already failed.
    auto waitForMoreReads = [&](int more) {
        std::unique_lock<std::mutex> lock(readsLock);
        const int target = reads + more;
        return readDone.wait_for(lock, std::chrono::seconds(60), [&] { return reads >= target; });
    };
    bool reading = waitForMoreReads(1);
    for (uint16_t value = 2; reading && value <= 40; ++value) {
        bccmd->setKey(dev, kKey, {value});
        {
            Hold held = dev.hold();
            bccmd->faults().getRefused = 0;
            dev.faults().unplugAtCall = 0;
        }
        dev.store().set("firmware.bin", std::vector<uint8_t>(16, static_cast<uint8_t>(value)));
        reading = waitForMoreReads(1);
    }
    reading = reading && waitForMoreReads(2);
    stop.store(true);
    host.join();
    simtest::closeReleased(h, 0);
    ASSERT_TRUE(reading) << "the host's reads stopped";

    EXPECT_EQ(lastValue.load(), 40);
    EXPECT_EQ(dev.store().get("firmware.bin"), std::vector<uint8_t>(16, 40));
    Hold held = dev.hold();
    EXPECT_EQ(bccmd->ps(dev).get(kKey), std::vector<uint16_t>{40});
}
