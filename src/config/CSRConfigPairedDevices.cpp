// Paired-device records of the CSR family: one record key per device
// (address, link key, trust and link-type bytes, name), one key of audio
// attributes for all eight, and the connection history that ranks them.
#include "config/CSRConfig.h"

#include "base/CVLog.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

using Bytes = std::unique_ptr<uint8_t[]>;

// Each byte value sits in the low half of a big-endian word, hence the odd offsets. Words 0 to 3
// hold the address, 4 to 19 the link key, 20 the trusted byte, 21 the link type and 22 onward the
// name, so 86 bytes leave (86 - 44) / 2 = 21 name slots.
constexpr unsigned kRecordLength = 86;
constexpr unsigned kRecordLengthWithoutName = 44;
constexpr unsigned kLinkKeyAt = 9;
constexpr unsigned kTrustedAt = 41;
constexpr unsigned kLinkTypeAt = 43;
constexpr unsigned kNameAt = 45;

} // namespace

// The reader and the writer of the history both choose their form here. If they disagreed, ranks
// would be decoded from the wrong bytes.
bool CSRConfig::UsesHistoryFormat2010() { return Is2010SDK() || IsDobbinHW(); }

CVDevice_ePsKey CSRConfig::GetPsKeyForPairedDevice(unsigned int index)
{
    // Without this check the sum below would name whatever logical key follows the eight record
    // keys, and a caller could read or overwrite an unrelated one.
    if (index >= kMaxPairedDevices)
        return static_cast<CVDevice_ePsKey>(-1);
    return static_cast<CVDevice_ePsKey>(e_psKey_PairedDevice0 + index);
}

// ---------------------------------------------------------------- history

uint8_t* CSRConfig::GetDeviceConnectionPrioritiesForPSKeyBytes(const uint8_t* bytes, unsigned int len,
                                                               bool format2010)
{
    // The array starts zeroed and 0 means an empty position, so a short or missing key yields
    // empty ranks. The result is never null, and the caller must delete[] it.
    uint8_t* entries = new uint8_t[kMaxPairedDevices]();
    if (!bytes) {
        CV_LOG_WARNING("Cannot get device connection priorities - pskey bytes are null\n");
        return entries;
    }
    if (format2010) {
        // One word per position, with the entry in the low four bits of its low byte. A key
        // shorter than 16 bytes fills just the positions it covers.
        for (unsigned k = 0; k < std::min(len / 2, kMaxPairedDevices); ++k)
            entries[k] = bytes[2 * k + 1] & 0x0F;
    } else {
        // Two positions per byte, the more preferred one in the high nibble. Bytes 0x21 0x30
        // decode to entries 2, 1, 3, 0, which rank devices 1, 0 and 2 and leave the fourth
        // position empty.
        for (unsigned k = 0; k < std::min(len, 4u); ++k) {
            entries[2 * k] = bytes[k] >> 4;
            entries[2 * k + 1] = bytes[k] & 0x0F;
        }
    }
    return entries;
}

// False means the key could not be read. A key that reads but ranks nothing returns true with
// kNoPairedDevice in all eight positions. A nibble can hold up to 15, so entries 9 to 15 are also
// mapped to kNoPairedDevice and cannot index past the records.
bool CSRConfig::ReadConnectionHistory(unsigned int indices[kMaxPairedDevices])
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(e_psKey_ConnectionHistory, &len));
    if (!bytes)
        return false;
    Bytes entries(GetDeviceConnectionPrioritiesForPSKeyBytes(bytes.get(), len, UsesHistoryFormat2010()));
    // An entry is the device index + 1; 0 marks an empty position.
    for (unsigned p = 0; p < kMaxPairedDevices; ++p)
        indices[p] = entries[p] >= 1 && entries[p] <= kMaxPairedDevices ? entries[p] - 1u : kNoPairedDevice;
    return true;
}

