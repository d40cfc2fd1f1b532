/*
 * Reads and writes the numbered configuration keys of a CSR-family device and turns their raw
 * bytes into versions, models, addresses, names and settings. A logical key is first looked up in
 * a fixed table for its address and size, then carried by the serial link if one is set, or else
 * by the device connection. The getters and setters build on ReadPSKeyBytes and WritePSKeyBytes,
 * many through the bitfield helpers that pick bits out of one 16-bit word. m_linkLock keeps the
 * link in place while a transfer runs, and m_settingsLock keeps bitfield updates from overlapping.
 * Byte arrays are returned as new[] memory that the caller must free.
 */
#include "config/CSRConfig.h"

#include "base/CVLog.h"
#include "usb/CVDevicePSKeyRW.h"
#include "usb/CVSerialConnection.h"

#include <tinyxml.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Logical key -> address and size in the CSR family.
const CSRConfig::PsKeyLayout kCsrLayout = {
    {0x0108, 40}, {0x0001, 8},  {0x225B, 2},  {0x225C, 4},  {0x225E, 8},  {0x2260, 2},  {0x226C, 8},
    {0, 0},       {0x2273, 6},  {0x2276, 4},  {0x028A, 18}, {0x028B, 64}, {0x0291, 64}, {0x0292, 12},
    {0x0299, 12}, {0x029A, 64}, {0, 0},       {0x02A8, 2},  {0, 0},       {0, 0},       {0, 0},
    {0, 0},       {0, 0},       {0, 0},       {0x02AB, 16}, {0x02AC, 2},  {0x02AD, 22}, {0x02AE, 20},
    {0x02AF, 4},  {0x02B3, 4},  {0x02B4, 86}, {0x02B5, 86}, {0x02B6, 86}, {0x02B7, 86}, {0x02B8, 86},
    {0x02B9, 86}, {0x02BA, 86}, {0x02BB, 86}, {0, 0},       {0, 0},       {0, 0},       {0, 0},
    {0, 0},       {0, 0},       {0, 0},       {0, 0},       {0, 0},       {0, 0},
};

// Prefixes of the text that GetFirmwareVersion builds. Each covers the first five of its six
// groups and ends in a space, so the last group may hold anything.
const char* const kSpecialPellowVersions[] = {
    "5832 0165 0329 0903 2609 ", "5832 0165 0329 0904 1709 ", "5832 0165 0626 0906 2609 ",
    "5832 0165 0626 0907 2909 ", "5832 0165 1130 0912 0409 ", "5832 0165 1130 0902 0510 ",
    "8101 0165 0722 1007 2910 ", "8101 0165 0722 1009 1410 ", "8101 0165 1130 0904 1210 ",
    "8101 0165 1130 0905 1910 ", "8101 0165 1130 0906 2510 ",
};

using Bytes = std::unique_ptr<uint8_t[]>;

