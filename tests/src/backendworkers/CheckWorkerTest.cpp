// The firmware-update check worker against the stub backend: the answers it
// hands on, the interval kept through the shared configuration reply, and
// the configuration asked for once whatever the number of workers.
#include "BackendWorkersFixture.h"

#include "backend/BackendCheckFirmwareUpdateResponse.h"
#include "backend/BackendConfigurationCache.h"
#include "backend/BackendGetConfigurationResponse.h"
#include "backend/CheckFWUpdateThread.h"

class CheckWorkerTest : public BackendWorkersTest {
protected:
    void Check(Headset& h, BackendConfigurationCache* cache, bool silent, bool force)
    {
        ASSERT_TRUE(h.utils->InvokeCheckFWUpdate("", "", "", "D1", "upd", kAppVersion, "", home.Path(), store.get(),
                                                 cache, silent, force));
        h.utils->WaitForWorkers();
    }
    std::unique_ptr<uint8_t[]> Address(Headset& h)
    {
        return std::unique_ptr<uint8_t[]>(h.device->GetBTAddressBytesForCorvane());
    }
};

// "Update available" and "up to date" reach the handler as the backend
// said them; the device's check time is stored after each answer.
TEST_F(CheckWorkerTest, AnswersUpdateAvailableAndUpToDate)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    CVDevice* d = h.device.get();
    std::unique_ptr<uint8_t[]> address = Address(h);
    EXPECT_TRUE(store->IsTimeToCheckForFWUpdate(address.get(), 1.0f));

    Check(h, nullptr, false, false);
    ASSERT_EQ(recorder.CheckCount(d), 1u);
    CheckFWUpdateResponse* available = recorder.Check(d, 0);
    ASSERT_TRUE(available && available->GetBackendResponse());
    EXPECT_FALSE(available->GetSilentMode());
    EXPECT_TRUE(available->GetBackendResponse()->IsFirmwareUpdateAvailable());
    EXPECT_EQ(available->GetBackendResponse()->GetFirmwareVersion(), "8201 8002 19A6 0013 1313 0000");
    EXPECT_FALSE(store->IsTimeToCheckForFWUpdate(address.get(), 1.0f));

    // The request names the device.
    std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(stub.RequestNames(), std::vector<std::string>({"ping", "Update:device"}));
    EXPECT_EQ(Field(requests[1], "bt_addr"), "00:02:5B:0A:1B:2C");
    EXPECT_EQ(Field(requests[1], "fm_ver"), h.device->GetFirmwareVersion().ToStdString());
    EXPECT_EQ(Field(requests[1], "hw_ver"), h.device->GetHardwareVersion().ToStdString());

    stub.SetAnswer("Update:device", 200, "<CVRPC><response>OK</response></CVRPC>");
    Check(h, nullptr, true, true);
    ASSERT_EQ(recorder.CheckCount(d), 2u);
    CheckFWUpdateResponse* upToDate = recorder.Check(d, 1);
    ASSERT_TRUE(upToDate && upToDate->GetBackendResponse());
    EXPECT_TRUE(upToDate->GetSilentMode());
    EXPECT_FALSE(upToDate->GetBackendResponse()->IsFirmwareUpdateAvailable());
}

