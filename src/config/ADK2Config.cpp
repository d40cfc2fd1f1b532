/*
 * Reads and writes the settings of the ADK2 device family on top of CSRConfig, which gets the
 * connection. A logical key is turned into an address and size by one layout table, and the
 * accessors then work on whole keys or on bit fields inside them. The model, told from a
 * two-character code, decides which features exist and which setters are allowed. Names and link
 * keys hold one byte of content in the second byte of each two-byte word, so their readers and
 * writers must keep to the same packing.
 */
#include "config/ADK2Config.h"

#include "base/CVLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::unique_ptr<uint8_t[]>;

// Logical key -> address and size in the ADK2 family.
const CSRConfig::PsKeyLayout kAdk2Layout = {
    {0x0108, 40}, {0x0001, 8},  {0x225B, 2},  {0x225C, 4},  {0x225E, 8},  {0x2260, 2},  {0x226C, 8},
    {0x226E, 2},  {0x2273, 6},  {0x2276, 4},  {0x028A, 18}, {0x028B, 64}, {0x0291, 64}, {0x0292, 12},
    {0x0299, 12}, {0x029A, 64}, {0x029C, 16}, {0x02A8, 2},  {0x029F, 60}, {0x029F, 2},  {0x02A0, 18},
    {0, 0},       {0x02A2, 12}, {0x02A3, 8},  {0x02AB, 32}, {0x02AC, 2},  {0x02AD, 22}, {0x02AE, 20},
    {0x02AF, 4},  {0x02B3, 52}, {0x02B4, 62}, {0x02B5, 62}, {0x02B6, 62}, {0x02B7, 62}, {0x02B8, 62},
    {0x02B9, 62}, {0x02BA, 62}, {0x02BB, 62}, {0x25E6, 18}, {0x2637, 4},  {0x2638, 26}, {0x2639, 26},
    {0x263A, 26}, {0x263B, 26}, {0x263C, 26}, {0x263D, 26}, {0x263E, 26}, {0x263F, 26},
};

// In this family logical key 29 holds the device's own name.
constexpr CVDevice_ePsKey kNameKey = e_psKey_ConnectionHistory;

// Takes digits of either case and gives 0 to 15, or -1 for any other character, which callers must
// test before shifting the result.
int hexDigit(wxUniChar c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c.GetValue() - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c.GetValue() - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c.GetValue() - 'A' + 10);
    return -1;
}

} // namespace

ADK2Config::ADK2Config(const std::string& deviceId, CVDevicePSKeyRW* connection)
    : CSRConfig(connection), m_deviceId(deviceId)
{
}

ADK2Config::~ADK2Config() = default;

bool ADK2Config::GetPsKeyInfo(const char*, CVDevice_ePsKey key, unsigned int* address, unsigned int* size)
{
    // One table serves the whole family, so the device id argument is ignored.
    return LookUpPsKey(kAdk2Layout, key, address, size);
}

// ---------------------------------------------------------------- models

bool ADK2Config::IsSorrelin() { return IsModel("0E"); }
bool ADK2Config::IsFennick() { return IsModel("0D"); }
bool ADK2Config::IsOstrel() { return IsModel("0F"); }
bool ADK2Config::IsMarlet() { return IsModel("0C"); }
// The overloads with an argument judge a given string instead of the connected device. Only its
// first two characters count and case matters: "0E12" matches, "0e12" does not.
bool ADK2Config::IsSorrelin(const wxString& v) { return v.Left(2) == "0E"; }
bool ADK2Config::IsFennick(const wxString& v) { return v.Left(2) == "0D"; }
bool ADK2Config::IsOstrel(const wxString& v) { return v.Left(2) == "0F"; }
bool ADK2Config::IsMarlet(const wxString& v) { return v.Left(2) == "0C"; }

bool ADK2Config::IsHeadset() { return IsFennick(); }

// A Marlet is neither a headset nor a speaker here, so code that branches on these two tests needs
// a case for it.
bool ADK2Config::IsSpeaker() { return IsSorrelin() || IsOstrel(); }

bool ADK2Config::IsPointOfSaleFirmware()
{
    // The model is tested first, so the bit is read only on a Sorrelin; on other models the answer
    // is false without a look at the key.
    return IsSorrelin() && ReadPSKeyBitfieldUInt(e_psKey_FirmwareVersion, 0, 1, 1) == 1;
}

