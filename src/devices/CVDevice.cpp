/*
 * Represents one attached device: works out which product it is, picks the matching configuration
 * object and passes most questions on to that object. Callers work on a shared pointer to the
 * configuration, so it can be replaced while they use it. PS keys are read and written over the
 * serial link when there is one and over the connection otherwise, and the model, platform and
 * date queries build on those reads. Separate locks guard the configuration, the link, bit-field
 * writes and the cached settings documents; slow or destructive work is kept outside the
 * configuration and cache locks where possible.
 */
#include "devices/CVDevice.h"

#include "base/CVLog.h"
#include "devices/CVEventHandler.h"
#include "usb/CVSerialConnection.h"
#include "usb/CVUSBConnection.h"
#include "usb/SerialPort.h"

#include <tinyxml.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

using Bytes = std::unique_ptr<uint8_t[]>;

// DetermineConfigType may have to read this key while no configuration exists that could supply
// its address.
constexpr unsigned kFirmwareKeyAddress = 0x0292;

struct ProductName {
    CVDevice::tProductType type;
    const char* name;
};

const ProductName kProductNames[] = {
    {CVDevice::e_productUnknown, "Unknown"},       {CVDevice::e_productDFURecovery, "DFURecovery"},
    {CVDevice::e_productDobbin, "Dobbin"},         {CVDevice::e_productVorn, "Vorn"},
    {CVDevice::e_productVornHD, "VornHD"},         {CVDevice::e_productBrackley, "Brackley"},
    {CVDevice::e_productTolvan, "Tolvan"},         {CVDevice::e_productBigTolvan, "BigTolvan"},
    {CVDevice::e_productMiniTolvan, "MiniTolvan"}, {CVDevice::e_productOstrel, "Ostrel"},
    {CVDevice::e_productFennick, "Fennick"},       {CVDevice::e_productMarlet, "Marlet"},
};

// USB product id in HID mode -> product.
struct HidProduct {
    unsigned int productId;
    CVDevice::tProductType type;
};

// Two ids, 0x23 and 0x40, give e_productTolvan. No id gives e_productVornHD, which is told apart
// by its model code alone.
const HidProduct kHidProducts[] = {
    {0x33, CVDevice::e_productDobbin},     {0x03, CVDevice::e_productVorn},       {0x13, CVDevice::e_productBrackley},
    {0x23, CVDevice::e_productTolvan},     {0x40, CVDevice::e_productTolvan},     {0x43, CVDevice::e_productBigTolvan},
    {0x4F, CVDevice::e_productMiniTolvan}, {0x53, CVDevice::e_productOstrel},     {0x4B, CVDevice::e_productFennick},
    {0x47, CVDevice::e_productMarlet},
};

// Hardware model code in HCI mode -> product, in the order they are tested.
struct ModelProduct {
    // Compared with the first two characters of the hardware version.
    const char* model;
    CVDevice::tProductType type;
};

const ModelProduct kModelProducts[] = {
    {"05", CVDevice::e_productVorn},       {"09", CVDevice::e_productVornHD},  {"08", CVDevice::e_productDobbin},
    {"06", CVDevice::e_productBrackley},   {"07", CVDevice::e_productTolvan},  {"0B", CVDevice::e_productBigTolvan},
    {"0E", CVDevice::e_productMiniTolvan}, {"0F", CVDevice::e_productOstrel},  {"0D", CVDevice::e_productFennick},
    {"0C", CVDevice::e_productMarlet},
};