bool CSRConfig::GetPairedDeviceIndexFromPriority(unsigned int position, unsigned int* index)
{
    // 99 lies outside the valid indices 0 to 7 and stays in place on each failure path, so a
    // caller that ignores the return value does not pick up a real device.
    if (index)
        *index = 99;
    if (!index || position >= kMaxPairedDevices)
        return false;
    unsigned indices[kMaxPairedDevices];
    if (!ReadConnectionHistory(indices))
        return false;
    // Only the positions before this one are searched, so a repeated device counts at its first
    // rank. With decoded indices 1, 1, 0, position 0 gives 1, position 1 fails and position 2
    // gives 0. A failure therefore does not mark the end of the ranking.
    const unsigned found = indices[position];
    // Empty, beyond the eight records, or a device already ranked earlier.
    if (found == kNoPairedDevice || std::find(indices, indices + position, found) != indices + position)
        return false;
    *index = found;
    return true;
}

// Inverse of GetDeviceConnectionPrioritiesForPSKeyBytes. It reads eight entries in the "device
// index + 1" form and returns a new[] array of 16 or 4 bytes, whose length the caller must know
// from format2010.
uint8_t* CSRConfig::GetPSKeyBytesForDeviceConnectionPriorities(const uint8_t* entries, bool format2010)
{
    if (!entries)
        return nullptr;
    if (format2010) {
        uint8_t* bytes = new uint8_t[16]();
        for (unsigned k = 0; k < kMaxPairedDevices; ++k)
            bytes[2 * k + 1] = entries[k];
        return bytes;
    }
    uint8_t* bytes = new uint8_t[4]();
    // Entries 1 to 8 in order pack to 0x12 0x34 0x56 0x78. The masks keep an oversized entry from
    // spilling into its neighbour's nibble.
    for (unsigned k = 0; k < 4; ++k)
        bytes[k] = static_cast<uint8_t>((entries[2 * k] & 0x0F) << 4 | (entries[2 * k + 1] & 0x0F));
    return bytes;
}

// Ranks devices 0 to count - 1 in index order, so the records must already be stored with the most
// preferred at index 0. A count of 3 gives entries 1, 2, 3 and five empty positions, or 0x12 0x30
// 0x00 0x00 in the packed form. A count of 0 writes an empty history.
bool CSRConfig::WritePairedDeviceConnectionHistory(unsigned int count)
{
    if (count > kMaxPairedDevices)
        return false;
    uint8_t entries[kMaxPairedDevices] = {};
    for (unsigned k = 0; k < count; ++k)
        entries[k] = static_cast<uint8_t>(k + 1);
    const bool format2010 = UsesHistoryFormat2010();
    Bytes bytes(GetPSKeyBytesForDeviceConnectionPriorities(entries, format2010));
    if (format2010)
        return WritePSKeyBytes(e_psKey_ConnectionHistory, bytes.get(), 16, nullptr);
    // Both writes run before their results are combined, so a failed first write does not skip the
    // copy. A false result can therefore mean that one of the two keys was changed.
    const bool history = WritePSKeyBytes(e_psKey_ConnectionHistory, bytes.get(), 4, nullptr);
    const bool copy = WritePSKeyBytes(e_psKey_ConnectionHistoryCopy, bytes.get(), 4, nullptr);
    return history && copy;
}

std::vector<unsigned int> CSRConfig::GetPairedDevicesByPriority()
{
    std::vector<unsigned int> order;
    std::vector<bool> stored(kMaxPairedDevices, false);
    for (unsigned i = 0; i < kMaxPairedDevices; ++i) {
        unsigned len = 0;
        Bytes record(ReadPSKeyBytes(GetPsKeyForPairedDevice(i), &len));
        // A record too short to hold the fixed fields counts as not stored. The minimum is virtual
        // because a family may use another record length.
        stored[i] = record && len >= MinPairedDeviceRecordLength();
    }
    unsigned indices[kMaxPairedDevices];
    // If the history cannot be read, this step adds nothing and the loop below returns the stored
    // devices in index order. With records 0, 2 and 5 stored and a history ranking 5, 3, 5, the
    // result is 5, 0, 2: device 3 has no record and the second 5 is a repeat.
    if (ReadConnectionHistory(indices))
        for (unsigned index : indices)
            if (index != kNoPairedDevice && stored[index] && std::find(order.begin(), order.end(), index) == order.end())
                order.push_back(index);
    for (unsigned i = 0; i < kMaxPairedDevices; ++i)
        if (stored[i] && std::find(order.begin(), order.end(), i) == order.end())
            order.push_back(i);
    return order;
}

