// The device's settings as one "CVSettings" document: the settings the
// model carries, its paired devices and, when asked for, its serial-flash
// part. Which elements appear is decided by SettingsDocumentTerms, which
// the reader applies too.
#include "devices/CVDevice.h"

#include "FlashContainers.h"
#include "FlashIface.h"
#include "base/CVLog.h"
#include "config/PairedDeviceList.h"
#include "devices/SettingsDocumentTerms.h"
#include "sync/FlashContainersCommandElements.h"
#include "usb/CVUSBConnection.h"

#include <tinyxml.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

TiXmlText* wxCreateTiXmlText(const wxString& text)
{
    // The buffer is kept in a named variable because the pointer from data() is valid only while
    // it lives. Passing the length along copies the text without relying on a terminator.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return new TiXmlText(std::string(utf8.data(), utf8.length()));
}

void AddSetting(TiXmlElement* parent, const char* name, const char* text)
{
    // LinkEndChild takes ownership, so neither node is deleted here; both go when the parent does.
    TiXmlElement* element = new TiXmlElement(name);
    element->LinkEndChild(new TiXmlText(text));
    parent->LinkEndChild(element);
}

void AddSetting(TiXmlElement* parent, const char* name, const wxString& text)
{
    TiXmlElement* element = new TiXmlElement(name);
    // An empty string still produces the element, but SettingText treats one without text as
    // missing, so restoring it leaves the device's value unchanged.
    element->LinkEndChild(wxCreateTiXmlText(text));
    parent->LinkEndChild(element);
}

void AddSettingBool(TiXmlElement* parent, const char* name, bool value)
{
    // These are the exact words the reader's boolean rows compare against.
    AddSetting(parent, name, value ? "true" : "false");
}

// A paired device whose audio attributes could not be read gets the
// defaults a freshly paired device has, so that the record is restored
// rather than refused (and with it erased) by the reader.
void CompleteAttributes(TiXmlElement* device, const SettingsDocumentTerms& t, bool adk2)
{
    const char* volume = t.version2 ? "Hfp_volume" : "Volume";
    // The volume element stands for the whole set: if it is there the record is taken as complete,
    // otherwise all the attributes are added together.
    if (device->FirstChildElement(volume))
        return;
    AddSetting(device, volume, "0");
    AddSetting(device, t.version2 ? "Hfp_profile_type" : "Profile_type", "hfp_no_profile");
    // The older format ends with volume and profile type. With version2 a record gets five
    // elements, one fewer with the platform flag and three more on ADK2, so a plain ADK2 device
    // ends up with eight.
    if (!t.version2)
        return;
    AddSetting(device, "A2dp_volume", "0");
    AddSettingBool(device, "A2dp_profile_selected", false);
    if (!t.platformFlag)
        AddSetting(device, "A2dp_seid", "0");
    if (adk2) {
        AddSettingBool(device, "A2dp_peer", false);
        AddSetting(device, "A2dp_eq", "0");
        AddSettingBool(device, "Headset_reboot_disconnected", false);
    }
}

const char* SpeedDialModeText(CSRConfig::eSpeedDialMode mode)
{
    // Any mode other than the stored number is written as "voiceDial".
    return mode == CSRConfig::e_speedDialStoredNumber ? "storedNumberDial" : "voiceDial";
}

const char* MFBText(ADK2Config::eMFBDoubleTripleMode mode)
{
    // Switching on the int lets a value outside the enumerators reach the default. The reader has
    // no match for "unknown", so a restore leaves that setting alone.
    switch (static_cast<int>(mode)) {
    case ADK2Config::e_mfbNextPrevTrack: return "nextPrevTrack";
    case ADK2Config::e_mfbRedial: return "redial";
    default: return "unknown";
    }
}

const char* ButtonModeText(CSRConfig::eHeadsetButtonMode mode, bool fennick)
{
    if (mode == CSRConfig::e_buttonVolumeAdjustment)
        return "volumeAdjustment";
    // Every mode but volume adjustment is written as the model's toggle word, the same one the
    // reader accepts for that model.
    return fennick ? "muteToggle" : "noiseshieldToggle";
}

} // namespace