bool ADK2Config::HasSerialFlash(wxString) { return IsSorrelin() || IsFennick(); }

bool ADK2Config::HasLogging() { return !IsDobbinHW(); }

wxString ADK2Config::GetFirmwareMarketingVersion()
{
    // The seventh and eighth characters become major and minor: a version of "0E000012" gives
    // "1.2". A shorter string gives an empty result.
    const wxString firmware = GetFirmwareVersion();
    if (firmware.length() < 8)
        return wxString();
    return firmware.Mid(6, 1) + "." + firmware.Mid(7, 1);
}

// ---------------------------------------------------------------- friendly name

wxString ADK2Config::GetFriendlyName() { return GetFriendlyName(kNameKey); }

bool ADK2Config::SetFriendlyName(const wxString& name)
{
    // The name goes to two keys, the family's own first. If that write fails the second is not
    // tried; if only the second fails, the result is false although the first key already holds
    // the new name.
    return SetFriendlyName(kNameKey, name) && CSRConfig::SetFriendlyName(e_psKey_FriendlyName, name);
}

wxString ADK2Config::GetFriendlyName(CVDevice_ePsKey key)
{
    // Each word carries one byte of UTF-8 in its second byte, and the first byte of the word is
    // ignored. A word whose second byte is zero ends the name, so 00 41 00 62 00 00 reads as "Ab".
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(key, &len));
    if (!bytes || len < 2)
        return wxString();
    const unsigned words = len / 2;
    std::string text;
    bool terminated = false;
    for (unsigned k = 0; k < words; ++k) {
        if (bytes[2 * k + 1] == 0) {
            terminated = true;
            break;
        }
        text += static_cast<char>(bytes[2 * k + 1]);
    }
    // Without a terminator the last word is given up, as if the terminator stood there: 26 full
    // words yield 25 bytes of text.
    if (!terminated) {
        CV_LOG_WARNING("Corvane device friendly name missing NULL-terminator, adding one.");
        text.resize(words - 1);
    }
    return wxString::FromUTF8(text.data(), text.size());
}

bool ADK2Config::SetFriendlyName(CVDevice_ePsKey key, const wxString& name)
{
    const unsigned size = GetNumBytesOfPsKey(key);
    if (size < 2)
        return false;
    // One word is set aside for the terminator, so a key of 52 bytes takes at most 25 bytes of
    // UTF-8. The limit counts bytes, not characters; accented letters use up more than one.
    const std::string utf8 = Utf8Within(name, size / 2 - 1);
    // The buffer starts zeroed, which supplies both the first byte of each word and the closing
    // zero word. Only the text and its terminator are written, not the full size of the key.
    std::vector<uint8_t> bytes(2 * utf8.size() + 2, 0);
    for (size_t k = 0; k < utf8.size(); ++k)
        bytes[2 * k + 1] = static_cast<uint8_t>(utf8[k]);
    return WritePSKeyBytes(key, bytes.data(), static_cast<unsigned>(bytes.size()), nullptr);
}

// ---------------------------------------------------------------- settings

bool ADK2Config::GetA2dpEnabled() { return ReadPSKeyBitfieldUInt(e_psKey_FeatureFlags, 5, 10, 10) == 1; }

bool ADK2Config::SetA2dpEnabled(bool enabled)
{
    return WritePSKeyBitfieldUInt(e_psKey_FeatureFlags, 5, 10, 10, enabled ? 1 : 0);
}

CSRConfig::eHeadsetButtonMode ADK2Config::GetHeadsetButtonMode()
{
    // A clear bit 11 means mute toggle and a set one volume adjustment; the setter must use the
    // same polarity.
    return ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 11, 11) == 0 ? e_buttonMuteToggle
                                                                              : e_buttonVolumeAdjustment;
}

bool ADK2Config::SetHeadsetButtonMode(eHeadsetButtonMode mode)
{
    // Only headsets accept this setting, and a mode other than these two is refused before
    // anything is written. The getter makes no such model check.
    if (!IsHeadset() || (mode != e_buttonVolumeAdjustment && mode != e_buttonMuteToggle))
        return false;
    return WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 11, 11, mode == e_buttonVolumeAdjustment ? 1 : 0);
}

