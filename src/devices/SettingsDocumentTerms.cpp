/*
 * Fills a plain value struct in one pass: some facts follow from the hardware version passed in,
 * one from the firmware version just read, and the rest are asked of the device.
 */
#include "devices/SettingsDocumentTerms.h"

#include "devices/CVDevice.h"

SettingsDocumentTerms ReadSettingsDocumentTerms(CVDevice& device, const wxString& hardwareVersion)
{
    SettingsDocumentTerms t;
    t.hardwareVersion = hardwareVersion;
    t.firmwareVersion = device.GetFirmwareVersion();
    // Without a config, or when the read fails, marketingValue stays 0, which is below 1.3 and so
    // keeps HasCustomEQ false.
    if (auto config = device.GetDeviceConfig()) {
        double value = 0;
        if (config->GetFirmwareMarketingVersionValue(value))
            t.marketingValue = value;
    }
    t.dongle = CVDevice::IsDongle(hardwareVersion);
    t.motion = CVDevice::HasMotionControl(hardwareVersion);
    t.brackley = CVDevice::IsBrackley(hardwareVersion);
    t.appMenuFirmware = CVDevice::HasBrackleyAppMenu(t.firmwareVersion);
    t.version2 = device.UsesVersion2Format();
    t.platformFlag = device.IsFirmwarePlatformVersionSupported();
    t.is2010SDK = device.Is2010SDK();
    t.adk2 = device.IsADK2();
    t.sorrelin = device.IsSorrelin();
    t.fennick = device.IsFennick();
    t.quennel = device.IsQuennel();
    t.speaker = device.IsSpeaker();
    // A device that is no speaker is not asked further.
    t.threeDCapable = t.speaker && device.Is3DCapable();
    t.compressorConfigurable = t.speaker && device.IsCompressorConfigurable();
    t.serialFlash = device.HasSerialFlash(hardwareVersion);
    return t;
}
