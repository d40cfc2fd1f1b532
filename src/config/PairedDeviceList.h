// A device's paired devices as a whole, over the paired-device records of
// its configuration: how many there are, their names and addresses, the
// preferred A2DP device, forgetting one, and the list of the settings
// document ("Paired_Device_List_v2" or "Paired_Device_List") built from the
// records and written back to them. The USB dongle (hardware model "08") on
// firmware with the platform flag clear also keeps its audio gateways (the
// phones it talks to) with their order, profiles and pincodes, and a table
// of pincodes.
//
// The device object forwards its paired-device operations here. Every
// operation answers "nothing" (0, -1, false, empty) without a configuration.
// Link keys never reach a log or an error text.
#ifndef PAIREDDEVICELIST_H
#define PAIREDDEVICELIST_H

#include "config/CSRConfig.h"

#include <wx/string.h>

#include <stdint.h>
#include <vector>

class ADK2Config;
class TiXmlElement;

class PairedDeviceList {
public:
    // One audio gateway of the dongle.
    struct AGDevice {
        wxString address;  // "XX:XX:XX:XX:XX:XX"
        uint8_t profiles;  // 0 to 15
        wxString pincode;  // four lower-case hexadecimal digits; empty: no pincode
        uint8_t order;     // 1 for the first gateway
    };
    // A gateway record names one of the first 15 pincode-table words.
    static constexpr unsigned kMaxAGPincodes = 15;

    // Not owned; null answers nothing.
    explicit PairedDeviceList(CSRConfig* config);

    // Records readable from index 0 on, up to the first that is not.
    unsigned int GetNumPairedDevices();
    wxString GetPairedDeviceName(unsigned int index);
    wxString GetPairedDeviceBTAddress(unsigned int index);

    // ---- preferred A2DP device (version-2 firmware with the platform flag clear)
    wxString GetA2dpPreferredDeviceBTAddress();
    int GetA2dpPreferredDeviceIndex();
    // -1 (or an empty address) clears the choice.
    bool SetA2dpPreferredDeviceIndex(int index);
    bool SetA2dpPreferredDeviceBTAddress(const wxString& address);

    // ---- the dongle's audio gateways
    // In key order; empty when the list or the pincode table cannot be read.
    std::vector<AGDevice> GetAGDeviceList();
    // Sorted by order and written with the orders 1, 2, 3, ...; a bad
    // address, an unknown pincode, a profile above 15 or more than eight
    // gateways write nothing.
    bool SetAGDeviceList(std::vector<AGDevice> list);
    // Index of the first pincode-table word whose "%04x" text is the pincode; -1 when none.
    int GetAGPincodeOffset(const wxString& pincode);
    static wxString GetPincodeFromBytes(const uint8_t* table, unsigned int len, int index);
    static bool AGDeviceListOrdering(const AGDevice& a, const AGDevice& b);

    // Moves the devices after it down one index and ranks them as before.
    bool ForgetPairedDevice(unsigned int index);

    // Bits 1 to 0 of byte 2 index + 1 of the attributes key; 0 for fewer
    // than 16 bytes or an index above 7.
    static uint8_t GetPairedDeviceA2dpSeidForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len);

    // ---- the settings document's list
    // Every stored paired device once, most preferred first (the connection
    // history's ranking, then any device it does not rank); null without a
    // configuration. The caller deletes it.
    TiXmlElement* GetPairedDeviceListXML();
    // Writes the list's devices at indices 0, 1, ... in document order (at
    // most eight), erases the other indices and ranks the devices in that
    // order; on other devices than the dongle also their audio attributes.
    // A device the list describes badly is passed over with its reasons
    // appended to `error`, and the result is false; the rest is written all
    // the same. A dongle device without a gateway entry, or whose gateway
    // has no pincode, is a good device.
    bool LoadPairedDeviceListXML(const TiXmlElement& list, wxString& error);

private:
    bool IsDongle();
    ADK2Config* AsADK2();

    CSRConfig* m_config;
};

#endif
