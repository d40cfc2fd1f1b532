/*
 * Treats the paired-device records behind one configuration as a single list that can be counted,
 * searched, shortened, exported as XML and rebuilt from it. The slots are used from index 0
 * without gaps, so the first unreadable slot ends the count, and the lookups and the removal take
 * their bounds from that count. The connection history and, on ADK2, the separate name keys refer
 * to a device by its slot index, so removing a record means renumbering them too. No key contents
 * are kept between calls: each operation reads what it needs through m_config and frees the
 * returned arrays itself.
 */
#include "config/PairedDeviceList.h"

#include "base/XmlParse.h"
#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "config/ADK2Config.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

using Bytes = std::unique_ptr<uint8_t[]>;

constexpr unsigned kMaxDevices = CSRConfig::kMaxPairedDevices;
// Six address bytes, then one byte with the profiles in its high half, then one byte with the
// pincode index plus 1 in the high half and the order in the low half.
constexpr unsigned kAGRecordLength = 8;
// A record shorter than this is no paired device.
constexpr unsigned kMinRecordLength = 26;

// The position in this table is the numeric value of the profile type. The export indexes it by
// that value and the import casts the matching position back, so reordering the names would change
// the meaning of stored settings.
const char* const kProfileTypeNames[] = {"hfp_no_profile", "hfp_headset_profile", "hfp_handsfree_profile",
                                         "hfp_handsfree_15_profile"};

std::string Utf8(const wxString& text)
{
    // The buffer has to outlive the call to data(), so it is held in a variable until the string
    // has copied the bytes.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

void AddSetting(TiXmlElement* parent, const char* name, const std::string& text)
{
    // LinkEndChild hands the node to its parent, which deletes it later; that is why neither node
    // is freed here.
    TiXmlElement* element = new TiXmlElement(name);
    element->LinkEndChild(new TiXmlText(text));
    parent->LinkEndChild(element);
}

void AddSetting(TiXmlElement* parent, const char* name, unsigned value)
{
    AddSetting(parent, name, std::to_string(value));
}

void AddSettingBool(TiXmlElement* parent, const char* name, bool value)
{
    AddSetting(parent, name, value ? "true" : "false");
}

// Accepts exactly "true" or "false", case included. On failure *value keeps what it had, so a
// caller that uses it regardless must set a default first.
bool ParseBool(const char* text, bool* value)
{
    if (!text)
        return false;
    if (strcmp(text, "true") == 0)
        *value = true;
    else if (strcmp(text, "false") == 0)
        *value = false;
    else
        return false;
    return true;
}

// 32 hexadecimal digits, two per key byte.
bool ParseLinkKey(const char* text, uint8_t key[CSRConfig::kLinkKeyLength])
{
    // The length test comes first so that the loop below can read two characters per byte without
    // looking for the end of the text.
    if (!text || strlen(text) != 2 * CSRConfig::kLinkKeyLength)
        return false;
    for (unsigned j = 0; j < CSRConfig::kLinkKeyLength; ++j) {
        const int high = CVUtils_HexDigitValue(text[2 * j]), low = CVUtils_HexDigitValue(text[2 * j + 1]);
        // A bad digit may leave the key partly filled, so the key counts only when the result is
        // true.
        if (high < 0 || low < 0)
            return false;
        // The first digit of a pair is the high half: "3a" gives 3 << 4 | 10, which is 0x3a.
        key[j] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

int Flag(bool value) { return value ? 1 : 0; }

// Writes the high half of each byte first, in the form ParseLinkKey reads, so an exported key can
// be loaded again unchanged.
std::string LinkKeyText(const uint8_t* key)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned j = 0; j < CSRConfig::kLinkKeyLength; ++j) {
        text += digits[key[j] >> 4];
        text += digits[key[j] & 0x0F];
    }
    return text;
}

} // namespace

PairedDeviceList::PairedDeviceList(CSRConfig* config) : m_config(config) {}

bool PairedDeviceList::IsDongle() { return m_config && m_config->GetHWModel() == "08"; }

// Null both without a configuration and for another device family; the callers use a null result
// as the test for "not ADK2".
ADK2Config* PairedDeviceList::AsADK2() { return dynamic_cast<ADK2Config*>(m_config); }

// ---------------------------------------------------------------- devices

unsigned int PairedDeviceList::GetNumPairedDevices()
{
    if (!m_config)
        return 0;
    // Stops at the first slot that is unreadable or too short, even if a later slot holds a
    // record. With slots 0, 1 and 3 filled the answer is 2.
    unsigned count = 0;
    for (; count < kMaxDevices; ++count) {
        unsigned len = 0;
        Bytes record(m_config->ReadPSKeyBytes(m_config->GetPsKeyForPairedDevice(count), &len));
        if (!record || len < kMinRecordLength)
            break;
    }
    return count;
}

