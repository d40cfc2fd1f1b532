// Paired-device records of the ADK2 family: a 26-byte record and a separate
// name key per device, 32 bytes of attributes for all eight, and a 4-byte
// connection history of device indices (15: empty position).
#include "config/ADK2Config.h"

#include "base/CVLog.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::unique_ptr<uint8_t[]>;

// The parts sit at fixed offsets: the address in bytes 0 to 5, the trusted flag in byte 7, the
// link type in byte 9 and the 16-byte link key in bytes 10 to 25. The readers and
// CreatePairedDevicePSKeyBytes both rely on these offsets, so change them together.
constexpr unsigned kRecordLength = 26;
// A name takes one 16-bit word per UTF-8 byte. 62 bytes are 31 words: 30 for the name and a last
// one that stays zero.
constexpr unsigned kNameKeyLength = 62;
constexpr unsigned kMaxNameBytes = 30;
// Four bytes for each of the eight devices, so device i starts at byte 4 * i.
constexpr unsigned kAttributesLength = 32;
// The history stores each index in four bits. 15 fits there and lies outside the device indices 0
// to 7.
constexpr uint8_t kEmptyPosition = 15;

} // namespace

CVDevice_ePsKey ADK2Config::GetPsKeyForPairedDevice(unsigned int index)
{
    // Adding the index to the base key is valid only within the run of paired-device keys, so a
    // larger index gives -1 instead of some unrelated key.
    if (index >= kMaxPairedDevices)
        return static_cast<CVDevice_ePsKey>(-1);
    return static_cast<CVDevice_ePsKey>(e_psKey_ADK2PairedDevice0 + index);
}

CVDevice_ePsKey ADK2Config::GetPsKeyForPairedDeviceName(unsigned int index)
{
    // Names use a different base key from the records, with the same index and the same -1 for a
    // bad one.
    if (index >= kMaxPairedDevices)
        return static_cast<CVDevice_ePsKey>(-1);
    return static_cast<CVDevice_ePsKey>(e_psKey_PairedDevice0 + index);
}

// ---------------------------------------------------------------- history

uint8_t* ADK2Config::GetDeviceConnectionPrioritiesForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    // Positions that cannot be decoded are empty, never "device 0".
    uint8_t* entries = new uint8_t[kMaxPairedDevices];
    memset(entries, kEmptyPosition, kMaxPairedDevices);
    if (!bytes) {
        CV_LOG_WARNING("Cannot get device connection priorities - pskey bytes are null\n");
        return entries;
    }
    // Four bytes hold all eight positions. A longer key is accepted and its extra bytes are
    // ignored.
    if (len < 4) {
        CV_LOG_WARNING("Cannot get device connection priorities - expected at least 4 bytes\n");
        return entries;
    }
    // k ^ 1 swaps the two bytes of each 16-bit word, and the low half of a byte is the earlier
    // position. Bytes 32 10 FF FF (hex) give 0, 1, 2, 3 and then four empty positions.
    for (unsigned k = 0; k < 4; ++k) {
        const uint8_t b = bytes[k ^ 1];
        entries[2 * k] = b & 0x0F;
        entries[2 * k + 1] = b >> 4;
    }
    return entries;
}

bool ADK2Config::ReadConnectionHistory(unsigned int indices[kMaxPairedDevices])
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(e_psKey_ADK2ConnectionHistory, &len));
    // Only an unreadable key is a failure. A key that is too short still returns true, with every
    // position set to kNoPairedDevice.
    if (!bytes)
        return false;
    Bytes entries(GetDeviceConnectionPrioritiesForPSKeyBytes(bytes.get(), len));
    // An entry is the device index itself; 15 marks an empty position.
    for (unsigned k = 0; k < kMaxPairedDevices; ++k) {
        CV_LOG_DEBUG("deviceConnectionHistory[%d] = %d\n", static_cast<int>(k), static_cast<int>(entries[k]));
        // The values 8 to 14 name no device either, so they are treated like 15 and no caller
        // receives an index past the last device.
        indices[k] = entries[k] < kMaxPairedDevices ? entries[k] : kNoPairedDevice;
    }
    return true;
}

