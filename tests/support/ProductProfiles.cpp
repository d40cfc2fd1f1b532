/*
 * Builds a fixed set of simulated headset profiles, each a map from key numbers to 16-bit words,
 * for tests to use in place of real devices. base fills the keys common to both families, and
 * build then replaces or adds what differs per product: addCsrPairings stores paired phones for
 * the CSR family, and finishAdk2 does so for ADK2 through addAdk2Pairings. base must run first,
 * because the later steps read the names and paired devices it sets and overwrite some of its
 * keys. The finished list is made once and shared read-only through all and byName.
 * firmwareWithPointOfSale and identityKeys derive further key values without changing a profile.
 */
#include "ProductProfiles.h"

#include <stdexcept>

namespace profiles {
namespace {

// CSR form: UTF-8 text, at least one zero after it, even length; the host
// swaps the bytes of every word to read it in order.
Words csrName(const std::string& text)
{
    // A 14-byte name gets two zeros and becomes 16 bytes; a 13-byte name needs only one. The swap
    // loop below reads t[i + 1], so an odd length would take it past the end.
    Bytes t(text.begin(), text.end());
    t.push_back(0);
    if (t.size() % 2)
        t.push_back(0);
    Bytes host(t.size());
    for (size_t i = 0; i < t.size(); i += 2) {
        host[i] = t[i + 1];
        host[i + 1] = t[i];
    }
    return wordsOf(host);
}

// ADK2 form: one character in the low byte of each word, then a zero word.
Words adk2Name(const std::string& text, size_t words = 0)
{
    // The words argument is a minimum, not a limit: a seven-character name takes 8 words and is
    // padded to 31 when 31 is asked for, but a longer name is never cut. Reading characters as
    // unsigned char keeps UTF-8 bytes above 0x7F from being sign-extended to 0xFFxx.
    Words w;
    for (unsigned char c : text)
        w.push_back(c);
    w.push_back(0);
    if (w.size() < words)
        w.resize(words, 0);
    return w;
}

// Puts the last three address bytes first, then the third, then the first two, with zeros as
// filler. Address bytes 01 02 03 04 05 06 become 00 04 05 06 00 03 01 02. csrRecord repeats this
// layout, so the two must change together.
Words addressKey(const uint8_t a[6])
{
    return wordsOf({0x00, a[3], a[4], a[5], 0x00, a[2], a[0], a[1]});
}

Words csrRecord(const PairedDevice& d)
{
    // A record is 44 bytes without a name. A name adds 42 bytes, room for 20 characters in
    // alternate bytes and a closing zero pair.
    Bytes r(d.name.empty() ? 44 : 86, 0);
    const uint8_t* a = d.address;
    const Bytes address = {0x00, a[3], a[4], a[5], 0x00, a[2], a[0], a[1]};
    std::copy(address.begin(), address.end(), r.begin());
    // The link key is stored backwards, one byte per pair: linkKey[15] lands at offset 9 and
    // linkKey[0] at offset 39.
    for (unsigned j = 0; j < 16; ++j)
        r[9 + 2 * j] = d.linkKey[15 - j];
    r[41] = d.trusted;
    r[43] = d.linkType;
    // Longer names are cut at 20 bytes. The last one goes to offset 83, which leaves the final
    // pair zero as the terminator.
    for (size_t k = 0; k < d.name.size() && k < 20; ++k)
        r[45 + 2 * k] = static_cast<uint8_t>(d.name[k]);
    return wordsOf(r);
}

Words adk2Record(const PairedDevice& d)
{
    Bytes r(26, 0);
    std::copy(d.address, d.address + 6, r.begin());
    r[7] = d.trusted;
    r[9] = d.linkType;
    // Here the key is reversed by pairs, and the order inside a pair is kept: linkKey[0] and [1]
    // go to offsets 24 and 25, linkKey[14] and [15] to 10 and 11. The address, unlike in
    // csrRecord, is stored in plain order.
    for (unsigned j = 0; j < 8; ++j) {
        r[24 - 2 * j] = d.linkKey[2 * j];
        r[25 - 2 * j] = d.linkKey[2 * j + 1];
    }
    return wordsOf(r);
}

// Selects how the list of paired devices is packed: Old puts two device numbers in a byte, Y2010
// gives each one its own byte pair.
enum class History { Old, Y2010 };

void addCsrPairings(Profile& p, History history, unsigned attributeBytes)
{
    // Both list forms below have room for eight devices, so the paired list must not be longer
    // than that.
    const unsigned n = static_cast<unsigned>(p.paired.size());
    for (unsigned i = 0; i < n; ++i)
        p.keys[static_cast<uint16_t>(0x02B4 + i)] = csrRecord(p.paired[i]);
    if (history == History::Old) {
        // Device numbers start at 1 and fill the high half of a byte first, so two phones give 12
        // 00 00 00. Zero therefore means an unused place.
        Bytes h(4, 0);
        for (unsigned k = 0; k < n; ++k)
            h[k / 2] |= static_cast<uint8_t>((k + 1) << (k % 2 ? 0 : 4));
        p.keys[0x02B3] = wordsOf(h);
        p.keys[0x02AF] = wordsOf(h);
    } else {
        // With two phones this gives 00 01 00 02 and then zeros.
        Bytes h(16, 0);
        for (unsigned k = 0; k < n; ++k)
            h[2 * k + 1] = static_cast<uint8_t>(k + 1);
        p.keys[0x02B3] = wordsOf(h);
    }
    // Device 0 at HFP volume 10 with the hands-free profile, device 1 at 7.
    Bytes attributes(attributeBytes, 0);
    // The size is tested before the history: the 8-byte form has one byte per device, with the
    // volume in its high half. The 16-byte forms use two bytes per device, and there Old keeps the
    // volume in the high half (0xA6) while Y2010 keeps it in the low half (0x3A).
    if (attributeBytes == 8) {
        attributes[0] = 0xA2;
        attributes[1] = 0x71;
    } else if (history == History::Old) {
        attributes[0] = 0xA6; // volume 10, A2DP selected, hands-free
        attributes[1] = 0x91; // A2DP volume 9, endpoint 1
        attributes[2] = 0x71;
        attributes[3] = 0x80;
    } else {
        attributes[0] = 0x3A; // A2DP selected, HFP, volume 10
        attributes[1] = 0x90;
        attributes[2] = 0x17;
        attributes[3] = 0x80;
    }
    p.keys[0x02AB] = wordsOf(attributes);
}

void addAdk2Pairings(Profile& p)
{
    const unsigned n = static_cast<unsigned>(p.paired.size());
    Bytes attributes(32, 0);
    for (unsigned i = 0; i < n; ++i) {
        p.keys[static_cast<uint16_t>(0x2638 + i)] = adk2Record(p.paired[i]);
        // In this family the keys from 0x02B4 hold names padded to 31 words, while the pairing
        // records sit at 0x2638. In the CSR family the same keys from 0x02B4 hold the records.
        p.keys[static_cast<uint16_t>(0x02B4 + i)] = adk2Name(p.paired[i].name, 31);
        // Device 0 gets 0x7A and device 1 gets 0x39: the low half is the volume, 10 and then 9,
        // and 0x40 is set for the first device alone.
        attributes[4 * i] = static_cast<uint8_t>(0x30 | (i == 0 ? 0x40 : 0) | (10 - i)); // peer on device 0
        attributes[4 * i + 1] = static_cast<uint8_t>((9 - i) << 4);
        attributes[4 * i + 2] = 0x00;
        attributes[4 * i + 3] = static_cast<uint8_t>(i + 1);
    }
    // Device numbers start at 0 in this list, so an empty place is marked with 15 instead of 0.
    Bytes entries(8, 15);
    for (unsigned k = 0; k < n; ++k)
        entries[k] = static_cast<uint8_t>(k);
    Bytes h(4);
    // Two entries share a byte, the earlier one in the low half, and k ^ 1 swaps the bytes of each
    // pair. Two phones give FF 10 FF FF.
    for (unsigned k = 0; k < 4; ++k)
        h[k ^ 1] = static_cast<uint8_t>(entries[2 * k + 1] << 4 | entries[2 * k]);
    p.keys[0x2637] = wordsOf(h);
    p.keys[0x02AB] = wordsOf(attributes);
}

// The order matters: the first phone becomes device 0, which receives the louder volume in the
// attribute keys.
std::vector<PairedDevice> twoPhones()
{
    return {
        {{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13},
         {0x4C, 0x96, 0x0E, 0x1F, 0x23, 0xA5, 0x62, 0x80, 0xB7, 0x39, 0xD4, 0x05, 0xEE, 0x51, 0xC8, 0x7A},
         0x03, 0x01, "Pixel 7"},
        {{0xF0, 0x99, 0xB6, 0x42, 0x0C, 0x8E},
         {0x91, 0x02, 0xAB, 0x3C, 0x7E, 0x66, 0x0D, 0xF4, 0x28, 0x5B, 0xC1, 0x93, 0x10, 0xEA, 0x47, 0xB8},
         0x04, 0x01, "Anna's iPhone"},
    };
}

// Keys both families hold.
Profile base(const std::string& name, int type, uint16_t pid, Family family, const Bytes& hardware,
             const Bytes& firmware)
{
    Profile p;
    p.name = name;
    p.productType = type;
    p.vendorId = 0x1F6F;
    p.hidProductId = pid;
    p.family = family;
    p.friendlyName = "Corvane " + name;
    p.paired = twoPhones();
    p.keys[0x0108] = csrName(p.friendlyName);
    p.keys[0x225B] = {0x4000};                       // caller-id announcement on
    // The key exists but holds no words, which a lookup can tell apart from a key that is absent.
    p.keys[0x225E] = {};                              // no preferred A2DP device
    p.keys[0x2260] = {0x0000};
    p.keys[0x226C] = wordsOf(hardware);
    p.keys[0x2273] = {0x0004, 0x2310, 0x0000};        // installed MSP version
    p.keys[0x0292] = wordsOf(firmware);
    p.keys[0x0299] = {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000};
    p.keys[0x02A8] = {0x0001};                        // SPP mode
    p.keys[0x02AC] = {0x0801};                        // button: volume adjustment; multipoint on
    p.keys[0x02AD] = wordsOf({0x00, 0x00});           // no stored number
    p.keys[0x02AE] = wordsOf({'C', 'V', '1', '2', '0', '4', '7', '7', '3', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    return p;
}

void finishAdk2(Profile& p, bool flash)
{
    // This key holds the padded friendly name here, but the paired-device list in the CSR family,
    // so its meaning depends on the family.
    p.keys[0x02B3] = adk2Name(p.friendlyName, 26);
    p.keys[0x2260] = {0x0000, 0x0003};                // not silent; custom EQ 3
    p.keys[0x226E] = {0x0F00};                        // prompt and tone volume 15
    p.keys[0x029C] = wordsOf({0, 0x3A, 0, 0x91, 0, 0x0C, 0, 0x5E, 0, 0x77, 0, 0xD2, 0, 0x18, 0, 0xB4});
    // Slots that are not set below keep 0xFFFF.
    Words counters(30, 0xFFFF);
    counters[0] = 12;   // power-ons
    counters[1] = 340;  // calls
    counters[4] = 7;    // firmware updates
    p.keys[0x029F] = counters;
    Words timers(9, 0xFFFF);
    timers[0] = 0x0102;
    timers[2] = 0x0E10;
    p.keys[0x02A0] = timers;
    p.keys[0x02A2] = {0x0001, 0x0203, 0x0405, 0x0607, 0x0809, 0x0A0B};
    p.keys[0x02A3] = {0x00EE, 0x0001, 0x0000, 0x0042};
    p.keys[0x02AC] = {0x0901};                        // volume adjustment, next/previous track, multipoint
    p.keys[0x0299] = {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0400}; // A2DP on
    addAdk2Pairings(p);
    p.keys[0x25E6] = wordsOf({0x10, 0x00, 0x00, 0x00, 0x10, 0x01});
    // Products without serial flash stop here, with no partitions or flash files added.
    if (!flash)
        return;
    p.serialFlash = true;
    p.serialFlashVersion = "SF v1.0 2014-03-11 build 0271";
    p.partitions = {
        {0, "DefaultAudio", 1, 3, 0x0021,
         {0x9E, 0x10, 0x7D, 0x9D, 0x37, 0x2B, 0xB6, 0x82, 0x6B, 0xD8, 0x1D, 0x35, 0x42, 0xA4, 0x19, 0xD6}, 262144},
        {1, "CallerID", 1, 0, 0x0040,
         {0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xB2, 0x04, 0xE9, 0x80, 0x09, 0x98, 0xEC, 0xF8, 0x42, 0x7E}, 65536},
    };
    p.flashFiles["sf_version.dat"] = Bytes(p.serialFlashVersion.begin(), p.serialFlashVersion.end());
    for (const FlashPartition& part : p.partitions) {
        // The file is 20 bytes long: major, minor, the asset id with its high byte first, then the
        // 16-byte MD5. Slot 0 starts 01 03 00 21.
        Bytes config = {part.major, part.minor, static_cast<uint8_t>(part.assetId >> 8),
                        static_cast<uint8_t>(part.assetId)};
        config.insert(config.end(), part.md5, part.md5 + 16);
        p.flashFiles["partition" + std::to_string(part.slot) + ".config"] = config;
    }
}

std::vector<Profile> build()
{
    std::vector<Profile> all;
    // Firmware key bytes: byte 0 bit 7 (or the one listed 2009 build) marks
    // the version-2 format; byte 2 bit 7 the platform flag; the low four bits
    // of byte 3 the platform (0: 2010 SDK, 2: ADK2); bytes 4 to 6 the date.
    {
        Profile p = base("Dobbin", 2, 0x33, Family::CSR, {0x08, 0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00},
                         {0x81, 0x01, 0x00, 0x65, 0x10, 0x22, 0x09, 0x10, 0x00, 0x00, 0x00, 0x00});
        // Two digits share a byte, so "1234" is stored as 12 34.
        p.keys[0x028B] = wordsOf({0x00, 0x00, 0x12, 0x34});            // pincodes "0000", "1234"
        // The first six bytes repeat the address of the first phone in twoPhones, in plain order
        // and not in the addressKey layout.
        p.keys[0x0291] = wordsOf({0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13, 0x30, 0x11});
        addCsrPairings(p, History::Y2010, 16);
        all.push_back(p);
    }
    {
        Profile p = base("Vorn", 3, 0x03, Family::CSR, {0x05, 0x04, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00},
                         {0x58, 0x32, 0x01, 0x65, 0x11, 0x30, 0x09, 0x03, 0x19, 0x10, 0x00, 0x00});
        p.keys[0x0299] = {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0001}; // A2DP on (bit 0)
        addCsrPairings(p, History::Old, 16);
        all.push_back(p);
    }
    {
        // This product has the same product id, 0x03, as Vorn, so that id alone cannot tell them
        // apart; productType can, 4 against 3.
        Profile p = base("VornHD", 4, 0x03, Family::CSR, {0x09, 0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00},
                         {0x58, 0x32, 0x01, 0x65, 0x06, 0x26, 0x09, 0x06, 0x26, 0x09, 0x00, 0x00});
        addCsrPairings(p, History::Old, 8);
        all.push_back(p);
    }
    {
        Profile p = base("Brackley", 5, 0x13, Family::CSR, {0x06, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00},
                         {0x58, 0x32, 0x02, 0x05, 0x04, 0x23, 0x10, 0x06, 0x28, 0x10, 0x00, 0x00});
        p.keys[0x2260] = {0x3800};                                       // tap, shake and multi-shake on
        p.keys[0x02AD] = wordsOf({0x00, 0x03, '5', '5', '5', '0', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        // Adds bit 0x0004 to the value 0x0801 that base stored.
        p.keys[0x02AC] = {0x0805};                                       // stored-number dial
        addCsrPairings(p, History::Old, 8);
        all.push_back(p);
    }
    {
        Profile p = base("Tolvan", 6, 0x23, Family::CSR, {0x07, 0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00},
                         {0x81, 0x01, 0x80, 0x10, 0x08, 0x19, 0x01, 0x08, 0x09, 0x11, 0x00, 0x00});
        p.keys[0x0299] = {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0200}; // A2DP on (bit 9)
        p.keys[0x02AC] = {0x0C01};                                         // 3D-capable
        addCsrPairings(p, History::Y2010, 16);
        all.push_back(p);
    }
    {
        Profile p = base("BigTolvan", 7, 0x43, Family::CSR, {0x0B, 0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00},
                         {0x81, 0x01, 0x81, 0x20, 0x03, 0x14, 0x02, 0x12, 0x00, 0x00, 0x00, 0x00});
        // Bit 9 is A2DP, as on Tolvan, which leaves bit 6 (0x0040) for AAC.
        p.keys[0x0299] = {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0240}; // A2DP and AAC on
        // Here each digit follows a zero byte, while Brackley packs its digits side by side after
        // a two-byte prefix.
        p.keys[0x02AD] = wordsOf({0x00, '5', 0x00, '5', 0x00, '5', 0x00, '1'});
        addCsrPairings(p, History::Y2010, 16);
        all.push_back(p);
    }
    {
        // Byte 2 is 0x81, so the platform flag is set, and the low half of 0x32 is 2, which
        // selects ADK2.
        Profile p = base("MiniTolvan", 8, 0x4F, Family::ADK2, {0x0E, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00},
                         {0x81, 0x02, 0x81, 0x32, 0x05, 0x21, 0x04, 0x13, 0x00, 0x00, 0x00, 0x00});
        finishAdk2(p, true);
        all.push_back(p);
    }
    {
        Profile p = base("Ostrel", 9, 0x53, Family::ADK2, {0x0F, 0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00},
                         {0x81, 0x02, 0x81, 0x02, 0x09, 0x02, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00});
        finishAdk2(p, false);
        all.push_back(p);
    }
    {
        Profile p = base("Fennick", 10, 0x4B, Family::ADK2, {0x0D, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00},
                         {0x81, 0x02, 0x81, 0x12, 0x11, 0x30, 0x04, 0x13, 0x00, 0x00, 0x00, 0x00});
        finishAdk2(p, true);
        all.push_back(p);
    }
    {
        Profile p = base("Marlet", 11, 0x47, Family::ADK2, {0x0C, 0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00},
                         {0x81, 0x02, 0x81, 0x02, 0x02, 0x10, 0x05, 0x15, 0x00, 0x00, 0x00, 0x00});
        finishAdk2(p, false);
        all.push_back(p);
    }
    return all;
}

} // namespace

const std::vector<Profile>& all()
{
    // Built on the first call and kept until the program ends, so references returned here and by
    // byName stay valid.
    static const std::vector<Profile> profiles = build();
    return profiles;
}

const Profile& byName(const std::string& name)
{
    for (const Profile& p : all())
        if (p.name == name)
            return p;
    // An unknown name throws, so a misspelled product fails at the lookup.
    throw std::out_of_range("no product profile " + name);
}

Words firmwareWithPointOfSale(const Profile& profile, bool pointOfSale)
{
    // Works on a copy, so the shared profile stays as it was; at() throws if the profile has no
    // firmware key. A first word of 0x8101 would become 0x8103 with the flag on.
    Words words = profile.keys.at(kFirmwareVersionKey);
    if (pointOfSale)
        words[0] = static_cast<uint16_t>(words[0] | 0x0002);
    else
        words[0] = static_cast<uint16_t>(words[0] & ~0x0002);
    return words;
}

std::map<uint16_t, Words> identityKeys(const Profile& profile, const std::string& serial)
{
    std::map<uint16_t, Words> keys;
    Words serialWords;
    for (unsigned char c : serial)
        serialWords.push_back(c);
    // One character per word with no closing zero, unlike adk2Name.
    keys[0x02C3] = serialWords;
    keys[0x02BF] = {profile.hidProductId};
    // The firmware's overlay banks carry the USB product id and serial number.
    for (uint16_t bank : {1, 5, 6}) {
        // The bank's first key lists which keys it carries, and the values follow in the same
        // order from 1208 + 64 * bank. Bank 1 uses keys 1201, 1272 and 1273; bank 5 uses 1205,
        // 1528 and 1529.
        keys[static_cast<uint16_t>(1200 + bank)] = {0x02C3, 0x02BF};
        keys[static_cast<uint16_t>(1208 + 64 * bank)] = serialWords;
        keys[static_cast<uint16_t>(1208 + 64 * bank + 1)] = {profile.hidProductId};
    }
    // The Bluetooth address the serial number carries, in PS-key form.
    if (serial.size() == 20 && serial.compare(0, 8, "Corvane_") == 0) {
        uint8_t a[6];
        for (int i = 0; i < 6; ++i)
            a[i] = static_cast<uint8_t>(std::stoul(serial.substr(8 + 2 * i, 2), nullptr, 16));
        keys[0x0001] = addressKey(a);
    }
    return keys;
}

} // namespace profiles
