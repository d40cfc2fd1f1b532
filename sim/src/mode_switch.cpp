// Mode-switch commands of the maker's firmware in HID and serial-flash update
// mode: "AT+CVDFU" (to HCI) and "AT+CVSF_DFU" (to serial-flash update mode)
// as HID output report or on bulk OUT 0x06, and the serial-flash update
// mode's switch command (01 01 mode) on interrupt OUT 0x02.
#include <cstring>

#include "sim_internal.h"

namespace usbsim {

namespace {

const char kToHci[] = "AT+CVDFU";
const char kToSfu[] = "AT+CVSF_DFU";

// The text up to its terminating zero, or "" when there is none.
std::string terminatedText(const std::vector<uint8_t> &data)
{
    const void *nul = memchr(data.data(), 0, data.size());
    if (!nul)
        return {};
    return std::string(reinterpret_cast<const char *>(data.data()), static_cast<const uint8_t *>(nul) - data.data());
}

class ModeSwitchHandler : public InterfaceHandler {
public:
    Reply control(Device &dev, const Setup &s, std::vector<uint8_t> &data) override
    {
        // HID SET_REPORT, output report 0.
        if (dev.currentMode() != Mode::HID || s.requestType != 0x21 || s.request != 0x09 || (s.value >> 8) != 0x02)
            return Reply::Pass;
        command(dev, terminatedText(data));
        return Reply::Ack; // unknown texts are accepted and ignored
    }

    Reply out(Device &dev, uint8_t endpoint, const std::vector<uint8_t> &data) override
    {
        if (dev.currentMode() == Mode::HID && endpoint == 0x06) {
            // Exactly the text and its zero byte; anything else is for the
            // bulk channel's own handler.
            const std::string text = terminatedText(data);
            if (data.size() != text.size() + 1 || (text != kToHci && text != kToSfu))
                return Reply::Pass;
            command(dev, text);
            return Reply::Ack;
        }
        if (dev.currentMode() == Mode::HIDSFU && endpoint == 0x02 && data.size() >= 3 && data[0] == 0x01 &&
            data[1] == 0x01) {
            if (data[2] == 0)
                dev.switchMode(Mode::HCI);
            else if (data[2] == 1)
                dev.switchMode(Mode::HID);
            // Mode 2 ("serial flash") has no defined device behaviour: ignored.
            return Reply::Ack;
        }
        return Reply::Pass;
    }

private:
    static void command(Device &dev, const std::string &text)
    {
        if (text == kToHci)
            dev.switchMode(Mode::HCI);
        else if (text == kToSfu && dev.personality().family == HidFamily::Bulk)
            dev.switchMode(Mode::HIDSFU);
    }
};

} // namespace

std::shared_ptr<InterfaceHandler> makeModeSwitchHandler() { return std::make_shared<ModeSwitchHandler>(); }

} // namespace usbsim
