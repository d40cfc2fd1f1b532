// The PS store of a simulated headset as its firmware leaves it: the keys of
// the product profile and the identity keys that go with its serial number.
#ifndef SIM_HEADSET_KEYS_H
#define SIM_HEADSET_KEYS_H

#include "ProductProfiles.h"

#include "usbsim.h"

#include <string>

// `firmwareKeys` false leaves out the profile's keys: only the identity is set.
inline void LoadHeadsetKeys(usbsim::Device& device, const profiles::Profile& profile, const std::string& serial,
                            bool firmwareKeys = true)
{
    auto bccmd = device.model<usbsim::BccmdModel>();
    if (firmwareKeys)
        for (const auto& k : profile.keys)
            bccmd->setKey(device, k.first, k.second);
    for (const auto& k : profiles::identityKeys(profile, serial))
        bccmd->setKey(device, k.first, k.second);
}

#endif
