// A simulated bus in strict mode with the library's clock on the bus clock.
#ifndef PROTOCOL_SIM_FIXTURE_H
#define PROTOCOL_SIM_FIXTURE_H

#include "usbapi_internal.h"
#include "usbsim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class SimBusTest : public testing::Test {
protected:
    void SetUp() override
    {
        UsbClockSet(bus.usbClock());
        bus.setStrict(true, [](const std::string &violation) { ADD_FAILURE() << "host misuse: " << violation; });
        start = bus.nowMs();
    }
    void TearDown() override
    {
        EXPECT_EQ(0, bus.openHandles()) << "a handle was left open";
        EXPECT_EQ(0, bus.claimedInterfaces()) << "an interface was left claimed";
        UsbClockSet(nullptr);
    }

    uint64_t elapsed() { return bus.nowMs() - start; }

    // Records of one usb_* call, in order.
    std::vector<usbsim::CallRecord> calls(const std::string &name)
    {
        std::vector<usbsim::CallRecord> out;
        for (const auto &r : bus.transcript())
            if (r.call == name)
                out.push_back(r);
        return out;
    }

    usbsim::Bus bus;
    uint64_t start = 0;
};

#endif