// ---------------------------------------------------------------- records

wxString CSRConfig::GetPairedDeviceBTAddress(unsigned int index)
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(GetPsKeyForPairedDevice(index), &len));
    return GetPairedDeviceBTAddressForPSKeyBytes(bytes.get(), len);
}

uint8_t* CSRConfig::GetPairedDeviceBTAddressBytes(unsigned int index)
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(GetPsKeyForPairedDevice(index), &len));
    return GetPairedDeviceBTAddressBytesForPSKeyBytes(bytes.get(), len);
}

wxString CSRConfig::GetPairedDeviceBTAddressForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    // BTAddressText takes over the new[] address and deletes it, so nothing is left to free here.
    return BTAddressText(GetPairedDeviceBTAddressBytesForPSKeyBytes(bytes, len));
}

uint8_t* CSRConfig::GetPairedDeviceBTAddressBytesForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    // The class-qualified call bypasses virtual dispatch. A family that overrides the general
    // address conversion does not thereby change how paired records are decoded; it has to
    // override this method for that.
    return CSRConfig::GetBTAddressBytesForPSKeyBytes(bytes, len);
}

uint8_t* CSRConfig::GetPSKeyBytesForPairedDeviceBTAddressBytes(const uint8_t* address)
{
    // Qualified for the same reason as the decoding above, so that both directions keep the same
    // byte layout.
    return CSRConfig::GetPSKeyBytesForBTAddressBytes(address);
}

uint8_t* CSRConfig::GetPairedDeviceLinkKeyForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    // The last key byte read is at 9 + 2 * 15 = 39, so 40 bytes are enough and the later fields
    // need not be present.
    if (!bytes || len < kLinkKeyAt + 2 * kLinkKeyLength - 1)
        return nullptr;
    uint8_t* key = new uint8_t[kLinkKeyLength];
    // The record stores the key in reverse: byte 9 becomes key[15] and byte 39 becomes key[0].
    // CreatePairedDevicePSKeyBytes reverses it the same way, so the two must change together. The
    // caller must delete[] the result.
    for (unsigned j = 0; j < kLinkKeyLength; ++j)
        key[kLinkKeyLength - 1 - j] = bytes[kLinkKeyAt + 2 * j];
    return key;
}

uint8_t CSRConfig::GetPairedDeviceTrustedRecordForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    // 0 stands both for a stored zero and for a missing or short record; callers that need the
    // difference must check the length themselves.
    return bytes && len > kTrustedAt ? bytes[kTrustedAt] : 0;
}

uint8_t CSRConfig::GetPairedDeviceLinkTypeForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    return bytes && len > kLinkTypeAt ? bytes[kLinkTypeAt] : 0;
}

// Characters k = 0 .. available-1 sit at byte first + 2k. The name runs to
// the first zero; without one the last character is left out. A name cut
// inside a multi-byte character still shows what comes before the cut.
wxString CSRConfig::DecodeRecordName(const uint8_t* bytes, unsigned int len, unsigned int first,
                                     unsigned int available)
{
    if (!bytes || available == 0)
        return wxString();
    std::string text;
    bool terminated = false;
    // Two limits apply: the slots the caller grants and the real length of the key, so a short
    // record is not read past its end.
    for (unsigned k = 0; k < available && first + 2 * k < len; ++k) {
        const uint8_t c = bytes[first + 2 * k];
        if (c == 0) {
            terminated = true;
            break;
        }
        text += static_cast<char>(c);
    }
    if (!terminated && !text.empty())
        text.pop_back();
    // FromUTF8 returns an empty string when the bytes are not valid UTF-8, which is how a cut
    // character is noticed below.
    wxString name = wxString::FromUTF8(text.data(), text.size());
    if (name.empty() && !terminated) {
        // A UTF-8 character has at most four bytes, so a cut one leaves at most three behind. If
        // the text ends in 0xE2 0x82, the start of a three-byte character, dropping one byte still
        // fails and dropping two succeeds. A name that ended at a zero is not retried, since it
        // was not cut.
        for (size_t fewer = 1; fewer <= 3 && text.size() > fewer; ++fewer) {
            name = wxString::FromUTF8(text.data(), text.size() - fewer);
            if (!name.empty())
                break;
        }
    }
    return name;
}

