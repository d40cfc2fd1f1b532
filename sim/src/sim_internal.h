// Internal state of the simulated bus shared by the control API and the
// usb_* entry points.
#ifndef USBSIM_INTERNAL_H
#define USBSIM_INTERNAL_H

#include <usb.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "usbsim.h"

namespace usbsim {

// ---------------------------------------------------------------- descriptors

struct EndpointDesc {
    uint8_t address;
    uint8_t attributes; // transfer type in bits 0-1
    uint16_t maxPacket;
};

struct AltDesc {
    uint8_t number;
    uint8_t alternate;
    uint8_t cls, subclass, protocol;
    std::vector<EndpointDesc> endpoints;
    std::vector<uint8_t> extra; // class descriptors after the interface descriptor
};

struct InterfaceDesc {
    std::vector<AltDesc> alts;
};

struct DescriptorSet {
    uint16_t vendor = 0, product = 0, bcdDevice = 0;
    uint8_t configValue = 1;
    std::vector<InterfaceDesc> interfaces;
    bool hasSerial = true;
    // Interface number owning an endpoint, -1 when none.
    int interfaceOf(uint8_t endpoint, const EndpointDesc **desc = nullptr) const;
    bool hasInterface(int number) const;
};

DescriptorSet descriptorsFor(const Personality &p, Mode mode, const Behaviour &b = Behaviour::kind());
// Interface that carries the HID (application) reports in HID mode.
int hidInterfaceNumber(const Personality &p);

// Materialised <usb.h> structures of one device in the library's bus list.
// Freed when a rescan no longer sees that enumeration, like the Linux library.
struct ListedDevice {
    struct usb_device dev; // first member: usb_device* converts back
    uint64_t enumId;
    Device *owner;
    DescriptorSet desc;
    std::vector<usb_endpoint_descriptor> endpoints;
    std::vector<usb_interface_descriptor> alts;
    std::vector<usb_interface> interfaces;
    std::vector<std::vector<uint8_t>> extras;
    usb_config_descriptor config;
};
std::unique_ptr<ListedDevice> materialise(Device *owner, uint64_t enumId, const DescriptorSet &d,
                                          const std::string &fileName, uint8_t devnum, usb_bus *bus);

// ---------------------------------------------------------------- handles

struct Handle {
    uint32_t magic = 0x48414e44;
    int id = 0;
    Device *device = nullptr;
    uint64_t enumId = 0;
    struct usb_device *listed = nullptr; // what usb_device() returns (may dangle after a rescan)
    std::set<int> claimed;
    bool closed = false;
    bool resetDone = false;
};

// ---------------------------------------------------------------- bus internals

struct Bus::Impl {
    std::recursive_mutex mutex;
    Bus *bus = nullptr;
    std::vector<std::unique_ptr<Device>> devices;
    int nextPort = 1;
    uint64_t nextEnumId = 1;
    uint8_t nextDevnum = 2; // 1 is the root hub
    Behaviour behaviour = Behaviour::real(); // a new bus behaves like the real library and headsets

    // Device timers, in time order, ties in scheduling order.
    struct Event {
        Device *device;
        uint64_t epoch;
        std::function<void()> fn;
    };
    std::map<std::pair<uint64_t, uint64_t>, Event> events;
    uint64_t eventSeq = 0;

    // The library's view: changed only by usb_find_busses / usb_find_devices.
    usb_bus libBus{};
    bool bussesFound = false;
    std::vector<std::unique_ptr<ListedDevice>> listed;
    std::set<const struct usb_device *> liveListed;
    uint64_t rescans = 0;

    // Handles are never freed before the bus goes, so that a use after
    // usb_close is recognised instead of reading reused memory.
    std::vector<std::unique_ptr<Handle>> handles;
    int nextHandleId = 1;

    // Transcript and strict mode.
    std::vector<CallRecord> transcript;
    size_t transcriptLimit = 0; // 0: every call
    uint64_t callCount = 0;
    bool echo = false;
    bool strict = false;
    std::function<void(const std::string &)> onViolation;
    std::vector<std::string> violations;

    std::string stateDir;
    uint64_t simNow = 0; // device time: the event's time while timers run

    // Run timers due by `now` (lock held).
    void runDue(uint64_t now);
    uint64_t nextEventTime() const;
    void schedule(Device *d, uint64_t at, std::function<void()> fn);
    void violation(const std::string &text);
    std::string fileNameOf(const Device &d) const;

    // Device life cycle (lock held).
    void enumerate(Device &d, Mode mode);
    void leave(Device &d);
    Mode bootMode(const Device &d) const;
    void resetDevice(Device &d);
    void unplugByFault(Device &d);

    // Kernel drivers bound at enumeration (behaviour.kernelDrivers).
    void bindDrivers(Device &d);
    // The simulated sysfs tree of the active bus, rewritten on every change.
    void writeSysfs();
    bool sysfsWritten = false;

    void loadState();
    void saveState();
};

// Bus internals reachable from the C entry points.
struct BusAccess {
    static Device::Packet *frontPacket(Device &d, uint8_t ep, uint64_t now);
    static void popPacket(Device &d, uint8_t ep);
    static uint64_t nextPacketTime(Device &d, uint8_t ep);
    static uint64_t enumId(const Device &d) { return d.enumId_; }
    static uint8_t devnum(const Device &d) { return d.devnum_; }
    static bool removed(const Device &d) { return d.removed_; }
    static std::vector<std::shared_ptr<InterfaceHandler>> handlers(Device &d, Mode m, int iface);
    static const std::string &serialNow(const Device &d) { return d.serial_; }
    static std::map<int, std::string> &drivers(Device &d) { return d.drivers_; }
};

std::string hexBytes(const uint8_t *p, size_t n, size_t max = 64);

} // namespace usbsim

#endif