// The steady clock keeps the measured time right when the system time is changed meanwhile.
long elapsedMs(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Two decimal digits at `pos`, or -1.
int twoDigits(const wxString& text, size_t pos)
{
    // Tested before indexing, so a version text that is empty or too short gives -1 instead of a
    // read past its end.
    if (text.length() < pos + 2)
        return -1;
    const wxUniChar a = text[pos], b = text[pos + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9')
        return -1;
    return static_cast<int>((a.GetValue() - '0') * 10 + (b.GetValue() - '0'));
}

// The date of the month, day and two-digit year fields; invalid when a field
// is no number or the three make no calendar date.
wxDateTime dateAt(const wxString& text, size_t monthPos, size_t dayPos, size_t yearPos)
{
    const int month = twoDigits(text, monthPos), day = twoDigits(text, dayPos), year = twoDigits(text, yearPos);
    if (month < 1 || month > 12 || day < 1 || year < 0)
        return wxInvalidDateTime;
    const auto m = static_cast<wxDateTime::Month>(month - 1);
    // This needs the month already checked, because the number of days is looked up by month and
    // year: 29 February passes for year 24 and is invalid for year 23.
    if (day > wxDateTime::GetNumberOfDays(m, 2000 + year))
        return wxInvalidDateTime;
    return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(day), m, 2000 + year);
}

} // namespace

const char* const CVDevice::kBrackleyAppMenuFirmware = "5832 0205 0423 1006 2810 0000";

CVDevice::CVDevice(unsigned int vendorId, unsigned int productId, unsigned int mode, const std::string& serial,
                   CVEventHandler* handler, CVDevicePSKeyRW* connection)
    : m_vendorId(vendorId), m_productId(productId), m_mode(mode), m_eventHandler(handler), m_connection(connection)
{
    // Comes after the member initialisers because identification may already read from the device
    // through m_connection.
    SetDeviceConfig(vendorId, productId, mode, serial);
}

CVDevice::~CVDevice()
{
    // The configuration first: a holder that outlives the device falls back
    // to the connection instead of reaching a deleted link.
    if (auto csr = GetCSRConfig())
        csr->SetSerialLink(nullptr);
    {
        std::lock_guard<std::mutex> guard(m_configLock);
        m_config.reset();
    }
    // The exclusive lock waits for PS key transfers, which hold it shared. Locals are destroyed in
    // reverse order, so without the explicit unlock the link parts would be torn down while the
    // lock is still held.
    std::unique_lock<std::shared_mutex> guard(m_linkLock);
    SerialLinkParts parts = TakeLinkLocked();
    guard.unlock();
}

// ---------------------------------------------------------------- product and configuration

CVDevice::tProductType CVDevice::DetermineProductType(unsigned int, unsigned int productId, unsigned int mode)
{
    // In this mode the model has to be read from the device. A temporary configuration on the
    // connection does that, since the constructor gets here before the device has one of its own.
    // HID mode needs just the product id, and any further mode counts as recovery.
    if (mode == e_modeHCI) {
        CSRConfig probe(m_connection.get());
        const wxString model = probe.GetHardwareVersion().Left(2);
        for (const ModelProduct& m : kModelProducts)
            if (model == m.model)
                return m.type;
        return e_productUnknown;
    }
    if (mode == e_modeHID) {
        for (const HidProduct& h : kHidProducts)
            if (productId == h.productId)
                return h.type;
        return e_productUnknown;
    }
    return e_productDFURecovery;
}

CVDevice::tConfigType CVDevice::DetermineConfigType(tProductType type, unsigned int)
{
    // The range test relies on the order of the enumerators: a type inserted between these two
    // would be treated as ADK2.
    if (type >= e_productMiniTolvan && type <= e_productMarlet)
        return e_configADK2;
    // This product exists with either platform, so its firmware key is read to decide. Types not
    // handled here, unknown and recovery included, get the CSR configuration.
    if (type == e_productDobbin)
        return IsADK2() ? e_configADK2 : e_configCSR;
    return e_configCSR;
}

CVDeviceConfig* CVDevice::CreateCVDeviceConfig(tConfigType type, const std::string& serial)
{
    CSRConfig* config = nullptr;
    switch (type) {
    case e_configCSR:
        config = new CSRConfig(m_connection.get());
        break;
    case e_configADK2:
        config = new ADK2Config(serial, m_connection.get());
        break;
    default:
        return nullptr;
    }
    // A configuration made after the link was opened must be told of it here; without a link this
    // passes null and the configuration goes by the connection.
    config->SetSerialLink(m_linkForConfig.load());
    return config;
}