// Uses the steady clock, so a change of the system time during a transfer cannot distort the
// figure.
long elapsedMs(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

// The connection may be null: methods that need it check first, and a serial link set later can
// carry reads and writes instead.
CSRConfig::CSRConfig(CVDevicePSKeyRW* connection) : m_connection(connection) {}

// Deletes neither the connection nor the link; both are plain pointers owned elsewhere.
CSRConfig::~CSRConfig() = default;

// ---------------------------------------------------------------- PS keys

bool CSRConfig::LookUpPsKey(const PsKeyLayout& layout, CVDevice_ePsKey key, unsigned int* address,
                            unsigned int* size)
{
    // The cast turns a negative key into a huge number, so one comparison rejects both ends of the
    // range. A size of 0 marks a key this family does not have. The outputs stay untouched on
    // failure.
    if (static_cast<unsigned>(key) >= e_psKey_Count || layout[key].size == 0)
        return false;
    if (address)
        *address = layout[key].address;
    if (size)
        *size = layout[key].size;
    return true;
}

// The first argument is ignored, and the callers here pass null for it. Reads, writes and erases
// all find their key through this method.
bool CSRConfig::GetPsKeyInfo(const char*, CVDevice_ePsKey key, unsigned int* address, unsigned int* size)
{
    return LookUpPsKey(kCsrLayout, key, address, size);
}

// Returns 0 for a key the family lacks, which SetFriendlyName relies on to refuse it.
unsigned int CSRConfig::GetNumBytesOfPsKey(CVDevice_ePsKey key)
{
    unsigned size = 0;
    return GetPsKeyInfo(nullptr, key, nullptr, &size) ? size : 0;
}

unsigned int CSRConfig::GetAddressForPsKey(CVDevice_ePsKey key)
{
    unsigned address = 0;
    return GetPsKeyInfo(nullptr, key, &address, nullptr) ? address : 0;
}

void CSRConfig::SetSerialLink(CVSerialConnection* link)
{
    // The exclusive lock waits for transfers that hold the shared lock, so once this returns none
    // of them still uses the old link.
    std::unique_lock<std::shared_mutex> guard(m_linkLock);
    m_serialLink = link;
}

CVSerialConnection* CSRConfig::GetSerialLink() const
{
    // The lock covers only the copy of the pointer. It does not keep the link in place for the
    // caller afterwards.
    std::shared_lock<std::shared_mutex> guard(m_linkLock);
    return m_serialLink;
}

// The caller owns the returned array and frees it with delete[]. On failure the result is null and
// *len is 0; a null len is itself a failure.
uint8_t* CSRConfig::ReadPSKeyBytes(CVDevice_ePsKey key, unsigned int* len)
{
    if (len)
        *len = 0;
    unsigned address = 0, size = 0;
    // Held until the method returns, so SetSerialLink cannot swap the link in the middle of a
    // transfer. Callers must not already hold m_linkLock, because a shared_mutex may not be locked
    // twice by one thread.
    std::shared_lock<std::shared_mutex> linkInUse(m_linkLock);
    CVSerialConnection* link = m_serialLink;
    if (!len || (!link && !m_connection) || !GetPsKeyInfo(nullptr, key, &address, &size))
        return nullptr;
    const auto start = std::chrono::steady_clock::now();
    uint8_t* bytes;
    if (link) {
        // The link asks for as many words as the key is long.
        *len = size;
        bytes = link->ReadPSKeyBytes(address, len);
    } else {
        bytes = m_connection->ReadPSKeyBytes(address, len);
    }
    if (!bytes)
        *len = 0;
    CV_LOG_DEBUG("CVDevice::ReadPSKeyBytes %s: %ld ms", CVDevice_GetPsKeyLogString(key), elapsedMs(start));
    return bytes;
}

// Sends the key as its distance from the first user key, together with that base. The lock
// argument reaches only the connection; the serial link path does not use it.
bool CSRConfig::WritePSKeyBytes(CVDevice_ePsKey key, const uint8_t* data, unsigned int len, UsbApiLock* lock)
{
    unsigned address = 0, base = 0;
    std::shared_lock<std::shared_mutex> linkInUse(m_linkLock);
    CVSerialConnection* link = m_serialLink;
    if ((!link && !m_connection) || !GetPsKeyInfo(nullptr, key, &address, nullptr) ||
        !GetPsKeyInfo(nullptr, e_psKey_UserKeysBase, &base, nullptr))
        return false;
    const auto start = std::chrono::steady_clock::now();
    bool ok;
    if (link) {
        // The link names a key by its user-key index: a key outside the
        // user keys would wrap round to another key.
        if (address < base || address - base >= CVSerialConnection::kUserKeyCount) {
            CV_LOG_WARNING("CVDevice::WritePSKeyBytes %s: PS key 0x%04X is no user key, the serial link cannot write it",
                           CVDevice_GetPsKeyLogString(key), address);
            return false;
        }
        ok = link->WritePSKeyBytes(address - base, base, data, len, true);
    } else {
        // No range check here: the difference is unsigned, so even for a key below the base,
        // adding the base back gives the original address.
        ok = m_connection->WritePSKeyBytes(address - base, base, data, len, true, lock);
    }
    CV_LOG_DEBUG("CVDevice::WritePSKeyBytes %s: %ld ms", CVDevice_GetPsKeyLogString(key), elapsedMs(start));
    return ok;
}

// Goes through the connection only, so it fails without one even when a serial link is set. A
// result of 0 from the connection means success.
bool CSRConfig::ErasePSKey(CVDevice_ePsKey key)
{
    unsigned address = 0;
    if (!m_connection || !GetPsKeyInfo(nullptr, key, &address, nullptr))
        return false;
    return m_connection->ErasePSKey(address, nullptr) == 0;
}

// Takes bits highBit to lowBit of one big-endian 16-bit word, both ends included. For a word
// 0x0165 and bits 3 to 0, the mask is 0x000F and the result 5. Bad bit numbers, a failed read and
// a key too short for the word give 0 too, so callers cannot tell these from a stored zero.
unsigned int CSRConfig::ReadPSKeyBitfieldUInt(CVDevice_ePsKey key, unsigned int word, unsigned int highBit,
                                              unsigned int lowBit)
{
    if (highBit > 15 || lowBit > 15 || highBit < lowBit)
        return 0;
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(key, &len));
    if (!bytes || len < 2 * word + 2)
        return 0;
    const unsigned value = static_cast<unsigned>(bytes[2 * word] << 8 | bytes[2 * word + 1]);
    return (value & ((1u << (highBit + 1)) - 1)) >> lowBit;
}

