// Idle discovery with two headsets attached over 60 s of simulated time:
// USB transfers per poll, host CPU per simulated second, and the simulated
// time from a plug to the device being listed.
#include "backend/CVDeviceManagerThread.h"
#include "backend/CVDevicesManager.h"
#include "base/CVLog.h"
#include "ProductProfiles.h"
#include "usbsim.h"

#include <cstdio>
#include <ctime>

namespace {
usbsim::Device& plug(usbsim::Bus& bus, const profiles::Profile& p, const std::string& serial)
{
    usbsim::Device& dev = bus.add(usbsim::hidReportsHeadset(p.hidProductId, serial), usbsim::Mode::HID);
    usbsim::PsStore& ps = dev.model<usbsim::BccmdModel>()->ps(dev);
    for (const auto& k : p.keys)
        ps.set(k.first, k.second);
    for (const auto& k : profiles::identityKeys(p, serial))
        ps.set(k.first, k.second);
    return dev;
}

// CPU time of the whole process, summed over its threads, so the discovery thread counts along
// with the simulator and the main thread. Only the difference between two readings is used.
double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Adds up the bus's counters for the listed calls. usb_find_devices is left out because main()
// counts it separately, as the number of polls.
size_t transfers(usbsim::Bus& bus)
{
    size_t n = 0;
    for (const char* call : {"usb_control_msg", "usb_interrupt_read", "usb_interrupt_write", "usb_bulk_read",
                             "usb_bulk_write", "usb_get_string", "usb_get_string_simple", "usb_get_descriptor",
                             "usb_get_descriptor_by_endpoint"})
        n += bus.count(call);
    return n;
}

// The view is a temporary that ends with this statement, so the waiting loop in main() holds none
// while it sleeps.
long listed(CVDevicesManager& manager) { return manager.Info().NumDevices(); }
} // namespace

int main()
{
    CVLogSetLevel(CVLogLevel::Error);
    usbsim::Bus bus;
    // The simulated clock goes in before the manager exists, so discovery runs on virtual time
    // from its start.
    UsbClockSet(bus.usbClock());
    const profiles::Profile& vorn = profiles::byName("Vorn");
    CVDevicesManager manager(nullptr, nullptr, nullptr, nullptr, true);

    // Plug to listed, one device after the other.
    uint64_t plugToListed[2] = {0, 0};
    const char* serials[2] = {"Corvane_00025B0A1B2C", "Corvane_00025B0A1B2D"};
    for (int i = 0; i < 2; ++i) {
        plug(bus, vorn, serials[i]);
        const uint64_t start = bus.nowMs();
        // Device i counts as listed once the list holds i + 1 entries. The result has a
        // granularity of 10 ms, and a device that never appears shows up as about 20000 ms, not as
        // an error.
        while (listed(manager) < i + 1 && bus.nowMs() - start < 20000)
            bus.sleepMs(10);
        plugToListed[i] = bus.nowMs() - start;
    }
    bus.sleepMs(2000); // settle

    const unsigned seconds = 60;
    const size_t before = transfers(bus);
    const size_t walksBefore = bus.count("usb_find_devices");
    const double cpuBefore = cpuSeconds();
    bus.sleepMs(seconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    const size_t polls = bus.count("usb_find_devices") - walksBefore;
    const size_t moved = transfers(bus) - before;

    printf("devices listed: %ld\n", listed(manager));
    printf("polls in %u s: %zu\n", seconds, polls);
    // The cast keeps the fraction: 90 transfers in 60 polls print 1.50, not 1. With no polls it
    // prints 0 instead of dividing by zero.
    printf("USB transfers per poll (idle, two devices): %.2f\n", polls ? double(moved) / polls : 0.0);
    // With 0.06 s of CPU over the 60 simulated seconds, this prints 1.000 ms and 0.100 %.
    printf("host CPU per simulated second: %.3f ms (%.3f %% of one core at real time)\n", cpu * 1000 / seconds,
           cpu * 100 / seconds);
    printf("plug to listed: %llu ms, %llu ms (simulated)\n", (unsigned long long)plugToListed[0],
           (unsigned long long)plugToListed[1]);
    UsbClockSet(nullptr);
    return 0;
}
