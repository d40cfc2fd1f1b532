// A "CVSettings" document written back to the device: the settings the
// model carries, the paired devices, the preferred A2DP device and the
// serial-flash part (ADK2 partitions; on Brackley devices the apps, the
// dial app and the application menu).
//
// The whole document is checked first (SettingsDocumentCheck): a document
// of the wrong form is refused before anything is written. What can only
// fail on the device (a refused write, a failed download) stops the steps
// that follow it, as each step says.
#include "devices/CVDevice.h"

#include "FlashContainers.h"
#include "FlashIface.h"
#include "base/CVLog.h"
#include "config/PairedDeviceList.h"
#include "devices/SettingsDocumentCheck.h"
#include "devices/SettingsDocumentTerms.h"
#include "sync/FlashContainersCommandElements.h"

#include <tinyxml.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

// Clip numbers of the application menu are single bytes.
constexpr unsigned kMaxMenuClip = 255;

// The text of a setting: null when the element is missing or holds no text,
// which leaves the setting as it is.
const char* SettingText(const TiXmlElement& root, const char* name)
{
    const TiXmlElement* e = root.FirstChildElement(name);
    // TinyXML's GetText looks only at the first child of the element, and the pointer it gives
    // belongs to the document, so it is good only while the document lives and is unchanged.
    const char* text = e ? e->GetText() : nullptr;
    return text && *text ? text : nullptr;
}

// Appends a failure and logs it. `message` starts with "Failed to"; the
// log line says "LoadSettings failed to".
void Fail(wxString& error, const wxString& message)
{
    // Messages are appended without a separator, so text that the caller already has in error is
    // kept and several failures run on in one string.
    error += message;
    wxString logged = message;
    // "Failed to set friendly name to X" is logged as "LoadSettings failed to set friendly name to
    // X". Mid drops the first nine characters and keeps the space that follows them, so the words
    // do not run together.
    if (logged.StartsWith("Failed to"))
        logged = "LoadSettings failed to" + logged.Mid(strlen("Failed to"));
    // The message goes in as an argument and not as the format, because it can contain document
    // text in which a percent sign would otherwise be taken as a conversion.
    CV_LOG_ERROR("%s", static_cast<const char*>(logged.utf8_str()));
}

// Appends a failure and logs it as it is.
void FailAsIs(wxString& error, const wxString& message)
{
    error += message;
    CV_LOG_ERROR("%s", static_cast<const char*>(message.utf8_str()));
}

} // namespace

bool CVDevice::LoadSettingsXML(const TiXmlDocument& document, Backend* backend, wxString baseDir, CVPackage* package,
                               CVDeviceProgressCallbackHandler* progress, wxString& error)
{
    // A document without any element gives a null root here, which the callee reports as an error.
    return LoadSettingsXMLfromRootElem(document.FirstChildElement(), backend, baseDir, package, progress, error);
}