// Changes only the chosen bits by reading the whole key, patching one word and writing the whole
// key back.
bool CSRConfig::WritePSKeyBitfieldUInt(CVDevice_ePsKey key, unsigned int word, unsigned int highBit,
                                       unsigned int lowBit, unsigned int value)
{
    if (highBit > 15 || lowBit > 15 || highBit < lowBit || word > 0xFFFF)
        return false;
    if (!GetPsKeyInfo(nullptr, key, nullptr, nullptr))
        return false;
    // Several settings share a word, such as A2DP and AAC in word 5 of the feature flags. Without
    // this lock, two threads could read the same old value and the later write would undo the
    // earlier one.
    std::lock_guard<std::mutex> guard(m_settingsLock);
    unsigned len = 0;
    Bytes old(ReadPSKeyBytes(key, &len));
    if (!old)
        len = 0;
    // Extends a short key with zeros just far enough to hold the word: word 5 needs 12 bytes. A
    // longer key keeps its full length and its other bytes.
    const unsigned newLen = len < 2 * word + 2 ? 2 * word + 2 : len;
    std::vector<uint8_t> bytes(newLen, 0);
    if (len)
        memcpy(bytes.data(), old.get(), len);
    // For bits 11 to 11 this gives 0x0800, for bits 3 to 0 it gives 0x000F. Bits of value that do
    // not fit the field are cut off below and cannot spill into neighbours.
    const unsigned mask = ((1u << (highBit - lowBit + 1)) - 1) << lowBit;
    unsigned current = static_cast<unsigned>(bytes[2 * word] << 8 | bytes[2 * word + 1]);
    current = (current & ~mask) | ((value << lowBit) & mask);
    bytes[2 * word] = static_cast<uint8_t>(current >> 8);
    bytes[2 * word + 1] = static_cast<uint8_t>(current);
    return WritePSKeyBytes(key, bytes.data(), newLen, nullptr);
}

// The -1 returned without a connection matches none of the product IDs tested below, so those
// model checks fail.
int CSRConfig::ConnectionPID(bool raw)
{
    return m_connection ? m_connection->GetPID(raw) : -1;
}

// ---------------------------------------------------------------- versions

wxString CSRConfig::GetHardwareVersion()
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(e_psKey_HardwareVersion, &len));
    if (!bytes || len == 0) {
        const wxString firmware = GetFirmwareVersion();
        bytes.reset(ReadPSKeyBytes(e_psKey_HardwareVersion, &len));
        // Only a device whose firmware is on the special list gets a default version written, when
        // the key is still empty on the second read. It then reads back as "0504 0210 0000 0000",
        // whose leading "05" is the model IsPellow looks for.
        if ((!bytes || len == 0) && IsSpecialPellowFWVersion(firmware)) {
            const uint8_t pellow[8] = {0x05, 0x04, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00};
            WritePSKeyBytes(e_psKey_HardwareVersion, pellow, sizeof pellow, nullptr);
        }
        bytes.reset(ReadPSKeyBytes(e_psKey_HardwareVersion, &len));
    }
    if (!bytes || len != 8)
        return wxString();
    return wxString::Format("%02X%02X %02X%02X %02X%02X %02X%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                            bytes[5], bytes[6], bytes[7]);
}

