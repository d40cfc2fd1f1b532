// A device object over a simulated device of one product profile, on a
// strict simulated bus: the simulator's PS store loaded from the profile,
// the USB connection and the device object, both held through counted
// references as the device list holds them.
#ifndef DEVICE_SIM_FIXTURE_H
#define DEVICE_SIM_FIXTURE_H

#include "base/CVLog.h"
#include "devices/CVDevice.h"
#include "usb/CVUSBConnection.h"
#include "ProductProfiles.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Takes ownership of a new[] array of len bytes.
inline Bytes take(unsigned char* bytes, unsigned len)
{
    std::unique_ptr<unsigned char[]> owned(bytes);
    return bytes ? Bytes(bytes, bytes + len) : Bytes();
}

constexpr const char* kSerial = "Corvane_00025B0A1B2C";

class DeviceSimTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The USB library reports every device it opens at information level.
        CVLogSetLevel(CVLogLevel::Warning);
        UsbClockSet(bus.usbClock());
        bus.setStrict(true, [](const std::string& v) { ADD_FAILURE() << "host misuse: " << v; });
    }
    void TearDown() override
    {
        device = CVObjPtr<CVDevice>();
        connection = CVObjPtr<CVUSBConnection>();
        EXPECT_EQ(0, bus.openHandles());
        UsbClockSet(nullptr);
        CVLogSetLevel(CVLogLevel::Info);
    }

    // Plugs in a device of the profile (the dongle's personality for
    // "Dobbin") in `mode`, loads its PS keys, and builds its connection;
    // the device object follows unless `build` is false (the test changes
    // keys first and calls buildDevice itself).
    void plug(const profiles::Profile& p, usbsim::Mode mode = usbsim::Mode::HCI, bool build = true)
    {
        unplug();
        profile = &p;
        const usbsim::Personality personality =
            p.name == "Dobbin" ? usbsim::dongle(kSerial) : usbsim::hidReportsHeadset(p.hidProductId, kSerial);
        simDevice = &bus.add(personality, mode);
        bccmd = simDevice->model<usbsim::BccmdModel>();
        ps = &bccmd->ps(*simDevice);
        for (const auto& k : p.keys)
            ps->set(k.first, k.second);
        for (const auto& k : profiles::identityKeys(p, kSerial))
            ps->set(k.first, k.second);
        enumeratedPid = mode == usbsim::Mode::HCI ? 0x8000 : p.hidProductId;
        this->mode = static_cast<unsigned>(mode);
        connection = CVObjPtr<CVUSBConnection>(
            new CVUSBConnection(nullptr, nullptr, nullptr, p.vendorId, enumeratedPid, kSerial, simDevice->portPath()));
        if (build)
            buildDevice();
    }

    void buildDevice()
    {
        device = CVObjPtr<CVDevice>(
            new CVDevice(profile->vendorId, enumeratedPid, mode, kSerial, nullptr, connection.get()));
    }

    void unplug()
    {
        device = CVObjPtr<CVDevice>();
        connection = CVObjPtr<CVUSBConnection>();
        if (simDevice)
            bus.remove(*simDevice);
        simDevice = nullptr;
    }

    // The device's own copy of a PS key (not the host's cache); empty when absent.
    Bytes deviceKey(uint16_t address) const { return ps->has(address) ? bytesOf(ps->get(address)) : Bytes(); }
    // Changes a key behind the host's back and drops the host's copies.
    void setDeviceKey(uint16_t address, const Bytes& bytes)
    {
        ps->set(address, wordsOf(bytes));
        connection->uncachePskeyBytes();
    }
    // BCCMD commands the device has received.
    int requests() const { return bccmd->commands(); }

    usbsim::Bus bus;
    const profiles::Profile* profile = nullptr;
    usbsim::Device* simDevice = nullptr;
    std::shared_ptr<usbsim::BccmdModel> bccmd;
    usbsim::PsStore* ps = nullptr;
    unsigned enumeratedPid = 0;
    unsigned mode = 0;
    CVObjPtr<CVUSBConnection> connection;
    CVObjPtr<CVDevice> device;
};

#endif
