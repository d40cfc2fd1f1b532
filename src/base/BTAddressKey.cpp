/*
 * Keeps names in a hash map keyed by address, which compares all six bytes but hashes only the
 * last four. Text input is parsed to bytes and then takes the same path as raw bytes, so the
 * maker-prefix check applies to both. The map has no lock, so callers sharing a list between
 * threads must serialise access.
 */
#include "base/BTAddressKey.h"

#include "base/BuildConfig.h"
#include "base/CVUtils.h"

#include <cstring>
#include <iterator>

namespace {
const unsigned char kMakerPrefix[3] = {UPD_MAKER_BT_OUI};
}

BTAddressKey::BTAddressKey(const unsigned char* address)
{
    std::memcpy(m_address, address, kLength);
}

bool BTAddressKey::IsVintrelBTaddress(const unsigned char* address)
{
    return address && std::memcmp(address, kMakerPrefix, sizeof kMakerPrefix) == 0;
}

wxString BTAddressKey::StringFromAddress(const unsigned char* address, wxString separator, bool lowerCase)
{
    const char* format = lowerCase ? "%02x" : "%02X";
    wxString text;
    for (unsigned i = 0; i < kLength; ++i) {
        if (i > 0)
            text += separator;
        text += wxString::Format(format, address[i]);
    }
    return text;
}

std::size_t BTAddressKeyHash::operator()(const BTAddressKey& key) const
{
    const unsigned char* a = key.GetAddress();
    // 12:34:56:78:9A:BC gives 0x56789ABC. The casts keep a byte of 0x80 or more from being shifted
    // into an int's sign bit.
    return (std::uint32_t(a[2]) << 24) | (std::uint32_t(a[3]) << 16) | (std::uint32_t(a[4]) << 8) | a[5];
}

bool BTAddressKeyEqual::operator()(const BTAddressKey& a, const BTAddressKey& b) const
{
    return std::memcmp(a.GetAddress(), b.GetAddress(), BTAddressKey::kLength) == 0;
}

bool BTDeviceInfoList::AddDevice(const unsigned char* address, wxString name)
{
    if (!BTAddressKey::IsVintrelBTaddress(address))
        return false;
    BTAddressKey key(address);
    // emplace leaves an existing entry alone, so the old one must go first for the new name to
    // take effect.
    m_devices.erase(key);
    m_devices.emplace(key, name);
    return true;
}

bool BTDeviceInfoList::AddDevice(wxString address, wxString name)
{
    unsigned char bytes[BTAddressKey::kLength];
    if (!CVUtils_BTAddressFromString(address.utf8_str(), bytes))
        return false;
    return AddDevice(bytes, name);
}

const unsigned char* BTDeviceInfoList::GetDeviceAddress(unsigned int index) const
{
    if (index >= m_devices.size())
        return nullptr;
    auto it = m_devices.begin();
    std::advance(it, index);
    // Points into the map's own key, so it dangles once AddDevice replaces that entry or the list
    // is destroyed.
    return it->first.GetAddress();
}

wxString* BTDeviceInfoList::GetDeviceName(const unsigned char* address) const
{
    if (!address)
        return nullptr;
    auto it = m_devices.find(BTAddressKey(address));
    return it == m_devices.end() ? nullptr : new wxString(it->second);
}