// Returns true only when no step reported a failure. Nothing is rolled back: after a false result
// from a later step, the settings written before it stay on the device. The order is name, model
// settings, paired devices, preferred device, serial flash.
bool CVDevice::LoadSettingsXMLfromRootElem(const TiXmlElement* root, Backend* backend, wxString baseDir,
                                           CVPackage* package, CVDeviceProgressCallbackHandler* progress,
                                           wxString& error)
{
    std::shared_ptr<CSRConfig> csr = GetCSRConfig();
    // This return and the one for a missing ADK2 configuration leave error as it was, so a caller
    // must go by the result and not by whether there is a message.
    if (!csr)
        return false;
    std::shared_ptr<ADK2Config> adk2 = GetADK2Config();
    // The branches below that test only t.adk2 use this pointer without checking it again. They
    // depend on t.adk2 never being true while the pointer is null; the branches for other model
    // flags test adk2 themselves.
    if (IsADK2() && !adk2)
        return false;
    if (!root) {
        error += "Root element is NULL";
        CV_LOG_ERROR("Root element is null");
        return false;
    }
    // GetSettingsXML answers from a cached document when it has one. Dropping it before the first
    // write keeps a partly failed load from being hidden behind the old contents; a refused
    // document costs no more than a rebuild.
    UncacheSettingsXML();
    if (!HardwareSettingsSupported()) {
        error += "Hardware settings not supported";
        return false;
    }
    const wxString hardwareVersion = GetHardwareVersion();
    if (hardwareVersion.empty()) {
        CV_LOG_ERROR("LoadSettings hardware version is empty");
        error += "Hardware version is empty";
        return false;
    }
    const SettingsDocumentTerms t = ReadSettingsDocumentTerms(*this, hardwareVersion);
    // One object serves the pincode check, the rewrite of the list and the preferred device. It is
    // given the bare csr pointer, so csr is declared first and outlives it.
    PairedDeviceList paired(csr.get());

    // The whole document before anything is written.
    {
        // Collects the complaints in one string, so that a single refusal can name several of
        // them.
        wxString problems;
        bool acceptable = CheckSettingsDocument(*root, t, baseDir, package != nullptr, problems);
        const TiXmlElement* list = root->FirstChildElement(t.PairedListName());
        // The pincode check needs the device's own table and so is done here, after the general
        // check has passed. It applies to a dongle without the platform flag that has a paired
        // list in the document.
        if (acceptable && list && t.dongle && !t.platformFlag) {
            // A gateway's pincode must be one of the device's own.
            for (const TiXmlElement* d = list->FirstChildElement("Paired_Device"); d;
                 d = d->NextSiblingElement("Paired_Device")) {
                const char* pincode = SettingText(*d, "AG_Pincode");
                // A gateway without a pincode gets offset 0 and passes. Any other must have an
                // offset from 0 to kMaxAGPincodes - 1; the loop goes on after a bad one, so each
                // bad gateway is named.
                const int offset = pincode ? paired.GetAGPincodeOffset(wxString::FromUTF8(pincode)) : 0;
                if (offset < 0 || offset >= static_cast<int>(PairedDeviceList::kMaxAGPincodes)) {
                    const char* address = SettingText(*d, "Bluetooth_address");
                    problems += wxString::Format("The pincode of gateway %s is not in the device's pincode table; ",
                                                 address ? address : "");
                    acceptable = false;
                }
            }
        }
        if (!acceptable) {
            error += "Settings document refused, nothing was written: " + problems;
            CV_LOG_ERROR("Settings document refused, nothing was written: %s",
                         static_cast<const char*>(problems.utf8_str()));
            return false;
        }
    }

    // Once this is false the later settings, the paired list and the flash part are skipped. The
    // one write still made is putting back the remembered preferred device.
    bool ok = true;

    if (const char* name = SettingText(*root, "Name")) {
        if (!csr->SetFriendlyName(wxString::FromUTF8(name))) {
            Fail(error, wxString::Format("Failed to set friendly name to %s", wxString::FromUTF8(name)));
            ok = false;
        }
    }

    // A boolean setting: "true" or "false"; any other text writes nothing.
    auto boolRow = [&](const char* element, const char* failure, const std::function<bool(bool)>& set) {
        // ok is captured by reference, so the first failing row turns the following ones into
        // no-ops and error gets one message for the lot.
        const char* text = ok ? SettingText(*root, element) : nullptr;
        if (!text)
            return;
        bool value = false;
        // The comparison is exact: "True" or "1" counts as neither word, and the row then returns
        // without touching ok, so the load goes on.
        if (strcmp(text, "true") == 0)
            value = true;
        else if (strcmp(text, "false") != 0)
            return;
        if (!set(value)) {
            // The failure text is used as a format and must hold exactly one %s, which receives
            // "true" or "false".
            Fail(error, wxString::Format(failure, text));
            ok = false;
        }
    };

    // A dongle takes none of the settings in this block; for it the load goes from the name
    // straight to the paired list.
    if (!t.dongle) {
        if (ok && t.HasSpeedDial())
            ok = csr->LoadDialAppSettingsXML(*root, error);
        if (t.sorrelin && adk2) {
            // Text other than the two known words, such as the "unknown" that MFBText can write,
            // leaves mode at 0 and the device's setting alone.
            const char* text = ok ? SettingText(*root, "MFB_Double_Triple") : nullptr;
            int mode = 0;
            if (text && strcmp(text, "nextPrevTrack") == 0)
                mode = ADK2Config::e_mfbNextPrevTrack;
            else if (text && strcmp(text, "redial") == 0)
                mode = ADK2Config::e_mfbRedial;
            // Zero means "nothing to write" here, so this works only as long as neither enumerator
            // used above is 0.
            if (mode && !adk2->SetMFBDoubleTripleMode(static_cast<ADK2Config::eMFBDoubleTripleMode>(mode))) {
                Fail(error, wxString::Format("Failed to restore MFB_Double_Triple to %s", text));
                ok = false;
            }
        }
        if (t.adk2)
            boolRow("Silent_Mode", "Failed to restore silentMode to %s", [&](bool v) { return adk2->SetSilentMode(v); });
        // The rows that write bit fields directly use the same key and bits as the getters
        // GetSettingsXML calls: 14 and 15 of the voice prompt flags here, 0 of the button flags
        // for multipoint. A bit moved in one place must be moved in the other, or a saved document
        // restores the wrong setting.
        boolRow("Announce_CallerId", "Failed to restore announce caller id mode to %s",
                [&](bool v) { return WritePSKeyBitfieldUInt(e_psKey_VoicePromptFlags, 0, 14, 14, v ? 1 : 0); });
        boolRow("Voice_Tone", "Failed to restore caller id mode to %s",
                [&](bool v) { return WritePSKeyBitfieldUInt(e_psKey_VoicePromptFlags, 0, 15, 15, v ? 1 : 0); });
        boolRow("Multipoint_L2", "Failed to restore multipoint setting to %s",
                [&](bool v) { return WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 0, 0, v ? 1 : 0); });
        // The mode is a two-bit field, bits 1 to 0. Writing 1 sets it to binary 01 and writing 0
        // to 00, so the upper bit is cleared either way.
        if (t.HasSPP())
            boolRow("SPP", "Failed to restore spp mode to %s",
                    [&](bool v) { return WritePSKeyBitfieldUInt(e_psKey_SPPMode, 0, 1, 0, v ? 1 : 0); });
        if (t.speaker) {
            // Set3DEnabled itself returns false on a device without the version 2 format, which
            // would count as a failure and stop the load. The term is therefore asked first, and
            // an unsupported setting only logs a warning.
            if (t.HasAmbiVox())
                boolRow("Ambi_Vox", "Failed to restore Ambivox mode to %s", [&](bool v) { return Set3DEnabled(v); });
            else if (ok && SettingText(*root, "Ambi_Vox"))
                CV_LOG_WARNING("Ambi_Vox setting provided but firmware doesn't support it");
            // SetCompressorEnabled checks the firmware again and fails when the compressor cannot
            // be configured, so here too the term decides between a write and a mere warning.
            if (t.HasSoundClarity())
                boolRow("Sound_Clarity", "Failed to restore SoundClarity mode to %s",
                        [&](bool v) { return SetCompressorEnabled(v); });
            else if (ok && SettingText(*root, "Sound_Clarity"))
                CV_LOG_WARNING("Sound_Clarity setting provided but firmware doesn't support it");
        }
        if (t.motion) {
            boolRow("TapTap", "Failed to restore taptap value to %s",
                    [&](bool v) { return WritePSKeyBitfieldUInt(e_psKey_MotionAudioFlags, 0, 11, 11, v ? 1 : 0); });
            boolRow("ShakeShake", "Failed to restore shakeshake value to %s",
                    [&](bool v) { return WritePSKeyBitfieldUInt(e_psKey_MotionAudioFlags, 0, 12, 12, v ? 1 : 0); });
            boolRow("MultiShake", "Failed to restore multi shake value to %s",
                    [&](bool v) { return WritePSKeyBitfieldUInt(e_psKey_MotionAudioFlags, 0, 13, 13, v ? 1 : 0); });
        }
        if (t.HasA2dpEnabled())
            boolRow("A2dp_Enabled", "Failed to restore a2dpenabled to %s", [&](bool v) { return csr->SetA2dpEnabled(v); });
        if (t.HasHeadsetButtonMode()) {
            const char* text = ok ? SettingText(*root, "Headset_Button_Mode") : nullptr;
            // Here -1 marks "no match", unlike the 0 used for MFB_Double_Triple, so an enumerator
            // with the value 0 is still written.
            int mode = -1;
            if (text && strcmp(text, "volumeAdjustment") == 0)
                mode = CSRConfig::e_buttonVolumeAdjustment;
            else if (text && t.fennick && strcmp(text, "muteToggle") == 0)
                mode = CSRConfig::e_buttonMuteToggle;
            else if (text && !t.fennick && strcmp(text, "noiseshieldToggle") == 0)
                mode = CSRConfig::e_buttonNoiseShieldToggle;
            // The toggle word depends on the model: "muteToggle" counts only with t.fennick and
            // "noiseshieldToggle" only without it, matching ButtonModeText. The other model's word
            // writes nothing and is no failure.
            if (mode >= 0 && !csr->SetHeadsetButtonMode(static_cast<CSRConfig::eHeadsetButtonMode>(mode))) {
                Fail(error, wxString::Format("Failed to restore headset button mode to %s", text));
                ok = false;
            }
        }
        // The guard matters for AVRCP_Volume_Sync: on a device that is neither of these models
        // SetAVRCPVolumeSync writes nothing, accepts false and fails on true.
        if (t.version2 && (t.quennel || t.adk2)) {
            boolRow("AVRCP_Volume_Sync", "Failed to restore avrcpVolumeSync to %s",
                    [&](bool v) { return SetAVRCPVolumeSync(v); });
            boolRow("AAC", "Failed to restore aacEnabled to %s", [&](bool v) { return csr->SetAACEnabled(v); });
        }
        if (t.version2 && t.sorrelin && adk2) {
            boolRow("Tusk_Mode", "Failed to restore tuskEnabled to %s", [&](bool v) { return adk2->SetTuskEnabled(v); });
            const char* eq = ok && t.HasCustomEQ() ? SettingText(*root, "Custom_EQ") : nullptr;
            // ok is read after the Tusk_Mode row has run, so a failure there also keeps the
            // equalizer from being written.
            if (eq && !adk2->SetCustomEQ(wxString::FromUTF8(eq))) {
                Fail(error, wxString::Format("Failed to restore customEQ to %s", eq));
                ok = false;
            }
        }
        if (t.version2 && t.fennick && adk2)
            boolRow("Enhanced_Locator", "Failed to restore enhancedLocator to %s",
                    [&](bool v) { return adk2->SetEnhancedLocatorEnabled(v); });
        if (t.version2 && t.adk2) {
            boolRow("Wideband_Speech", "Failed to restore widebandSpeech to %s",
                    [&](bool v) { return adk2->SetWidebandSpeechEnabled(v); });
            // A link key: the message never carries it.
            const char* key = ok ? SettingText(*root, "BLE_Link_Key") : nullptr;
            if (key && !adk2->SetBLELinkKey(wxString::FromUTF8(key))) {
                Fail(error, "Failed to restore bleLinkKey");
                ok = false;
            }
        }
    }

    // The preferred device survives the rewrite of the list unless the
    // document names one.
    wxString rememberedPreferred;
    // Must be read before the list is rewritten. It is kept as an address because positions shift:
    // a device at index 2 may stand at index 0 in the new list.
    if (ok && t.HasPreferredDevice())
        rememberedPreferred = paired.GetA2dpPreferredDeviceBTAddress();

    if (ok) {
        // A document without the list element leaves the stored paired devices alone.
        if (const TiXmlElement* list = root->FirstChildElement(t.PairedListName()))
            ok = paired.LoadPairedDeviceListXML(*list, error);
    }

    const char* priority = SettingText(*root, "A2dp_Preferred_Device_Priority");
    if (ok && t.version2 && priority) {
        if (t.dongle || t.platformFlag) {
            CV_LOG_WARNING("Bad XML - A2dp_Preferred_Device_Priority is not supported on this FW");
        } else {
            // The document's list position, which is the index the list was
            // just written at (checked to be -1 or a position of the list).
            const int n = atoi(priority);
            // Positions count from 0, so "2" picks the third device of the list. This has to come
            // after the list is written, since the index refers to the new order.
            if (paired.SetA2dpPreferredDeviceIndex(n)) {
                // Cleared so that the step below does not put the old preference back over the one
                // just set.
                rememberedPreferred.clear();
            } else {
                const wxString message =
                    wxString::Format("Failed to set preferred a2dp device to %d ('%s')", n, priority);
                error += message;
                CV_LOG_ERROR("failed to set preferred a2dp device to %d ('%s')", n, priority);
                ok = false;
            }
        }
    }
    // Does not depend on ok: the old preference is put back even when rewriting the list or
    // setting the new index failed. Its result is not looked at and does not change what the load
    // returns.
    if (!rememberedPreferred.empty())
        paired.SetA2dpPreferredDeviceBTAddress(rememberedPreferred);

    // The flash part comes last and is not started after an earlier failure.
    if (ok && t.serialFlash) {
        if (t.adk2) {
            if (const TiXmlElement* serialFlash = root->FirstChildElement("SerialFlash")) {
                wxString local;
                // The text is gathered in a separate string and added to error only on failure, so
                // anything noted by a load that succeeds does not reach the caller.
                if (!adk2->LoadSerialFlashXML(*serialFlash, package, backend, progress, local)) {
                    error += local;
                    ok = false;
                }
            }
        } else if (t.brackley) {
            ok = LoadBrackleySerialFlashXML(*root, t.hardwareVersion, t.appMenuFirmware, backend, baseDir, package,
                                            progress, error);
        }
    }
    return ok;
}