wxString CSRConfig::GetPairedDeviceName(unsigned int index, const uint8_t* bytes, unsigned int len)
{
    // These two models return an empty name here before the record is looked at.
    if (index >= kMaxPairedDevices || IsPellowHD() || IsDobbinHW())
        return wxString();
    // This check also keeps the unsigned subtraction below from wrapping. A 44-byte record gives 0
    // slots and so an empty name; an 86-byte record gives 21.
    if (!bytes || len < kRecordLengthWithoutName)
        return wxString();
    return DecodeRecordName(bytes, len, kNameAt, (len - kRecordLengthWithoutName) / 2);
}

wxString CSRConfig::GetPairedDeviceName(unsigned int index)
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(GetPsKeyForPairedDevice(index), &len));
    if (!bytes)
        return wxString();
    return GetPairedDeviceName(index, bytes.get(), len);
}

uint8_t* CSRConfig::CreatePairedDevicePSKeyBytes(unsigned int* len, const uint8_t* address, const uint8_t* linkKey,
                                                 uint8_t linkType, uint8_t trusted, wxString name)
{
    // Cleared before the other checks, so a null result always comes with length 0 when len is
    // given.
    if (len)
        *len = 0;
    if (!len || !address || !linkKey)
        return nullptr;
    // The address is converted before the record is allocated, so a failed conversion leaves
    // nothing to free.
    Bytes addressBytes(CSRConfig::GetPSKeyBytesForPairedDeviceBTAddressBytes(address));
    if (!addressBytes)
        return nullptr;
    const unsigned length = name.empty() ? kRecordLengthWithoutName : kRecordLength;
    // Zeroed so that the unused high bytes of the words and the slots after the name read as 0.
    // DecodeRecordName relies on such a zero to find the end of the name.
    uint8_t* record = new uint8_t[length]();
    memcpy(record, addressBytes.get(), 8);
    for (unsigned j = 0; j < kLinkKeyLength; ++j)
        record[kLinkKeyAt + 2 * j] = linkKey[kLinkKeyLength - 1 - j];
    record[kTrustedAt] = trusted;
    record[kLinkTypeAt] = linkType;
    if (!name.empty()) {
        // One of the 21 slots is kept for the terminator: (86 - 44) / 2 - 1 = 20. The twentieth
        // byte lands at 45 + 2 * 19 = 83, and byte 85 stays 0. Without that zero the decoder would
        // drop the last character.
        const unsigned limit = (kRecordLength - kRecordLengthWithoutName) / 2 - 1; // at most 20 bytes
        const std::string utf8 = Utf8Within(name, limit);
        for (size_t k = 0; k < utf8.size(); ++k)
            record[kNameAt + 2 * k] = static_cast<uint8_t>(utf8[k]);
    }
    *len = length;
    return record;
}

bool CSRConfig::WritePairedDevice(unsigned int index, const uint8_t* address, const uint8_t* linkKey,
                                  uint8_t linkType, uint8_t trusted, wxString name)
{
    if (index >= kMaxPairedDevices)
        return false;
    unsigned len = 0;
    Bytes record(CreatePairedDevicePSKeyBytes(&len, address, linkKey, linkType, trusted, name));
    if (!record)
        return false;
    // Stores the record alone. The device's rank and audio attributes live in other keys, written
    // by WritePairedDeviceConnectionHistory and WritePairedDevicesAttributes.
    return WritePSKeyBytes(GetPsKeyForPairedDevice(index), record.get(), len, nullptr);
}