wxString CSRConfig::GetFirmwareVersion()
{
    // The version is cached by whichever carries the PS keys.
    auto carrier = [this]() -> CVDevicePSKeyRW* { return m_serialLink ? m_serialLink : m_connection; };
    {
        // This lock ends with the block, before ReadPSKeyBytes takes the same lock itself.
        std::shared_lock<std::shared_mutex> linkInUse(m_linkLock);
        CVDevicePSKeyRW* keys = carrier();
        if (!keys)
            return wxString();
        const wxString cached = keys->cachedFirmwareVersion();
        if (!cached.empty())
            return cached;
    }
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(e_psKey_FirmwareVersion, &len));
    // A failed or short read is not cached, so the next call tries again. Bytes beyond the twelfth
    // are ignored.
    if (!bytes || len < 12)
        return wxString();
    const wxString text =
        wxString::Format("%02X%02X %02X%02X %02X%02X %02X%02X %02X%02X %02X%02X", bytes[0], bytes[1], bytes[2],
                         bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11]);
    // The link may have been replaced or removed while the lock was released, so the carrier is
    // looked up again instead of reusing the earlier pointer.
    std::shared_lock<std::shared_mutex> linkInUse(m_linkLock);
    if (CVDevicePSKeyRW* keys = carrier())
        keys->cacheFirmwareVersion(text);
    return text;
}

// Takes the two middle digits of the second group: "8101 0130 ..." gives "1.3". Other models, an
// unreadable version and "0.0" all give "1.0".
wxString CSRConfig::GetFirmwareMarketingVersion()
{
    if (IsQuennel()) {
        const wxString firmware = GetFirmwareVersion();
        if (firmware.length() >= 8) {
            wxString text = firmware.Mid(6, 1) + "." + firmware.Mid(7, 1);
            return text == "0.0" ? wxString("1.0") : text;
        }
    }
    return "1.0";
}

bool CSRConfig::GetFirmwareMarketingVersionValue(double& value)
{
    // "1.3" whatever the user's locale calls a decimal point.
    double parsed = 0;
    value = 0;
    // The digits are hexadecimal, so a text such as "1.A" is possible and does not parse. value is
    // then left at 0.
    if (!GetFirmwareMarketingVersion().ToCDouble(&parsed))
        return false;
    value = parsed;
    return true;
}

// True for one exact 12-byte version, or for any version whose first byte has its top bit set:
// 0x81 qualifies, 0x58 does not. A failed read counts as false.
bool CSRConfig::UsesVersion2Format()
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(e_psKey_FirmwareVersion, &len));
    if (!bytes || len < 12)
        return false;
    static const uint8_t magic[12] = {0x58, 0x32, 0x01, 0x65, 0x11, 0x30, 0x09, 0x03, 0x19, 0x10, 0x00, 0x00};
    return memcmp(bytes.get(), magic, 12) == 0 || (bytes[0] & 0x80) != 0;
}

// Tests the top bit of the second version word: 0x8165 passes, 0x0165 does not. The stored number
// layout and the A2DP bit depend on this answer.
bool CSRConfig::IsFirmwarePlatformVersionSupported()
{
    return ReadPSKeyBitfieldUInt(e_psKey_FirmwareVersion, 1, 15, 15) == 1;
}

// Also true when the version cannot be read, because the bitfield read then yields 0.
bool CSRConfig::Is2009OrEarlierSDK() { return !IsFirmwarePlatformVersionSupported(); }

bool CSRConfig::Is2010SDK() { return IsFirmwarePlatformVersionSupported() && GetFirmwarePlatformVersion() == 0; }

uint8_t CSRConfig::GetFirmwarePlatformVersion()
{
    return static_cast<uint8_t>(ReadPSKeyBitfieldUInt(e_psKey_FirmwareVersion, 1, 3, 0));
}

