// The process-wide USB mutex behind UsbApiCreateLock / UsbApiFreeLock.
#include "usbapi_internal.h"
#include "ThreadState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>


// The main thread holds the mutex while a second one asks for it, then releases it and checks who
// was recorded.
TEST(UsbApiLockTest, SecondThreadWaitsForTheFirstAndIsThenRecorded)
{
    UsbApiLock *first = UsbApiCreateLock("first");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, first->ownsMutex);
    EXPECT_EQ(nullptr, first->device);
    EXPECT_EQ(0, first->mode);

    // Stays 0 until the second thread stores its id, which it does before asking for the lock so
    // that the main thread can watch it block.
    std::atomic<long> tid{ 0 };
    std::atomic<bool> acquired{ false };
    std::string recordedInSecond;
    std::thread second([&] {
        tid = ThisThreadId();
        UsbApiLock *lock = UsbApiCreateLock("second");
        acquired = true;
        // Read while this thread still holds the mutex, so the record is its own. A null result
        // becomes an empty text, since std::string cannot be built from null.
        recordedInSecond = UsbApiLastCall() ? UsbApiLastCall() : "";
        UsbApiFreeLock(lock);
    });
    // Until the second thread blocks, or gets past the mutex (a fault).
    const bool blocked = WaitUntilThreadBlockedIn(tid, SYS_futex, [&] { return acquired.load(); });
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(acquired) << "the second thread got the mutex while the first held it";
    EXPECT_STREQ("first", UsbApiLastCall());

    // Must come before join: the second thread cannot finish while the mutex is held here.
    UsbApiFreeLock(first);
    second.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ("second", recordedInSecond);
    EXPECT_FALSE(UsbApiMutexHeldByMe());
}

TEST(UsbApiLockTest, ReentryGivesASecondHandleAndBothFreesReleaseFully)
{
    // Capture spans both acquires and both frees, so messages printed during release are checked
    // as well.
    testing::internal::CaptureStderr();
    UsbApiLock *outer = UsbApiCreateLock("outer");
    UsbApiLock *inner = UsbApiCreateLock("inner"); // same thread: must not block
    ASSERT_NE(nullptr, inner);
    EXPECT_NE(outer, inner);

    UsbApiFreeLock(inner);
    // The first free undoes one level; the thread remains the holder until the outer handle is
    // freed.
    EXPECT_TRUE(UsbApiMutexHeldByMe()) << "the holder record was lost on the inner release";
    UsbApiFreeLock(outer);
    EXPECT_FALSE(UsbApiMutexHeldByMe());
    std::string diagnostics = testing::internal::GetCapturedStderr();

    EXPECT_NE(std::string::npos, diagnostics.find("DEADLOCK!!!!!!!!!!!!! @ outer"));
    EXPECT_NE(std::string::npos,
              diagnostics.find("POTENTIAL DEADLOCK!!!!! outer hasn't properly cleared lock record, but trying to "
                               "acquire lock in inner"));
    EXPECT_EQ(std::string::npos, diagnostics.find("UNLOCKED BY THREAD THAT DOESN'T OWN LOCK"));

    // Nothing is left held: another thread gets the mutex at once.
    std::thread other([] { UsbApiFreeLock(UsbApiCreateLock("other")); });
    other.join();
}

TEST(UsbApiLockTest, FreeingANullHandleNeitherUnlocksNorTouchesTheHoldersRecord)
{
    UsbApiLock *lock = UsbApiCreateLock("holder");
    // Run on another thread, where a null free that did unlock would act on a mutex it does not
    // own.
    std::thread stranger([] { UsbApiFreeLock(nullptr); });
    stranger.join();
    UsbApiFreeLock(nullptr); // the holder's own null free changes nothing either
    EXPECT_TRUE(UsbApiMutexHeldByMe());
    EXPECT_STREQ("holder", UsbApiLastCall());
    UsbApiFreeLock(lock);
    EXPECT_FALSE(UsbApiMutexHeldByMe());
}

TEST(UsbApiLockTest, OwnLockEntryPointsReleaseTheMutex)
{
    // With a caller's handle that owns nothing, queries answer "no" at once.
    UsbApiLock unowned = { 0, nullptr, 0 };
    EXPECT_EQ(0, UsbApiPeekDevice("anything", &unowned));
    EXPECT_EQ(0, UsbApiPeekDevice("anything", nullptr));
    // Anything the call with a null handle locked for itself must be released by the time it
    // returns.
    EXPECT_FALSE(UsbApiMutexHeldByMe());
}
