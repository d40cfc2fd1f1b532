// Workers post through the bridge; a real toolkit event loop on the main
// thread receives the events.
#include "app/wxCVEventHandler.h"
#include "backend/BackendCheckFirmwareUpdateResponse.h"
#include "backend/CheckFWUpdateResponse.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/eventfilter.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Received {
    wxEventType type;
    int id;
    CVDevice* device;
    void* pointer;
    CheckFWUpdateResponse* taken; // the check result the receiver took
    bool takenAgain;              // a second take also returned something
};

// A firmware-check reply that counts its deletions.
class CountedReply : public BackendCheckFirmwareUpdateResponse {
public:
    explicit CountedReply(std::atomic<int>* deletions)
        : BackendCheckFirmwareUpdateResponse(nullptr), m_deletions(deletions)
    {
    }
    ~CountedReply() override { ++*m_deletions; }

private:
    std::atomic<int>* m_deletions;
};

// Stands in for the main frame: records what arrives, on which thread, and
// ends the loop when everything expected is there (or a guard timer fires).
class Receiver : public wxEvtHandler {
public:
    // `takeChecks`: take the check results (and delete them, as the frame does).
    explicit Receiver(size_t expected, bool takeChecks = true) : m_expected(expected), m_takeChecks(takeChecks)
    {
        Bind(wxEVT_CVConnectionStateChange_EVENT, &Receiver::OnEvent, this);
        Bind(wxEVT_CVReflashingProgress_EVENT, &Receiver::OnEvent, this);
        Bind(wxEVT_CVSyncProcess_EVENT, &Receiver::OnEvent, this);
        Bind(wxEVT_CVSyncProgress_EVENT, &Receiver::OnEvent, this);
        Bind(wxEVT_CVCheckFWUpdate_EVENT, &Receiver::OnEvent, this);
        Bind(wxEVT_CVFWUpdateProcess_EVENT, &Receiver::OnEvent, this);
    }

    // Runs the loop until all expected events came or 20 s passed.
    void RunLoop()
    {
        wxEventLoop loop;
        m_loop = &loop;
        wxTimer guard;
        guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(1); });
        guard.StartOnce(20000);
        if (received.size() < m_expected)
            loop.Run();
        m_loop = nullptr;
    }

    std::vector<Received> received;
    bool allOnMainThread = true;

private:
    void OnEvent(wxCommandEvent& event)
    {
        if (!wxThread::IsMain())
            allOnMainThread = false;
        CheckFWUpdateResponse* taken = nullptr;
        bool takenAgain = false;
        if (m_takeChecks) {
            taken = wxCVEventHandler::TakeEventCheckResponse(event);
            takenAgain = wxCVEventHandler::TakeEventCheckResponse(event) != nullptr;
            delete taken;
        }
        received.push_back({event.GetEventType(), event.GetId(), wxCVEventHandler::GetEventDevice(event),
                            wxCVEventHandler::GetEventPointer(event), taken, takenAgain});
        if (received.size() >= m_expected && m_loop)
            m_loop->Exit(0);
    }

    size_t m_expected;
    bool m_takeChecks;
    wxEventLoop* m_loop = nullptr;
};

CVDevice* FakeDevice(uintptr_t address)
{
    return reinterpret_cast<CVDevice*>(address);  // a key only: the bridge never dereferences it
}

TEST(EventBridge, EveryReportBecomesItsEventWithValuesIntact)
{
    // Addresses above 4 GiB, as on any 64-bit heap.
    CVDevice* device = FakeDevice(0x7F1234567890ull);
    std::atomic<int> deletions{0};
    auto* response = new CheckFWUpdateResponse(new CountedReply(&deletions), true);
    ASSERT_GT(reinterpret_cast<uintptr_t>(response), 0xFFFFFFFFull);

    Receiver receiver(6);
    wxCVEventHandler bridge(&receiver);
    std::thread worker([&] {
        bridge.OnConnectionStateChange(device);
        bridge.OnReflashingProgress(device, 37.456f);
        bridge.OnSyncProcess(device, 3);
        bridge.OnSyncProgress(device, 99.999f);
        bridge.OnCheckFWUpdate(device, response);
        bridge.OnFirmwareUpdateProcess(device, 5);
    });
    worker.join();
    receiver.RunLoop();

    ASSERT_EQ(receiver.received.size(), 6u);
    EXPECT_TRUE(receiver.allOnMainThread);
    const struct {
        wxEventType type;
        int id;
    } expected[] = {{wxEVT_CVConnectionStateChange_EVENT, 0}, {wxEVT_CVReflashingProgress_EVENT, 3746},
                    {wxEVT_CVSyncProcess_EVENT, 3},           {wxEVT_CVSyncProgress_EVENT, 10000},
                    {wxEVT_CVCheckFWUpdate_EVENT, 0},         {wxEVT_CVFWUpdateProcess_EVENT, 5}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(receiver.received[i].type, expected[i].type) << i;
        EXPECT_EQ(receiver.received[i].id, expected[i].id) << i;
        EXPECT_EQ(receiver.received[i].device, device) << i;
    }
    EXPECT_EQ(receiver.received[4].pointer, static_cast<void*>(response));
    EXPECT_EQ(receiver.received[4].taken, response);
    EXPECT_EQ(deletions.load(), 1);
}