bool CSRConfig::IsSpecialPellowFWVersion(wxString firmwareVersion)
{
    for (const char* prefix : kSpecialPellowVersions)
        if (firmwareVersion.StartsWith(prefix))
            return true;
    return false;
}

// ---------------------------------------------------------------- models

wxString CSRConfig::GetHWModel() { return GetHardwareVersion().Left(2); }

bool CSRConfig::IsModel(const char* model) { return GetHWModel() == model; }

bool CSRConfig::IsDobbinInHID() { return ConnectionPID(true) == 0x33; }
bool CSRConfig::IsDobbinHW() { return ConnectionPID(false) == 0x33 && IsModel("08"); }
bool CSRConfig::IsPellow() { return ConnectionPID(false) == 0x03 && IsModel("05"); }
bool CSRConfig::IsPellowHD() { return ConnectionPID(false) == 0x03 && IsModel("09"); }
bool CSRConfig::IsBrackley() { return ConnectionPID(false) == 0x13 && GetHardwareVersion().StartsWith("06"); }
bool CSRConfig::IsTrisk() { return IsModel("07"); }
bool CSRConfig::IsTriskPlus() { return IsModel("0A"); }
bool CSRConfig::IsQuennel() { return IsModel("0B"); }

// These overloads judge a version already read, without touching the device or checking the
// product ID.
bool CSRConfig::IsPellow(const wxString& v) { return v.Left(2) == "05"; }
bool CSRConfig::IsPellowHD(const wxString& v) { return v.Left(2) == "09"; }
bool CSRConfig::IsBrackley(const wxString& v) { return v.StartsWith("06"); }
bool CSRConfig::IsTrisk(const wxString& v) { return v.Left(2) == "07"; }
bool CSRConfig::IsTriskPlus(const wxString& v) { return v.Left(2) == "0A"; }
bool CSRConfig::IsQuennel(const wxString& v) { return v.Left(2) == "0B"; }

// Reads the version once and tests the text, so unlike the IsPellow() form it also works over a
// serial link with no connection.
bool CSRConfig::IsHeadset()
{
    const wxString v = GetHardwareVersion();
    return IsPellow(v) || IsPellowHD(v) || IsBrackley(v);
}

bool CSRConfig::IsSpeaker()
{
    const wxString v = GetHardwareVersion();
    return IsTrisk(v) || IsTriskPlus(v) || IsQuennel(v);
}

// Bit 1 of the first version word marks it: 0x8103 has it set, 0x8101 does not.
bool CSRConfig::IsPointOfSaleFirmware()
{
    return (IsTrisk() || IsQuennel()) && ReadPSKeyBitfieldUInt(e_psKey_FirmwareVersion, 0, 1, 1) == 1;
}

bool CSRConfig::HasSerialFlash(wxString hardwareVersion)
{
    // The full text has 19 characters, and positions 10 and 11 hold the fifth byte. "0504 0210
    // 0000 0000" has 00 there, so it reports no flash.
    return hardwareVersion.length() == 19 && hardwareVersion.Mid(10, 2) != "00";
}

// This class offers no serial flash data: here and in the two methods below, the map and the error
// text are left untouched.
bool CSRConfig::GetSerialFlashInfo(std::map<const char*, wxString>*) { return false; }

TiXmlElement* CSRConfig::GetSerialFlashXML() { return nullptr; }

bool CSRConfig::LoadSerialFlashXML(const TiXmlElement&, CVPackage*, Backend*, CVDeviceProgressCallbackHandler*,
                                   wxString&)
{
    return false;
}

// ---------------------------------------------------------------- identity

wxString CSRConfig::GetManufacturingSerialNumber()
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(e_psKey_ManufacturingSerial, &len));
    if (!bytes)
        return wxString();
    unsigned n = 0;
    // The serial ends at the first zero byte, or at the end of the key if it fills it.
    while (n < len && bytes[n] != 0)
        ++n;
    // In ISO 8859-1 every byte is a character, so odd bytes cannot make the conversion fail.
    return wxString(reinterpret_cast<const char*>(bytes.get()), wxConvISO8859_1, n);
}

wxString CSRConfig::GetBTAddressForCorvane() { return GetBTAddressForPSKey(e_psKey_BTAddress); }

