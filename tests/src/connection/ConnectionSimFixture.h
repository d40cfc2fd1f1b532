// Simulated-bus fixtures of the connection tests: the strict bus itself, and
// a bulk-family headset with a serial flash on it with its USB connection.
#ifndef CONNECTION_SIM_FIXTURE_H
#define CONNECTION_SIM_FIXTURE_H

#include "usb/CVUSBConnection.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

// A strict simulated bus that drives the library's clock; every handle must
// be closed again by the end of the test. Fixtures that own connections
// release them first, then call this TearDown.
class StrictSimBusTest : public testing::Test {
protected:
    void SetUp() override
    {
        UsbClockSet(bus.usbClock());
        bus.setStrict(true, [](const std::string& violation) { ADD_FAILURE() << "host misuse: " << violation; });
    }
    void TearDown() override
    {
        EXPECT_EQ(0, bus.openHandles()) << "a handle was left open";
        UsbClockSet(nullptr);
    }

    usbsim::Bus bus;
};

class SerialFlashSimTest : public StrictSimBusTest {
protected:
    void SetUp() override
    {
        StrictSimBusTest::SetUp();
        headset = &bus.add(usbsim::hidBulkHeadset(0x41, kSerial));
        flash = headset->model<usbsim::SerialFlashModel>();
        connection.reset(new CVUSBConnection(nullptr, nullptr, nullptr, 0x1F6F, 0x41, kSerial, headset->portPath()));
        lock = UsbApiCreateLock("test");
    }
    void TearDown() override
    {
        UsbApiFreeLock(lock);
        connection.reset();
        StrictSimBusTest::TearDown();
    }

    // Command texts sent since the test began, as the device received them.
    std::vector<std::string> commands() const { return flash->commands(); }
    // The flash contents on the device.
    std::vector<uint8_t>& cells() { return flash->flash(*headset); }

    // Sizes of the bulk writes on one endpoint.
    std::vector<size_t> writeSizes(uint8_t endpoint)
    {
        std::vector<size_t> sizes;
        char tag[32];
        snprintf(tag, sizeof tag, "ep=0x%02X", endpoint);
        for (const auto& r : bus.transcript())
            if (r.call == "usb_bulk_write" && r.args.find(tag) != std::string::npos && r.result > 0)
                sizes.push_back(r.data.size());
        return sizes;
    }

    static std::vector<unsigned char> randomBytes(size_t n, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(gen());
        return bytes;
    }

    static constexpr const char* kSerial = "Corvane_00025B0A1B2D";
    usbsim::Device* headset = nullptr;
    std::shared_ptr<usbsim::SerialFlashModel> flash;
    std::unique_ptr<CVUSBConnection> connection;
    UsbApiLock* lock = nullptr;
};

#endif
