// The device's paired devices and the dongle's audio gateways. Each
// operation takes the configuration as it is now (a counted reference, so a
// re-identification cannot pull it away mid-operation) and hands the work to
// the paired-device list over it. Operations that write run under the
// device's settings lock, so that two threads never interleave the reads
// and writes of one change (forgetting a device rewrites several keys).
#include "devices/CVDevice.h"

#include <utility>

// ---------------------------------------------------------------- devices

unsigned int CVDevice::GetNumPairedDevices()
{
    auto csr = GetCSRConfig();
    return PairedDeviceList(csr.get()).GetNumPairedDevices();
}

wxString CVDevice::GetPairedDeviceName(unsigned int index)
{
    auto csr = GetCSRConfig();
    return PairedDeviceList(csr.get()).GetPairedDeviceName(index);
}

bool CVDevice::ForgetPairedDevice(unsigned int index)
{
    std::lock_guard<std::mutex> guard(m_settingsLock);
    auto csr = GetCSRConfig();
    // ADK2 firmware keeps its records, names and history where only the
    // ADK2 configuration finds them.
    if (!csr || (IsADK2() && !std::dynamic_pointer_cast<ADK2Config>(csr)))
        return false;
    return PairedDeviceList(csr.get()).ForgetPairedDevice(index);
}

// ---------------------------------------------------------------- preferred A2DP device

wxString CVDevice::GetA2dpPreferredDeviceBTAddress()
{
    auto csr = GetCSRConfig();
    return PairedDeviceList(csr.get()).GetA2dpPreferredDeviceBTAddress();
}

int CVDevice::GetA2dpPreferredDeviceIndex()
{
    auto csr = GetCSRConfig();
    return PairedDeviceList(csr.get()).GetA2dpPreferredDeviceIndex();
}

bool CVDevice::SetA2dpPreferredDeviceIndex(int index)
{
    std::lock_guard<std::mutex> guard(m_settingsLock);
    auto csr = GetCSRConfig();
    return PairedDeviceList(csr.get()).SetA2dpPreferredDeviceIndex(index);
}

bool CVDevice::SetA2dpPreferredDeviceBTAddress(wxString address)
{
    std::lock_guard<std::mutex> guard(m_settingsLock);
    auto csr = GetCSRConfig();
    return PairedDeviceList(csr.get()).SetA2dpPreferredDeviceBTAddress(address);
}

// ---------------------------------------------------------------- the dongle's audio gateways

std::vector<CVDevice::AGDevice> CVDevice::GetAGDeviceList()
{
    auto csr = GetCSRConfig();
    return PairedDeviceList(csr.get()).GetAGDeviceList();
}

bool CVDevice::SetAGDeviceList(std::vector<AGDevice> list)
{
    std::lock_guard<std::mutex> guard(m_settingsLock);
    auto csr = GetCSRConfig();
    return PairedDeviceList(csr.get()).SetAGDeviceList(std::move(list));
}

int CVDevice::GetAGPincodeOffset(const wxString& pincode)
{
    auto csr = GetCSRConfig();
    return PairedDeviceList(csr.get()).GetAGPincodeOffset(pincode);
}

wxString CVDevice::GetPincodeFromBytes(const uint8_t* table, unsigned int len, int index)
{
    return PairedDeviceList::GetPincodeFromBytes(table, len, index);
}

bool CVDevice::AGDeviceListOrdering(const AGDevice& a, const AGDevice& b)
{
    return PairedDeviceList::AGDeviceListOrdering(a, b);
}

// ---------------------------------------------------------------- record forms

uint8_t* CVDevice::GetDeviceConnectionPrioritiesForPSKeyBytes(const uint8_t* bytes, unsigned int len,
                                                              bool format2010)
{
    // The CSR history form needs no device: a configuration over no connection decodes it.
    CSRConfig codec(nullptr);
    return codec.GetDeviceConnectionPrioritiesForPSKeyBytes(bytes, len, format2010);
}

uint8_t* CVDevice::GetPSKeyBytesForDeviceConnectionPriorities(const uint8_t* entries, bool format2010)
{
    CSRConfig codec(nullptr);
    return codec.GetPSKeyBytesForDeviceConnectionPriorities(entries, format2010);
}

uint8_t CVDevice::GetPairedDeviceA2dpSeidForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len)
{
    return PairedDeviceList::GetPairedDeviceA2dpSeidForPSKeyBytes(index, bytes, len);
}
