// A simulated device of one product profile in HCI mode on a strict
// simulated bus: the PS store loaded from the profile, the device's USB
// connection, and the configuration of its family.
#ifndef CONFIG_SIM_FIXTURE_H
#define CONFIG_SIM_FIXTURE_H

#include "ADK2Config.h"
#include "CSRConfig.h"
#include "CVUSBConnection.h"
#include "ProductProfiles.h"
#include "dfu_model.h"
#include "ps_model.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes bytesOf(const std::vector<uint16_t>& words)
{
    Bytes b;
    for (uint16_t w : words) {
        b.push_back(static_cast<unsigned char>(w >> 8));
        b.push_back(static_cast<unsigned char>(w));
    }
    return b;
}

inline std::vector<uint16_t> wordsOf(const Bytes& b)
{
    std::vector<uint16_t> w;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        w.push_back(static_cast<uint16_t>(b[i] << 8 | b[i + 1]));
    return w;
}

// Takes ownership of a new[] array of len bytes.
inline Bytes take(unsigned char* bytes, unsigned len)
{
    std::unique_ptr<unsigned char[]> owned(bytes);
    return bytes ? Bytes(bytes, bytes + len) : Bytes();
}

class ConfigSimTest : public testing::Test {
protected:
    void SetUp() override
    {
        UsbClockSet(bus.usbClock());
        bus.setStrict(true, [](const std::string& v) { ADD_FAILURE() << "host misuse: " << v; });
    }
    void TearDown() override
    {
        config.reset();
        connection.reset();
        EXPECT_EQ(0, bus.openHandles());
        UsbClockSet(nullptr);
    }

    // Plugs in a device of the profile and builds its family's configuration.
    void plug(const profiles::Profile& p, const std::string& serial = "Corvane_00025B0A1B2C")
    {
        unplug();
        profile = &p;
        device = &bus.add(usbsim::hidReportsHeadset(p.hidProductId, serial), usbsim::Mode::HCI);
        ps = psmodel::Model::attach(*device);
        dfumodel::Model::attach(*device);
        ps->keys.clear();
        for (const auto& k : p.keys)
            ps->keys[k.first] = k.second;
        for (const auto& k : profiles::identityKeys(p, serial))
            ps->keys[k.first] = k.second;
        connection.reset(new CVUSBConnection(nullptr, nullptr, nullptr, p.vendorId, 0x8000, serial, device->fileName()));
        if (p.family == profiles::Family::ADK2)
            config.reset(new ADK2Config(serial, connection.get()));
        else
            config.reset(new CSRConfig(connection.get()));
    }

    // Removes the device plugged last, with its connection and configuration.
    void unplug()
    {
        config.reset();
        connection.reset();
        if (device)
            bus.remove(*device);
        device = nullptr;
    }

    // A key read through the configuration (and the host's cache).
    Bytes readKey(CVDevice_ePsKey key)
    {
        unsigned len = 0;
        unsigned char* bytes = config->ReadPSKeyBytes(key, &len);
        return take(bytes, len);
    }

    ADK2Config* adk2() { return dynamic_cast<ADK2Config*>(config.get()); }

    // The device's own copy of a PS key (not the host's cache); empty when absent.
    Bytes deviceKey(uint16_t address) const
    {
        auto it = ps->keys.find(address);
        return it == ps->keys.end() ? Bytes() : bytesOf(it->second);
    }
    bool deviceHas(uint16_t address) const { return ps->keys.count(address) != 0; }
    // Changes a key behind the host's back and drops the host's copy.
    void setDeviceKey(uint16_t address, const Bytes& bytes)
    {
        ps->keys[address] = wordsOf(bytes);
        connection->uncachePskeyBytes();
    }
    void eraseDeviceKey(uint16_t address)
    {
        ps->keys.erase(address);
        connection->uncachePskeyBytes();
    }

    usbsim::Bus bus;
    const profiles::Profile* profile = nullptr;
    usbsim::Device* device = nullptr;
    std::shared_ptr<psmodel::Model> ps;
    std::unique_ptr<CVUSBConnection> connection;
    std::unique_ptr<CSRConfig> config;
};

#endif
