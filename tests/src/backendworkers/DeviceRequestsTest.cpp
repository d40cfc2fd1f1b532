// The device forms of the settings requests: what the device supplies, and
// the usage counters that a backup carries and clears only once the backend
// took them.
#include "BackendWorkersFixture.h"

#include "backend/BackendReplies.h"

// These tests call the client directly on the test's own thread, with no worker or event handler
// in between. A test plugs a simulated headset, makes the call, then compares the fields the stub
// recorded with what the device object reports.
class DeviceRequestsTest : public BackendWorkersTest {
protected:
    // Needs the fixture's SetUp to have run, since the store it passes holds the stub's URL as
    // both hosts.
    std::unique_ptr<Backend> Client() { return std::unique_ptr<Backend>(new Backend(home.Path(), store.get(), "1.0.5")); }
};

TEST_F(DeviceRequestsTest, BackupCarriesTheCountersAndClearsThemOnlyWhenAccepted)
{
    const uint16_t kCounters = 0x029F;
    const struct {
        const char* name;
        const char* answer; // of the backup; null: the canned OK
        bool sync;
        bool sendsCounters;
        // Whether the value under kCounters must differ after the call. The third row answers OK
        // but also gives a session error, so an OK alone must not clear the counters.
        bool cleared;
    } cases[] = {
        {"backup accepted", nullptr, false, true, true},
        {"backup refused", "<CVRPC><response>ERROR</response></CVRPC>", false, true, false},
        {"backup with a bad session", "<CVRPC><ErrorReason>No Session</ErrorReason><response>OK</response></CVRPC>",
         false, true, false},
        {"sync confirmation", nullptr, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Headsets stay plugged until TearDown, so each row needs its own serial number: row 0
        // ends in 40, row 3 in 43. The index comes from the element's address, so the loop must
        // iterate by reference.
        Headset& h = Plug(profiles::byName("Ostrel"), "Corvane_00025B0A1B" + std::to_string(40 + (&c - cases)));
        ASSERT_TRUE(h.device->HasLogging());
        // Read before the request, because an accepted backup clears the counters and the expected
        // text would be lost.
        std::unique_ptr<TiXmlElement> counters(h.device->GetLoggingXML());
        ASSERT_TRUE(counters);
        if (c.answer) {
            stub.SetAnswer("Device:backup", 200, c.answer);
            stub.SetAnswer("Device:confirmSync", 200, c.answer);
        }
        const auto before = Store(h);
        stub.ClearRequests();
        std::unique_ptr<Backend> client = Client();
        wxString error;
        std::unique_ptr<BackendOKResponse> reply(client->BackupOrConfirmSyncDeviceSettings(
            "S1", "SRV", "JS", "D1", h.device.get(), "", c.sync, c.sync ? "T1" : "", &error));
        // A refused backup still yields a reply object, so a non-null result does not mean the
        // backend accepted it.
        ASSERT_TRUE(reply);

        const std::vector<StubRequest> requests = stub.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(StubBackend::RequestName(requests[0]), c.sync ? "Device:confirmSync" : "Device:backup");
        // Field gives an empty string for a missing field too, so the sync row passes whether the
        // field is absent or empty.
        EXPECT_EQ(Field(requests[0], "counters"), c.sendsCounters ? Compact(counters.get()) : "");
        EXPECT_EQ(Field(requests[0], "serialNumber"), h.device->GetManufacturingSerialNumber().ToStdString());
        EXPECT_EQ(Field(requests[0], "mfg_date"), h.device->GetManufacturingDate().empty()
                                                      ? "recover"
                                                      : h.device->GetManufacturingDate().ToStdString());
        EXPECT_EQ(Store(h).at(kCounters) != before.at(kCounters), c.cleared);
        // Without this, the bad-session answer of the third row, also set for Device:confirmSync,
        // would reach the fourth row, which expects the canned OK.
        stub.ClearAnswers();
    }
}

// Without a device nothing is asked.
TEST_F(DeviceRequestsTest, NoDeviceNoRequest)
{
    std::unique_ptr<Backend> client = Client();
    EXPECT_EQ(client->ResetDeviceSettings(nullptr, "S1", "", "", "D1"), nullptr);
    EXPECT_EQ(client->BackupOrConfirmSyncDeviceSettings("S1", "", "", "D1", nullptr, "", false, "", nullptr), nullptr);
    EXPECT_EQ(client->GetDeviceSettings("S1", "", "", "D1", nullptr, "", true, nullptr), nullptr);
    // Counts every request, so not even a ping may have gone out.
    EXPECT_EQ(stub.RequestCount(), 0u);
}

// The device supplies address, versions and date of the reset and the
// settings download.
TEST_F(DeviceRequestsTest, TheDeviceNamesItself)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    std::unique_ptr<Backend> client = Client();
    std::unique_ptr<BackendOKResponse> reset(client->ResetDeviceSettings(h.device.get(), "S1", "SRV", "JS", "D1"));
    std::unique_ptr<BackendGetDeviceSettingsResponse> settings(
        client->GetDeviceSettings("S1", "SRV", "JS", "D1", h.device.get(), "", false, nullptr));
    ASSERT_TRUE(reset && settings);
    const std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(stub.RequestNames(), std::vector<std::string>({"Device:resetDevice", "Device:getPrefs"}));
    for (const StubRequest& r : requests) {
        // The address is the hex part of Plug's default serial number, 00025B0A1B2C, split into
        // pairs.
        EXPECT_EQ(Field(r, "bt_addr"), "00:02:5B:0A:1B:2C");
        EXPECT_EQ(Field(r, "fm_ver"), h.device->GetFirmwareVersion().ToStdString());
        EXPECT_EQ(Field(r, "hw_ver"), h.device->GetHardwareVersion().ToStdString());
        EXPECT_EQ(Field(r, "session"), "S1");
        EXPECT_EQ(Field(r, "dashboardId"), "D1");
    }
}