wxString PairedDeviceList::GetPairedDeviceName(unsigned int index)
{
    return m_config ? m_config->GetPairedDeviceName(index) : wxString();
}

wxString PairedDeviceList::GetPairedDeviceBTAddress(unsigned int index)
{
    return m_config ? m_config->GetPairedDeviceBTAddress(index) : wxString();
}

// ---------------------------------------------------------------- preferred A2DP device

wxString PairedDeviceList::GetA2dpPreferredDeviceBTAddress()
{
    if (!m_config)
        return wxString();
    unsigned len = 0;
    Bytes bytes(m_config->ReadPSKeyBytes(e_psKey_PreferredA2DPDevice, &len));
    // A key that cannot be read means that no device is preferred.
    if (!bytes)
        return wxString();
    return m_config->GetPairedDeviceBTAddressForPSKeyBytes(bytes.get(), len);
}

int PairedDeviceList::GetA2dpPreferredDeviceIndex()
{
    if (!m_config || !m_config->UsesVersion2Format())
        return -1;
    // The key stores an address and not an index, so the index is found by comparing address
    // texts. The answer is -1 both when nothing is preferred and when the preferred address is not
    // among the counted devices.
    const wxString preferred = GetA2dpPreferredDeviceBTAddress();
    if (preferred.empty())
        return -1;
    const unsigned count = GetNumPairedDevices();
    for (unsigned i = 0; i < count; ++i)
        if (m_config->GetPairedDeviceBTAddress(i) == preferred)
            return static_cast<int>(i);
    return -1;
}

bool PairedDeviceList::SetA2dpPreferredDeviceIndex(int index)
{
    if (!m_config || !m_config->UsesVersion2Format())
        return false;
    // This test stands before the one for a negative index, so on such hardware or firmware
    // clearing the choice is refused as well.
    if (m_config->IsFirmwarePlatformVersionSupported() || m_config->IsDobbinHW()) {
        CV_LOG_WARNING("Bad choice to change a2dp preferred device - this device's firmware doesn't use the pskey for "
                       "that");
        return false;
    }
    // Clearing is a write of no bytes.
    if (index < 0)
        return m_config->WritePSKeyBytes(e_psKey_PreferredA2DPDevice, nullptr, 0, nullptr);
    if (static_cast<unsigned>(index) >= GetNumPairedDevices())
        return false;
    // The index becomes an address and the address is then converted to the layout the key uses;
    // both steps return arrays that are freed here.
    Bytes address(m_config->GetPairedDeviceBTAddressBytes(static_cast<unsigned>(index)));
    if (!address)
        return false;
    Bytes record(m_config->GetPSKeyBytesForPairedDeviceBTAddressBytes(address.get()));
    if (!record)
        return false;
    // Takes exactly eight bytes from the converted record, so the conversion must deliver at least
    // that many.
    return m_config->WritePSKeyBytes(e_psKey_PreferredA2DPDevice, record.get(), 8, nullptr);
}

bool PairedDeviceList::SetA2dpPreferredDeviceBTAddress(const wxString& address)
{
    if (!m_config)
        return false;
    // An empty address has to be handled before the search, which would otherwise look for a
    // device without an address.
    if (address.empty())
        return SetA2dpPreferredDeviceIndex(-1);
    const unsigned count = GetNumPairedDevices();
    // The comparison is textual and case-sensitive, so the address must be spelled as
    // GetPairedDeviceBTAddress spells it. The first match is taken, and an address that matches no
    // device changes nothing.
    for (unsigned i = 0; i < count; ++i)
        if (m_config->GetPairedDeviceBTAddress(i) == address)
            return SetA2dpPreferredDeviceIndex(static_cast<int>(i));
    return false;
}

// ---------------------------------------------------------------- audio gateways

wxString PairedDeviceList::GetPincodeFromBytes(const uint8_t* table, unsigned int len, int index)
{
    // The sign is tested before the cast, because GetAGDeviceList passes -1 for a gateway without
    // a pincode. The word must lie wholly inside the table: index 1 needs 2 * 1 + 2 = 4 bytes.
    if (!table || index < 0 || 2u * static_cast<unsigned>(index) + 2 > len)
        return wxString();
    // Each word has its high byte first and is padded to four digits: the bytes 0x00 0x7b give
    // "007b".
    return wxString::Format("%04x", static_cast<unsigned>(table[2 * index] << 8 | table[2 * index + 1]));
}