bool CSRConfig::ErasePairedDevice(unsigned int index)
{
    if (index >= kMaxPairedDevices)
        return false;
    // The history is not rewritten, so it may still rank this index. GetPairedDevicesByPriority
    // passes over ranks that have no stored record.
    return ErasePSKey(GetPsKeyForPairedDevice(index));
}

// ---------------------------------------------------------------- attributes

bool CSRConfig::AttributeArgsOk(const char* what, bool hfpValue, unsigned int index, const uint8_t* bytes,
                                unsigned int len, unsigned int minLen)
{
    // The length is tested against the whole key, not just the bytes of this index, so a truncated
    // key is refused even for device 0.
    if (index < kMaxPairedDevices && bytes && len >= minLen)
        return true;
    if (hfpValue)
        CV_LOG_WARNING("Unable to get %s - invalid parameters: device index %u, number of pskey bytes %u, pskey bytes %p\n",
                       what, index, len, static_cast<const void*>(bytes));
    else
        CV_LOG_WARNING("Unable to get %s.  Invalid parameters: device index %u, num pskey bytes %u, pskey bytes %p\n",
                       what, index, len, static_cast<const void*>(bytes));
    return false;
}

unsigned int CSRConfig::GetPairedDeviceHfpVolumeForPSKeyBytes(bool a2dpLayout, unsigned int index,
                                                             const uint8_t* bytes, unsigned int len, bool format2010)
{
    // With A2DP each device has a word, whose high byte holds the hfp values and whose low byte
    // holds the a2dp volume. Without it each device has one byte. The key is thus 16 or 8 bytes
    // long.
    const unsigned stride = a2dpLayout ? 2 : 1;
    if (!AttributeArgsOk("hfp volume", true, index, bytes, len, 8 * stride))
        return 0;
    const uint8_t b = bytes[index * stride];
    // The 2010 form exists only in the 16-byte layout with A2DP.
    return a2dpLayout && format2010 ? (b & 0x0F) : (b >> 4);
}

CSRConfig::ePairedDeviceHfpProfileType CSRConfig::GetPairedDeviceHfpProfileTypeForPSKeyBytes(
    bool a2dpLayout, unsigned int index, const uint8_t* bytes, unsigned int len, bool format2010)
{
    const unsigned stride = a2dpLayout ? 2 : 1;
    if (!AttributeArgsOk("hfp profile", true, index, bytes, len, 8 * stride))
        return e_hfpNoProfile;
    const uint8_t b = bytes[index * stride];
    // The 2010 form keeps a single hfp bit, so the exact profile cannot be recovered: a set bit
    // reads as handsfree 1.5. Byte 0x3A means volume 10, hfp on and a2dp selected.
    if (a2dpLayout && format2010)
        return (b & 0x10) ? e_hfpHandsfree15Profile : e_hfpNoProfile;
    return static_cast<ePairedDeviceHfpProfileType>(b & 0x03);
}

unsigned int CSRConfig::GetPairedDeviceA2dpVolumeForPSKeyBytes(unsigned int index, const uint8_t* bytes,
                                                              unsigned int len, bool)
{
    if (!AttributeArgsOk("a2dp volume", false, index, bytes, len, 16))
        return 0;
    // The format argument is ignored because both forms keep the a2dp volume in the high nibble of
    // the low byte.
    return bytes[2 * index + 1] >> 4;
}

bool CSRConfig::GetPairedDeviceA2dpSelectedForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len,
                                                         bool format2010)
{
    if (!AttributeArgsOk("a2dp_selected", false, index, bytes, len, 16))
        return false;
    // The selected flag is bit 5 in the 2010 form and bit 2 in the older one, where the low two
    // bits hold the profile type.
    return (bytes[2 * index] & (format2010 ? 0x20 : 0x04)) != 0;
}

