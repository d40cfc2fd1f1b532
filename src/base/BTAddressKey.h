// A six-byte Bluetooth address as a hashable value, its text forms, and the
// list of the maker's devices by address.
#ifndef BTADDRESSKEY_H
#define BTADDRESSKEY_H

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class BTAddressKey {
public:
    static const unsigned kLength = 6;

    // Copies six bytes; a0 is the first byte of the usual colon-separated text.
    explicit BTAddressKey(const unsigned char* address);

    const unsigned char* GetAddress() const { return m_address; }

    // True when the first three bytes are the maker's organisationally unique
    // identifier.
    static bool IsVintrelBTaddress(const unsigned char* address);

    // Each byte as two hex digits, a0 first, `separator` between bytes:
    // ("_", upper case) gives 12_34_56_78_9A_BC.
    static wxString StringFromAddress(const unsigned char* address, wxString separator, bool lowerCase);

private:
    unsigned char m_address[kLength];
};

// Bytes a2..a5 as a 32-bit number, a2 most significant.
struct BTAddressKeyHash {
    std::size_t operator()(const BTAddressKey& key) const;
};

struct BTAddressKeyEqual {
    bool operator()(const BTAddressKey& a, const BTAddressKey& b) const;
};

// Names of the maker's devices by address. Addresses of other makers are refused.
class BTDeviceInfoList {
public:
    BTDeviceInfoList() = default;
    ~BTDeviceInfoList() = default;
    BTDeviceInfoList(const BTDeviceInfoList&) = delete;
    BTDeviceInfoList& operator=(const BTDeviceInfoList&) = delete;

    // False, and nothing stored, for an address without the maker's prefix;
    // otherwise replaces any name stored for the address.
    bool AddDevice(const unsigned char* address, wxString name);
    // Parses the text as a Bluetooth address first; false when it does not parse.
    bool AddDevice(wxString address, wxString name);

    unsigned int GetSize() const { return static_cast<unsigned int>(m_devices.size()); }
    // The address at that position of the map's iteration order; null past the end.
    const unsigned char* GetDeviceAddress(unsigned int index) const;
    // A new copy of the stored name for the caller to delete; null when absent.
    wxString* GetDeviceName(const unsigned char* address) const;

private:
    std::unordered_map<BTAddressKey, wxString, BTAddressKeyHash, BTAddressKeyEqual> m_devices;
};

#endif
