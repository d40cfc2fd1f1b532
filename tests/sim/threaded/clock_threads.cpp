// The virtual clock with several threads: time moves only when every thread
// waits, so the order of events is the same on every run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../simtest.h"

using namespace usbsim;

namespace {

// Answers a command on interrupt OUT 0x02 after 2500 ms on interrupt IN 0x81
// (an erase in serial-flash update mode, as far as timing goes).
class SlowAnswer : public InterfaceHandler {
public:
    Reply out(Device &dev, uint8_t ep, const std::vector<uint8_t> &) override
    {
        if (ep != 0x02)
            return Reply::Pass;
        std::vector<uint8_t> status(64, 0);
        dev.sendIn(0x81, status, 2500);
        return Reply::Ack;
    }
};

// One run: a pacer thread ticks every 1000 ms while the main thread blocks
// in the read; then the main thread asks the pacer to stop and polls for
// its exit every 500 ms, as the protocol library's erase does.
std::vector<uint64_t> pacerRun()
{
    simtest::KindBus bus;
    Device &dev = bus.add(hidBulkHeadset(), Mode::HIDSFU);
    dev.addHandler(Mode::HIDSFU, 0, std::make_shared<SlowAnswer>());
    usb_dev_handle *h = simtest::openClaimed(dev, 0);
    EXPECT_NE(h, nullptr);
    const uint64_t t0 = bus.nowMs();
    std::vector<uint64_t> events; // ticks as time offsets; 100000+t for the read, 200000+t for the join
    std::mutex m;
    std::atomic<bool> stop{false}, exited{false};
    std::vector<char> cmd(1023, 0);
    cmd[0] = 1;
    cmd[1] = 2;
    EXPECT_EQ(usb_interrupt_write(h, 0x02, cmd.data(), 1023, 5000), 1023);
    std::thread pacer([&] {
        for (int i = 1; i <= 60 && !stop; ++i) {
            {
                std::lock_guard<std::mutex> lk(m);
                events.push_back(bus.nowMs() - t0);
            }
            bus.sleepMs(1000);
        }
        std::lock_guard<std::mutex> lk(m);
        events.push_back(bus.nowMs() - t0);
        exited = true;
    });
    char status[64];
    EXPECT_EQ(usb_interrupt_read(h, 0x81, status, 64, 330000), 64);
    {
        std::lock_guard<std::mutex> lk(m);
        events.push_back(100000 + bus.nowMs() - t0);
    }
    stop = true;
    while (!exited)
        bus.sleepMs(500);
    events.push_back(200000 + bus.nowMs() - t0);
    pacer.join();
    simtest::closeReleased(h, 0);
    return events;
}

} // namespace

TEST(VirtualClockThreads, PacerBesideABlockedReadIsDeterministic)
{
    const std::vector<uint64_t> expected = {0, 1000, 2000, 102500, 3000, 203000};
    for (int run = 0; run < 20; ++run)
        ASSERT_EQ(pacerRun(), expected) << "run " << run;
}

TEST(VirtualClockThreads, ThreadBlockedOnAMutexDoesNotStopTime)
{
    // One thread holds a lock while it sleeps on the clock (the USB mutex
    // during an update); another blocks on that lock (discovery).
    simtest::KindBus bus;
    std::mutex usbMutex;
    std::vector<uint64_t> order;
    const uint64_t t0 = bus.nowMs();
    std::unique_lock<std::mutex> held(usbMutex);
    std::thread discovery([&] {
        std::lock_guard<std::mutex> lk(usbMutex);
        order.push_back(bus.nowMs() - t0);
    });
    bus.sleepMs(60000);
    order.push_back(bus.nowMs() - t0);
    held.unlock();
    discovery.join();
    EXPECT_EQ(order, (std::vector<uint64_t>{60000, 60000}));
}

TEST(VirtualClockThreads, EqualDeadlinesWakeInTheOrderTheyFellAsleep)
{
    for (int run = 0; run < 20; ++run) {
        simtest::KindBus bus;
        std::vector<int> order;
        std::mutex m;
        std::atomic<int> asleep{0};
        auto sleeper = [&](int id, uint32_t ms) {
            bus.sleepMs(ms);
            std::lock_guard<std::mutex> lk(m);
            order.push_back(id);
        };
        // Thread 1 falls asleep first (for 300 ms from t=0), thread 2 at t=100 for 200 ms.
        std::thread a(sleeper, 1, 300);
        std::thread b([&] {
            bus.sleepMs(100);
            sleeper(2, 200);
        });
        (void)asleep;
        a.join();
        b.join();
        ASSERT_EQ(order, (std::vector<int>{1, 2})) << "run " << run;
    }
}
