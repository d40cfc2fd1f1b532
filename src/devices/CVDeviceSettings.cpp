// The single settings of a device by name: each one a bit field in word 0 of
// a logical key, read and written through the device's bit-field access
// (a key that cannot be read reads as 0; a setter writes the whole key back
// under the configuration's settings lock).
#include "devices/CVDevice.h"

#include "base/CVLog.h"

bool CVDevice::GetFlag(CVDevice_ePsKey key, unsigned int bit) { return ReadPSKeyBitfieldUInt(key, 0, bit, bit) == 1; }

bool CVDevice::SetFlag(CVDevice_ePsKey key, unsigned int bit, bool on)
{
    return WritePSKeyBitfieldUInt(key, 0, bit, bit, on ? 1 : 0);
}

bool CVDevice::GetVoiceCallerIDMode() { return GetFlag(e_psKey_VoicePromptFlags, 14); }
bool CVDevice::SetVoiceCallerIDMode(bool on) { return SetFlag(e_psKey_VoicePromptFlags, 14, on); }
bool CVDevice::GetVoiceAnnouncementMode() { return GetFlag(e_psKey_VoicePromptFlags, 15); }
bool CVDevice::SetVoiceAnnouncementMode(bool on) { return SetFlag(e_psKey_VoicePromptFlags, 15, on); }
bool CVDevice::GetMultipointSetting() { return GetFlag(e_psKey_ButtonDialLinkFlags, 0); }
bool CVDevice::SetMultipointSetting(bool on) { return SetFlag(e_psKey_ButtonDialLinkFlags, 0, on); }
bool CVDevice::GetTapTapMode() { return GetFlag(e_psKey_MotionAudioFlags, 11); }
bool CVDevice::SetTapTapMode(bool on) { return SetFlag(e_psKey_MotionAudioFlags, 11, on); }
bool CVDevice::GetShakeShakeMode() { return GetFlag(e_psKey_MotionAudioFlags, 12); }
bool CVDevice::SetShakeShakeMode(bool on) { return SetFlag(e_psKey_MotionAudioFlags, 12, on); }
bool CVDevice::GetMultiShakeMode() { return GetFlag(e_psKey_MotionAudioFlags, 13); }
bool CVDevice::SetMultiShakeMode(bool on) { return SetFlag(e_psKey_MotionAudioFlags, 13, on); }
bool CVDevice::GetAutoEnumerationMode() { return GetFlag(e_psKey_ButtonDialLinkFlags, 14); }
bool CVDevice::SetAutoEnumerationMode(bool on) { return SetFlag(e_psKey_ButtonDialLinkFlags, 14, on); }

unsigned int CVDevice::GetSPPMode() { return ReadPSKeyBitfieldUInt(e_psKey_SPPMode, 0, 1, 0); }

bool CVDevice::SetSPPMode(unsigned int mode)
{
    // A mode that does not exist is not turned into one that does.
    return WritePSKeyBitfieldUInt(e_psKey_SPPMode, 0, 1, 0, mode);
}

bool CVDevice::GetAVRCPVolumeSync()
{
    if (!IsQuennel() && !IsADK2())
        return false;
    return GetFlag(e_psKey_ButtonDialLinkFlags, 12);
}

bool CVDevice::SetAVRCPVolumeSync(bool on)
{
    if (!IsQuennel() && !IsADK2())
        return !on;
    return SetFlag(e_psKey_ButtonDialLinkFlags, 12, on);
}

bool CVDevice::Is3DCapable() { return IsSpeaker() && GetFlag(e_psKey_ButtonDialLinkFlags, 10); }

bool CVDevice::Get3DEnabled() { return UsesVersion2Format() && GetFlag(e_psKey_MotionAudioFlags, 0); }

bool CVDevice::Set3DEnabled(bool on)
{
    if (!UsesVersion2Format())
        return false;
    return SetFlag(e_psKey_MotionAudioFlags, 0, on);
}

bool CVDevice::IsCompressorConfigurable()
{
    if (IsTrisk()) {
        // Model "07" firmware carries a configurable compressor from these dates on.
        const wxDateTime firmware = GetFirmwareDate(), dsp = GetDSPDate();
        return firmware.IsValid() && dsp.IsValid() && !firmware.IsEarlierThan(wxDateTime(18, wxDateTime::Aug, 2011)) &&
               !dsp.IsEarlierThan(wxDateTime(9, wxDateTime::Aug, 2011));
    }
    if (IsTriskPlus())
        return Is3DCapable();
    return false;
}

bool CVDevice::GetCompressorEnabled()
{
    if (!IsCompressorConfigurable()) {
        CV_LOG_WARNING("Trying to read compressor setting from fw that doesn't support it");
        return false;
    }
    return GetFlag(e_psKey_MotionAudioFlags, 1);
}

bool CVDevice::SetCompressorEnabled(bool on)
{
    if (!IsCompressorConfigurable()) {
        CV_LOG_WARNING("Cannot configure compressor - fw too old");
        return false;
    }
    return SetFlag(e_psKey_MotionAudioFlags, 1, on);
}
