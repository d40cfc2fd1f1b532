// Workers of several devices at once, and the readers that the device list,
// the main frame and the local API use while workers run: they never wait
// for a worker, a start in progress or the USB lock. Run under
// ThreadSanitizer as well.
#include "BackendWorkersFixture.h"

#include "usbapi.h"

#include <atomic>
#include <thread>

namespace {

// Everything a reader may ask of a device's backend state; the values must
// always be ones the workers can report.
void ReadAll(CVDeviceBackendUtils& utils, int* reads)
{
    const int status = utils.GetBackendSyncStatus();
    EXPECT_GE(status, 0);
    EXPECT_LE(status, 9);
    EXPECT_LE(utils.GetSyncProgress(), 100u);
    EXPECT_EQ(utils.IsSyncBusy(), status == 2 || status == 4);
    (void)utils.IsSyncInProgress();
    (void)utils.HasRunningWorker();
    const wxString error = utils.GetBackendSyncError();
    EXPECT_TRUE(error.empty()) << error;
    bool completed = true, failed = true;
    (void)utils.GetCheckFwUpdateStatus(&completed, &failed);
    ++*reads;
}

} // namespace

class WorkersConcurrencyTest : public BackendWorkersTest {};

// Two headsets sync at the same time while a third thread keeps reading
// both devices' state.
TEST_F(WorkersConcurrencyTest, TwoDevicesSyncWhileAThirdThreadReadsStatus)
{
    Headset& a = Plug(profiles::byName("Tolvan"), "Corvane_00025B0A1B2C");
    Headset& b = Plug(profiles::byName("Tolvan"), "Corvane_00025B0A1B2D");
    std::unique_ptr<TiXmlElement> wanted = Renamed(a, "Both");
    AnswerSync(*wanted);

    std::atomic<bool> done{false};
    int reads = 0;
    std::thread reader([&] {
        while (!done.load()) {
            ReadAll(*a.utils, &reads);
            ReadAll(*b.utils, &reads);
            bus.clock().sleepMs(1); // waits on the simulator's clock, never spins
        }
    });
    StartSync(a, true);
    StartSync(b, true);
    a.utils->WaitForWorkers();
    b.utils->WaitForWorkers();
    done.store(true);
    reader.join();

    EXPECT_GT(reads, 0);
    for (Headset* h : {&a, &b}) {
        EXPECT_EQ(recorder.Reports(h->device.get()), "s0 p1 s1 s2 s4 s6 p100");
        EXPECT_EQ(h->device->GetFriendlyName(), "Both");
        EXPECT_FALSE(h->utils->HasRunningWorker());
    }
}

// A second start on the same device waits until the first run has ended;
// the status then starts again at 0. Meanwhile the state can be read.
TEST_F(WorkersConcurrencyTest, SecondStartWaitsForTheFirstRun)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    std::unique_ptr<TiXmlElement> wanted = Renamed(h, "Second");
    AnswerSync(*wanted);
    stub.SetHoldAt("Device:sync", 10);
    StartSync(h, true);
    ASSERT_TRUE(stub.WaitForRequest("Device:sync", 1));

    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        EXPECT_TRUE(h.utils->InvokeBackendSyncOrBackup("", kSession, "SRV", "JS", kAppVersion, "", home.Path(),
                                                       store.get(), true, nullptr, "", true));
        secondReturned.store(true);
    });
    int reads = 0;
    ReadAll(*h.utils, &reads);
    EXPECT_EQ(h.utils->GetBackendSyncStatus(), 1);
    EXPECT_TRUE(h.utils->HasRunningWorker());
    EXPECT_FALSE(secondReturned.load());
    stub.Server().Release();
    second.join();

    EXPECT_EQ(recorder.Reports(h.device.get()), "s0 p1 s1 s2 s4 s6 p100 s0 p1 s1 s2 s4 s6 p100");
    EXPECT_EQ(stub.RequestNames(),
              std::vector<std::string>({"Device:sync", "Device:confirmSync", "Device:sync", "Device:confirmSync"}));
}

// The device list holds the USB lock (and its own) when it asks whether a
// device is busy; a worker waiting for the USB lock at that moment must not
// hold anything the readers need.
TEST_F(WorkersConcurrencyTest, ReadersAnswerWhileTheWorkerWaitsForTheUSBLock)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    std::unique_ptr<TiXmlElement> wanted = Renamed(h, "Locked out");
    AnswerSync(*wanted);

    std::mutex m;
    std::condition_variable cv;
    bool atWrite = false, usbLocked = false;
    recorder.OnStatus(h.device.get(), [&](int status) {
        if (status != 2)
            return;
        // On the worker: wait until the test holds the USB lock; the worker's
        // next step needs the device.
        std::unique_lock<std::mutex> lock(m);
        atWrite = true;
        cv.notify_all();
        cv.wait(lock, [&] { return usbLocked; });
    });
    StartSync(h, true);
    UsbApiLock* usb = nullptr;
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return atWrite; }));
        usb = UsbApiCreateLock("device list stand-in");
        usbLocked = true;
        cv.notify_all();
    }
    int reads = 0;
    ReadAll(*h.utils, &reads);
    EXPECT_TRUE(h.utils->IsSyncBusy());
    EXPECT_TRUE(h.utils->IsSyncInProgress());
    EXPECT_TRUE(h.utils->HasRunningWorker());
    UsbApiFreeLock(usb);
    h.utils->WaitForWorkers();
    EXPECT_EQ(recorder.Reports(h.device.get()), "s0 p1 s1 s2 s4 s6 p100");
}