uint8_t* CSRConfig::GetBTAddressBytesForCorvane() { return GetBTAddressBytesForPSKey(e_psKey_BTAddress); }

wxString CSRConfig::GetBTAddressForPSKey(CVDevice_ePsKey key)
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(key, &len));
    return GetBTAddressForPSKeyBytes(bytes.get(), len);
}

uint8_t* CSRConfig::GetBTAddressBytesForPSKey(CVDevice_ePsKey key)
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(key, &len));
    return GetBTAddressBytesForPSKeyBytes(bytes.get(), len);
}

// Takes ownership of the six-byte array and frees it. A null address gives an empty string.
wxString CSRConfig::BTAddressText(uint8_t* address)
{
    Bytes a(address);
    if (!a)
        return wxString();
    return wxString::Format("%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
}

wxString CSRConfig::GetBTAddressForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    return BTAddressText(GetBTAddressBytesForPSKeyBytes(bytes, len));
}

// The key stores the address parts in another order, with bytes 0 and 4 unused. Key bytes 00 11 22
// 33 00 44 55 66 become 55:66:44:11:22:33. The caller frees the result; null or fewer than 8 bytes
// gives null.
uint8_t* CSRConfig::GetBTAddressBytesForPSKeyBytes(const uint8_t* bytes, unsigned int len)
{
    if (!bytes || len < 8)
        return nullptr;
    uint8_t* a = new uint8_t[6];
    a[0] = bytes[6];
    a[1] = bytes[7];
    a[2] = bytes[5];
    a[3] = bytes[1];
    a[4] = bytes[2];
    a[5] = bytes[3];
    return a;
}

// The reverse of GetBTAddressBytesForPSKeyBytes: takes six address bytes and returns a new 8-byte
// key value, with the unused bytes set to zero.
uint8_t* CSRConfig::GetPSKeyBytesForBTAddressBytes(const uint8_t* a)
{
    if (!a)
        return nullptr;
    uint8_t* bytes = new uint8_t[8]{0x00, a[3], a[4], a[5], 0x00, a[2], a[0], a[1]};
    return bytes;
}

// ---------------------------------------------------------------- friendly name

std::string CSRConfig::Utf8Within(wxString name, size_t limit)
{
    for (;;) {
        const wxScopedCharBuffer utf8 = name.utf8_str();
        if (utf8.length() <= limit || name.empty())
            return std::string(utf8.data(), utf8.length());
        name.RemoveLast();
    }
}

wxString CSRConfig::GetFriendlyName() { return GetFriendlyName(e_psKey_FriendlyName); }

bool CSRConfig::SetFriendlyName(const wxString& name) { return SetFriendlyName(e_psKey_FriendlyName, name); }

wxString CSRConfig::GetFriendlyName(CVDevice_ePsKey key)
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(key, &len));
    if (!bytes || len == 0)
        return wxString();
    // The key holds the two bytes of each word swapped: "Bob" is stored as 'o', 'B', 0, 'b'. They
    // are put back in order before the search for the end.
    for (unsigned i = 0; i + 1 < len; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
    unsigned n = len;
    // A zero last byte guarantees that the search below stops inside the array. Without one, the
    // name fills the whole key.
    if (bytes[len - 1] == 0) {
        n = 0;
        while (bytes[n] != 0)
            ++n;
    }
    return wxString::FromUTF8(reinterpret_cast<const char*>(bytes.get()), n);
}