bool CVDevice::SetProductType(unsigned int vendorId, unsigned int productId, unsigned int mode)
{
    const tProductType type = DetermineProductType(vendorId, productId, mode);
    m_productType.store(type);
    // Relies on the real products following e_productDFURecovery in the enumeration.
    // SetDeviceConfig differs: it accepts a device in recovery.
    return type > e_productDFURecovery;
}

bool CVDevice::SetDeviceConfig(unsigned int vendorId, unsigned int productId, unsigned int mode,
                               const std::string& serial)
{
    // Identification talks to the device, so it runs without the lock; the
    // ticket says which of several overlapping identifications is the latest.
    const uint64_t ticket = ++m_identifications;
    const tProductType type = DetermineProductType(vendorId, productId, mode);
    const tConfigType configType = DetermineConfigType(type, mode);

    std::shared_ptr<CVDeviceConfig> retired; // deleted after the lock is released
    std::lock_guard<std::mutex> guard(m_configLock);
    // If calls with tickets 1 and 2 overlap and 2 is applied first, call 1 finds 2 recorded here
    // and changes nothing, so a slow older answer cannot replace a newer one.
    if (ticket > m_appliedIdentification) {
        m_appliedIdentification = ticket;
        m_productType.store(type);
        // With an unchanged type the existing object stays, and with it whatever its holders rely
        // on.
        if (configType != m_configType || !m_config) {
            std::shared_ptr<CVDeviceConfig> fresh(CreateCVDeviceConfig(configType, serial));
            retired = std::move(m_config);
            // Whoever still holds the old one goes by the connection.
            if (auto old = std::dynamic_pointer_cast<CSRConfig>(retired))
                old->SetSerialLink(nullptr);
            m_config = std::move(fresh);
            m_configType = configType;
        }
    }
    // The result goes by the type this call found, even when a later identification has been
    // applied instead.
    return type != e_productUnknown && m_config != nullptr;
}

CVDevice::tConfigType CVDevice::GetConfigType() const
{
    std::lock_guard<std::mutex> guard(m_configLock);
    return m_configType;
}

std::string CVDevice::GetProductString(tProductType type)
{
    for (const ProductName& p : kProductNames)
        if (p.type == type)
            return p.name;
    return "Unknown";
}

std::string CVDevice::GetProductString() const { return GetProductString(GetProductType()); }

std::shared_ptr<CVDeviceConfig> CVDevice::GetDeviceConfig() const
{
    // The lock covers just the copying of the pointer. The copy keeps the object alive for the
    // caller even if SetDeviceConfig replaces it in the meantime.
    std::lock_guard<std::mutex> guard(m_configLock);
    return m_config;
}

std::shared_ptr<CSRConfig> CVDevice::GetCSRConfig() const
{
    // ADK2Config derives from CSRConfig, so this succeeds for both families and is null when there
    // is no configuration.
    return std::dynamic_pointer_cast<CSRConfig>(GetDeviceConfig());
}

std::shared_ptr<ADK2Config> CVDevice::GetADK2Config() const
{
    return std::dynamic_pointer_cast<ADK2Config>(GetDeviceConfig());
}

// ---------------------------------------------------------------- identity on the bus

CVUSBConnection* CVDevice::UsbConnection() const { return dynamic_cast<CVUSBConnection*>(m_connection.get()); }

int CVDevice::RawPID() const { return m_connection ? m_connection->GetPID(true) : -1; }

unsigned int CVDevice::GetPID() const
{
    const int pid = m_connection ? m_connection->GetPID(false) : -1;
    // A missing connection or a negative id becomes 0, which matches none of the product ids
    // tested here.
    return pid < 0 ? 0 : static_cast<unsigned int>(pid);
}

wxString CVDevice::GetLocation() const
{
    CVUSBConnection* usb = UsbConnection();
    return usb ? usb->GetLocation() : wxString();
}