bool ADK2Config::GetAACEnabled() { return ReadPSKeyBitfieldUInt(e_psKey_FeatureFlags, 5, 6, 6) == 1; }

bool ADK2Config::SetAACEnabled(bool enabled)
{
    return WritePSKeyBitfieldUInt(e_psKey_FeatureFlags, 5, 6, 6, enabled ? 1 : 0);
}

CSRConfig::eSpeedDialMode ADK2Config::GetSpeedDialMode()
{
    // The field is two bits wide, so it can also hold 2 or 3; both are reported as no speed dial.
    switch (ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 2, 1)) {
    case 0:
        return e_speedDialVoiceDial;
    case 1:
        return e_speedDialStoredNumber;
    default:
        return e_speedDialNone;
    }
}

bool ADK2Config::SetSpeedDialMode(eSpeedDialMode mode)
{
    // There is no stored value for "none", so it is refused rather than written as one of the
    // other modes.
    if (mode == e_speedDialNone)
        return false;
    return WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 2, 1, mode == e_speedDialStoredNumber ? 1 : 0);
}

ADK2Config::eMFBDoubleTripleMode ADK2Config::GetMFBDoubleTripleMode()
{
    return ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 9, 9) == 1 ? e_mfbRedial : e_mfbNextPrevTrack;
}

bool ADK2Config::SetMFBDoubleTripleMode(eMFBDoubleTripleMode mode)
{
    // Writing is limited to the Sorrelin, while the getter reads the bit on any model.
    if (!IsSorrelin() || (mode != e_mfbNextPrevTrack && mode != e_mfbRedial))
        return false;
    return WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 9, 9, mode == e_mfbRedial ? 1 : 0);
}

bool ADK2Config::GetWidebandSpeechEnabled() { return ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 8, 8) == 1; }

bool ADK2Config::SetWidebandSpeechEnabled(bool enabled)
{
    return WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 8, 8, enabled ? 1 : 0);
}

bool ADK2Config::GetTuskEnabled() { return ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 7, 7) == 1; }

bool ADK2Config::SetTuskEnabled(bool enabled)
{
    return WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 7, 7, enabled ? 1 : 0);
}

bool ADK2Config::GetEnhancedLocatorEnabled()
{
    return ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 5, 5) == 1;
}

bool ADK2Config::SetEnhancedLocatorEnabled(bool enabled)
{
    return WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 5, 5, enabled ? 1 : 0);
}

wxString ADK2Config::GetCustomEQ()
{
    return wxString::Format("%u", ReadPSKeyBitfieldUInt(e_psKey_MotionAudioFlags, 1, 3, 0));
}

bool ADK2Config::SetCustomEQ(const wxString& value)
{
    // At most two digits are taken, which keeps the sum below 100 before the range check. "07" is
    // accepted as 7.
    if (value.empty() || value.length() > 2)
        return false;
    unsigned number = 0;
    for (wxUniChar c : value) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<unsigned>(c.GetValue() - '0');
    }
    // The field is four bits wide (3 to 0), so 15 is the largest value it can hold; "16" is
    // refused.
    if (number > 15)
        return false;
    return WritePSKeyBitfieldUInt(e_psKey_MotionAudioFlags, 1, 3, 0, number);
}

unsigned int ADK2Config::GetPromptAndToneVolume()
{
    return ReadPSKeyBitfieldUInt(e_psKey_PromptVolume, 0, 15, 8);
}

bool ADK2Config::SetPromptAndToneVolume(unsigned int volume)
{
    // The volume fills the eight bits 15 to 8, so 255 is the limit.
    if (volume > 0xFF)
        return false;
    return WritePSKeyBitfieldUInt(e_psKey_PromptVolume, 0, 15, 8, volume);
}

