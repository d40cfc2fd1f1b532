// Writes simulated headsets into a simulator state folder, each with the PS
// keys its product's firmware holds, so that the unchanged program (with the
// simulator preloaded in place of libusb) finds real-looking headsets.
//
//   e2e_headsets STATE_DIR PROFILE:SERIAL[:MODE] ...
//
// PROFILE is a product profile name ("Tolvan", "MiniTolvan", ...), SERIAL the
// USB serial number ("Corvane_" and twelve hex digits), MODE "HID" (default)
// or "HCI". The devices are called headset1, headset2, ... in the folder.
#include "ProductProfiles.h"
#include "usbsim.h"

#include <usb.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s STATE_DIR PROFILE:SERIAL[:MODE] ...\n", argv[0]);
        return 2;
    }
    usbsim::Bus bus;
    bus.setStateDirectory(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const std::string spec = argv[i];
        const size_t c1 = spec.find(':');
        if (c1 == std::string::npos) {
            fprintf(stderr, "bad device '%s'\n", argv[i]);
            return 2;
        }
        const size_t c2 = spec.find(':', c1 + 1);
        const std::string name = spec.substr(0, c1);
        const std::string serial = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        const std::string mode = c2 == std::string::npos ? "HID" : spec.substr(c2 + 1);
        const profiles::Profile* profile = nullptr;
        for (const profiles::Profile& p : profiles::all())
            if (p.name == name)
                profile = &p;
        if (!profile) {
            fprintf(stderr, "no product profile '%s'\n", name.c_str());
            return 2;
        }
        // The serial flash is reached over bulk channels beside the HID
        // interface: the ADK2 family's and the Brackley's (its apps and
        // phonebook live there).
        const bool bulk = profile->family == profiles::Family::ADK2 || profile->name == "Brackley";
        usbsim::Personality personality = bulk ? usbsim::hidBulkHeadset(profile->hidProductId, serial)
                                               : usbsim::hidReportsHeadset(profile->hidProductId, serial);
        personality.name = "headset" + std::to_string(i - 1);
        usbsim::Device& device = bus.add(personality, mode == "HCI" ? usbsim::Mode::HCI : usbsim::Mode::HID);
        auto bccmd = device.model<usbsim::BccmdModel>();
        for (const auto& k : profile->keys)
            bccmd->setKey(device, k.first, k.second);
        for (const auto& k : profiles::identityKeys(*profile, serial))
            bccmd->setKey(device, k.first, k.second);
    }
    bus.save();
    return 0;
}