// Works in three steps: the apps, then the dial app named in their registry's menu, then the
// application menu. Each step needs the one before it to have succeeded, and what earlier steps
// wrote stays in place when a later one fails.
bool CVDevice::LoadBrackleySerialFlashXML(const TiXmlElement& root, const wxString& hardwareVersion,
                                          bool appMenuFirmware, Backend* backend, const wxString& baseDir,
                                          CVPackage* package, CVDeviceProgressCallbackHandler* progress,
                                          wxString& error)
{
    std::shared_ptr<CSRConfig> csr = GetCSRConfig();
    if (!csr)
        return false;
    bool ok = true;

    // The menu as the document gives it for the device itself.
    const TiXmlElement* deviceMenu = appMenuFirmware ? root.FirstChildElement("applicationMenu") : nullptr;

    // The apps, and with them the menu of the app registry.
    const TiXmlElement* highLevelMenu = nullptr;
    const TiXmlElement* sync = root.FirstChildElement("FlashSync");
    const TiXmlElement* add = sync ? sync->FirstChildElement("AddContainers") : nullptr;
    // Without FlashSync and AddContainers the registry menu stays null, so the dial app step is
    // skipped too and only the device-level menu can still be written.
    if (add) {
        if (std::unique_ptr<FlashIface> flash = GetSerialFlashIface(hardwareVersion)) {
            // store and front work on the bare flash pointer. They are declared inside its scope
            // and so are destroyed before it.
            FlashContainers store(flash.get());
            FlashContainersCommandElements front(&store);
            FlashContainersInsertInfoList insert(true);
            AppendContainerInfoList keep(true), remove(true);
            wxString message;
            // Prepare must run first: it receives the three lists that SyncFromAppXML then works
            // from, and it alone takes the backend, base directory and package. If it fails, the
            // sync is not started.
            if (!front.PrepareSyncFromAppXML(wxString(), add, backend, baseDir, package, &message, &insert, &keep,
                                             &remove)) {
                FailAsIs(error, "Failed PrepareSyncFromAppXML: " + message);
                ok = false;
            } else if (!front.SyncFromAppXML(wxString(), add, &message, &insert, &keep, &remove, progress)) {
                FailAsIs(error, "Failed SyncFromAppXML: " + message);
                ok = false;
            } else if (const TiXmlElement* registry = add->FirstChildElement("AppRegistry")) {
                // Points into the document and not into the flash objects, so it stays usable
                // after this block. It is set only when the sync succeeded.
                highLevelMenu = registry->FirstChildElement("orbitaApps");
            }
        }
    }

    // The dial app of the registry's menu.
    if (ok && highLevelMenu) {
        const TiXmlElement* dial = nullptr;
        wxString duplicate;
        // A false result is a failure whose text is in duplicate. A true result with dial still
        // null means the menu has no dial app, and the speed dial settings are then left alone.
        if (!FindDialApp(*highLevelMenu, &dial, &duplicate)) {
            FailAsIs(error, duplicate);
            ok = false;
        }
        if (ok && dial) {
            // These checks return at once, so neither the speed dial settings nor the application
            // menu is touched. Only the presence of the ID matters here; its value is not used.
            if (!dial->Attribute("ID")) {
                FailAsIs(error, "Missing ID on dialApp");
                return false;
            }
            const TiXmlElement* numberElement = dial->FirstChildElement("phoneNumber");
            if (!numberElement) {
                FailAsIs(error, "No phone number element");
                return false;
            }
            const char* number = numberElement->GetText();
            if (!number || !*number) {
                FailAsIs(error, "No phone number text");
                return false;
            }
            // "voiceDial" is a keyword and not a number: it switches the mode and leaves the
            // stored number as it is. Any other text is stored as the number.
            if (strcmp(number, "voiceDial") == 0) {
                if (!csr->SetSpeedDialMode(CSRConfig::e_speedDialVoiceDial)) {
                    FailAsIs(error, "Failed to set voice dial app mode to eVoiceDial");
                    ok = false;
                }
            } else if (!csr->SetStoredNumber(wxString::FromUTF8(number))) {
                FailAsIs(error, wxString::Format("Failed to set stored number to %s", wxString::FromUTF8(number)));
                ok = false;
            } else if (!csr->SetSpeedDialMode(CSRConfig::e_speedDialStoredNumber)) {
                FailAsIs(error, "Failed to set speed dial mode to stored number dial");
                ok = false;
            }
        }
    }

    // The application menu: written in one piece over the one there, and
    // only when the document carries one, so that a document without a
    // menu (or one the device refuses) leaves the device's menu as it was.
    if (ok && appMenuFirmware) {
        // Either menu would replace the whole menu on the device, so with both given the second
        // would wipe out the first. Apps and dial app have already been written when this returns.
        if (highLevelMenu && deviceMenu) {
            error += "Both applicationMenuFromHighLevel && applicationMenuDeviceLevel specified";
            CV_LOG_ERROR("applicationMenuFromHighLevel && applicationMenuDeviceLevel specified");
            return false;
        }
        if (highLevelMenu && !SetApplicationMenu(hardwareVersion, highLevelMenu, kMaxMenuClip)) {
            FailAsIs(error, "Failed to set applicationMenuFromHighLevel");
            ok = false;
        } else if (deviceMenu && !SetApplicationMenu(hardwareVersion, deviceMenu, kMaxMenuClip)) {
            FailAsIs(error, "Failed to set applicationMenuDeviceLevel");
            ok = false;
        }
    }
    return ok;
}
