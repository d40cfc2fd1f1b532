// The sync worker end to end: a simulated headset backed up to and synced
// from the stub backend, and every way a run ends, with each status and
// progress value reported in order.
#include "BackendWorkersFixture.h"

#include "backend/DeviceWriteGuard.h"

#include <algorithm>
#include <cstring>

class SyncWorkerTest : public BackendWorkersTest {};

// A backup sends the device's settings document; a sync writes the stub's
// document to the device and confirms it with the stub's sync token.
TEST_F(SyncWorkerTest, BackupAndSyncOfAHeadsetEndToEnd)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    std::unique_ptr<TiXmlDocument> before = DeviceDocument(h, true);
    ASSERT_TRUE(before && before->RootElement());

    Sync(h, false);
    EXPECT_EQ(recorder.Reports(h.device.get()), "s0 p1 s4 s6 p100");
    EXPECT_EQ(h.utils->GetBackendSyncError(), "");
    std::vector<StubRequest> requests = stub.Requests();
    ASSERT_EQ(stub.RequestNames(), std::vector<std::string>({"Device:backup"}));
    EXPECT_EQ(Field(requests[0], "prefs"), Compact(before->RootElement()));
    EXPECT_EQ(Field(requests[0], "bt_addr"), "00:02:5B:0A:1B:2C");
    EXPECT_EQ(Field(requests[0], "session"), kSession);
    EXPECT_EQ(Field(requests[0], "dashboardId"), "D1");
    EXPECT_EQ(Field(requests[0], "timestamp"), "");

    std::unique_ptr<TiXmlElement> wanted = Renamed(h, "Kitchen & Car");
    ASSERT_TRUE(wanted);
    AnswerSync(*wanted);
    const auto store0 = Store(h);
    stub.ClearRequests();
    recorder.Clear();
    Sync(h, true);
    EXPECT_EQ(recorder.Reports(h.device.get()), "s0 p1 s1 s2 s4 s6 p100");
    EXPECT_EQ(h.utils->GetBackendSyncError(), "");
    EXPECT_EQ(h.device->GetFriendlyName(), "Kitchen & Car");
    // Only the name's key changed on the device.
    const auto store1 = Store(h);
    for (const auto& key : store1) {
        if (key.first != 0x0108) {
            EXPECT_EQ(key.second, store0.at(key.first)) << std::hex << key.first;
        }
    }
    EXPECT_NE(store1.at(0x0108), store0.at(0x0108));

    requests = stub.Requests();
    ASSERT_EQ(stub.RequestNames(), std::vector<std::string>({"Device:sync", "Device:confirmSync"}));
    EXPECT_EQ(Field(requests[1], "timestamp"), "T1");
    std::unique_ptr<TiXmlDocument> after = DeviceDocument(h);
    EXPECT_EQ(Field(requests[1], "prefs"), Compact(after->RootElement()));
    EXPECT_EQ(Compact(after->RootElement()), Compact(wanted.get()));
}

// Settings from a file are written and end the run: the backend is not told.
TEST_F(SyncWorkerTest, SettingsFromAFileEndWithoutBackendTraffic)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    std::unique_ptr<TiXmlElement> wanted = Renamed(h, "From a file");
    ASSERT_TRUE(wanted);
    Sync(h, true, wanted.release(), home.Path());
    EXPECT_EQ(recorder.Reports(h.device.get()), "s0 p1 s2 s6 p100");
    EXPECT_EQ(h.device->GetFriendlyName(), "From a file");
    EXPECT_EQ(stub.RequestCount(), 0u);
}