int PairedDeviceList::GetAGPincodeOffset(const wxString& pincode)
{
    if (!m_config)
        return -1;
    unsigned len = 0;
    Bytes table(m_config->ReadPSKeyBytes(e_psKey_DonglePincodes, &len));
    if (!table)
        return -1;
    // Compares whole texts in lower case, so "00AB" does not find the word 0x00ab. An odd last
    // byte is ignored. The index may exceed what a gateway record can hold; SetAGDeviceList checks
    // that limit itself.
    for (unsigned i = 0; 2 * i + 2 <= len; ++i)
        if (GetPincodeFromBytes(table.get(), len, static_cast<int>(i)) == pincode)
            return static_cast<int>(i);
    return -1;
}

// Strictly less-than, as the sort requires; gateways with equal orders count as equivalent.
bool PairedDeviceList::AGDeviceListOrdering(const AGDevice& a, const AGDevice& b) { return a.order < b.order; }

std::vector<PairedDeviceList::AGDevice> PairedDeviceList::GetAGDeviceList()
{
    std::vector<AGDevice> list;
    if (!m_config)
        return list;
    unsigned len = 0, tableLen = 0;
    Bytes records(m_config->ReadPSKeyBytes(e_psKey_DongleAGList, &len));
    Bytes table(m_config->ReadPSKeyBytes(e_psKey_DonglePincodes, &tableLen));
    if (!records || !table)
        return list;
    // Only complete records are read: a key of 20 bytes gives the records at 0 and 8 and leaves
    // the last four bytes alone.
    for (unsigned at = 0; at + kAGRecordLength <= len; at += kAGRecordLength) {
        const uint8_t* r = records.get() + at;
        AGDevice device;
        // Upper case with colons matters, because GetPairedDeviceListXML matches gateways to
        // paired devices by comparing this text.
        device.address = wxString::Format("%02X:%02X:%02X:%02X:%02X:%02X", r[0], r[1], r[2], r[3], r[4], r[5]);
        device.profiles = static_cast<uint8_t>(r[6] >> 4);
        // The high half is the table index plus 1, so 0 can mean "no pincode". A byte of 0x21
        // gives table index 1 and order 1; 0x01 gives index -1 and therefore an empty pincode.
        device.pincode = GetPincodeFromBytes(table.get(), tableLen, (r[7] >> 4) - 1);
        device.order = static_cast<uint8_t>(r[7] & 0x0F);
        list.push_back(device);
    }
    return list;
}

bool PairedDeviceList::SetAGDeviceList(std::vector<AGDevice> list)
{
    if (!m_config)
        return false;
    // The key's size sets the limit: 64 bytes hold eight records of eight bytes.
    if (list.size() > m_config->GetNumBytesOfPsKey(e_psKey_DongleAGList) / kAGRecordLength) {
        CV_LOG_WARNING("%u audio gateways do not fit the gateway list", static_cast<unsigned>(list.size()));
        return false;
    }
    // The list was passed by value, so the caller's copy keeps its sequence. Being stable, the
    // sort leaves gateways with the same order in the sequence they were given.
    std::stable_sort(list.begin(), list.end(), AGDeviceListOrdering);
    // All records are built in memory and written in one go at the end, so a gateway rejected
    // halfway leaves the stored list untouched.
    std::vector<uint8_t> bytes(kAGRecordLength * list.size(), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        const AGDevice& device = list[i];
        const std::string address = Utf8(device.address);
        uint8_t* r = bytes.data() + kAGRecordLength * i;
        if (!CVUtils_BTAddressFromString(address.c_str(), r)) {
            CV_LOG_WARNING("Invalid bdaddr %s", address.c_str());
            return false;
        }
        // Only four bits are stored; 16 << 4 would be cut down to 0 in the byte and lose the
        // profiles.
        if (device.profiles > 15) {
            CV_LOG_WARNING("Invalid profiles value %u for paired device %s", device.profiles, address.c_str());
            return false;
        }
        r[6] = static_cast<uint8_t>(device.profiles << 4);
        // No pincode: index part 0.
        int p = -1;
        if (!device.pincode.empty()) {
            p = GetAGPincodeOffset(device.pincode);
            // Offset 14 is the last usable one, since it is stored as 15, the largest value of
            // half a byte.
            if (p < 0 || p >= static_cast<int>(kMaxAGPincodes)) {
                CV_LOG_WARNING("Pincode %s not found in pincode table", Utf8(device.pincode).c_str());
                return false;
            }
        }
        // The stored order comes from the sorted position and not from the caller, which closes
        // gaps and separates duplicates: 2, 5, 5 become 1, 2, 3.
        const unsigned order = static_cast<unsigned>(i + 1);
        if (device.order != order)
            CV_LOG_INFO("Fixing up AG order for %s from %d to %d", address.c_str(), device.order,
                           static_cast<int>(order));
        // Table offset 1 with order 3 gives (1 + 1) << 4 | 3, which is 0x23.
        r[7] = static_cast<uint8_t>((p + 1) << 4 | (order & 0x0F));
    }
    return m_config->WritePSKeyBytes(e_psKey_DongleAGList, bytes.data(), static_cast<unsigned>(bytes.size()),
                                     nullptr);
}