const char* CVDevice::GetRequiredDeviceLocation() const
{
    CVUSBConnection* usb = UsbConnection();
    return usb ? usb->GetRequiredDeviceLocation() : nullptr;
}

bool CVDevice::IsConnected(bool* needsSwitch)
{
    // A Bluetooth connection settles the question first, and then no switch is asked for.
    if (IsConnectedBluetooth()) {
        if (needsSwitch)
            *needsSwitch = false;
        return true;
    }
    return IsConnectedUSB(needsSwitch);
}

bool CVDevice::IsConnectedUSB(bool* needsSwitch)
{
    // Cleared up front because a connection that is not USB never sets it.
    if (needsSwitch)
        *needsSwitch = false;
    if (CVUSBConnection* usb = UsbConnection())
        return usb->IsConnected(needsSwitch);
    return m_connection && m_connection->IsConnected();
}

// ---------------------------------------------------------------- models

wxString CVDevice::GetHWModel() { return GetHardwareVersion().Left(2); }

// The product id is tested first, so the hardware version is not fetched for a device with another
// id.
bool CVDevice::IsPellow() { return GetPID() == 0x03 && GetHWModel() == "05"; }
bool CVDevice::IsPellowHD() { return GetPID() == 0x03 && GetHWModel() == "09"; }
// GetHardwareVersion is empty while the raw id is 0x33, so this can be true only when GetPID
// reports 0x33 and RawPID does not.
bool CVDevice::IsDobbinHW() { return GetPID() == 0x33 && GetHWModel() == "08"; }
bool CVDevice::IsDobbinInHID() { return RawPID() == 0x33; }
bool CVDevice::IsBrackley() { return GetPID() == 0x13 && GetHardwareVersion().StartsWith("06"); }
// From here on the model code decides alone; an empty hardware version makes these tests false.
bool CVDevice::IsTrisk() { return GetHWModel() == "07"; }
bool CVDevice::IsTriskPlus() { return GetHWModel() == "0A"; }
bool CVDevice::IsQuennel() { return GetHWModel() == "0B"; }
bool CVDevice::IsSorrelin() { return GetHWModel() == "0E"; }
bool CVDevice::IsOstrel() { return GetHWModel() == "0F"; }
bool CVDevice::IsFennick() { return GetHWModel() == "0D"; }
bool CVDevice::IsMarlet() { return GetHWModel() == "0C"; }

bool CVDevice::IsSpeaker()
{
    // Fetched once and compared five times, where chaining the single-model tests would fetch it
    // again for each.
    const wxString model = GetHWModel();
    return model == "07" || model == "0A" || model == "0B" || model == "0E" || model == "0F";
}

bool CVDevice::HasCallerID() { return IsBrackley() || IsFennick() || IsSorrelin(); }

// The overloads that take a version text work on a value the caller has already read. They do not
// touch the device and, unlike some of their namesakes, ignore the product id.
bool CVDevice::IsPellow(const wxString& v) { return v.Left(2) == "05"; }
bool CVDevice::IsPellowHD(const wxString& v) { return v.Left(2) == "09"; }
bool CVDevice::IsDobbin(const wxString& v) { return v.Left(2) == "08"; }
bool CVDevice::IsBrackley(const wxString& v) { return v.Left(2) == "06"; }
bool CVDevice::IsTrisk(const wxString& v) { return v.Left(2) == "07"; }
bool CVDevice::IsTriskPlus(const wxString& v) { return v.Left(2) == "0A"; }
bool CVDevice::IsQuennel(const wxString& v) { return v.Left(2) == "0B"; }
bool CVDevice::IsSorrelin(const wxString& v) { return v.Left(2) == "0E"; }
bool CVDevice::IsOstrel(const wxString& v) { return v.Left(2) == "0F"; }
bool CVDevice::IsFennick(const wxString& v) { return v.Left(2) == "0D"; }
bool CVDevice::IsMarlet(const wxString& v) { return v.Left(2) == "0C"; }
bool CVDevice::HasMotionControl(const wxString& v) { return v.StartsWith("06"); }
bool CVDevice::IsDongle(const wxString& v) { return v.StartsWith("08"); }
bool CVDevice::HasBrackleyAppMenu(const wxString& firmwareVersion) { return firmwareVersion == kBrackleyAppMenuFirmware; }
bool CVDevice::IsSpecialPellowFWVersion(const wxString& v) { return CSRConfig::IsSpecialPellowFWVersion(v); }