bool CSRConfig::SetFriendlyName(CVDevice_ePsKey key, const wxString& name)
{
    const unsigned size = GetNumBytesOfPsKey(key);
    if (size < 2)
        return false;
    {
        // The link takes the name as plain UTF-8 and ignores the key, so the text must fit both
        // the key and the link's own limit. The lock is released before the path below, where
        // WritePSKeyBytes takes it again.
        std::shared_lock<std::shared_mutex> linkInUse(m_linkLock);
        if (m_serialLink) {
            const std::string shortName =
                Utf8Within(name, std::min<size_t>(size - 1, CVSerialConnection::kMaxFriendlyNameBytes));
            return m_serialLink->ChangeHeadsetFriendlyName(shortName.c_str());
        }
    }
    const std::string utf8 = Utf8Within(name, size - 1);
    const size_t n = utf8.size();
    // Rounds up to whole words with at least one zero at the end: 3 bytes become 4, and 4 become
    // 6. As the text is at most size - 1 bytes, the result still fits a key of even size.
    const size_t stored = n % 2 == 0 ? n + 2 : n + 1;
    std::vector<uint8_t> bytes(stored, 0);
    memcpy(bytes.data(), utf8.data(), n);
    for (size_t i = 0; i + 1 < stored; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
    return WritePSKeyBytes(key, bytes.data(), static_cast<unsigned>(stored), nullptr);
}

// ---------------------------------------------------------------- settings

bool CSRConfig::GetA2dpEnabled()
{
    if (!UsesVersion2Format())
        return false;
    // The flag sits in a different bit of the same word depending on the firmware platform.
    // SetA2dpEnabled must choose it the same way.
    const unsigned bit = IsFirmwarePlatformVersionSupported() ? 9 : 0;
    return ReadPSKeyBitfieldUInt(e_psKey_FeatureFlags, 5, bit, bit) == 1;
}

bool CSRConfig::SetA2dpEnabled(bool enabled)
{
    // Firmware without the setting counts as already off: turning it off succeeds with nothing
    // written, and turning it on fails.
    if (!UsesVersion2Format())
        return !enabled;
    const unsigned bit = IsFirmwarePlatformVersionSupported() ? 9 : 0;
    return WritePSKeyBitfieldUInt(e_psKey_FeatureFlags, 5, bit, bit, enabled ? 1 : 0);
}

CSRConfig::eHeadsetButtonMode CSRConfig::GetHeadsetButtonMode()
{
    if (!UsesVersion2Format())
        return e_buttonVolumeAdjustment;
    // A clear bit means the noise shield toggle, so a failed read also reports that mode.
    return ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 11, 11) == 0 ? e_buttonNoiseShieldToggle
                                                                              : e_buttonVolumeAdjustment;
}

bool CSRConfig::SetHeadsetButtonMode(eHeadsetButtonMode mode)
{
    if (!UsesVersion2Format())
        return mode == e_buttonVolumeAdjustment;
    return WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 11, 11, mode == e_buttonVolumeAdjustment ? 1 : 0);
}

bool CSRConfig::GetAACEnabled()
{
    return IsQuennel() && ReadPSKeyBitfieldUInt(e_psKey_FeatureFlags, 5, 6, 6) == 1;
}

bool CSRConfig::SetAACEnabled(bool enabled)
{
    // On other models, turning AAC off succeeds without a write and turning it on fails.
    if (!IsQuennel())
        return !enabled;
    return WritePSKeyBitfieldUInt(e_psKey_FeatureFlags, 5, 6, 6, enabled ? 1 : 0);
}

CSRConfig::eSpeedDialMode CSRConfig::GetSpeedDialMode()
{
    return ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 2, 2) == 1 ? e_speedDialStoredNumber
                                                                            : e_speedDialVoiceDial;
}

bool CSRConfig::SetSpeedDialMode(eSpeedDialMode mode)
{
    // The single bit can only express voice dial or stored number, so "none" is refused.
    if (mode == e_speedDialNone)
        return false;
    return WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 2, 2, mode == e_speedDialStoredNumber ? 1 : 0);
}

// ---------------------------------------------------------------- stored number