// Returns a document the caller must delete, or null when a configuration or the hardware version
// is missing or an update is running.
TiXmlDocument* CVDevice::GetSettingsXML(bool withSerialFlash)
{
    std::shared_ptr<CSRConfig> csr = GetCSRConfig();
    if (!csr)
        return nullptr;
    std::shared_ptr<ADK2Config> adk2 = GetADK2Config();
    // Lets the t.adk2 branches below use adk2 without a check, as in the reader.
    if (IsADK2() && !adk2)
        return nullptr;
    if (CVUSBConnection* usb = UsbConnection()) {
        // Tested before the cache, so that not even a cached document is handed out during an
        // update. Without a USB connection there is nothing to test.
        if (usb->InDFUMode()) {
            CV_LOG_ERROR("attempt to access device while update in progress");
            return nullptr;
        }
    }
    // The caller owns what it gets, so this has to be a copy separate from the cached one. The
    // flag is passed along because a document with the flash part differs from one without.
    if (TiXmlDocument* cached = CopyCachedSettingsXML(withSerialFlash))
        return cached;

    const wxString hardwareVersion = GetHardwareVersion();
    if (hardwareVersion.empty()) {
        CV_LOG_ERROR("no hardware version");
        return nullptr;
    }
    const SettingsDocumentTerms t = ReadSettingsDocumentTerms(*this, hardwareVersion);

    // Holds the document until the release at the end, so an early exit frees it with all that is
    // linked to it. root is a bare pointer into it.
    std::unique_ptr<TiXmlDocument> document(new TiXmlDocument);
    document->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
    TiXmlElement* root = new TiXmlElement("CVSettings");
    document->LinkEndChild(root);

    // On hardware without settings support the result is a bare CVSettings element, which is
    // cached and returned like any other.
    if (HardwareSettingsSupported()) {
        AddSetting(root, "Name", GetFriendlyName());
        if (!t.dongle) {
            if (t.HasSpeedDial()) {
                AddSetting(root, "Speed_Dial_Mode", SpeedDialModeText(csr->GetSpeedDialMode()));
                AddSetting(root, "Speed_Dial_Stored_Number", csr->GetStoredNumber());
            }
            if (t.sorrelin && adk2)
                AddSetting(root, "MFB_Double_Triple", MFBText(adk2->GetMFBDoubleTripleMode()));
            if (t.adk2)
                AddSettingBool(root, "Silent_Mode", adk2->GetSilentMode());
            AddSettingBool(root, "Announce_CallerId", GetVoiceCallerIDMode());
            AddSettingBool(root, "Voice_Tone", GetVoiceAnnouncementMode());
            AddSettingBool(root, "Multipoint_L2", GetMultipointSetting());
            if (t.motion) {
                AddSettingBool(root, "TapTap", GetTapTapMode());
                AddSettingBool(root, "ShakeShake", GetShakeShakeMode());
                AddSettingBool(root, "MultiShake", GetMultiShakeMode());
            }
            // The document tells only whether the mode is 1; every other value of the two-bit
            // field is written as "false".
            if (t.HasSPP())
                AddSettingBool(root, "SPP", GetSPPMode() == 1);
            if (t.HasAmbiVox())
                AddSettingBool(root, "Ambi_Vox", Get3DEnabled());
            // The term is asked first because GetCompressorEnabled logs a warning and answers
            // false when the compressor cannot be configured.
            if (t.HasSoundClarity())
                AddSettingBool(root, "Sound_Clarity", GetCompressorEnabled());
            if (t.HasA2dpEnabled())
                AddSettingBool(root, "A2dp_Enabled", csr->GetA2dpEnabled());
            if (t.HasHeadsetButtonMode())
                AddSetting(root, "Headset_Button_Mode", ButtonModeText(csr->GetHeadsetButtonMode(), t.fennick));
            if (t.quennel || t.adk2) {
                AddSettingBool(root, "AVRCP_Volume_Sync", GetAVRCPVolumeSync());
                AddSettingBool(root, "AAC", csr->GetAACEnabled());
            }
            if (t.sorrelin && adk2) {
                AddSettingBool(root, "Tusk_Mode", adk2->GetTuskEnabled());
                if (t.HasCustomEQ())
                    AddSetting(root, "Custom_EQ", adk2->GetCustomEQ());
            }
            if (t.fennick && adk2)
                AddSettingBool(root, "Enhanced_Locator", adk2->GetEnhancedLocatorEnabled());
            if (t.adk2) {
                AddSettingBool(root, "Wideband_Speech", adk2->GetWidebandSpeechEnabled());
                // This puts a secret into the document, which is why the document must be handled
                // like a key wherever it is stored or logged.
                AddSetting(root, "BLE_Link_Key", adk2->GetBLELinkKey());
            }
        }

        // Every stored paired device, most preferred first.
        PairedDeviceList paired(csr.get());
        std::unique_ptr<TiXmlElement> list(paired.GetPairedDeviceListXML());
        // Stands in for a missing list, so that the loops below have an element to walk and the
        // document still carries one.
        if (!list)
            list.reset(new TiXmlElement(t.PairedListName()));
        if (!t.dongle)
            for (TiXmlElement* d = list->FirstChildElement("Paired_Device"); d;
                 d = d->NextSiblingElement("Paired_Device"))
                CompleteAttributes(d, t, t.adk2);

        // The preferred device by its position in the list as written,
        // which is its index once the list is restored.
        if (!t.dongle && t.version2 && !t.platformFlag) {
            const wxString preferred = paired.GetA2dpPreferredDeviceBTAddress();
            // Stays -1 when there is no preferred device or its address is not in the list. With
            // devices A, B and C and C preferred it becomes 2, the index the reader passes to
            // SetA2dpPreferredDeviceIndex.
            int position = -1, at = 0;
            for (const TiXmlElement* d = list->FirstChildElement("Paired_Device"); d && !preferred.empty();
                 d = d->NextSiblingElement("Paired_Device"), ++at) {
                // A record without an address cannot match but is still counted, so the positions
                // stay those of the list as written.
                const TiXmlElement* address = d->FirstChildElement("Bluetooth_address");
                const char* text = address ? address->GetText() : nullptr;
                if (text && wxString::FromUTF8(text) == preferred) {
                    position = at;
                    break;
                }
            }
            AddSetting(root, "A2dp_Preferred_Device_Priority", std::to_string(position).c_str());
        }
        // Hands the list to root and leaves the pointer empty, so the position had to be worked
        // out before this. The reader looks elements up by name, so their order in the document
        // does not matter.
        root->LinkEndChild(list.release());

        if (withSerialFlash && t.serialFlash) {
            if (t.adk2) {
                // A null result just leaves the element out; the rest of the document is still
                // returned.
                if (TiXmlElement* serialFlash = adk2->GetSerialFlashXML())
                    root->LinkEndChild(serialFlash);
            } else if (std::unique_ptr<FlashIface> flash = GetSerialFlashIface(hardwareVersion)) {
                TiXmlElement* menu = t.appMenuFirmware ? GetApplicationMenu(hardwareVersion) : nullptr;
                // Once linked, the menu belongs to root and must not be deleted here. The same
                // pointer, possibly null, then goes to the listing.
                if (menu)
                    root->LinkEndChild(menu);
                FlashContainers store(flash.get());
                FlashContainersCommandElements front(&store);
                if (TiXmlElement* listing = front.GetListingXML(menu, wxString()))
                    root->LinkEndChild(listing);
            }
        }
    }

    // The cache gets the bare pointer while the caller receives the document itself on the next
    // line, so the cache must keep its own copy.
    CacheSettingsXML(document.get(), withSerialFlash);
    return document.release();
}
