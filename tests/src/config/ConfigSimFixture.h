// A simulated device of one product profile in HCI mode on a strict
// simulated bus: the simulator's PS store loaded from the profile, the
// serial-flash files and partitions of the profiles that have them, the
// device's USB connection, and the configuration of its family.
#ifndef CONFIG_SIM_FIXTURE_H
#define CONFIG_SIM_FIXTURE_H

#include "config/ADK2Config.h"
#include "config/CSRConfig.h"
#include "usb/CVUSBConnection.h"
#include "ProductProfiles.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Bits that differ between two versions of a key, word by word (the shorter
// one read as zero-extended).
inline std::vector<uint16_t> changedBits(const Bytes& before, const Bytes& after)
{
    std::vector<uint16_t> a = wordsOf(before), b = wordsOf(after), diff;
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        diff.push_back(static_cast<uint16_t>(a[i] ^ b[i]));
    return diff;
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
    // Only devices with the bulk channels enter serial-flash update mode.
    void plug(const profiles::Profile& p, const std::string& serial = "Corvane_00025B0A1B2C",
              usbsim::HidFamily family = usbsim::HidFamily::Reports)
    {
        unplug();
        profile = &p;
        device = &bus.add(family == usbsim::HidFamily::Bulk ? usbsim::hidBulkHeadset(p.hidProductId, serial)
                                                            : usbsim::hidReportsHeadset(p.hidProductId, serial),
                          usbsim::Mode::HCI);
        bccmd = device->model<usbsim::BccmdModel>();
        ps = &bccmd->ps(*device);
        loadProfile(*device, p, serial);
        connection.reset(new CVUSBConnection(nullptr, nullptr, nullptr, p.vendorId, 0x8000, serial, device->portPath()));
        if (p.family == profiles::Family::ADK2)
            config.reset(new ADK2Config(serial, connection.get()));
        else
            config.reset(new CSRConfig(connection.get()));
    }

    // The profile's PS keys into the device's store, its serial-flash files
    // and partitions into the device's state.
    void loadProfile(usbsim::Device& dev, const profiles::Profile& p, const std::string& serial)
    {
        for (const auto& k : p.keys)
            ps->set(k.first, k.second);
        for (const auto& k : profiles::identityKeys(p, serial))
            ps->set(k.first, k.second);
        for (const auto& f : p.flashFiles)
            dev.store().set("sffile." + f.first, f.second);
        for (const profiles::FlashPartition& part : p.partitions) {
            std::vector<uint8_t> data(part.dataBytes);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(i * 7 + part.slot);
            std::vector<uint8_t> swapped(data);
            for (size_t i = 0; i + 1 < swapped.size(); i += 2)
                std::swap(swapped[i], swapped[i + 1]);
            const uint32_t crc = usbsim::hidsfuChecksum(swapped);
            std::vector<uint8_t> header(140, 0);
            memcpy(header.data(), "sf_rfd1u", 8);
            header[136] = static_cast<uint8_t>(crc >> 8);
            header[137] = static_cast<uint8_t>(crc);
            header[138] = static_cast<uint8_t>(crc >> 24);
            header[139] = static_cast<uint8_t>(crc >> 16);
            const std::string name = usbsim::HidsfuModel::partitionName(static_cast<int>(part.slot));
            dev.store().set(name, data);
            dev.store().set(name + ".sig", header);
        }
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
    Bytes deviceKey(uint16_t address) const { return ps->has(address) ? bytesOf(ps->get(address)) : Bytes(); }
    std::vector<uint16_t> deviceWords(uint16_t address) const { return ps->get(address); }
    bool deviceHas(uint16_t address) const { return ps->has(address); }
    // Changes a key behind the host's back and drops the host's copy.
    void setDeviceKey(uint16_t address, const Bytes& bytes)
    {
        ps->set(address, wordsOf(bytes));
        connection->uncachePskeyBytes();
    }
    void eraseDeviceKey(uint16_t address)
    {
        ps->erase(address);
        connection->uncachePskeyBytes();
    }
    // BCCMD commands the device has received.
    int requests() const { return bccmd->commands(); }

    usbsim::Bus bus;
    const profiles::Profile* profile = nullptr;
    usbsim::Device* device = nullptr;
    std::shared_ptr<usbsim::BccmdModel> bccmd;
    usbsim::PsStore* ps = nullptr;
    std::unique_ptr<CVUSBConnection> connection;
    std::unique_ptr<CSRConfig> config;
};

#endif