bool CSRConfig::CleanUpPhoneNumber(wxString number, wxString** cleaned)
{
    bool valid = true;
    wxString kept;
    for (wxUniChar c : number) {
        if ((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+')
            kept += c;
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '(' ||
                 c == ')' || c == '-')
            continue;
        else
            valid = false;
    }
    if (cleaned)
        *cleaned = new wxString(kept);
    return valid;
}

wxString CSRConfig::GetStoredNumber()
{
    unsigned len = 0;
    Bytes bytes(ReadPSKeyBytes(e_psKey_StoredNumber, &len));
    // Two bytes are needed for the count word, and a shorter key would make len - 2 below wrap
    // round.
    if (!bytes || len < 2)
        return wxString();
    std::string text;
    if (IsFirmwarePlatformVersionSupported()) {
        // One character per word, in its low byte: "12" is stored as 00 31 00 32. The text ends at
        // a zero or at the end of the key.
        for (unsigned i = 1; i < len; i += 2) {
            if (bytes[i] == 0)
                break;
            text += static_cast<char>(bytes[i]);
        }
    } else {
        const unsigned count = static_cast<unsigned>(bytes[0] << 8 | bytes[1]);
        // The older layout starts with a count of words, each packing two characters. "12345" has
        // count 3, so up to 6 bytes are read and the pad zero stops it after 5. The second limit
        // keeps a wrong count inside the key.
        const unsigned n = std::min(2 * count, len - 2);
        // An odd digit count leaves a pad zero inside the counted words.
        for (unsigned i = 0; i < n && bytes[2 + i] != 0; ++i)
            text += static_cast<char>(bytes[2 + i]);
    }
    return wxString::FromUTF8(text.data(), text.size());
}

bool CSRConfig::SetStoredNumber(wxString number)
{
    wxString* cleanedText = nullptr;
    const bool valid = CleanUpPhoneNumber(number, &cleanedText);
    // Takes ownership before the validity test, so the text is freed on the early return too.
    std::unique_ptr<wxString> cleaned(cleanedText);
    if (!valid)
        return false;
    std::string digits = cleaned->ToStdString();
    if (digits.size() > kMaxStoredNumberDigits) {
        // The key holds 20 characters; the rest is not kept.
        CV_LOG_WARNING("Request to store number %s is invalid - too long.  Truncating to %u", digits.c_str(),
                       kMaxStoredNumberDigits);
        digits.resize(kMaxStoredNumberDigits);
    }
    std::vector<uint8_t> bytes;
    if (IsFirmwarePlatformVersionSupported()) {
        for (char c : digits) {
            bytes.push_back(0);
            bytes.push_back(static_cast<uint8_t>(c));
        }
        // No number: one zero word, as a key cannot be written empty.
        if (bytes.empty())
            bytes.assign(2, 0);
    } else {
        // Always 22 bytes: the count word and room for 20 characters, which the truncation above
        // keeps the copy within. The zeros also wipe the rest of a longer old number.
        bytes.assign(22, 0);
        // Rounds up to whole words: 5 characters give 3 and 20 give 10, while an empty number
        // gives 0.
        bytes[1] = static_cast<uint8_t>((digits.size() + 1) / 2);
        memcpy(bytes.data() + 2, digits.data(), digits.size());
    }
    return WritePSKeyBytes(e_psKey_StoredNumber, bytes.data(), static_cast<unsigned>(bytes.size()), nullptr);
}

// An absent element leaves its setting alone. The mode is written first and is not undone if the
// number then fails. Messages are appended to error, keeping any text already there.
bool CSRConfig::LoadDialAppSettingsXML(const TiXmlElement& settings, wxString& error)
{
    if (const TiXmlElement* mode = settings.FirstChildElement("Speed_Dial_Mode")) {
        const char* text = mode->GetText();
        eSpeedDialMode value = e_speedDialNone;
        if (text && strcmp(text, "voiceDial") == 0)
            value = e_speedDialVoiceDial;
        else if (text && strcmp(text, "storedNumberDial") == 0)
            value = e_speedDialStoredNumber;
        // Unrecognised mode text is skipped without an error. Past this test text cannot be null,
        // since only a matching string sets value.
        if (value != e_speedDialNone && !SetSpeedDialMode(value)) {
            const wxString message = wxString::Format("Failed to set speed dial mode to %s", text);
            error += message;
            CV_LOG_ERROR("%s", static_cast<const char*>(message.utf8_str()));
            return false;
        }
    }
    if (const TiXmlElement* stored = settings.FirstChildElement("Speed_Dial_Stored_Number")) {
        const char* text = stored->GetText();
        // An element with no text becomes an empty number, which clears the stored one.
        const wxString number = wxString::FromUTF8(text ? text : "");
        if (!SetStoredNumber(number)) {
            const wxString message = wxString::Format("Failed to set stored number to %s", number);
            error += message;
            CV_LOG_ERROR("%s", static_cast<const char*>(message.utf8_str()));
            return false;
        }
    }
    return true;
}