uint8_t* CSRConfig::GetPSKeyBytesForDeviceNonA2DPVolumesProfileTypes(const unsigned int* hfpVolumes,
                                                                     const ePairedDeviceHfpProfileType* profileTypes)
{
    if (!hfpVolumes || !profileTypes)
        return nullptr;
    uint8_t* bytes = new uint8_t[8]();
    for (unsigned i = 0; i < kMaxPairedDevices; ++i) {
        // The enum can carry values above 3. They are stored as no profile; masking instead would
        // turn 5 into 1, a headset.
        const unsigned type = static_cast<unsigned>(profileTypes[i]) <= 3 ? profileTypes[i] : 0;
        bytes[i] = static_cast<uint8_t>((hfpVolumes[i] & 0x0F) << 4 | type);
    }
    return bytes;
}

uint8_t* CSRConfig::GetPSKeyBytesForDeviceA2DPVolumesProfileTypes(const unsigned int* hfpVolumes,
                                                                  const ePairedDeviceHfpProfileType* profileTypes,
                                                                  const unsigned int* a2dpVolumes,
                                                                  const bool* a2dpSelected,
                                                                  const uint8_t* a2dpEndpointIds, bool format2010)
{
    // Endpoint ids are required only in the older form, since the 2010 form does not store them.
    if (!hfpVolumes || !profileTypes || !a2dpVolumes || !a2dpSelected || (!format2010 && !a2dpEndpointIds))
        return nullptr;
    uint8_t* bytes = new uint8_t[16]();
    for (unsigned i = 0; i < kMaxPairedDevices; ++i) {
        const unsigned type = static_cast<unsigned>(profileTypes[i]);
        if (format2010) {
            // The headset type is folded into the one hfp bit, so a device written as headset
            // reads back as handsfree 1.5.
            const bool hfp = type == e_hfpHeadsetProfile || type == e_hfpHandsfree15Profile;
            if (type == e_hfpHeadsetProfile)
                CV_LOG_INFO("migrating hfp setting from 2009 sdk to 2010 format\n");
            bytes[2 * i] = static_cast<uint8_t>((a2dpSelected[i] ? 0x20 : 0) | (hfp ? 0x10 : 0) |
                                                (hfpVolumes[i] & 0x0F));
            bytes[2 * i + 1] = static_cast<uint8_t>((a2dpVolumes[i] & 0x0F) << 4);
        } else {
            // Volume 10, selected and type 2 give 0xA0 | 0x04 | 0x02 = 0xA6. An a2dp volume of 7
            // with endpoint 1 gives 0x71 in the next byte. Volumes above 15 lose their upper bits.
            bytes[2 * i] = static_cast<uint8_t>((hfpVolumes[i] & 0x0F) << 4 | (a2dpSelected[i] ? 0x04 : 0) |
                                                (type <= 3 ? type : 0));
            bytes[2 * i + 1] = static_cast<uint8_t>((a2dpVolumes[i] & 0x0F) << 4 | (a2dpEndpointIds[i] & 0x0F));
        }
    }
    return bytes;
}

bool CSRConfig::WritePairedDevicesAttributes(const unsigned int* hfpVolumes,
                                             const ePairedDeviceHfpProfileType* profileTypes,
                                             const unsigned int* a2dpVolumes, const bool* a2dpSelected,
                                             const uint8_t* a2dpEndpointIds, const bool*, const uint16_t*,
                                             const bool*, bool a2dpLayout, bool format2010)
{
    // One key holds the attributes of all eight devices and is replaced whole, so each array
    // passed must have eight entries, including those for devices that are not changing. Without
    // A2DP the a2dp arrays may be null. The three unnamed parameters are not used here.
    Bytes bytes(a2dpLayout ? GetPSKeyBytesForDeviceA2DPVolumesProfileTypes(hfpVolumes, profileTypes, a2dpVolumes,
                                                                           a2dpSelected, a2dpEndpointIds, format2010)
                           : GetPSKeyBytesForDeviceNonA2DPVolumesProfileTypes(hfpVolumes, profileTypes));
    // A missing required array ends here, before anything is written, so the stored attributes
    // stay as they were.
    if (!bytes)
        return false;
    return WritePSKeyBytes(e_psKey_PairedDeviceAttributes, bytes.get(), a2dpLayout ? 16 : 8, nullptr);
}
