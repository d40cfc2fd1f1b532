// Simulated headsets with their backend state, against the stub backend: a
// strict simulated bus, each headset's connection, device object and
// CVDeviceBackendUtils (held as the device list holds them), settings in a
// temporary HOME naming the stub as both hosts and as the reachability
// probe, and a recorder standing in for the event bridge.
#ifndef BACKEND_WORKERS_FIXTURE_H
#define BACKEND_WORKERS_FIXTURE_H

#include "backend/BackendProbe.h"
#include "backend/CVDeviceBackendUtils.h"
#include "backend/CheckFWUpdateResponse.h"
#include "base/CVLog.h"
#include "devices/CVDevice.h"
#include "devices/CVDeviceBackendUtilsEventHandler.h"
#include "devices/CVSyncEventHandler.h"
#include "net/Backend.h"
#include "settings/AppStorage.h"
#include "usb/CVUSBConnection.h"
#include "usb/CVUsbLogBridge.h"
#include "ProductProfiles.h"
#include "StubBackend.h"
#include "TempHome.h"
#include "usbsim.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Restores the process-wide switch whatever a test does.
struct BackendSwitch {
    explicit BackendSwitch(bool enable) { Backend::Enable(enable); }
    ~BackendSwitch() { Backend::Enable(true); }
};

// Stands in for the event bridge: every report, in order, per device.
// Status reports read "s<status>", progress reports "p<percent>".
class Recorder : public CVSyncEventHandler, public CVDeviceBackendUtilsEventHandler {
public:
    void OnSyncProcess(CVDevice* device, int status) override
    {
        std::function<void(int)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports[device].push_back("s" + std::to_string(status));
            auto h = m_statusHooks.find(device);
            if (h != m_statusHooks.end())
                hook = h->second;
        }
        m_changed.notify_all();
        if (hook)
            hook(status); // on the worker, before it goes on
    }
    void OnSyncProgress(CVDevice* device, float value) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports[device].push_back("p" + std::to_string(static_cast<int>(value)));
        }
        m_changed.notify_all();
    }
    void OnCheckFWUpdate(CVDevice* device, CheckFWUpdateResponse* response) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_checks[device].emplace_back(response);
        }
        m_changed.notify_all();
    }

    // The reports of a device so far, joined by blanks.
    std::string Reports(CVDevice* device)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (const std::string& r : m_reports[device])
            text += (text.empty() ? "" : " ") + r;
        return text;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
        m_checks.clear();
    }
    // Runs on the worker at each status report of that device.
    void OnStatus(CVDevice* device, std::function<void(int)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statusHooks[device] = std::move(hook);
    }
    // Check events of a device (the recorder owns the results).
    size_t CheckCount(CVDevice* device)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_checks[device].size();
    }
    CheckFWUpdateResponse* Check(CVDevice* device, size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_checks[device].size() ? m_checks[device][i].get() : nullptr;
    }
    // Waits (bounded) until `done` holds; true when it did.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            lock.unlock();
            bool ok = done();
            lock.lock();
            return ok;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<CVDevice*, std::vector<std::string>> m_reports;
    std::map<CVDevice*, std::function<void(int)>> m_statusHooks;
    std::map<CVDevice*, std::vector<std::unique_ptr<CheckFWUpdateResponse>>> m_checks;
};

struct Headset {
    const profiles::Profile* profile = nullptr;
    usbsim::Device* sim = nullptr;
    usbsim::PsStore* ps = nullptr;
    std::shared_ptr<usbsim::BccmdModel> bccmd;
    CVObjPtr<CVUSBConnection> connection;
    CVObjPtr<CVDevice> device;
    CVObjPtr<CVDeviceBackendUtils> utils;
};

class BackendWorkersTest : public testing::Test {
protected:
    static constexpr const char* kAppVersion = "1.0.5";
    static constexpr const char* kSession = "S1";

    void SetUp() override
    {
        // The failures the tests provoke are expected; keep their lines out.
        CVLogSetLevel(CVLogLevel::Error);
        CVUsbLogBridgeInstall();
        UsbClockSet(bus.usbClock());
        bus.setStrict(true, [](const std::string& v) { ADD_FAILURE() << "host misuse: " << v; });
        store.reset(new AppStorage);
        store->SetStringPref("backendHostUrl", stub.BaseUrl());
        store->SetStringPref("backendHostUrl2", stub.BaseUrl());
        store->SetDashboardId("D1");
        StubBackend::InstallApiToken(home.Path());
        BackendProbe::SetUrlsForTesting(stub.BaseUrl() + "/ping", stub.BaseUrl() + "/ping");
    }
    void TearDown() override
    {
        // As the device list lets go: the workers are awaited first, then
        // the backend state, the device and the connection go.
        for (auto& h : headsets) {
            if (h->utils)
                h->utils->WaitForWorkers();
            h->utils = CVObjPtr<CVDeviceBackendUtils>();
            h->device = CVObjPtr<CVDevice>();
            h->connection = CVObjPtr<CVUSBConnection>();
        }
        EXPECT_EQ(0, bus.openHandles());
        UsbClockSet(nullptr);
        BackendProbe::SetUrlsForTesting(wxString(), wxString());
        CVLogSetLevel(CVLogLevel::Info);
        CVUsbLogBridgeInstall();
    }