// ---------------------------------------------------------------- forgetting

bool PairedDeviceList::ForgetPairedDevice(unsigned int t)
{
    // Both calls cope with a null configuration, so they may precede the check. That check also
    // turns away an empty list, which keeps c - 1 below from wrapping around.
    ADK2Config* adk2 = AsADK2();
    const unsigned c = GetNumPairedDevices();
    if (!m_config || t >= c)
        return false;
    // Runs upwards so that each record is copied down before its own slot is overwritten. With
    // four devices and t = 1, slot 2 goes to 1 and slot 3 to 2, leaving slot 3 as the duplicate to
    // clear.
    for (unsigned i = t; i + 1 < c; ++i) {
        unsigned len = 0;
        Bytes next(m_config->ReadPSKeyBytes(m_config->GetPsKeyForPairedDevice(i + 1), &len));
        if (!next || !m_config->WritePSKeyBytes(m_config->GetPsKeyForPairedDevice(i), next.get(), len, nullptr))
            return false;
        // ADK2 keeps names in keys of their own, which have to move with the records. If the next
        // device has no name, the target is erased so that it does not inherit the name of the
        // slot's former device.
        if (adk2) {
            unsigned nameLen = 0;
            Bytes name(m_config->ReadPSKeyBytes(adk2->GetPsKeyForPairedDeviceName(i + 1), &nameLen));
            if (name)
                m_config->WritePSKeyBytes(adk2->GetPsKeyForPairedDeviceName(i), name.get(), nameLen, nullptr);
            else
                m_config->ErasePSKey(adk2->GetPsKeyForPairedDeviceName(i));
        }
    }
    // The last slot now repeats the one before it or, when the last device is forgotten, still
    // holds that device. It must be emptied or the count would not drop.
    if (!m_config->WritePSKeyBytes(m_config->GetPsKeyForPairedDevice(c - 1), nullptr, 0, nullptr))
        return false;
    if (adk2 && !m_config->WritePSKeyBytes(adk2->GetPsKeyForPairedDeviceName(c - 1), nullptr, 0, nullptr))
        return false;

    // The history: t's position goes, the positions after it move up, and
    // the devices after t are one index lower now.
    const bool format2010 = m_config->Is2010SDK() || m_config->IsDobbinHW();
    const CVDevice_ePsKey historyKey = adk2 ? e_psKey_ADK2ConnectionHistory : e_psKey_ConnectionHistory;
    unsigned len = 0;
    Bytes history(m_config->ReadPSKeyBytes(historyKey, &len));
    // Without a history there is no ranking to renumber, and the records are already in place.
    if (!history)
        return true;
    // Entries as "index + 1, 0 empty" in both families.
    uint8_t entries[kMaxDevices];
    if (adk2) {
        // ADK2 entries are plain indices, and values beyond the last slot mean empty: 3 becomes 4
        // and 15 becomes 0. Both conversions must return at least kMaxDevices entries.
        Bytes raw(adk2->GetDeviceConnectionPrioritiesForPSKeyBytes(history.get(), len));
        for (unsigned k = 0; k < kMaxDevices; ++k)
            entries[k] = raw[k] < kMaxDevices ? static_cast<uint8_t>(raw[k] + 1) : 0;
    } else {
        Bytes raw(m_config->GetDeviceConnectionPrioritiesForPSKeyBytes(history.get(), len, format2010));
        memcpy(entries, raw.get(), kMaxDevices);
    }
    const uint8_t gone = static_cast<uint8_t>(t + 1);
    const auto at = std::find(entries, entries + kMaxDevices, gone);
    // Closes the gap and frees the last position. For example, 3, 1, 2, 4 with t = 1 (gone = 2)
    // becomes 3, 1, 4, 0. A device the history does not rank leaves the positions as they are.
    if (at != entries + kMaxDevices) {
        std::copy(at + 1, entries + kMaxDevices, at);
        entries[kMaxDevices - 1] = 0;
    }
    // Must follow the removal, or the device after t would take the value being searched for. The
    // example 3, 1, 4 becomes 2, 1, 3, so each remaining device keeps its rank under its new
    // index.
    for (uint8_t& e : entries)
        if (e > gone)
            --e;

    if (adk2) {
        uint8_t raw[kMaxDevices];
        // Back to plain indices, with 15 for an empty position, which the reading step above turns
        // into 0 again.
        for (unsigned k = 0; k < kMaxDevices; ++k)
            raw[k] = entries[k] ? static_cast<uint8_t>(entries[k] - 1) : 15;
        Bytes bytes(adk2->GetPSKeyBytesForDeviceConnectionPriorities(raw));
        return m_config->WritePSKeyBytes(historyKey, bytes.get(), 4, nullptr);
    }
    // Here the history is four bytes and is held in two keys, which must receive the same bytes.
    // The copy is written only if the first write succeeded.
    if (!m_config->IsFirmwarePlatformVersionSupported() && !m_config->IsDobbinHW()) {
        Bytes bytes(m_config->GetPSKeyBytesForDeviceConnectionPriorities(entries, false));
        return m_config->WritePSKeyBytes(e_psKey_ConnectionHistory, bytes.get(), 4, nullptr) &&
               m_config->WritePSKeyBytes(e_psKey_ConnectionHistoryCopy, bytes.get(), 4, nullptr);
    }
    // This layout takes 16 bytes instead of four, so the flag given to the conversion and the
    // length given to the write must agree.
    if (format2010) {
        Bytes bytes(m_config->GetPSKeyBytesForDeviceConnectionPriorities(entries, true));
        return m_config->WritePSKeyBytes(e_psKey_ConnectionHistory, bytes.get(), 16, nullptr);
    }
    CV_LOG_WARNING("Unhandled case for forgetting paired device history!");
    return false;
}

