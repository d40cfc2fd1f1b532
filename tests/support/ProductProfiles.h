// Product profiles of simulated devices: for every product type, its USB
// identity, its family, and the PS keys its firmware holds with realistic
// defaults (versions, friendly name, settings words, paired-device records,
// usage counters), plus the serial-flash partitions of the ADK2 models that
// have a serial flash. Pure data: any PS-store model can load the keys, and
// nothing here depends on the program's own code.
//
// PS-key values are 16-bit words as the chip holds them; the host sees word
// n as bytes 2n (high) and 2n + 1 (low).
#ifndef TESTS_SUPPORT_PRODUCT_PROFILES_H
#define TESTS_SUPPORT_PRODUCT_PROFILES_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace profiles {

enum class Family { CSR, ADK2 };

using Words = std::vector<uint16_t>;

// One paired phone or computer as a profile stores it.
struct PairedDevice {
    uint8_t address[6];  // display order: address[0] is printed first
    uint8_t linkKey[16];
    uint8_t linkType;
    uint8_t trusted;
    std::string name;    // UTF-8
};

// One serial-flash partition and its 20-byte description file.
struct FlashPartition {
    unsigned slot;
    std::string type;    // "DefaultAudio" or "CallerID"
    uint8_t major, minor;
    uint16_t assetId;
    uint8_t md5[16];
    uint32_t dataBytes;
};

struct Profile {
    std::string name;          // product type name, e.g. "Fennick"
    int productType;           // value of the device object's product type
    uint16_t vendorId;         // 0x1F6F
    uint16_t hidProductId;     // USB product id in HID mode
    Family family;
    std::string friendlyName;
    std::vector<PairedDevice> paired;  // stored at indices 0..n-1, ranked in this order
    std::map<uint16_t, Words> keys;    // PS key address -> value
    bool serialFlash = false;
    std::string serialFlashVersion;    // text of "sf_version.dat"
    std::vector<FlashPartition> partitions;
    // Files on the serial flash by name ("sf_version.dat", "partitionN.config").
    std::map<std::string, std::vector<uint8_t>> flashFiles;
};

// Every product type the device object recognises (2 to 11), by name.
const std::vector<Profile>& all();
const Profile& byName(const std::string& name);

// The key that holds the firmware version; bit 1 of its first word marks a
// sorrelin's point-of-sale firmware.
constexpr uint16_t kFirmwareVersionKey = 0x0292;

// The profile's firmware-version key with the point-of-sale bit set or clear.
Words firmwareWithPointOfSale(const Profile& profile, bool pointOfSale);

// The PS keys that carry a USB identity for a device enumerated with this
// serial number: key 0x2C3 and the overlay-bank copies of the product id.
std::map<uint16_t, Words> identityKeys(const Profile& profile, const std::string& serial);

} // namespace profiles

// PS-key values as the host sees them (bytes, high byte of each word first)
// and as the simulator stores them (words). An odd last byte pads with 0.
using Bytes = std::vector<unsigned char>;

inline Bytes bytesOf(const std::vector<uint16_t>& words)
{
    Bytes b;
    for (uint16_t w : words) {
        b.push_back(static_cast<unsigned char>(w >> 8));
        b.push_back(static_cast<unsigned char>(w));
    }
    return b;
}

inline std::vector<uint16_t> wordsOf(const Bytes& b)
{
    std::vector<uint16_t> w;
    for (size_t i = 0; i < b.size(); i += 2)
        w.push_back(static_cast<uint16_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0)));
    return w;
}

#endif