// Whatever becomes of a check result, it reaches one receiver at most and is
// deleted exactly once: taken and deleted by the receiver (a second take
// gets nothing), ignored by the receiver, queued for a target that is
// destroyed before the loop runs, or handed to a bridge without a target.
TEST(EventBridge, CheckResultIsDeliveredOnceAndFreedOnce)
{
    enum class Fate { Taken, Ignored, TargetGoneFirst, NoTarget };
    const struct {
        Fate fate;
        const char* name;
    } cases[] = {{Fate::Taken, "taken"},
                 {Fate::Ignored, "ignored"},
                 {Fate::TargetGoneFirst, "target gone first"},
                 {Fate::NoTarget, "no target"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> deletions{0};
        CVDevice* device = FakeDevice(0x7F0000001000ull);
        std::unique_ptr<Receiver> receiver(new Receiver(1, c.fate == Fate::Taken));
        wxCVEventHandler bridge(c.fate == Fate::NoTarget ? nullptr : receiver.get());
        std::thread worker([&] {
            bridge.OnCheckFWUpdate(device, new CheckFWUpdateResponse(new CountedReply(&deletions), false));
            bridge.OnCheckFWUpdate(device, nullptr); // no result at all: nothing to free
        });
        worker.join();
        switch (c.fate) {
        case Fate::Taken:
        case Fate::Ignored:
            receiver->RunLoop();
            ASSERT_GE(receiver->received.size(), 1u);
            EXPECT_EQ(receiver->received[0].taken != nullptr, c.fate == Fate::Taken);
            EXPECT_FALSE(receiver->received[0].takenAgain);
            break;
        case Fate::TargetGoneFirst:
            receiver.reset(); // the queued events go with it
            break;
        case Fate::NoTarget:
            break;
        }
        // Events left in the queue are handled now (or were dropped with the target).
        if (wxTheApp)
            wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(deletions.load(), 1);
    }
}

TEST(EventBridge, EventsOfEachWorkerArriveInOrder)
{
    const int kWorkers = 4, kEach = 300;
    Receiver receiver(kWorkers * kEach);
    wxCVEventHandler bridge(&receiver);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&bridge, w] {
            CVDevice* device = FakeDevice(0x100000000ull * (w + 1) + 0x40);
            for (int i = 0; i < kEach; ++i) {
                if (i % 3 == 2)
                    bridge.OnFirmwareUpdateProcess(device, i);
                else
                    bridge.OnReflashingProgress(device, float(i));
            }
        });
    }
    receiver.RunLoop();
    for (auto& worker : workers)
        worker.join();

    ASSERT_EQ(receiver.received.size(), size_t(kWorkers * kEach));
    EXPECT_TRUE(receiver.allOnMainThread);
    std::map<CVDevice*, int> next;
    for (const Received& r : receiver.received) {
        int value = r.type == wxEVT_CVReflashingProgress_EVENT ? r.id / 100 : r.id;
        ASSERT_EQ(value, next[r.device]) << "device " << r.device;
        ++next[r.device];
    }
    EXPECT_EQ(next.size(), size_t(kWorkers));
}

TEST(EventBridge, HundredthsEncoding)
{
    const struct {
        float value;
        int encoded;
    } cases[] = {{37.456f, 3746}, {99.999f, 10000}, {0.004f, 0}, {1.0f, 100}, {100.0f, 10000}, {50.5f, 5050}};
    for (const auto& c : cases)
        EXPECT_EQ(wxCVEventHandler::EncodeHundredths(c.value), c.encoded) << c.value;
}

// Counts the bridge's events that the toolkit processes anywhere.
class BridgeEventCounter : public wxEventFilter {
public:
    BridgeEventCounter() { wxEvtHandler::AddFilter(this); }
    ~BridgeEventCounter() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override
    {
        const wxEventType type = event.GetEventType();
        if (type == wxEVT_CVConnectionStateChange_EVENT || type == wxEVT_CVReflashingProgress_EVENT ||
            type == wxEVT_CVSyncProcess_EVENT || type == wxEVT_CVSyncProgress_EVENT ||
            type == wxEVT_CVCheckFWUpdate_EVENT || type == wxEVT_CVFWUpdateProcess_EVENT)
            ++seen;
        return Event_Skip;
    }
    int seen = 0;
};

TEST(EventBridge, WithoutTargetNothingIsPosted)
{
    BridgeEventCounter counter;
    std::atomic<int> deletions{0};
    wxCVEventHandler bridge(nullptr);
    std::thread worker([&] {
        CVDevice* device = FakeDevice(0x7F0000002000ull);
        bridge.OnConnectionStateChange(device);
        bridge.OnReflashingProgress(device, 12.5f);
        bridge.OnSyncProcess(device, 1);
        bridge.OnSyncProgress(device, 50.0f);
        bridge.OnCheckFWUpdate(device, new CheckFWUpdateResponse(new CountedReply(&deletions), true));
        bridge.OnFirmwareUpdateProcess(device, 2);
    });
    worker.join();
    // One event through a bridge with a target, queued after the others
    // would be: once it is handled, anything posted before it was too.
    Receiver receiver(1);
    wxCVEventHandler witness(&receiver);
    witness.OnSyncProcess(FakeDevice(0x7F0000003000ull), 7);
    receiver.RunLoop();
    if (wxTheApp)
        wxTheApp->ProcessPendingEvents();

    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_EQ(counter.seen, 1) << "only the witness's event reached the toolkit";
    EXPECT_EQ(deletions.load(), 1) << "the check result is freed at once";
}

}  // namespace

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "%s:%d :: cannot start the toolkit (no display?)\n", __FILE__, __LINE__);
        return 1;
    }
    int result = wxTheApp->CallOnInit() ? RUN_ALL_TESTS() : 1;
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