// ---------------------------------------------------------------- firmware platform and format

std::vector<uint8_t> CVDevice::FirmwareKey()
{
    unsigned len = 0;
    // The array is owned here and freed after the copy. A failed read gives an empty vector, so
    // callers must check the size before indexing.
    Bytes bytes(ReadPSKeyBytes(e_psKey_FirmwareVersion, &len));
    return bytes ? std::vector<uint8_t>(bytes.get(), bytes.get() + len) : std::vector<uint8_t>();
}

bool CVDevice::IsFirmwarePlatformVersionSupported()
{
    // Bit 15 of the second word, that is the top bit of byte 2, says whether the low bits hold a
    // platform number.
    return ReadPSKeyBitfieldUInt(e_psKey_FirmwareVersion, 1, 15, 15) == 1;
}

// A key that cannot be read gives 0 above and so also counts as this older platform.
bool CVDevice::Is2009OrEarlierSDK() { return !IsFirmwarePlatformVersionSupported(); }

unsigned int CVDevice::GetFirmwarePlatformVersion()
{
    // With bytes 2 and 3 equal to 82 02 the word is 0x8202: bit 15 is set and bits 3 to 0 give 2,
    // so IsADK2 is true.
    return ReadPSKeyBitfieldUInt(e_psKey_FirmwareVersion, 1, 3, 0);
}

bool CVDevice::Is2010SDK() { return IsFirmwarePlatformVersionSupported() && GetFirmwarePlatformVersion() == 0; }
bool CVDevice::IsADK1() { return IsFirmwarePlatformVersionSupported() && GetFirmwarePlatformVersion() == 1; }
bool CVDevice::IsADK2() { return IsFirmwarePlatformVersionSupported() && GetFirmwarePlatformVersion() == 2; }

bool CVDevice::UsesVersion2Format()
{
    const std::vector<uint8_t> key = FirmwareKey();
    if (key.size() < 12)
        return false;
    static const uint8_t magic[12] = {0x58, 0x32, 0x01, 0x65, 0x11, 0x30, 0x09, 0x03, 0x19, 0x10, 0x00, 0x00};
    // The value in the table starts with 0x58, whose top bit is clear, so the first test would
    // miss it and all twelve bytes are compared. Keys under twelve bytes are turned away even if
    // that bit is set.
    return (key[0] & 0x80) != 0 || memcmp(key.data(), magic, sizeof magic) == 0;
}

// ---------------------------------------------------------------- versions and identity

wxString CVDevice::GetHardwareVersion()
{
    // The dongle in audio mode answers no PS keys.
    if (RawPID() == 0x33)
        return wxString();
    // The local shared pointer keeps the configuration alive for the length of the call.
    auto config = GetDeviceConfig();
    return config ? config->GetHardwareVersion() : wxString();
}

bool CVDevice::HardwareSettingsSupported()
{
    // It is enough that the variable exists; its value is not looked at, so even an empty one
    // counts.
    if (getenv("ALL_HARDWARE_SUPPORTED"))
        return true;
    if (!GetHardwareVersion().empty())
        return true;
    CV_LOG_WARNING("HW version is empty - assuming hardware settings are unavailable");
    return false;
}

wxString CVDevice::GetFirmwareVersion()
{
    auto config = GetDeviceConfig();
    return config ? config->GetFirmwareVersion() : wxString();
}

wxString CVDevice::GetFirmwareMarketingVersion()
{
    auto config = GetDeviceConfig();
    return config ? config->GetFirmwareMarketingVersion() : wxString();
}

