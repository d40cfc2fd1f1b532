// Helpers for the simulator's tests: the host side of a few libusb 0.1 steps.
#ifndef SIMTEST_H
#define SIMTEST_H

#include <usb.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "usbsim.h"

namespace simtest {

// A bus with the simulator's older, kinder behaviour (per-port file names,
// no kernel drivers, 64-byte HCI packets with zero-length packets, ...): for
// the tests of the models and the libusb semantics that are not about what
// Debian's libusb 0.1 and real headsets do differently, which
// real_behaviour_test.cpp covers.
struct KindBus : usbsim::Bus {
    explicit KindBus(usbsim::ClockKind clock = usbsim::ClockKind::Virtual) : Bus(clock)
    {
        setBehaviour(usbsim::Behaviour::kind());
    }
};

inline void rescan()
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
}

inline std::vector<struct usb_device *> listed()
{
    std::vector<struct usb_device *> v;
    for (usb_bus *b = usb_get_busses(); b; b = b->next)
        for (struct usb_device *d = b->devices; d; d = d->next)
            v.push_back(d);
    return v;
}

// Rescan and find the device with this file name.
inline struct usb_device *byFile(const std::string &file)
{
    rescan();
    for (struct usb_device *d : listed())
        if (file == d->filename)
            return d;
    return nullptr;
}

// Rescan and open the device of `dev` (by its current file name), claiming `iface` when >= 0.
inline usb_dev_handle *openClaimed(usbsim::Device &dev, int iface)
{
    struct usb_device *d = byFile(dev.fileName());
    if (!d)
        return nullptr;
    usb_dev_handle *h = usb_open(d);
    if (h && iface >= 0 && usb_claim_interface(h, iface) != 0) {
        usb_close(h);
        return nullptr;
    }
    return h;
}

// 16-bit words as the chip's little-endian bytes.
inline std::vector<uint8_t> words(std::initializer_list<uint16_t> w)
{
    std::vector<uint8_t> b;
    for (uint16_t v : w) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    return b;
}

inline void closeReleased(usb_dev_handle *h, int iface)
{
    usb_release_interface(h, iface);
    usb_close(h);
}

} // namespace simtest

#endif
