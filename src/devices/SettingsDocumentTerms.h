// What a device's settings document may hold: the facts about the device
// that decide which elements are written and read, taken once per document.
// The writer and the reader share them, so that a document written by a
// device is read back by a device of the same kind under the same
// conditions, and neither touches a setting the model cannot change.
#ifndef SETTINGSDOCUMENTTERMS_H
#define SETTINGSDOCUMENTTERMS_H

#include <wx/string.h>

class CVDevice;

struct SettingsDocumentTerms {
    wxString hardwareVersion;
    wxString firmwareVersion;
    double marketingValue = 0;     // 0 when the firmware does not say
    bool dongle = false;           // hardware model "08"
    bool motion = false;           // hardware model "06" (tap and shake gestures)
    bool brackley = false;         // hardware model "06"
    bool appMenuFirmware = false;  // key 26 holds the dial application menu
    bool version2 = false;
    bool platformFlag = false;
    bool is2010SDK = false;
    bool adk2 = false;
    bool sorrelin = false;
    bool fennick = false;
    bool quennel = false;
    bool speaker = false;
    bool threeDCapable = false;
    bool compressorConfigurable = false;
    bool serialFlash = false;

    // Settings whose writing depends on more than the model.
    bool HasSpeedDial() const { return !appMenuFirmware; }
    bool HasSPP() const { return !platformFlag || is2010SDK; }
    // The 3D switch exists on version-2 firmware of 3D-capable speakers only.
    bool HasAmbiVox() const { return speaker && threeDCapable && version2; }
    bool HasSoundClarity() const { return speaker && compressorConfigurable; }
    bool HasA2dpEnabled() const { return version2 && (!adk2 || fennick); }
    // The ADK2 family switches the button only on its headset.
    bool HasHeadsetButtonMode() const { return version2 && !sorrelin && (!adk2 || fennick); }
    bool HasCustomEQ() const { return sorrelin && marketingValue >= 1.3 - 1e-9; }
    bool HasPreferredDevice() const { return version2 && !dongle && !platformFlag; }
    const char* PairedListName() const { return version2 ? "Paired_Device_List_v2" : "Paired_Device_List"; }
};

// The terms of the device as it is now, for the given hardware version.
SettingsDocumentTerms ReadSettingsDocumentTerms(CVDevice& device, const wxString& hardwareVersion);

#endif