wxString CVDevice::GetBundledMSPVersion()
{
    if (GetPID() != 0x13 || !m_connection)
        return wxString();
    wxString msp = m_connection->cachedFirmwareMspVersion();
    if (msp.empty()) {
        // The returned text is dropped on purpose: the call is made for what it leaves in the
        // connection's cache, which is read again right after.
        GetFirmwareVersion();
        msp = m_connection->cachedFirmwareMspVersion();
    }
    return msp;
}

wxString CVDevice::GetInstalledMSPVersion()
{
    if (GetPID() != 0x13 || !m_connection)
        return wxString();
    wxString msp = m_connection->cachedMspVersion();
    if (!msp.empty())
        return msp;
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(e_psKey_MSPVersion, &len));
    // Byte 5 is the last one used below, so six bytes are the least that will do. A failed read is
    // not cached, and the next call tries again.
    if (!bytes || len < 6)
        return wxString();
    // Takes the low byte of each of three words: 0001 0012 00AB gives "0112AB".
    msp = wxString::Format("%02X%02X%02X", bytes[1], bytes[3], bytes[5]);
    m_connection->cacheMspVersion(msp);
    return msp;
}

wxString CVDevice::GetManufacturingSerialNumber()
{
    if (auto csr = GetCSRConfig())
        return csr->GetManufacturingSerialNumber();
    // Without a configuration the caller gets a text made of type, ids and mode instead of an
    // empty one.
    return wxString::Format("CVDeviceConfigNULL_productType%d_vid%d_pid%d_mode%d", static_cast<int>(GetProductType()),
                            m_vendorId, m_productId, m_mode);
}

wxString CVDevice::GetManufacturingDate()
{
    const std::vector<uint8_t> key = FirmwareKey();
    // Byte 6 is the highest one used below.
    if (key.size() < 7)
        return wxString();
    return wxString::Format("%d-%d%d-%d%d", 2000 + (key[6] & 0x0F), key[4] >> 4, key[4] & 0x0F, key[5] >> 4,
                            key[5] & 0x0F);
}

// In "5832 0205 0423 1006 2810 0000" the positions 17, 20 and 22 hold 06, 28 and 10, which gives
// 28 June 2010.
wxDateTime CVDevice::GetFirmwareDate() { return dateAt(GetFirmwareVersion(), 17, 20, 22); }

// In the same text the positions 10, 12 and 15 hold 04, 23 and 10, which gives 23 April 2010.
wxDateTime CVDevice::GetDSPDate() { return dateAt(GetFirmwareVersion(), 10, 12, 15); }

wxString CVDevice::GetFriendlyName()
{
    auto config = GetDeviceConfig();
    return config ? config->GetFriendlyName() : wxString();
}

bool CVDevice::SetFriendlyName(const wxString& name)
{
    auto config = GetDeviceConfig();
    return config && config->SetFriendlyName(name);
}

wxString CVDevice::GetBTAddressForCorvane()
{
    auto csr = GetCSRConfig();
    return csr ? csr->GetBTAddressForCorvane() : wxString();
}

uint8_t* CVDevice::GetBTAddressBytesForCorvane()
{
    auto csr = GetCSRConfig();
    return csr ? csr->GetBTAddressBytesForCorvane() : nullptr;
}

bool CVDevice::IsPointOfSaleFirmware()
{
    auto csr = GetCSRConfig();
    return csr && csr->IsPointOfSaleFirmware();
}

bool CVDevice::HasSerialFlash(const wxString& hardwareVersion)
{
    auto csr = GetCSRConfig();
    return csr && csr->HasSerialFlash(hardwareVersion);
}

wxString CVDevice::GetPairedDeviceBTAddress(unsigned int index)
{
    // Tested first, so an index out of range never reaches the configuration.
    if (index >= CSRConfig::kMaxPairedDevices)
        return wxString();
    auto csr = GetCSRConfig();
    return csr ? csr->GetPairedDeviceBTAddress(index) : wxString();
}