// Every way a run ends: the reports in order, the error text, the requests
// the stub saw, and whether the device's PS store is as it was.
TEST_F(SyncWorkerTest, EveryOutcomeReportedInOrder)
{
    const std::string kError = "<CVRPC><response>ERROR</response><ErrorReason>Database unavailable</ErrorReason>"
                               "</CVRPC>";
    struct Case {
        const char* name;
        bool sync;
        std::function<void(Headset&)> arrange;
        const char* reports;
        const char* errorHas; // "" for none
        std::vector<std::string> requests;
        bool deviceUnchanged;
        int status;
    };
    const Case cases[] = {
        {"backup, success", false, [](Headset&) {}, "s0 p1 s4 s6 p100", "", {"Device:backup"}, true, 6},
        {"sync, success", true, [](Headset&) {}, "s0 p1 s1 s2 s4 s6 p100", "", {"Device:sync", "Device:confirmSync"},
         false, 6},
        {"backup, backend error", false, [&](Headset&) { stub.SetAnswer("Device:backup", 200, kError); },
         "s0 p1 s4 s5 p100", "BackupOrConfirmSyncDeviceSettings: Database unavailable", {"Device:backup"}, true, 5},
        {"sync, backend error", true, [&](Headset&) { stub.SetAnswer("Device:sync", 200, kError); },
         "s0 p1 s1 s8", "Backend::GetDeviceSettings: Database unavailable", {"Device:sync"}, true, 8},
        {"sync, backend unreachable", true,
         [&](Headset&) {
             stub.SetFault("Device:sync", StubBackend::Fault::Reset);
             stub.SetFault("ping", StubBackend::Fault::Reset);
         },
         "s0 p1 s1 s7", "Backend::GetDeviceSettings: ", {"Device:sync", "Device:sync", "ping", "ping"}, true, 7},
        {"sync, bad session", true,
         [&](Headset&) {
             stub.ClearAnswers(); // the stub's own settings, with the bad session
             stub.SetBadSession(true);
         },
         "s0 p1 s1 s9",
         "Backend::GetDeviceSettings: Invalid Session", {"Device:sync"}, true, 9},
        {"backup, bad session", false, [&](Headset&) { stub.SetBadSession(true); }, "s0 p1 s4 s9 p100",
         "BackupOrConfirmSyncDeviceSettings: Invalid Session", {"Device:backup"}, true, 9},
        {"sync, malformed reply (cut short)", true,
         [&](Headset&) { stub.SetFault("Device:sync", StubBackend::Fault::Truncated); }, "s0 p1 s1 s8",
         "Backend::GetDeviceSettings: ", {"Device:sync", "ping"}, true, 8},
        {"sync, reply without settings", true,
         [&](Headset&) { stub.SetAnswer("Device:sync", 200, "<CVRPC><response>OK</response></CVRPC>"); },
         "s0 p1 s1 s8", "Backend::GetDeviceSettings: ", {"Device:sync"}, true, 8},
        {"sync, settings the device refuses", true,
         [&](Headset& h) {
             std::unique_ptr<TiXmlElement> bad = Renamed(h, "Refused");
             TiXmlElement* tone = bad->FirstChildElement("Voice_Tone");
             tone->Clear();
             tone->LinkEndChild(new TiXmlText("maybe"));
             AnswerSync(*bad);
         },
         "s0 p1 s1 s2 s3", "nothing on the device was changed", {"Device:sync"}, true, 3},
        {"sync, device gone before the write", true,
         [&](Headset& h) {
             recorder.OnStatus(h.device.get(), [&h](int status) {
                 if (status == 2)
                     h.sim->unplug();
             });
         },
         "s0 p1 s1 s2 s3", "could not be read before the write, so nothing was written", {"Device:sync"}, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Headset& h = Plug(profiles::byName("Tolvan"), "Corvane_00025B0A1B" + std::to_string(10 + (&c - cases)));
        std::unique_ptr<TiXmlElement> wanted = Renamed(h, "Kitchen & Car");
        AnswerSync(*wanted);
        c.arrange(h);
        const auto before = Store(h);
        stub.ClearRequests();
        Sync(h, c.sync);

        EXPECT_EQ(recorder.Reports(h.device.get()), c.reports);
        EXPECT_EQ(h.utils->GetBackendSyncStatus(), c.status);
        if (*c.errorHas) {
            EXPECT_NE(h.utils->GetBackendSyncError().find(c.errorHas), wxString::npos)
                << h.utils->GetBackendSyncError();
        } else {
            EXPECT_EQ(h.utils->GetBackendSyncError(), "");
        }
        EXPECT_EQ(stub.RequestNames(), c.requests);
        EXPECT_EQ(Store(h) == before, c.deviceUnchanged);

        stub.ClearFaults();
        stub.ClearAnswers();
        stub.SetBadSession(false);
    }
}

// A write that fails half-way leaves exactly what it wrote named in the
// error text: the device takes the new name, then refuses every further
// write (also the way back).
TEST_F(SyncWorkerTest, WriteRefusedHalfWayNamesWhatStayedChanged)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    std::unique_ptr<TiXmlElement> wanted = Renamed(h, "Half way");
    TiXmlElement* tone = wanted->FirstChildElement("Voice_Tone");
    ASSERT_TRUE(tone && tone->GetText());
    const bool toneWas = std::string(tone->GetText()) == "true";
    tone->Clear();
    tone->LinkEndChild(new TiXmlText(toneWas ? "false" : "true"));
    AnswerSync(*wanted);
    recorder.OnStatus(h.device.get(), [&h](int status) {
        if (status == 2)
            h.bccmd->faults().setsBeforeRefusal = 1;
    });
    const auto before = Store(h);
    Sync(h, true);

    EXPECT_EQ(recorder.Reports(h.device.get()), "s0 p1 s1 s2 s3");
    const wxString error = h.utils->GetBackendSyncError();
    EXPECT_TRUE(error.StartsWith("LoadSettingsXMLfromRootElem: ")) << error;
    EXPECT_TRUE(error.EndsWith("; left changed on the device: Name")) << error;
    h.bccmd->faults().setsBeforeRefusal = -1;
    // The device holds exactly that: the new name, nothing else changed.
    const auto after = Store(h);
    for (const auto& key : after) {
        if (key.first != 0x0108) {
            EXPECT_EQ(key.second, before.at(key.first)) << std::hex << key.first;
        }
    }
    EXPECT_EQ(h.device->GetFriendlyName(), "Half way");
}

