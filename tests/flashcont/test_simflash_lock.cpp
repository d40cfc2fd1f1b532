// Two jobs on one image file run one after the other: the second job's first
// operation waits until the first job's flash object is gone.
#include "SimFlash.h"
#include "ThreadState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

TEST(SimFlashLock, SecondJobWaitsForFirst)
{
    std::string path = "/tmp/simflash_lock_" + std::to_string(getpid()) + ".img";
    unlink(path.c_str());
    std::atomic<bool> firstDone(false), secondRan(false), orderOK(false);
    std::unique_ptr<SimFlash> first(new SimFlash(path.c_str(), true, 2, 0x1000));
    FlXBuffer b(4);
    ASSERT_TRUE(first->ReadBytes(0, &b)); // the first job holds the image from here
    std::atomic<long> tid(0);
    std::thread second([&] {
        tid = ThisThreadId();
        SimFlash other(path.c_str(), false, 2, 0x1000);
        FlXBuffer c(4);
        bool ok = other.ReadBytes(0, &c);
        orderOK = ok && firstDone.load();
        secondRan = true;
    });
    // Until the second job is seen blocked on the image's lock, or got past it (a fault).
    const bool waiting = WaitUntilThreadBlockedIn(tid, SYS_flock, [&] { return secondRan.load(); });
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(secondRan.load());
    firstDone = true;
    first.reset();
    second.join();
    EXPECT_TRUE(orderOK.load());
    unlink(path.c_str());
}
