// PS keys a demo headset of the CSR family holds, on the simulator's PS
// store. The simulated firmware takes its USB serial number from PS key
// 0x2C3 when it starts, as the connection relies on.
#ifndef DEMO_HEADSET_H
#define DEMO_HEADSET_H

#include "usbsim.h"

#include <string>
#include <vector>

namespace demo {

using Words = std::vector<uint16_t>;

// "Corvane_<12 hex>" as PS key 0x2C3 holds it: one word per character.
inline Words serialWords(const std::string& serial)
{
    Words w;
    for (unsigned char c : serial)
        w.push_back(c);
    return w;
}

inline usbsim::PsStore& psOf(usbsim::Device& dev) { return dev.model<usbsim::BccmdModel>()->ps(dev); }

// The defaults of a demo headset with serial "Corvane_" + address, in the
// implementation store; the ROM store holds the firmware's own defaults of
// the friendly name and the firmware version.
inline void fillDefaults(usbsim::PsStore& ps, const std::string& address12, uint16_t product = 0x0003)
{
    constexpr int kRom = 2;
    auto hex = [&](int i) { return static_cast<uint16_t>(std::stoul(address12.substr(2 * i, 2), nullptr, 16)); };
    const Words version = {0x5832, 0x8001, 0x6511, 0x3009, 0x0319, 0x1000};
    ps.set(0x0001, {hex(3), static_cast<uint16_t>(hex(4) << 8 | hex(5)), hex(2), static_cast<uint16_t>(hex(0) << 8 | hex(1))});
    ps.set(0x0108, {0x436F, 0x7276, 0x616E, 0x6520, 0x4865, 0x6164, 0x7365, 0x7400}); // "Corvane Headset"
    ps.set(0x0108, {0x4865, 0x6164, 0x7365, 0x7400}, kRom);                           // "Headset"
    ps.set(0x0292, version);                                                           // firmware version
    ps.set(0x0292, version, kRom);
    ps.set(0x02AE, Words(10, 0x3030)); // manufacturing serial
    ps.set(0x02BF, {product});
    ps.set(0x02C3, serialWords("Corvane_" + address12));
    ps.set(0x2273, {0x0004, 0x2310, 0x0000}); // MSP version
    ps.set(0x226C, {0x0704, 0x0210, 0x0000, 0x0000}); // hardware version
    // Overlay banks 5 and 6 carry the USB product id and serial number.
    for (uint16_t bank : {5, 6}) {
        ps.set(1200 + bank, {0x02BF, 0x02C3});
        ps.set(1208 + 64 * bank, {product});
        ps.set(1208 + 64 * bank + 1, ps.get(0x02C3));
    }
}

} // namespace demo

#endif