// The caller-ID partition of a headset that has one: the image the service
// builds is written to partition 1, and the checksum the device then
// reports is confirmed with the service.
TEST_F(SyncWorkerTest, CallerIdPartitionSync)
{
    // A partition image whose header carries the device's own checksum.
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 5);
    std::vector<uint8_t> swapped(data);
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    const uint32_t crc = usbsim::hidsfuChecksum(swapped);
    std::string image(140, '\0');
    memcpy(&image[0], "sf_rfd1u", 8);
    image[136] = static_cast<char>(crc >> 8);
    image[137] = static_cast<char>(crc);
    image[138] = static_cast<char>(crc >> 24);
    image[139] = static_cast<char>(crc >> 16);
    image.append(data.begin(), data.end());

    const struct {
        const char* name;
        bool md5Matches;
        bool createFails;
        const char* reportsBegin;
        const char* reportsEnd;
        const char* errorBegins;
        int status;
    } cases[] = {
        // The partition write reports its own 100; a value is reported once.
        {"confirmed", true, false, "s0 p1 s1 s2 ", " p100 s2 s6", "", 6},
        {"checksum not confirmed", false, false, "s0 p1 s1 s2 ", " p100 s2 s3", "VerifyCallerIDPartition: ", 3},
        {"no partition from the service", true, true, "s0 p1 s1 s3", "s0 p1 s1 s3", "backend.GetCallerIDPartition: ",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headset& h = Plug(profiles::byName("Fennick"), "Corvane_00025B0A1B" + std::to_string(50 + (&c - cases)), true);
        const char* md5 = nullptr;
        wxString error;
        ASSERT_TRUE(h.device->ReadCallerIDMD5Sum(&md5, error)) << error;
        std::unique_ptr<const char[]> owned(md5);
        stub.SetPartition(image, c.md5Matches ? md5 : "00000000000000000000000000000000");
        if (c.createFails)
            stub.SetFault("caller_id/create_partition", StubBackend::Fault::NotFound);
        stub.ClearRequests();
        Sync(h, true, nullptr, "", "phonebook");

        const std::string reports = recorder.Reports(h.device.get());
        EXPECT_EQ(reports.compare(0, strlen(c.reportsBegin), c.reportsBegin), 0) << reports;
        EXPECT_GE(reports.size(), strlen(c.reportsEnd));
        EXPECT_EQ(reports.substr(reports.size() - std::min(reports.size(), strlen(c.reportsEnd))), c.reportsEnd);
        EXPECT_EQ(h.utils->GetBackendSyncStatus(), c.status);
        EXPECT_TRUE(h.utils->GetBackendSyncError().StartsWith(c.errorBegins)) << h.utils->GetBackendSyncError();
        if (!c.createFails) {
            // The image's data is in the partition, and the service was asked.
            EXPECT_EQ(h.sim->store().get(usbsim::HidsfuModel::partitionName(1)), data);
            EXPECT_EQ(stub.RequestNames(), std::vector<std::string>({"caller_id/create_partition", "files/p.xuvbin",
                                                                     "caller_id/verify_partition"}));
        }
        stub.ClearFaults();
    }
}