uint8_t* ADK2Config::GetPSKeyBytesForDeviceConnectionPriorities(const uint8_t* entries)
{
    if (!entries)
        return nullptr;
    // The exact inverse of the decoding above, using the same byte swap. The caller must pass
    // eight entries and owns the four returned bytes.
    uint8_t* bytes = new uint8_t[4];
    for (unsigned k = 0; k < 4; ++k)
        bytes[k ^ 1] = static_cast<uint8_t>((entries[2 * k + 1] & 0x0F) << 4 | (entries[2 * k] & 0x0F));
    return bytes;
}

bool ADK2Config::WritePairedDeviceConnectionHistory(unsigned int count)
{
    // Count may be 0, which writes a history of empty positions only; more than eight is refused
    // before anything is written.
    if (count > kMaxPairedDevices)
        return false;
    // The order written is simply 0, 1, 2 and so on, so the devices must already be stored at
    // indices 0 to count - 1 in the wanted order. A count of 3 writes the bytes F2 10 FF FF.
    uint8_t entries[kMaxPairedDevices];
    for (unsigned k = 0; k < kMaxPairedDevices; ++k)
        entries[k] = k < count ? static_cast<uint8_t>(k) : kEmptyPosition;
    Bytes bytes(GetPSKeyBytesForDeviceConnectionPriorities(entries));
    return WritePSKeyBytes(e_psKey_ADK2ConnectionHistory, bytes.get(), 4, nullptr);
}

// ---------------------------------------------------------------- records

uint8_t* ADK2Config::GetPairedDeviceBTAddressBytesForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    // The address comes first in the record, so six bytes are enough even when the rest is absent.
    // The copy belongs to the caller.
    if (!bytes || len < 6)
        return nullptr;
    uint8_t* a = new uint8_t[6];
    memcpy(a, bytes, 6);
    return a;
}

uint8_t* ADK2Config::GetPSKeyBytesForPairedDeviceBTAddressBytes(const uint8_t* address)
{
    if (!address)
        return nullptr;
    uint8_t* a = new uint8_t[6];
    memcpy(a, address, 6);
    return a;
}

uint8_t* ADK2Config::GetPairedDeviceLinkKeyForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    // The loop reads up to byte 25, so a shorter record gives null rather than a partial key.
    if (!bytes || len < kRecordLength)
        return nullptr;
    uint8_t* key = new uint8_t[kLinkKeyLength];
    // The key is stored with its byte pairs in reverse order, while the two bytes within a pair
    // keep theirs: key bytes 0 and 1 come from record bytes 24 and 25, key bytes 14 and 15 from 10
    // and 11.
    for (unsigned j = 0; j < kLinkKeyLength / 2; ++j) {
        key[2 * j] = bytes[24 - 2 * j];
        key[2 * j + 1] = bytes[25 - 2 * j];
    }
    return key;
}

uint8_t ADK2Config::GetPairedDeviceTrustedRecordForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    // A result of 0 can mean a stored 0 or a record too short to hold the byte.
    return bytes && len >= 8 ? bytes[7] : 0;
}

uint8_t ADK2Config::GetPairedDeviceLinkTypeForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    return bytes && len >= 10 ? bytes[9] : 0;
}

wxString ADK2Config::GetPairedDeviceName(unsigned int index, const uint8_t*, unsigned int)
{
    // The record bytes passed in go unused, because the name has its own key and is read from the
    // device here.
    if (index >= kMaxPairedDevices)
        return wxString();
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(GetPsKeyForPairedDeviceName(index), &len));
    if (!bytes)
        return wxString();
    // WritePairedDevice puts the name in the odd bytes, hence the start at 1 and the count of len
    // / 2, which is 31 for a full key.
    return DecodeRecordName(bytes.get(), len, 1, len / 2);
}

wxString ADK2Config::GetPairedDeviceName(unsigned int index) { return GetPairedDeviceName(index, nullptr, 0); }

