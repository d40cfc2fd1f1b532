// The device list over a strict simulated bus, with headsets of the product
// profiles plugged in and an event recorder.
#ifndef DEVICES_LIST_FIXTURE_H
#define DEVICES_LIST_FIXTURE_H

#include "backend/CVDeviceManagerThread.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "devices/CVEventHandler.h"
#include "ProductProfiles.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Connection-state events in the order they came, with whether the device
// was listed when its event came.
class EventRecorder : public CVEventHandler {
public:
    struct Event {
        CVDevice* device;
        bool listed;
    };
    CVDevicesManager* manager = nullptr;
    void OnConnectionStateChange(CVDevice* device) override
    {
        // Called with the list's lock held on the scanning thread: the view
        // takes it once more.
        const bool listed = manager && manager->Info().GetOffset(device) >= 0;
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back({device, listed});
    }
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

private:
    std::mutex m_lock;
    std::vector<Event> m_events;
};

class DevicesListTest : public testing::Test {
protected:
    void SetUp() override
    {
        CVLogSetLevel(getenv("DL_DEBUG") ? CVLogLevel::Debug : CVLogLevel::Error);
        UsbClockSet(bus.usbClock());
        bus.setStrict(true, [](const std::string& v) { ADD_FAILURE() << "host misuse: " << v; });
    }
    void TearDown() override
    {
        stop();
        EXPECT_EQ(0, bus.openHandles());
        UsbClockSet(nullptr);
        CVLogSetLevel(CVLogLevel::Info);
    }

    // A manager whose scans the test runs one at a time.
    void startManual()
    {
        manager.reset(new CVDevicesManager(&events, nullptr, nullptr, nullptr, false));
        events.manager = manager.get();
        scanner.reset(new CVDeviceManagerThread(manager.get()));
    }
    // A manager with its own discovery thread.
    void startDiscovery()
    {
        manager.reset(new CVDevicesManager(&events, nullptr, nullptr, nullptr, true));
        events.manager = manager.get();
    }
    void stop()
    {
        if (scanner)
            scanner->invalidateManager();
        scanner.reset();
        manager.reset();
    }
    void scan() { ASSERT_TRUE(scanner->updateDeviceTree()); }

    // A headset of the profile, its PS keys loaded, enumerated with `serial`.
    // The bus stays locked until the keys are in: the discovery thread may be
    // running, and meets the headset whole.
    usbsim::Device& plug(const profiles::Profile& p, const std::string& serial, usbsim::Mode mode = usbsim::Mode::HID)
    {
        usbsim::Hold held = bus.hold();
        usbsim::Personality personality = usbsim::hidReportsHeadset(p.hidProductId, serial);
        usbsim::Device& dev = bus.add(personality, mode);
        auto bccmd = dev.model<usbsim::BccmdModel>();
        usbsim::PsStore& ps = bccmd->ps(dev);
        for (const auto& k : p.keys)
            ps.set(k.first, k.second);
        // A device without a valid serial number still has its address.
        const bool valid = CVDevicesManager::isValidSerial(serial);
        std::map<uint16_t, profiles::Words> keys = profiles::identityKeys(p, valid ? serial : "Corvane_00025B0A1B3F");
        if (!valid) {
            const std::map<uint16_t, profiles::Words> asRead = profiles::identityKeys(p, serial);
            for (const auto& k : asRead)
                if (k.first == 0x02C3 || (k.first >= 1208 && (k.first - 1208) % 64 == 0))
                    keys[k.first] = k.second;
        }
        for (const auto& k : keys)
            ps.set(k.first, k.second);
        return dev;
    }

    std::vector<std::string> listedIds()
    {
        std::vector<std::string> ids;
        CVDevicesInfo info = manager->Info();
        for (long i = 0; i < info.NumDevices(); ++i)
            ids.push_back(info.GetUSBConnection(static_cast<unsigned long>(i))->GetLocation().ToStdString());
        return ids;
    }

    // Lets the discovery thread run on the bus clock until `done` holds.
    template <class Done>
    bool waitOnBus(Done done, unsigned maxMs = 20000)
    {
        for (unsigned t = 0; t <= maxMs; t += 100) {
            if (done())
                return true;
            bus.sleepMs(100);
        }
        return done();
    }

    usbsim::Bus bus;
    EventRecorder events;
    std::unique_ptr<CVDevicesManager> manager;
    std::unique_ptr<CVDeviceManagerThread> scanner;
};

#endif