uint8_t PairedDeviceList::GetPairedDeviceA2dpSeidForPSKeyBytes(unsigned int index, const uint8_t* bytes,
                                                               unsigned int len)
{
    // The highest index, 7, reads byte 15, hence the minimum of 16 bytes.
    if (!bytes || len < 16 || index >= kMaxDevices)
        return 0;
    return bytes[2 * index + 1] & 0x03;
}

// ---------------------------------------------------------------- the settings document's list

TiXmlElement* PairedDeviceList::GetPairedDeviceListXML()
{
    if (!m_config)
        return nullptr;
    const bool version2 = m_config->UsesVersion2Format();
    const bool platformFlag = m_config->IsFirmwarePlatformVersionSupported();
    const bool dongle = IsDongle();
    const bool format2010 = m_config->Is2010SDK();
    ADK2Config* adk2 = AsADK2();
    // Read once before the loop rather than for each device. The list stays empty when the
    // platform flag is set, so the devices then get no gateway settings.
    const std::vector<AGDevice> gateways = dongle && !platformFlag ? GetAGDeviceList() : std::vector<AGDevice>();

    TiXmlElement* list = new TiXmlElement(version2 ? "Paired_Device_List_v2" : "Paired_Device_List");
    Bytes attributes;
    unsigned attributesLen = 0;
    // Going by priority makes the document order the ranking. LoadPairedDeviceListXML hands out
    // indices in document order, so the ranking survives a round trip although the indices may
    // change.
    for (unsigned index : m_config->GetPairedDevicesByPriority()) {
        unsigned len = 0;
        Bytes record(m_config->ReadPSKeyBytes(m_config->GetPsKeyForPairedDevice(index), &len));
        if (!record)
            continue;
        const wxString address = m_config->GetPairedDeviceBTAddressForPSKeyBytes(record.get(), len);
        Bytes linkKey(m_config->GetPairedDeviceLinkKeyForPSKeyBytes(record.get(), len));
        // Decided before an element is created, so a record without a usable address or key leaves
        // no trace in the document.
        if (address.empty() || !linkKey)
            continue;
        TiXmlElement* device = new TiXmlElement("Paired_Device");
        // Linked at once, so the list owns the element and the early exits below neither leak it
        // nor drop the device.
        list->LinkEndChild(device);
        AddSetting(device, "Bluetooth_address", Utf8(address));
        AddSetting(device, "Link_key", LinkKeyText(linkKey.get()));
        AddSetting(device, "Link_type", m_config->GetPairedDeviceLinkTypeForPSKeyBytes(record.get(), len));
        AddSetting(device, "Trusted_record", m_config->GetPairedDeviceTrustedRecordForPSKeyBytes(record.get(), len));
        AddSetting(device, "Name", Utf8(m_config->GetPairedDeviceName(index, record.get(), len)));
        if (dongle) {
            for (const AGDevice& gateway : gateways) {
                if (gateway.address != address)
                    continue;
                AddSetting(device, "AG_Pincode", Utf8(gateway.pincode));
                AddSetting(device, "AG_Order", gateway.order);
                AddSetting(device, "AG_Profiles", gateway.profiles);
            }
            // The dongle's devices end here, since audio attributes are neither exported nor
            // loaded for it.
            continue;
        }
        // One key holds the attributes of all devices, so it is read for the first device that
        // needs it and then reused. If it cannot be read, the device stays in the list with the
        // settings added so far.
        if (!attributes) {
            attributes.reset(m_config->ReadPSKeyBytes(e_psKey_PairedDeviceAttributes, &attributesLen));
            if (!attributes)
                continue;
        }
        const uint8_t* a = attributes.get();
        AddSetting(device, version2 ? "Hfp_volume" : "Volume",
                   m_config->GetPairedDeviceHfpVolumeForPSKeyBytes(version2, index, a, attributesLen, format2010));
        // As an unsigned number a negative type becomes huge and fails the test against 3, so the
        // name table is not indexed out of range.
        const unsigned type = static_cast<unsigned>(
            m_config->GetPairedDeviceHfpProfileTypeForPSKeyBytes(version2, index, a, attributesLen, format2010));
        AddSetting(device, version2 ? "Hfp_profile_type" : "Profile_type", type <= 3 ? kProfileTypeNames[type] : "?");
        if (!version2)
            continue;
        AddSetting(device, "A2dp_volume",
                   m_config->GetPairedDeviceA2dpVolumeForPSKeyBytes(index, a, attributesLen, format2010));
        AddSettingBool(device, "A2dp_profile_selected",
                       m_config->GetPairedDeviceA2dpSelectedForPSKeyBytes(index, a, attributesLen, format2010));
        if (!platformFlag)
            AddSetting(device, "A2dp_seid", GetPairedDeviceA2dpSeidForPSKeyBytes(index, a, attributesLen));
        if (adk2) {
            AddSettingBool(device, "A2dp_peer", adk2->GetPairedDeviceA2dpPeerForPSKeyBytes(index, a, attributesLen));
            AddSetting(device, "A2dp_eq", adk2->GetPairedDeviceA2dpEQForPSKeyBytes(index, a, attributesLen));
            AddSettingBool(device, "Headset_reboot_disconnected",
                           adk2->GetPairedDeviceRebootDisconnectedForPSKeyBytes(index, a, attributesLen));
        }
    }
    return list;
}