bool ADK2Config::SilenceIsPromptVolume(bool* usesVolume)
{
    // Decides which of two stores holds silent mode, so the getter and the setter must both ask
    // here. A Sorrelin up to 1.1 and a Fennick up to 1.0 use the volume; a Sorrelin at 1.2 uses
    // the flag. The small margin keeps a version of exactly 1.1 on the volume side despite
    // floating-point rounding. When the version cannot be read the result is false and *usesVolume
    // is left unset.
    double marketing = 0;
    if (!GetFirmwareMarketingVersionValue(marketing))
        return false;
    // Early firmware of these two models silences prompts by their volume.
    *usesVolume = (IsSorrelin() && marketing <= 1.1 + 1e-9) || (IsFennick() && marketing <= 1.0 + 1e-9);
    return true;
}

bool ADK2Config::GetSilentMode()
{
    bool usesVolume = false;
    // False here means the version could not be read, which a caller cannot tell apart from silent
    // mode being off.
    if (!SilenceIsPromptVolume(&usesVolume))
        return false;
    if (usesVolume)
        return GetPromptAndToneVolume() == 0;
    return ReadPSKeyBitfieldUInt(e_psKey_MotionAudioFlags, 0, 15, 15) == 1;
}

bool ADK2Config::SetSilentMode(bool silent)
{
    bool usesVolume = false;
    if (!SilenceIsPromptVolume(&usesVolume))
        return false;
    // Silence overwrites the volume itself, so leaving silent mode sets 15 whatever the volume was
    // before.
    if (usesVolume)
        return SetPromptAndToneVolume(silent ? 0 : 15);
    return WritePSKeyBitfieldUInt(e_psKey_MotionAudioFlags, 0, 15, 15, silent ? 1 : 0);
}

wxString ADK2Config::GetBLELinkKey()
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(e_psKey_BLELinkKey, &len));
    // Eight words are expected, each with one key byte in its second byte; any other length gives
    // an empty string.
    if (!bytes || len != 16)
        return wxString();
    wxString text;
    for (unsigned k = 0; k < 8; ++k)
        text += wxString::Format("%02x", bytes[2 * k + 1]);
    return text;
}

bool ADK2Config::SetBLELinkKey(const wxString& key)
{
    // Sixteen hex digits make eight key bytes: a leading "0A" is stored as the word 00 0A and
    // reads back as "0a".
    if (key.length() != 16)
        return false;
    uint8_t bytes[16] = {};
    for (unsigned k = 0; k < 8; ++k) {
        const int high = hexDigit(key[2 * k]), low = hexDigit(key[2 * k + 1]);
        // All digits are checked before the write below, so a malformed key leaves the stored one
        // as it was.
        if (high < 0 || low < 0)
            return false;
        bytes[2 * k + 1] = static_cast<uint8_t>(high << 4 | low);
    }
    return WritePSKeyBytes(e_psKey_BLELinkKey, bytes, sizeof bytes, nullptr);
}

// ---------------------------------------------------------------- usage counters

bool ADK2Config::ClearEnabledCounters(CVDevice_ePsKey key)
{
    // The null pointers ask only whether the layout has this key.
    if (!GetPsKeyInfo(nullptr, key, nullptr, nullptr))
        return false;
    // Held from the read to the write, so no other holder of this lock can change the counters in
    // between. A std::mutex is not recursive: callers must not hold it already.
    std::lock_guard<std::mutex> guard(m_settingsLock);
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(key, &len));
    // With no content to clear, the call counts as a success.
    if (!bytes || len < 2)
        return true;
    // Words of 0xFFFF keep their value and the others become zero: FF FF 00 12 turns into FF FF 00
    // 00. A last odd byte would stay unchanged.
    for (unsigned i = 0; i + 1 < len; i += 2)
        if (!(bytes[i] == 0xFF && bytes[i + 1] == 0xFF))
            bytes[i] = bytes[i + 1] = 0;
    return WritePSKeyBytes(key, bytes.get(), len, nullptr);
}

bool ADK2Config::ResetLogging()
{
    // Every step runs and keeps its own result before they are combined; joining the calls
    // directly with && would skip the rest after the first failure.
    const bool counters = ClearEnabledCounters(e_psKey_UsageCounters);
    const bool timers = ClearEnabledCounters(e_psKey_UsageTimers);
    const bool failure1 = ErasePSKey(e_psKey_FailureRecord1);
    const bool failure2 = ErasePSKey(e_psKey_FailureRecord2);
    return counters && timers && failure1 && failure2;
}