// ---------------------------------------------------------------- PS keys

unsigned int CVDevice::GetAddressForPsKey(CVDevice_ePsKey key)
{
    // Fixed, so that the family can be told from it before there is a configuration.
    if (key == e_psKey_FirmwareVersion)
        return kFirmwareKeyAddress;
    auto config = GetCSRConfig();
    // 0 stands for "no address"; the read and write methods below refuse it.
    return config ? config->GetAddressForPsKey(key) : 0;
}

unsigned int CVDevice::GetNumBytesOfPsKey(CVDevice_ePsKey key)
{
    auto config = GetCSRConfig();
    return config ? config->GetNumBytesOfPsKey(key) : 0;
}

uint8_t* CVDevice::ReadPSKeyBytes(CVDevice_ePsKey key, unsigned int* len)
{
    if (len)
        *len = 0;
    const unsigned address = GetAddressForPsKey(key);
    // Held shared for the whole transfer: readers do not exclude each other, but the link cannot
    // be taken away in the middle.
    std::shared_lock<std::shared_mutex> link(m_linkLock);
    // Both the array and its length are needed, so a null `len` fails as well. On success the
    // caller owns the array and frees it with delete[].
    if (!len || (!m_serialLink && !m_connection) || address == 0)
        return nullptr;
    const auto start = std::chrono::steady_clock::now();
    uint8_t* bytes;
    if (m_serialLink) {
        // The link asks for as many words as the key is long.
        *len = GetNumBytesOfPsKey(key);
        bytes = m_serialLink->ReadPSKeyBytes(address, len);
    } else {
        bytes = m_connection->ReadPSKeyBytes(address, len);
    }
    // A length set before a failed transfer must not survive it, or a caller might trust the count
    // without the bytes.
    if (!bytes)
        *len = 0;
    CV_LOG_DEBUG("CVDevice::ReadPSKeyBytes %s: %ld ms", CVDevice_GetPsKeyLogString(key), elapsedMs(start));
    return bytes;
}

bool CVDevice::WritePSKeyBytes(CVDevice_ePsKey key, const uint8_t* data, unsigned int len)
{
    // Both addresses are looked up before the link is locked. The base comes from the
    // configuration, so without one it is 0 and the write is refused.
    const unsigned address = GetAddressForPsKey(key), base = GetAddressForPsKey(e_psKey_UserKeysBase);
    std::shared_lock<std::shared_mutex> link(m_linkLock);
    CVDevicePSKeyRW* keys = m_serialLink ? static_cast<CVDevicePSKeyRW*>(m_serialLink.get()) : m_connection.get();
    if (!keys || address == 0 || base == 0)
        return false;
    const auto start = std::chrono::steady_clock::now();
    // The link names the key by its user-key index and refuses any other.
    const bool ok = keys->WritePSKeyBytes(address - base, base, data, len, true);
    CV_LOG_DEBUG("CVDevice::WritePSKeyBytes %s: %ld ms", CVDevice_GetPsKeyLogString(key), elapsedMs(start));
    return ok;
}

bool CVDevice::ErasePSKey(CVDevice_ePsKey key)
{
    auto csr = GetCSRConfig();
    return csr && csr->ErasePSKey(key);
}

unsigned int CVDevice::ReadPSKeyBitfieldUInt(CVDevice_ePsKey key, unsigned int word, unsigned int highBit,
                                             unsigned int lowBit)
{
    // Bits are numbered 0 to 15 within one 16-bit word, so a field cannot span two words.
    if (highBit > 15 || lowBit > 15 || highBit < lowBit)
        return 0;
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(key, &len));
    // The limit on `word` keeps 2 * word + 2 from overflowing. Failure returns 0, which a caller
    // cannot tell from a stored 0.
    if (!bytes || word > 0xFFFF || len < 2 * word + 2)
        return 0;
    const unsigned value = static_cast<unsigned>(bytes[2 * word] << 8 | bytes[2 * word + 1]);
    // The mask removes the bits above the field and the shift those below it: for 0x12A5 and bits
    // 7 to 4, the mask 0xFF leaves 0xA5 and the shift gives 0xA.
    return (value & ((1u << (highBit + 1)) - 1)) >> lowBit;
}