bool PairedDeviceList::LoadPairedDeviceListXML(const TiXmlElement& list, wxString& error)
{
    if (!m_config)
        return false;
    const bool version2 = m_config->UsesVersion2Format();
    const bool platformFlag = m_config->IsFirmwarePlatformVersionSupported();
    const bool dongle = IsDongle();
    const bool is2010 = m_config->Is2010SDK();
    ADK2Config* adk2 = AsADK2();
    const bool noNames = m_config->IsPellowHD() || (m_config->IsDobbinHW() && !platformFlag);

    // Indexed by target slot, not by position in the document, and filled during the loop because
    // the attributes are written for all slots together at the end.
    unsigned hfpVolumes[kMaxDevices] = {}, a2dpVolumes[kMaxDevices] = {};
    CSRConfig::ePairedDeviceHfpProfileType profileTypes[kMaxDevices] = {};
    bool a2dpSelected[kMaxDevices] = {}, a2dpPeers[kMaxDevices] = {}, rebootDisconnected[kMaxDevices] = {};
    uint8_t endpointIds[kMaxDevices] = {};
    uint16_t equalisers[kMaxDevices] = {};
    std::vector<AGDevice> gateways;
    // Both the next free slot and the number of devices written. A rejected device does not
    // advance it, so the next one reuses the slot and has to set each value there afresh.
    unsigned n = 0;
    bool ok = true;

    // Once eight devices are written the remaining elements are ignored without an error.
    for (const TiXmlElement* device = list.FirstChildElement("Paired_Device"); device && n < kMaxDevices;
         device = device->NextSiblingElement("Paired_Device")) {
        const char* addressText = XmlChildText(*device, "Bluetooth_address");
        uint8_t address[6];
        const bool addressValid = addressText && CVUtils_BTAddressFromString(addressText, address);
        uint8_t linkKey[CSRConfig::kLinkKeyLength];
        const bool linkKeyValid = ParseLinkKey(XmlChildText(*device, "Link_key"), linkKey);
        unsigned long linkType = 0, trusted = 0;
        // The limit of 255 guarantees that the casts to a byte further down lose nothing.
        const bool linkTypeValid = CVUtils_ParseDecimal(XmlChildText(*device, "Link_type"), 255, &linkType);
        const bool trustedValid = CVUtils_ParseDecimal(XmlChildText(*device, "Trusted_record"), 255, &trusted);
        const char* nameText = XmlChildText(*device, "Name");
        // A missing name is no reason to reject a device; it is written with an empty one.
        const wxString name = noNames || !nameText ? wxString() : wxString::FromUTF8(nameText);
        const char* shownAddress = addressText ? addressText : "";

        // The dongle's gateway entry; a device without one is a good device too.
        bool agEntryValid = true;
        if (dongle && !platformFlag) {
            const char* pincode = XmlChildText(*device, "AG_Pincode");
            const char* orderText = XmlChildText(*device, "AG_Order");
            const char* profilesText = XmlChildText(*device, "AG_Profiles");
            // One of the three children is enough to make this a gateway entry, and then the order
            // and the profiles must both be valid. Only the pincode may be missing. With none of
            // the three, the flag stays true.
            if (pincode || orderText || profilesText) {
                unsigned long order = 0, profiles = 0;
                const bool orderValid = CVUtils_ParseDecimal(orderText, 255, &order);
                const bool profilesValid = CVUtils_ParseDecimal(profilesText, 15, &profiles);
                if (!pincode)
                    CV_LOG_INFO("No pincode information for paired device %s", shownAddress);
                if (!orderText)
                    CV_LOG_WARNING("No order information for paired device %s", shownAddress);
                else if (!orderValid)
                    CV_LOG_WARNING("Invalid order value %s for paired device %s", orderText, shownAddress);
                if (!profilesText)
                    CV_LOG_WARNING("No profile information for paired device %s", shownAddress);
                else if (!profilesValid)
                    CV_LOG_WARNING("Invalid profiles value %s for paired device %s", profilesText, shownAddress);
                agEntryValid = addressValid && orderValid && profilesValid;
                if (agEntryValid)
                    gateways.push_back({wxString::FromUTF8(addressText), static_cast<uint8_t>(profiles),
                                        wxString::FromUTF8(pincode ? pincode : ""), static_cast<uint8_t>(order)});
            }
        }

        // Checks that do not apply to this device family stay false. They show as 0 in the message
        // below but do not count in the decision.
        bool hfpVolumeValid = false, profileTypeValid = false, a2dpVolumeValid = false, a2dpSelectedValid = false,
             seidValid = false, peerValid = false, eqValid = false, rebootValid = false;
        if (!dongle) {
            unsigned long value = 0;
            hfpVolumeValid = CVUtils_ParseDecimal(XmlChildText(*device, version2 ? "Hfp_volume" : "Volume"), 15, &value);
            hfpVolumes[n] = hfpVolumeValid ? static_cast<unsigned>(value) : 0;
            const char* type = XmlChildText(*device, version2 ? "Hfp_profile_type" : "Profile_type");
            profileTypes[n] = CSRConfig::e_hfpNoProfile;
            // A missing type skips the loop and leaves the profile invalid. Otherwise the matching
            // position is the value: "hfp_handsfree_profile" is at 2.
            for (unsigned t = 0; type && t < 4; ++t)
                if (strcmp(type, kProfileTypeNames[t]) == 0) {
                    profileTypes[n] = static_cast<CSRConfig::ePairedDeviceHfpProfileType>(t);
                    profileTypeValid = true;
                }
            a2dpVolumes[n] = 0;
            a2dpSelected[n] = false;
            endpointIds[n] = 0;
            if (version2) {
                a2dpVolumeValid = CVUtils_ParseDecimal(XmlChildText(*device, "A2dp_volume"), 15, &value);
                a2dpVolumes[n] = a2dpVolumeValid ? static_cast<unsigned>(value) : 0;
                a2dpSelectedValid = ParseBool(XmlChildText(*device, "A2dp_profile_selected"), &a2dpSelected[n]);
                const char* seid = XmlChildText(*device, "A2dp_seid");
                // Depends on the platform flag: when it is set, the value may be absent and is
                // ignored with a warning if present. When it is clear, the element must be there,
                // and the slot keeps 0 if the text is not a number from 0 to 3.
                if (seid && platformFlag) {
                    CV_LOG_WARNING("Warning: old settings - new SDK doesn't support seid");
                    seidValid = true;
                } else if (seid) {
                    if (CVUtils_ParseDecimal(seid, 3, &value))
                        endpointIds[n] = static_cast<uint8_t>(value);
                    seidValid = true;
                } else {
                    seidValid = platformFlag;
                }
            }
            // Set before parsing because ParseBool leaves its target alone on failure, and a
            // rejected device may have left values in this slot.
            a2dpPeers[n] = rebootDisconnected[n] = false;
            equalisers[n] = 0;
            if (adk2) {
                peerValid = ParseBool(XmlChildText(*device, "A2dp_peer"), &a2dpPeers[n]);
                eqValid = CVUtils_ParseDecimal(XmlChildText(*device, "A2dp_eq"), 65535, &value);
                equalisers[n] = eqValid ? static_cast<uint16_t>(value) : 0;
                rebootValid = ParseBool(XmlChildText(*device, "Headset_reboot_disconnected"), &rebootDisconnected[n]);
            }
        }

        // Four checks apply to all devices; the rest depend on the family. A version-1 device
        // needs only volume and profile type besides, version 2 adds the A2DP values, and ADK2
        // adds three more.
        bool accepted = addressValid && linkKeyValid && linkTypeValid && trustedValid;
        if (dongle)
            accepted = accepted && (platformFlag || agEntryValid);
        else
            accepted = accepted && hfpVolumeValid && profileTypeValid &&
                       (!version2 || (a2dpVolumeValid && a2dpSelectedValid && seidValid)) &&
                       (!adk2 || (peerValid && eqValid && rebootValid));
        if (accepted) {
            // The slot is used up only when the record was written, which keeps the indices
            // contiguous for the count and the history.
            if (m_config->WritePairedDevice(n, address, linkKey, static_cast<uint8_t>(linkType),
                                            static_cast<uint8_t>(trusted), name))
                ++n;
            continue;
        }
        // The device number is the slot it would have taken, not its place in the document: after
        // two written devices, two rejected ones in a row both report 2. The link key appears only
        // as valid or not.
        const wxString message = wxString::Format(
            "Failed to restore pskey pairing info for device %d::\nbtAddrValid = %d, linkKeyValid = %d, "
            "linkTypeValid = %d, trustedRecordValid = %d\nIs2010SDK = %d, IsADK2 = %d, nameString = '%s'\n"
            "hfpVolumeValid = %d, hfpProfileTypeValid = %d, usesVersion2Format = %d\na2dpVolumeValid = %d, "
            "a2dpSelectedValid = %d, a2dpSeidValid = %d\na2dpPeerValid = %d, a2dpEQValid = %d, "
            "rebootDisconnectedValid = %d, agEntryValid = %d",
            static_cast<int>(n), Flag(addressValid), Flag(linkKeyValid), Flag(linkTypeValid), Flag(trustedValid),
            Flag(is2010), Flag(adk2 != nullptr), name, Flag(hfpVolumeValid), Flag(profileTypeValid), Flag(version2),
            Flag(a2dpVolumeValid), Flag(a2dpSelectedValid), Flag(seidValid), Flag(peerValid), Flag(eqValid),
            Flag(rebootValid), Flag(agEntryValid));
        error += message;
        CV_LOG_WARNING("%s", static_cast<const char*>(message.utf8_str()));
        ok = false;
    }

    if (dongle && !platformFlag)
        ok = ok && SetAGDeviceList(gateways);
    // Clears what an earlier, longer list left behind; otherwise GetNumPairedDevices would go on
    // counting it. With three devices written, slots 3 to 7 are erased, and with none, all eight.
    for (unsigned i = n; i < kMaxDevices; ++i)
        m_config->ErasePairedDevice(i);
    // Needs the final number of devices, so it comes after the loop. A failure is noted, but the
    // attributes are still attempted.
    if (!m_config->WritePairedDeviceConnectionHistory(n)) {
        error += "Failed to load paired device history!";
        CV_LOG_ERROR("Failed to load paired device history!");
        ok = false;
    }
    // The dongle skips this call through the first condition. For other devices the arrays go out
    // as a whole, in the layout chosen by the last two flags.
    if (!dongle && !m_config->WritePairedDevicesAttributes(hfpVolumes, profileTypes, a2dpVolumes, a2dpSelected,
                                                           endpointIds, a2dpPeers, equalisers, rebootDisconnected,
                                                           version2, is2010)) {
        error += "Failed to update paired device attributes";
        CV_LOG_ERROR("Failed to update paired device attributes");
        ok = false;
    }
    return ok;
}
