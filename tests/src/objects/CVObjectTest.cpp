/*
 * Checks who deletes a reference-counted object and when, then how a C progress callback reaches a
 * handler object. The count lives in the object itself: CVObjPtr instances made from the same raw
 * pointer share it, and Release lowers it. Each tracked object bumps an outside atomic from its
 * destructor, so the tests can tell none, one or two deletes apart without touching freed memory.
 */
#include "base/CVObject.h"
#include "CVDeviceProgressCallbackHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts its own destructions so a second delete (or none) shows up.
class Tracked : public CVObject {
public:
    explicit Tracked(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    ~Tracked() override { m_destroyed.fetch_add(1); }
    int value = 42;

private:
    // Refers to a counter outside the object, because it is read after the object is gone; the
    // counter must therefore be declared before the pointers.
    std::atomic<int>& m_destroyed;
};

TEST(CVObject, LastHolderDeletesExactlyOnce)
{
    std::atomic<int> destroyed{0};
    {
        CVObjPtr<Tracked> first(new Tracked(destroyed));
        CVObjPtr<Tracked> second(first);
        CVObjPtr<Tracked> third;
        third = second;
        EXPECT_EQ(third->value, 42);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(CVObject, ReleaseReportsOnlyTheDeletingCall)
{
    std::atomic<int> destroyed{0};
    Tracked* raw = new Tracked(destroyed);
    // Hold two references without letting a CVObjPtr release them.
    alignas(CVObjPtr<Tracked>) unsigned char a[sizeof(CVObjPtr<Tracked>)];
    alignas(CVObjPtr<Tracked>) unsigned char b[sizeof(CVObjPtr<Tracked>)];
    // Placement new into byte arrays means no destructor runs at scope end, so the two explicit
    // Release calls below take the count from 2 to 1 to 0.
    new (a) CVObjPtr<Tracked>(raw);
    new (b) CVObjPtr<Tracked>(raw);
    EXPECT_FALSE(raw->Release());
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_TRUE(raw->Release());
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(CVObject, NeverHeldObjectIsDeletedByRelease)
{
    std::atomic<int> destroyed{0};
    Tracked* raw = new Tracked(destroyed);
    EXPECT_TRUE(raw->Release());
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(CVObjPtr, SelfAssignmentKeepsObjectAlive)
{
    std::atomic<int> destroyed{0};
    CVObjPtr<Tracked> only(new Tracked(destroyed));
    CVObjPtr<Tracked>& alias = only;
    // The count is 1 here, so an assignment that released the old object before taking the new
    // reference would delete the very object it is about to keep.
    only = alias;
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(only->value, 42);

    CVObjPtr<Tracked> other(only);
    only = other;  // another pointer to the same object
    other = CVObjPtr<Tracked>();
    EXPECT_EQ(destroyed.load(), 0);
    only = CVObjPtr<Tracked>();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(CVObjPtr, AssignmentDropsOldObjectAfterNewGainedItsReference)
{
    std::atomic<int> oldGone{0}, newGone{0};
    CVObjPtr<Tracked> holder(new Tracked(oldGone));
    CVObjPtr<Tracked> incoming(new Tracked(newGone));
    holder = incoming;
    EXPECT_EQ(oldGone.load(), 1);
    incoming = CVObjPtr<Tracked>();
    EXPECT_EQ(newGone.load(), 0) << "holder must keep the new object";
    EXPECT_EQ(holder->value, 42);
}

// Many threads copy, assign and drop pointers to a few shared objects; every
// object must be destroyed exactly once, after the last holder let go.
TEST(CVObject, CountingUnderContention)
{
    const int kObjects = 4, kThreads = 8, kRounds = 2000;
    std::atomic<int> destroyed{0};
    std::vector<CVObjPtr<Tracked>> shared;
    for (int i = 0; i < kObjects; ++i)
        shared.emplace_back(new Tracked(destroyed));

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Copied on the main thread before shared is cleared, so the workers never read that
        // vector.
        std::vector<CVObjPtr<Tracked>> mine(shared);  // each thread its own holders
        threads.emplace_back([mine, t, &go]() mutable {
            // Holds every worker back until the zero check below is done; otherwise early
            // finishers could already have dropped their references.
            while (!go.load()) {
            }
            CVObjPtr<Tracked> local;
            for (int r = 0; r < kRounds; ++r) {
                // With 8 threads and 4 objects, threads 0 and 4 both start on object 0, so each
                // count is contested.
                CVObjPtr<Tracked> copy(mine[(r + t) % mine.size()]);
                local = copy;
                local = local;
                if (copy->value != 42)
                    ADD_FAILURE() << "object used after deletion";
            }
        });
    }
    shared.clear();  // the threads now hold the only references
    EXPECT_EQ(destroyed.load(), 0);
    go = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(destroyed.load(), kObjects);
}

class RecordingHandler : public CVDeviceProgressCallbackHandler {
public:
    void ReportProgress(float percent) override { reports.push_back(percent); }
    std::vector<float> reports;
};

TEST(CVDeviceProgressCallbackHandler, AdapterForwardsPercentAndIgnoresNullContext)
{
    RecordingHandler handler;
    UsbApiProgressCallback callback = s_CVDeviceProgressCallbackHandler_ReportProgress;
    callback(&handler, 37, e_usbapi_ok);
    // A failure status does not stop the report: the percent is still forwarded.
    callback(&handler, 100, e_usbapi_download_failed);
    callback(nullptr, 50, e_usbapi_ok);
    ASSERT_EQ(handler.reports.size(), 2u);
    EXPECT_FLOAT_EQ(handler.reports[0], 37.0f);
    EXPECT_FLOAT_EQ(handler.reports[1], 100.0f);
}

}  // namespace