uint8_t* ADK2Config::CreatePairedDevicePSKeyBytes(unsigned int* len, const uint8_t* address, const uint8_t* linkKey,
                                                  uint8_t linkType, uint8_t trusted)
{
    // Cleared before the checks so that a null result comes with length 0.
    if (len)
        *len = 0;
    if (!len || !address || !linkKey)
        return nullptr;
    // On this hardware the lowest trusted bit is set whatever the caller passed, and link type 3
    // is stored as 4. A record read back can therefore differ from the values given.
    if (IsDobbinHW()) {
        trusted |= 1;
        if (linkType == 3)
            linkType = 4;
    }
    // The parentheses zero the array, which matters for bytes 6 and 8 because nothing below sets
    // them.
    uint8_t* record = new uint8_t[kRecordLength]();
    memcpy(record, address, 6);
    record[7] = trusted;
    record[9] = linkType;
    // Same pair reversal as in GetPairedDeviceLinkKeyForPSKeyBytes, so a key written here reads
    // back unchanged.
    for (unsigned j = 0; j < kLinkKeyLength / 2; ++j) {
        record[24 - 2 * j] = linkKey[2 * j];
        record[25 - 2 * j] = linkKey[2 * j + 1];
    }
    *len = kRecordLength;
    return record;
}

bool ADK2Config::WritePairedDevice(unsigned int index, const uint8_t* address, const uint8_t* linkKey,
                                   uint8_t linkType, uint8_t trusted, wxString name)
{
    if (index >= kMaxPairedDevices)
        return false;
    unsigned len = 0;
    Bytes record(CreatePairedDevicePSKeyBytes(&len, address, linkKey, linkType, trusted));
    // The record goes first; if it cannot be built or written, the stored name is left as it was.
    if (!record || !WritePSKeyBytes(GetPsKeyForPairedDevice(index), record.get(), len, nullptr))
        return false;
    if (name.empty()) {
        // A name left from the device that had this index before would
        // show under the new one.
        ErasePSKey(GetPsKeyForPairedDeviceName(index));
        return true;
    }
    // The limit also protects the buffer below: 30 bytes end at offset 59 of 62.
    const std::string utf8 = Utf8Within(name, kMaxNameBytes);
    // The full zero-padded key is written, so a short name leaves no tail of a longer one. "AB"
    // becomes 00 41 00 42 followed by zeros.
    uint8_t buffer[kNameKeyLength] = {};
    for (size_t k = 0; k < utf8.size(); ++k)
        buffer[2 * k + 1] = static_cast<uint8_t>(utf8[k]);
    return WritePSKeyBytes(GetPsKeyForPairedDeviceName(index), buffer, sizeof buffer, nullptr);
}

bool ADK2Config::ErasePairedDevice(unsigned int index)
{
    if (index >= kMaxPairedDevices)
        return false;
    // Both erases run before the results are combined, so a failure on the record does not leave
    // the name untried.
    const bool record = ErasePSKey(GetPsKeyForPairedDevice(index));
    const bool name = ErasePSKey(GetPsKeyForPairedDeviceName(index));
    return record && name;
}

// ---------------------------------------------------------------- attributes

unsigned int ADK2Config::GetPairedDeviceHfpVolumeForPSKeyBytes(bool, unsigned int index, const uint8_t* bytes,
                                                              unsigned int len, bool)
{
    // The two unnamed bool parameters select layouts elsewhere in the interface; here they have no
    // effect, since the attributes are always read as one 32-byte block.
    if (!AttributeArgsOk("hfp volume", true, index, bytes, len, kAttributesLength))
        return 0;
    // The first byte of a device is shared: bits 0 to 3 hold this volume, bit 4 the hands-free
    // flag, bit 5 A2DP selected, bit 6 A2DP peer and bit 7 reboot disconnected.
    return bytes[4 * index] & 0x0F;
}

CSRConfig::ePairedDeviceHfpProfileType ADK2Config::GetPairedDeviceHfpProfileTypeForPSKeyBytes(
    bool, unsigned int index, const uint8_t* bytes, unsigned int len, bool)
{
    if (!AttributeArgsOk("hfp profile", true, index, bytes, len, kAttributesLength))
        return e_hfpNoProfile;
    // One bit cannot tell the profiles apart, so a device saved with e_hfpHeadsetProfile reads
    // back as e_hfpHandsfree15Profile.
    return (bytes[4 * index] & 0x10) ? e_hfpHandsfree15Profile : e_hfpNoProfile;
}

unsigned int ADK2Config::GetPairedDeviceA2dpVolumeForPSKeyBytes(unsigned int index, const uint8_t* bytes,
                                                               unsigned int len, bool)
{
    if (!AttributeArgsOk("a2dp volume", false, index, bytes, len, kAttributesLength))
        return 0;
    return bytes[4 * index + 1] >> 4;
}