    // A headset of the profile in HCI mode with this serial number (which
    // gives its Bluetooth address), its device object and backend state.
    // `bulk`: the HID family with bulk endpoints, which the serial-flash
    // models need; the profile's flash files and partitions are loaded.
    Headset& Plug(const profiles::Profile& p, const std::string& serial = "Corvane_00025B0A1B2C", bool bulk = false)
    {
        headsets.emplace_back(new Headset);
        Headset& h = *headsets.back();
        h.profile = &p;
        h.sim = &bus.add(bulk ? usbsim::hidBulkHeadset(p.hidProductId, serial)
                              : usbsim::hidReportsHeadset(p.hidProductId, serial),
                         usbsim::Mode::HCI);
        if (bulk) {
            for (const auto& f : p.flashFiles)
                h.sim->store().set("sffile." + f.first, f.second);
            for (const profiles::FlashPartition& part : p.partitions) {
                const std::string name = usbsim::HidsfuModel::partitionName(static_cast<int>(part.slot));
                h.sim->store().set(name, std::vector<uint8_t>(part.dataBytes, 0x5A));
            }
        }
        h.bccmd = h.sim->model<usbsim::BccmdModel>();
        h.ps = &h.bccmd->ps(*h.sim);
        for (const auto& k : p.keys)
            h.ps->set(k.first, k.second);
        for (const auto& k : profiles::identityKeys(p, serial))
            h.ps->set(k.first, k.second);
        h.connection = CVObjPtr<CVUSBConnection>(
            new CVUSBConnection(nullptr, nullptr, nullptr, p.vendorId, 0x8000, serial, h.sim->portPath()));
        h.device = CVObjPtr<CVDevice>(new CVDevice(p.vendorId, 0x8000, CVDevice::e_modeHCI, serial, nullptr,
                                                   h.connection.get()));
        h.utils = CVObjPtr<CVDeviceBackendUtils>(new CVDeviceBackendUtils(&recorder, &recorder, h.device.get()));
        return h;
    }

    // A sync (or backup) of the headset, waited for.
    void Sync(Headset& h, bool sync, TiXmlElement* settings = nullptr, const std::string& settingsDir = "",
              const std::string& appId = "")
    {
        h.utils->ClearBackendSyncState();
        ASSERT_TRUE(h.utils->InvokeBackendSyncOrBackup(appId, kSession, "SRV", "JS", kAppVersion, "", home.Path(),
                                                       store.get(), sync, settings, settingsDir, true));
    }
    // The same without waiting.
    void StartSync(Headset& h, bool sync)
    {
        h.utils->ClearBackendSyncState();
        ASSERT_TRUE(h.utils->InvokeBackendSyncOrBackup("", kSession, "SRV", "JS", kAppVersion, "", home.Path(),
                                                       store.get(), sync, nullptr, "", false));
    }

    // The headset's settings document as the device builds it now (read
    // from the device, no host-side copies).
    std::unique_ptr<TiXmlDocument> DeviceDocument(Headset& h, bool withSerialFlash = false)
    {
        h.device->UncacheSettingsXML();
        h.connection->uncachePskeyBytes();
        return std::unique_ptr<TiXmlDocument>(h.device->GetSettingsXML(withSerialFlash));
    }
    static std::string Compact(const TiXmlElement* element)
    {
        if (!element)
            return std::string();
        TiXmlPrinter printer;
        printer.SetStreamPrinting();
        element->Accept(&printer);
        return printer.Str();
    }
    // The headset's document with the "Name" element's text replaced.
    std::unique_ptr<TiXmlElement> Renamed(Headset& h, const std::string& name)
    {
        std::unique_ptr<TiXmlDocument> doc = DeviceDocument(h);
        EXPECT_TRUE(doc && doc->RootElement());
        if (!doc || !doc->RootElement())
            return nullptr;
        std::unique_ptr<TiXmlElement> root(new TiXmlElement(*doc->RootElement()));
        TiXmlElement* element = root->FirstChildElement("Name");
        EXPECT_TRUE(element);
        if (element) {
            element->Clear();
            element->LinkEndChild(new TiXmlText(name.c_str()));
        }
        return root;
    }
    // The stub's settings answer carrying `settings` and the sync token.
    void AnswerSync(const TiXmlElement& settings, const std::string& token = "T1")
    {
        stub.SetAnswer("Device:sync", 200,
                       "<CVRPC><response>OK</response>" + Compact(&settings) + "<timestamp>" + token +
                           "</timestamp></CVRPC>");
    }
    // The PS store as a read finds it, to compare before and after.
    static std::map<uint16_t, std::vector<uint16_t>> Store(Headset& h) { return h.ps->contents(); }
    // The decoded value of a form field of a recorded request.
    static std::string Field(const StubRequest& request, const std::string& name)
    {
        for (const auto& f : StubBackend::Fields(request.body.empty() ? request.query : request.body))
            if (f.first == name)
                return StubBackend::Decode(f.second);
        return std::string();
    }

    TempHome home;
    StubBackend stub;
    usbsim::Bus bus;
    std::unique_ptr<AppStorage> store;
    Recorder recorder;
    std::vector<std::unique_ptr<Headset>> headsets;
};

#endif