// With the configuration reply (a firmware check every half day), a check
// that is not due asks nothing and reports nothing; forced, it is made.
TEST_F(CheckWorkerTest, IntervalFromTheConfigurationUnlessForced)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    CVDevice* d = h.device.get();
    BackendConfigurationCache cache;
    std::unique_ptr<uint8_t[]> address = Address(h);
    ASSERT_TRUE(store->StoreLastFWUpdateCheckTime(address.get()));

    Check(h, &cache, false, false);
    EXPECT_EQ(recorder.CheckCount(d), 0u);
    EXPECT_EQ(stub.RequestNames(), std::vector<std::string>({"ping", "Cfg"}));
    ASSERT_TRUE(cache.Get());
    EXPECT_FLOAT_EQ(cache.Get()->GetFirmwareCheckDays(), 0.5f);

    stub.ClearRequests();
    Check(h, &cache, false, true);
    EXPECT_EQ(recorder.CheckCount(d), 1u);
    EXPECT_EQ(stub.RequestNames(), std::vector<std::string>({"ping", "Update:device"}));

    // Without a configuration answer a non-silent check reports "no result".
    BackendConfigurationCache empty;
    stub.SetFault("Cfg", StubBackend::Fault::Html500);
    Check(h, &empty, false, false);
    ASSERT_EQ(recorder.CheckCount(d), 2u);
    EXPECT_EQ(recorder.Check(d, 1), nullptr);
    Check(h, &empty, true, false);
    EXPECT_EQ(recorder.CheckCount(d), 2u);
}

// Checks of two devices that need the configuration at the same time send
// one configuration request and share its answer.
TEST_F(CheckWorkerTest, ConfigurationAskedOnceAcrossWorkers)
{
    Headset& a = Plug(profiles::byName("Tolvan"), "Corvane_00025B0A1B2C");
    Headset& b = Plug(profiles::byName("Vorn"), "Corvane_00025B0A1B2D");
    BackendConfigurationCache cache;
    // The first configuration answer stops part-way until both workers have
    // probed the connection, so the second asks for the configuration while
    // the first request is still open.
    stub.SetHoldAt("Cfg", 10);
    ASSERT_TRUE(a.utils->InvokeCheckFWUpdate("", "", "", "D1", "upd", kAppVersion, "", home.Path(), store.get(),
                                             &cache, true, false));
    ASSERT_TRUE(stub.WaitForRequest("Cfg", 1));
    ASSERT_TRUE(b.utils->InvokeCheckFWUpdate("", "", "", "D1", "upd", kAppVersion, "", home.Path(), store.get(),
                                             &cache, true, false));
    ASSERT_TRUE(stub.WaitForRequest("ping", 2));
    stub.Server().Release();
    a.utils->WaitForWorkers();
    b.utils->WaitForWorkers();

    size_t configurations = 0, checks = 0;
    for (const std::string& name : stub.RequestNames()) {
        configurations += name == "Cfg";
        checks += name == "Update:device";
    }
    EXPECT_EQ(configurations, 1u);
    EXPECT_EQ(checks, 2u);
    EXPECT_EQ(recorder.CheckCount(a.device.get()), 1u);
    EXPECT_EQ(recorder.CheckCount(b.device.get()), 1u);
}

// A device whose address cannot be read (its serial number carries none,
// and it answers nothing) is checked as "recover", and no check time is
// stored for it.
TEST_F(CheckWorkerTest, DeviceWithoutAddressIsCheckedAsRecover)
{
    Headset& h = Plug(profiles::byName("Tolvan"), "CV-NO-ADDRESS");
    ASSERT_EQ(h.device->GetBTAddressForCorvane(), "");
    Check(h, nullptr, false, false);
    ASSERT_EQ(recorder.CheckCount(h.device.get()), 1u);
    std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Field(requests[1], "bt_addr"), "recover");
    EXPECT_EQ(Field(requests[1], "fm_ver"), "recover");
    EXPECT_EQ(Field(requests[1], "hw_ver"), "recover");
    EXPECT_EQ(ReadFile(store->GetFilePath().ToStdString()).find("lastFirmwareUpdateCheck"), std::string::npos);
}

// The development switch sends the fixed old versions whatever the device
// reports.
TEST_F(CheckWorkerTest, FakeOldDeviceInfo)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    store->SetTestFakeOldDeviceInfo(true);
    Check(h, nullptr, true, true);
    std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Field(requests[1], "fm_ver"), CheckFWUpdateThread::kFakeOldFirmwareVersion);
    EXPECT_EQ(Field(requests[1], "hw_ver"), CheckFWUpdateThread::kFakeOldHardwareVersion);
}