bool CVDevice::WritePSKeyBitfieldUInt(CVDevice_ePsKey key, unsigned int word, unsigned int highBit,
                                      unsigned int lowBit, unsigned int value)
{
    if (highBit > 15 || lowBit > 15 || highBit < lowBit)
        return false;
    // A value too large is refused, not cut to size, as its extra bits do not belong to the field:
    // bits 3 to 0 take at most 15.
    if (value > (1u << (highBit - lowBit + 1)) - 1) {
        CV_LOG_WARNING("Refusing to write %u into the %u-bit field %u..%u of logical key %d", value,
                       highBit - lowBit + 1, highBit, lowBit, static_cast<int>(key));
        return false;
    }
    // One field write at a time, so that two writes to fields of the same word cannot interleave.
    std::lock_guard<std::mutex> guard(m_settingsLock);
    auto csr = GetCSRConfig();
    return csr && GetAddressForPsKey(key) != 0 && csr->WritePSKeyBitfieldUInt(key, word, highBit, lowBit, value);
}

bool CVDevice::ResetUSR21ForDobbin()
{
    // An unreadable key also reads as 0, so it leads to the write just as a stored 0 does.
    if (ReadPSKeyBitfieldUInt(e_psKey_UsageCountersFirstWord, 0, 15, 0) == 0)
        WritePSKeyBitfieldUInt(e_psKey_UsageCountersFirstWord, 0, 15, 0, 200);
    return true;
}

// ---------------------------------------------------------------- settings document

void CVDevice::UncacheSettingsXML()
{
    // Declared outside the locked block, so the documents are deleted after the lock is released
    // and nobody waits for that.
    std::unique_ptr<TiXmlDocument> dropped[2];
    {
        std::lock_guard<std::mutex> guard(m_cacheLock);
        dropped[0] = std::move(m_cachedSettings[0]);
        dropped[1] = std::move(m_cachedSettings[1]);
    }
}

void CVDevice::CacheSettingsXML(const TiXmlDocument* document, bool withSerialFlash)
{
    const uint64_t generation = m_connection ? m_connection->cacheGeneration() : 0;
    // The copy is made before locking. After the swap it holds the previous document, which is
    // deleted once the lock is released, since `guard` was declared later. A null document empties
    // the entry.
    std::unique_ptr<TiXmlDocument> copy(document ? new TiXmlDocument(*document) : nullptr);
    std::lock_guard<std::mutex> guard(m_cacheLock);
    m_cachedSettings[withSerialFlash ? 1 : 0].swap(copy);
    m_cachedGeneration[withSerialFlash ? 1 : 0] = generation;
}

TiXmlDocument* CVDevice::CopyCachedSettingsXML(bool withSerialFlash)
{
    const uint64_t generation = m_connection ? m_connection->cacheGeneration() : 0;
    std::lock_guard<std::mutex> guard(m_cacheLock);
    const unsigned kind = withSerialFlash ? 1 : 0;
    // A document cached at generation 4 is ignored once the connection reports 5. The two kinds
    // carry separate generations, so caching one does not renew the other.
    if (!m_cachedSettings[kind] || m_cachedGeneration[kind] != generation)
        return nullptr;
    // Copied under the lock, because another thread could otherwise swap the document out during
    // the copy. The caller owns the result.
    return new TiXmlDocument(*m_cachedSettings[kind]);
}

bool CVDevice::LoadDialAppSettingsXML(const TiXmlElement& settings, wxString& error)
{
    auto csr = GetCSRConfig();
    // Without a configuration the result is false and `error` stays as it was.
    return csr && csr->LoadDialAppSettingsXML(settings, error);
}