TEST_F(SyncWorkerTest, StatusNames)
{
    const std::pair<int, const char*> names[] = {
        {0, "e_sync_none"},
        {1, "e_sync_reading_from_backend"},
        {2, "e_sync_update_in_progress"},
        {3, "e_sync_update_failed"},
        {4, "e_sync_commit_in_progress"},
        {5, "e_sync_commit_failed"},
        {6, "e_sync_commit_complete"},
        {7, "e_sync_internet_connection_error"},
        {8, "e_sync_server_download_error"},
        {9, "e_no_session"},
        {12, "eBackendSyncStatus unknown"},
        {-1, "eBackendSyncStatus unknown"},
    };
    for (const auto& n : names)
        EXPECT_EQ(CVDeviceBackendUtils::BackendSyncStatusToString(n.first), n.second) << n.first;
}

// With the client switched off the workers end at once with the statuses
// of an unreachable backend, and nothing reaches the network.
TEST_F(SyncWorkerTest, BackendDisabledEndsAtOnceWithoutRequests)
{
    BackendSwitch off(false);
    Headset& h = Plug(profiles::byName("Tolvan"));
    Sync(h, true);
    EXPECT_EQ(recorder.Reports(h.device.get()), "s0 p1 s1 s7");
    recorder.Clear();
    Sync(h, false);
    EXPECT_EQ(recorder.Reports(h.device.get()), "s0 p1 s4 s5 p100");
    EXPECT_EQ(h.utils->GetBackendSyncError(), "BackupOrConfirmSyncDeviceSettings: ");

    // Checks: not silent, an event without a result; silent and forced, a
    // result without a reply; silent only, nothing.
    const struct {
        bool silent, force;
        size_t events;
        bool result;
    } checks[] = {{false, false, 1, false}, {true, true, 1, true}, {true, false, 0, false}};
    for (const auto& c : checks) {
        recorder.Clear();
        ASSERT_TRUE(h.utils->InvokeCheckFWUpdate("", "", "", "D1", "upd", kAppVersion, "", home.Path(), store.get(),
                                                 nullptr, c.silent, c.force));
        h.utils->WaitForWorkers();
        ASSERT_EQ(recorder.CheckCount(h.device.get()), c.events) << c.silent << c.force;
        if (c.events) {
            CheckFWUpdateResponse* r = recorder.Check(h.device.get(), 0);
            EXPECT_EQ(r != nullptr, c.result);
            if (r) {
                EXPECT_EQ(r->GetBackendResponse(), nullptr);
                EXPECT_TRUE(r->GetSilentMode());
            }
        }
    }
    EXPECT_EQ(stub.RequestCount(), 0u);
}