bool ADK2Config::GetPairedDeviceA2dpSelectedForPSKeyBytes(unsigned int index, const uint8_t* bytes,
                                                          unsigned int len, bool)
{
    return AttributeArgsOk("a2dp_selected", false, index, bytes, len, kAttributesLength) &&
           (bytes[4 * index] & 0x20) != 0;
}

bool ADK2Config::GetPairedDeviceA2dpPeerForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len)
{
    return AttributeArgsOk("a2dp_peer", false, index, bytes, len, kAttributesLength) &&
           (bytes[4 * index] & 0x40) != 0;
}

bool ADK2Config::GetPairedDeviceRebootDisconnectedForPSKeyBytes(unsigned int index, const uint8_t* bytes,
                                                                unsigned int len)
{
    return AttributeArgsOk("headset_reboot_disconnected", false, index, bytes, len, kAttributesLength) &&
           (bytes[4 * index] & 0x80) != 0;
}

uint16_t ADK2Config::GetPairedDeviceA2dpEQForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len)
{
    if (!AttributeArgsOk("a2dp_EQ", false, index, bytes, len, kAttributesLength))
        return 0;
    // High byte first: 01 02 gives 258.
    return static_cast<uint16_t>(bytes[4 * index + 2] << 8 | bytes[4 * index + 3]);
}

uint8_t* ADK2Config::GetPSKeyBytesForPairedDeviceAttributes(const unsigned int* hfpVolumes,
                                                            const ePairedDeviceHfpProfileType* profileTypes,
                                                            const unsigned int* a2dpVolumes, const bool* a2dpSelected,
                                                            const bool* a2dpPeers, const uint16_t* a2dpEqualisers,
                                                            const bool* rebootDisconnected)
{
    // Every array must hold eight entries, because the loop below reads them all and the key is
    // always rebuilt whole.
    if (!hfpVolumes || !profileTypes || !a2dpVolumes || !a2dpSelected || !a2dpPeers || !a2dpEqualisers ||
        !rebootDisconnected)
        return nullptr;
    uint8_t* bytes = new uint8_t[kAttributesLength]();
    for (unsigned i = 0; i < kMaxPairedDevices; ++i) {
        const unsigned type = static_cast<unsigned>(profileTypes[i]);
        const bool hfp = type == e_hfpHeadsetProfile || type == e_hfpHandsfree15Profile;
        if (type == e_hfpHeadsetProfile)
            CV_LOG_INFO("migrating hfp setting from 2009 sdk\n");
        // Volumes keep only their low four bits, so 16 would be stored as 0. HFP volume 10 with
        // hands-free and A2DP selected gives 3A; an A2DP volume of 12 and equaliser 0x0102
        // complete the device as C0 01 02.
        bytes[4 * i] = static_cast<uint8_t>((rebootDisconnected[i] ? 0x80 : 0) | (a2dpPeers[i] ? 0x40 : 0) |
                                            (a2dpSelected[i] ? 0x20 : 0) | (hfp ? 0x10 : 0) |
                                            (hfpVolumes[i] & 0x0F));
        bytes[4 * i + 1] = static_cast<uint8_t>((a2dpVolumes[i] & 0x0F) << 4);
        bytes[4 * i + 2] = static_cast<uint8_t>(a2dpEqualisers[i] >> 8);
        bytes[4 * i + 3] = static_cast<uint8_t>(a2dpEqualisers[i]);
    }
    return bytes;
}

bool ADK2Config::WritePairedDevicesAttributes(const unsigned int* hfpVolumes,
                                              const ePairedDeviceHfpProfileType* profileTypes,
                                              const unsigned int* a2dpVolumes, const bool* a2dpSelected,
                                              const uint8_t*, const bool* a2dpPeers, const uint16_t* a2dpEqualisers,
                                              const bool* rebootDisconnected, bool, bool)
{
    // The endpoint IDs and both layout flags have no place in this format and are ignored. Since
    // all eight devices are overwritten, callers must supply the current values of those they do
    // not mean to change.
    Bytes bytes(GetPSKeyBytesForPairedDeviceAttributes(hfpVolumes, profileTypes, a2dpVolumes, a2dpSelected, a2dpPeers,
                                                       a2dpEqualisers, rebootDisconnected));
    if (!bytes)
        return false;
    return WritePSKeyBytes(e_psKey_PairedDeviceAttributes, bytes.get(), kAttributesLength, nullptr);
}
