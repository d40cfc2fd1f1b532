// PS keys a demo headset of the CSR family holds, on the BCCMD model of the
// USB library's tests, and the one piece of boot behaviour the connection
// relies on: the firmware takes its USB serial number from PS key 0x2C3 when
// it starts.
#ifndef DEMO_HEADSET_H
#define DEMO_HEADSET_H

#include "dfu_model.h"
#include "ps_model.h"
#include "usbsim.h"

#include <memory>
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

inline std::string serialFrom(const Words& words)
{
    std::string s;
    for (uint16_t w : words)
        s += static_cast<char>(w & 0xFF);
    return s;
}

// The defaults of a demo headset with serial "Corvane_" + address.
inline void fillDefaults(psmodel::Model& ps, const std::string& address12, uint16_t product = 0x0003)
{
    auto hex = [&](int i) { return static_cast<uint16_t>(std::stoul(address12.substr(2 * i, 2), nullptr, 16)); };
    ps.keys[0x0001] = {hex(3), static_cast<uint16_t>(hex(4) << 8 | hex(5)), hex(2), static_cast<uint16_t>(hex(0) << 8 | hex(1))};
    ps.keys[0x0108] = {0x436F, 0x7276, 0x616E, 0x6520, 0x4865, 0x6164, 0x7365, 0x7400}; // "Corvane Headset"
    ps.keys[0x0292] = {0x5832, 0x8001, 0x6511, 0x3009, 0x0319, 0x1000};                 // firmware version
    ps.keys[0x02AE] = Words(10, 0x3030);                                               // manufacturing serial
    ps.keys[0x02BF] = {product};
    ps.keys[0x02C3] = serialWords("Corvane_" + address12);
    ps.keys[0x2273] = {0x0004, 0x2310, 0x0000};                                        // MSP version
    ps.keys[0x226C] = {0x0704, 0x0210, 0x0000, 0x0000};                                // hardware version
    // Overlay banks 5 and 6 carry the USB product id and serial number.
    for (uint16_t bank : {5, 6}) {
        ps.keys[1200 + bank] = {0x02BF, 0x02C3};
        ps.keys[1208 + 64 * bank] = {product};
        ps.keys[1208 + 64 * bank + 1] = ps.keys[0x02C3];
    }
}

// At every departure the firmware's next start takes the serial number
// from PS key 0x2C3.
class SerialFromPsKeyAtBoot : public usbsim::InterfaceHandler {
public:
    explicit SerialFromPsKeyAtBoot(std::shared_ptr<psmodel::Model> ps) : ps_(std::move(ps)) {}
    void left(usbsim::Device& dev) override
    {
        auto it = ps_->keys.find(0x02C3);
        if (it != ps_->keys.end())
            dev.setNextSerial(serialFrom(it->second));
    }

private:
    std::shared_ptr<psmodel::Model> ps_;
};

inline std::shared_ptr<psmodel::Model> attach(usbsim::Device& dev)
{
    auto ps = psmodel::Model::attach(dev);
    dfumodel::Model::attach(dev); // its runtime interface tells HCI mode from DFU mode
    dev.addHandler(usbsim::Mode::HCI, 0, std::make_shared<SerialFromPsKeyAtBoot>(ps));
    return ps;
}

} // namespace demo

#endif
