// Paired-device records of both families on simulated devices: the records
// every product profile holds, lists written and read back, the byte forms
// of records, attributes and connection histories, and histories with gaps,
// repeats or short keys.
#include "ConfigSimFixture.h"
#include "base/CVLog.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// A paired device as written to a simulated device, and also the values expected when it is read
// back. Which fields survive depends on the device's byte layout, so some are compared only for
// certain families.
struct Peer {
    Bytes address;
    Bytes linkKey;
    uint8_t linkType, trusted;
    std::string name;
    unsigned hfpVolume;
    CSRConfig::ePairedDeviceHfpProfileType profile;
    unsigned a2dpVolume;
    bool a2dpSelected, a2dpPeer, rebootDisconnected;
    uint16_t eq;
};

const std::vector<Peer>& threePeers()
{
    // Built once and shared by reference, so that what a test writes and what it later compares
    // come from the same object. The peers differ on purpose: one name holds a two-byte UTF-8
    // character, another is empty, and the keys include 0x00 and 0xFF bytes.
    static const std::vector<Peer> peers = {
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
         {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F},
         3, 1, "Laptop", 12, CSRConfig::e_hfpHandsfree15Profile, 9, true, true, false, 0x0102},
        {{0xA4, 0xC3, 0xF0, 0x85, 0x1E, 0x22},
         {0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F, 0xF0},
         4, 1, "J\xC3\xBCrgen's phone", 5, CSRConfig::e_hfpNoProfile, 3, false, false, true, 0xBEEF},
        {{0x70, 0x3E, 0xAC, 0x00, 0x99, 0x01},
         {0x5A, 0x5A, 0x00, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC},
         0, 0, "", 0, CSRConfig::e_hfpNoProfile, 15, true, false, false, 0},
    };
    return peers;
}

// A record a creator returns with its length through the first argument.
template <typename Create>
Bytes created(Create create)
{
    // The creator runs in a statement of its own because in take(create(&len), len) the language
    // leaves open whether len is read before the creator has set it.
    unsigned len = 0;
    unsigned char* bytes = create(&len);
    return take(bytes, len);
}

// The format must give at most two characters per byte, since the buffer holds two digits and the
// terminator and snprintf would cut anything longer.
std::string hex(const Bytes& b, const char* format = "%02x")
{
    std::string s;
    char two[3];
    for (unsigned char c : b) {
        snprintf(two, sizeof two, format, c);
        s += two;
    }
    return s;
}

// Everything logged while it lives, at every level: the log facility's lines
// and whatever else reaches standard error (the USB library's diagnostics).
class LogCapture {
public:
    // The current level is saved before the body raises it to Debug, so that Text() can put it
    // back.
    LogCapture() : m_level(CVLogGetLevel()), m_file(std::tmpfile())
    {
        CVLogSetLevel(CVLogLevel::Debug);
        CVLogSetStream(m_file);
        testing::internal::CaptureStderr();
    }
    // Ends the capture when a failed ASSERT leaves the test before Text() was called. After an
    // earlier call this does nothing more, as m_file is already null.
    ~LogCapture() { Text(); }
    std::string Text()
    {
        // A null m_file marks a capture that is over, so a repeated call returns the stored text
        // and does not end the stderr capture twice.
        if (!m_file)
            return m_text;
        m_text = testing::internal::GetCapturedStderr();
        // The log is pointed away from the file before fclose, so that later log lines cannot go
        // to a closed stream.
        CVLogSetStream(nullptr);
        CVLogSetLevel(m_level);
        // Logging left the position at the end of the file. The rewind brings it back to the
        // start, and C also requires a repositioning or flush between writing to a stream and
        // reading from it.
        std::rewind(m_file);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
            m_text.append(buf, n);
        std::fclose(m_file);
        m_file = nullptr;
        return m_text;
    }

private:
    CVLogLevel m_level;
    std::FILE* m_file;
    std::string m_text;
};

// Whether a log shows any 8 bytes of a link key in a row, in any form the
// code prints bytes in: in order, reversed or with the bytes of each pair
// swapped; each byte alone or in the low half of a word (a 00 byte before or
// after it); upper or lower case, with or without separators or "0x".
bool LogShowsKey(const std::string& log, const Bytes& key)
{
    // Both sides of the comparison are lower case, because hex() prints with %02x by default.
    std::string lower;
    for (char c : log)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Reduces the log to its hex digits so that separators do not matter. A "0x" is skipped as a
    // pair, since its 0 would otherwise count as a digit: "0x10, 0x21" becomes "1021", not
    // "010021".
    std::string digits;
    for (size_t i = 0; i < lower.size(); ++i) {
        if (lower.compare(i, 2, "0x") == 0)
            ++i;
        else if (std::isxdigit(static_cast<unsigned char>(lower[i])))
            digits += lower[i];
    }
    // For a key starting 10 21 32 43, swapped starts 21 10 43 32. Together with the key, its
    // reverse and the reverse of swapped, this gives the four byte orders searched.
    Bytes reversed(key.rbegin(), key.rend()), swapped = key;
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    const Bytes orders[] = {key, reversed, swapped, Bytes(swapped.rbegin(), swapped.rend())};
    const size_t run = 8;
    for (const Bytes& order : orders) {
        // Slides a window of 8 bytes over the key, so a partly printed key is found too. A 16-byte
        // key has 9 windows, starting at 0 to 8. Writing the test as from + run avoids an unsigned
        // subtraction that would wrap for keys shorter than 8 bytes, which simply have no window.
        for (size_t from = 0; from + run <= order.size(); ++from) {
            const Bytes part(order.begin() + from, order.begin() + from + run);
            Bytes before, after;
            for (unsigned char b : part) {
                // The two word forms of the window: bytes 10 21 become 00 10 00 21 in before and
                // 10 00 21 00 in after.
                before.insert(before.end(), {0x00, b});
                after.insert(after.end(), {b, 0x00});
            }
            for (const Bytes& form : {part, before, after})
                if (digits.find(hex(form)) != std::string::npos)
                    return true;
        }
    }
    return false;
}

} // namespace

class PairedDeviceRecordsTest : public ConfigSimTest {
protected:
    bool csr() const { return profile->family == profiles::Family::CSR; }
    // Whether this CSR device shows paired-device names.
    bool showsNames() { return !csr() || !(config->IsPellowHD() || config->IsDobbinHW()); }
    // 16 bytes is the CSR attribute layout with A2DP fields, two bytes for each of eight devices;
    // the layout without them takes 8. The answer comes from the key as it stands on the device,
    // so a test must ask before it rewrites the attributes.
    bool attributesWithA2dp() { return !csr() || deviceKey(0x02AB).size() == 16; }
    // False for every device outside the CSR family, whatever its SDK.
    bool format2010() { return csr() && (config->Is2010SDK() || config->IsDobbinHW()); }
};

TEST_F(PairedDeviceRecordsTest, EveryProfileReadsTheRecordsItHolds)
{
    // Pins the exact product types and their order, so that a profile added, dropped or moved
    // fails here and does not silently change what the loop below covers.
    std::vector<int> types;
    for (const profiles::Profile& p : profiles::all())
        types.push_back(p.productType);
    EXPECT_EQ(types, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) << "a profile for every product type";
    for (const profiles::Profile& p : profiles::all()) {
        SCOPED_TRACE(p.name);
        plug(p);
        EXPECT_EQ(config->GetPairedDevicesByPriority(), (std::vector<unsigned>{0, 1}));
        for (unsigned i = 0; i < p.paired.size(); ++i) {
            const profiles::PairedDevice& d = p.paired[i];
            // Starts at a value that is no valid index, so a call that reports success without
            // setting it fails the next check.
            unsigned index = 99;
            ASSERT_TRUE(config->GetPairedDeviceIndexFromPriority(i, &index));
            EXPECT_EQ(index, i);
            EXPECT_EQ(take(config->GetPairedDeviceBTAddressBytes(i), 6), Bytes(d.address, d.address + 6));
            // The raw record is read once and handed to the readers that work on bytes, while the
            // address and the name are fetched by index through the config.
            const Bytes record = readKey(config->GetPsKeyForPairedDevice(i));
            const unsigned len = static_cast<unsigned>(record.size());
            EXPECT_EQ(take(config->GetPairedDeviceLinkKeyForPSKeyBytes(record.data(), len), 16),
                      Bytes(d.linkKey, d.linkKey + 16));
            EXPECT_EQ(config->GetPairedDeviceLinkTypeForPSKeyBytes(record.data(), len), d.linkType);
            EXPECT_EQ(config->GetPairedDeviceTrustedRecordForPSKeyBytes(record.data(), len), d.trusted);
            EXPECT_EQ(config->GetPairedDeviceName(i), showsNames() ? wxString::FromUTF8(d.name.c_str()) : "");
        }
        // Starts at 0, unlike the index in the loop above, to prove that the failing call itself
        // stores 99.
        unsigned index = 0;
        EXPECT_FALSE(config->GetPairedDeviceIndexFromPriority(2, &index)) << "an empty position";
        EXPECT_EQ(index, 99u);
        // The config goes before the connection it works through, and both are gone before the
        // next profile is plugged in.
        config.reset();
        connection.reset();
    }
}

TEST_F(PairedDeviceRecordsTest, AListWrittenReadsBackIdenticalOnEveryProfile)
{
    for (const profiles::Profile& p : profiles::all()) {
        SCOPED_TRACE(p.name);
        plug(p);
        const auto& peers = threePeers();
        // Both are taken before anything is written and then used for writing and reading alike.
        // The attribute bytes are interpreted according to these flags, so a different value on
        // either side would misread them.
        const bool a2dp = attributesWithA2dp(), y2010 = format2010();

        // One capture for each profile, opened before the first write so that it covers writing as
        // well as reading back.
        LogCapture log;
        // The attribute writer takes values for all eight positions, so the arrays are zeroed and
        // the five entries beyond the three peers stay at zero.
        unsigned hfp[8] = {}, a2dpVol[8] = {};
        CSRConfig::ePairedDeviceHfpProfileType types[8] = {};
        bool selected[8] = {}, peer[8] = {}, reboot[8] = {};
        uint8_t seids[8] = {};
        uint16_t eqs[8] = {};
        for (unsigned i = 0; i < peers.size(); ++i) {
            const Peer& d = peers[i];
            ASSERT_TRUE(config->WritePairedDevice(i, d.address.data(), d.linkKey.data(), d.linkType, d.trusted,
                                                  wxString::FromUTF8(d.name.c_str())));
            hfp[i] = d.hfpVolume;
            types[i] = d.profile;
            a2dpVol[i] = d.a2dpVolume;
            selected[i] = d.a2dpSelected;
            peer[i] = d.a2dpPeer;
            reboot[i] = d.rebootDisconnected;
            eqs[i] = d.eq;
            seids[i] = static_cast<uint8_t>(i + 1);
        }
        // The profile's old records beyond the list go.
        for (unsigned i = peers.size(); i < 8; ++i)
            config->ErasePairedDevice(i);
        ASSERT_TRUE(config->WritePairedDeviceConnectionHistory(3));
        ASSERT_TRUE(config->WritePairedDevicesAttributes(hfp, types, a2dpVol, selected, seids, peer, eqs, reboot, a2dp,
                                                         y2010));

        // The checks below should see what the device holds, not bytes kept from the writes above.
        connection->uncachePskeyBytes();
        EXPECT_EQ(config->GetPairedDevicesByPriority(), (std::vector<unsigned>{0, 1, 2}));
        const Bytes attributes = readKey(e_psKey_PairedDeviceAttributes);
        for (unsigned i = 0; i < peers.size(); ++i) {
            SCOPED_TRACE(i);
            const Peer& d = peers[i];
            // Addresses are shown in stored order as upper-case pairs, the first peer as
            // 00:1A:2B:3C:4D:5E.
            EXPECT_EQ(config->GetPairedDeviceBTAddress(i),
                      wxString::Format("%02X:%02X:%02X:%02X:%02X:%02X", d.address[0], d.address[1], d.address[2],
                                       d.address[3], d.address[4], d.address[5]));
            const Bytes record = readKey(config->GetPsKeyForPairedDevice(i));
            const unsigned len = static_cast<unsigned>(record.size());
            EXPECT_EQ(take(config->GetPairedDeviceLinkKeyForPSKeyBytes(record.data(), len), 16), d.linkKey);
            EXPECT_EQ(config->GetPairedDeviceLinkTypeForPSKeyBytes(record.data(), len), d.linkType);
            EXPECT_EQ(config->GetPairedDeviceTrustedRecordForPSKeyBytes(record.data(), len), d.trusted);
            EXPECT_EQ(config->GetPairedDeviceName(i), showsNames() ? wxString::FromUTF8(d.name.c_str()) : "");
            EXPECT_EQ(config->GetPairedDeviceHfpVolumeForPSKeyBytes(a2dp, i, attributes.data(), attributes.size(), y2010),
                      d.hfpVolume);
            // Forms with a single HFP flag keep only "hands-free 1.5 or not".
            const bool flagOnly = !csr() || (a2dp && y2010);
            // The peers use either hands-free 1.5 or no profile, so both branches currently expect
            // the peer's own type. The distinction starts to matter once a peer with a headset or
            // plain hands-free type is added.
            EXPECT_EQ(config->GetPairedDeviceHfpProfileTypeForPSKeyBytes(a2dp, i, attributes.data(), attributes.size(),
                                                                         y2010),
                      flagOnly && d.profile != CSRConfig::e_hfpHandsfree15Profile ? CSRConfig::e_hfpNoProfile
                                                                                  : d.profile);
            // The layout without A2DP has one byte per device, filled by the HFP volume and type,
            // so there is nothing to compare here.
            if (a2dp) {
                EXPECT_EQ(config->GetPairedDeviceA2dpVolumeForPSKeyBytes(i, attributes.data(), attributes.size(), y2010),
                          d.a2dpVolume);
                EXPECT_EQ(config->GetPairedDeviceA2dpSelectedForPSKeyBytes(i, attributes.data(), attributes.size(),
                                                                           y2010),
                          d.a2dpSelected);
            }
            // The peer flag, the reboot flag and the EQ are part of the four-byte ADK2 entry and
            // have no place in the CSR layouts.
            if (!csr()) {
                EXPECT_EQ(adk2()->GetPairedDeviceA2dpPeerForPSKeyBytes(i, attributes.data(), attributes.size()),
                          d.a2dpPeer);
                EXPECT_EQ(adk2()->GetPairedDeviceRebootDisconnectedForPSKeyBytes(i, attributes.data(),
                                                                                 attributes.size()),
                          d.rebootDisconnected);
                EXPECT_EQ(adk2()->GetPairedDeviceA2dpEQForPSKeyBytes(i, attributes.data(), attributes.size()), d.eq);
            }
        }
        // No link key ever reaches the log, in any form, at any level.
        const std::string text = log.Text();
        for (const Peer& d : peers)
            EXPECT_FALSE(LogShowsKey(text, d.linkKey)) << hex(d.linkKey) << " in:\n" << text;
        config.reset();
        connection.reset();
    }
}

TEST_F(PairedDeviceRecordsTest, ConnectionHistoryForms)
{
    struct Case {
        const char* profile;
        // A copy of 0 means that no second key is checked for this profile.
        uint16_t key, copy;
        Bytes expected;
    };
    // Expected bytes for devices 0, 1, 2 in that order. The old CSR form packs one-based entries
    // high nibble first with 0 as empty, giving 12 30. The 2010 form puts the same numbers in
    // two-byte words. ADK2 counts from zero, fills each 16-bit word from its lowest nibble and
    // marks empty places with F, so 0, 1, 2, empty becomes F2 10.
    const Case cases[] = {
        {"Vorn", 0x02B3, 0x02AF, {0x12, 0x30, 0x00, 0x00}},
        {"Tolvan", 0x02B3, 0, {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Dobbin", 0x02B3, 0, {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Fennick", 0x2637, 0, {0xF2, 0x10, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        plug(profiles::byName(c.profile));
        EXPECT_TRUE(config->WritePairedDeviceConnectionHistory(3));
        EXPECT_EQ(deviceKey(c.key), c.expected);
        if (c.copy) {
            EXPECT_EQ(deviceKey(c.copy), c.expected);
        }
        // A refused count must also leave the key as it was, which the next check confirms.
        EXPECT_FALSE(config->WritePairedDeviceConnectionHistory(9)) << "beyond the eight positions";
        EXPECT_EQ(deviceKey(c.key), c.expected);
        // Zero is a valid count: it succeeds and leaves every position empty, so each lookup below
        // has to fail.
        EXPECT_TRUE(config->WritePairedDeviceConnectionHistory(0));
        unsigned index = 0;
        for (unsigned position = 0; position < 8; ++position)
            EXPECT_FALSE(config->GetPairedDeviceIndexFromPriority(position, &index));
        config.reset();
        connection.reset();
    }
}

TEST_F(PairedDeviceRecordsTest, GapsAndRepeatsInTheHistoryLoseNoPairing)
{
    struct Case {
        const char* profile;
        uint16_t key;
        Bytes history;
        std::vector<unsigned> order; // stored devices 0, 1, 2
    };
    // Stored devices that the history does not rank follow in index order. For 22 01 the entries
    // are device 1, device 1, empty and device 0, which ranks 1 and 0; device 2 is then appended,
    // giving 1, 0, 2.
    const Case cases[] = {
        // CSR old form: entries 2, 2, 0 (empty), 1: device 1 preferred, its repeat skipped.
        {"Vorn", 0x02B3, {0x22, 0x01, 0x00, 0x00}, {1, 0, 2}},
        // CSR old form: an entry beyond the eight records (15) ranks nothing.
        {"Vorn", 0x02B3, {0xF3, 0x00, 0x00, 0x00}, {2, 0, 1}},
        // CSR 2010 form: device 2 first, a gap, device 0.
        {"Tolvan", 0x02B3, {0, 3, 0, 0, 0, 1, 0, 0}, {2, 0, 1}},
        // ADK2: device 1, device 0, a gap, device 1 again.
        {"Fennick", 0x2637, {0x1F, 0x01, 0xFF, 0xFF}, {1, 0, 2}},
        // ADK2: entries 9 and 8 name no record.
        {"Fennick", 0x2637, {0x22, 0x89, 0xFF, 0xFF}, {2, 0, 1}},
        // ADK2: a 2-byte history decodes as empty, not as "device 0 everywhere".
        {"Fennick", 0x2637, {0x10, 0x32}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + hex(c.history, "%02X"));
        plug(profiles::byName(c.profile));
        const Peer& extra = threePeers()[0];
        // The profile brings records 0 and 1; this adds record 2, so that each expected order has
        // three devices. The history is set after it, directly on the device.
        ASSERT_TRUE(config->WritePairedDevice(2, extra.address.data(), extra.linkKey.data(), 3, 1, "Third"));
        setDeviceKey(c.key, c.history);
        // Keeps the diagnostics about odd histories out of the test output; the captured text is
        // dropped below.
        testing::internal::CaptureStderr();
        EXPECT_EQ(config->GetPairedDevicesByPriority(), c.order);
        unsigned index = 0;
        // The lookup may fail, since position 0 can be unusable, as with entry 15 or the history
        // that decodes as empty. When it succeeds, it must agree with the head of the list.
        if (config->GetPairedDeviceIndexFromPriority(0, &index)) {
            EXPECT_EQ(index, c.order[0]) << "the preferred device stays first";
        }
        testing::internal::GetCapturedStderr();
        config.reset();
        connection.reset();
    }
}

TEST_F(PairedDeviceRecordsTest, IndexEightFailsEverywhereWithoutTouchingTheDevice)
{
    for (const char* name : {"Vorn", "Fennick"}) {
        SCOPED_TRACE(name);
        plug(profiles::byName(name));
        const Peer& d = threePeers()[0];
        // The this-> is needed because the new local already hides the method of the same name
        // inside its own initializer. The count is compared after the calls, to show that a bad
        // index is rejected before any request is sent.
        const int requests = this->requests();
        EXPECT_EQ(static_cast<int>(config->GetPsKeyForPairedDevice(8)), -1);
        EXPECT_FALSE(config->WritePairedDevice(8, d.address.data(), d.linkKey.data(), 3, 1, "x"));
        EXPECT_FALSE(config->ErasePairedDevice(8));
        EXPECT_EQ(config->GetPairedDeviceBTAddress(8), "");
        EXPECT_EQ(config->GetPairedDeviceBTAddressBytes(8), nullptr);
        EXPECT_EQ(config->GetPairedDeviceName(8), "");
        unsigned index = 0;
        EXPECT_FALSE(config->GetPairedDeviceIndexFromPriority(8, &index));
        // The failed lookup replaces the initial 0 with 99, so a caller that ignores the result
        // does not end up with device 0.
        EXPECT_EQ(index, 99u);
        EXPECT_EQ(this->requests(), requests);
        // Shows that the failed key lookup did not lead to a write under key 0.
        EXPECT_FALSE(deviceHas(0x0000));
        config.reset();
        connection.reset();
    }
}

TEST_F(PairedDeviceRecordsTest, RecordAndNameKeyByteForms)
{
    const Peer& d = threePeers()[0];
    // CSR: the 8-byte address form, the link key reversed in low bytes, trust and type.
    CSRConfig csr(nullptr);
    Bytes record = created(
        [&](unsigned* len) { return csr.CreatePairedDevicePSKeyBytes(len, d.address.data(), d.linkKey.data(), 3, 1, ""); });
    // 22 words of two bytes: four for the address, sixteen for the link key, one for trust and one
    // for the type. Values after the address sit in the low, second byte of their word, hence the
    // odd offsets. Byte 9 holds the last link key byte and byte 39 the first.
    ASSERT_EQ(record.size(), 44u);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), (Bytes{0x00, 0x3C, 0x4D, 0x5E, 0x00, 0x2B, 0x00, 0x1A}));
    EXPECT_EQ(record[9], 0x0F);
    EXPECT_EQ(record[39], 0x10);
    EXPECT_EQ(record[41], 1);
    EXPECT_EQ(record[43], 3);
    EXPECT_EQ(csr.GetPairedDeviceName(0, record.data(), 44), "") << "44 bytes: no name";

    // 21 name characters: only 20 kept; one cut inside a character keeps what comes before.
    record = created([&](unsigned* len) {
        return csr.CreatePairedDevicePSKeyBytes(len, d.address.data(), d.linkKey.data(), 3, 1, std::string(25, 'x'));
    });
    // The 44 bytes above plus 21 words for the name: 20 characters and a closing zero word.
    // Character k is at 45 + 2k, so the last one is at 83 and the zero at 85.
    ASSERT_EQ(record.size(), 86u);
    EXPECT_EQ(record[45 + 2 * 19], 'x');
    EXPECT_EQ(record[45 + 2 * 20], 0);
    EXPECT_EQ(csr.GetPairedDeviceName(0, record.data(), 86), std::string(20, 'x'));
    // Overwrites the closing zero as well, so the reader has to stop after 20 characters on its
    // own.
    for (unsigned k = 0; k < 21; ++k)
        record[45 + 2 * k] = 'y';
    EXPECT_EQ(csr.GetPairedDeviceName(0, record.data(), 86), std::string(20, 'y'));
    record[45 + 2 * 19] = 0xC3; // first byte of a two-byte character, cut by the end of the area
    EXPECT_EQ(csr.GetPairedDeviceName(0, record.data(), 86), std::string(19, 'y'));

    // ADK2: address in display order, link key in reversed byte pairs.
    ADK2Config adk2("x", nullptr);
    record = created(
        [&](unsigned* len) { return adk2.CreatePairedDevicePSKeyBytes(len, d.address.data(), d.linkKey.data(), 3, 1); });
    // Six address bytes, two for trust, two for the type and sixteen for the link key. The key's
    // pairs run from last to first with each pair kept in order: FE 0F comes first and 10 21 last.
    ASSERT_EQ(record.size(), 26u);
    EXPECT_EQ(record, (Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x01, 0x00, 0x03, 0xFE, 0x0F, 0xDC, 0xED,
                             0xBA, 0xCB, 0x98, 0xA9, 0x76, 0x87, 0x54, 0x65, 0x32, 0x43, 0x10, 0x21}));
    // One byte short of the full 26 yields no link key at all, not a partial one.
    EXPECT_EQ(take(adk2.GetPairedDeviceLinkKeyForPSKeyBytes(record.data(), 25), 16), Bytes());

    // ADK2 name key: 25 characters all kept, 31 cut to 30.
    plug(profiles::byName("Fennick"));
    ASSERT_TRUE(config->WritePairedDevice(3, d.address.data(), d.linkKey.data(), 3, 1, std::string(25, 'n')));
    EXPECT_EQ(config->GetPairedDeviceName(3), std::string(25, 'n'));
    ASSERT_TRUE(config->WritePairedDevice(3, d.address.data(), d.linkKey.data(), 3, 1, std::string(31, 'm')));
    // 30 characters and a closing zero take 31 words, hence 62 bytes.
    EXPECT_EQ(deviceKey(0x02B7).size(), 62u);
    EXPECT_EQ(config->GetPairedDeviceName(3), std::string(30, 'm'));
    // A nameless device in its place does not inherit the old name.
    ASSERT_TRUE(config->WritePairedDevice(3, d.address.data(), d.linkKey.data(), 3, 1, ""));
    EXPECT_EQ(config->GetPairedDeviceName(3), "");
    // Stores a name again, so that the erase below has a name key to remove as well as the record.
    ASSERT_TRUE(config->WritePairedDevice(3, d.address.data(), d.linkKey.data(), 3, 1, "n"));
    EXPECT_TRUE(config->ErasePairedDevice(3));
    EXPECT_FALSE(deviceHas(0x263B));
    EXPECT_FALSE(deviceHas(0x02B7));
    config.reset();
    connection.reset();

    // On the dongle running ADK2 firmware the record is always trusted and type 3 is stored as 4.
    plug(profiles::byName("Dobbin"));
    ADK2Config dongle("Corvane_00025B0A1B2C", connection.get());
    // Passes trust 0 and type 3, so both stored values differ from the arguments. The ADK2 object
    // without a connection above kept type 3.
    record = created(
        [&](unsigned* len) { return dongle.CreatePairedDevicePSKeyBytes(len, d.address.data(), d.linkKey.data(), 3, 0); });
    EXPECT_EQ(record[7], 1);
    EXPECT_EQ(record[9], 4);
}

TEST_F(PairedDeviceRecordsTest, AttributeLayouts)
{
    // The volumes differ between devices, so a value placed in the wrong entry shows up.
    const unsigned hfp[8] = {15, 1, 2, 3, 4, 5, 6, 7};
    // The value 7 does not fit the two-bit type field and must not spill into its neighbours.
    // Entries not listed are zero.
    const CSRConfig::ePairedDeviceHfpProfileType types[8] = {
        CSRConfig::e_hfpHandsfree15Profile, CSRConfig::e_hfpHeadsetProfile, CSRConfig::e_hfpHandsfreeProfile,
        CSRConfig::e_hfpNoProfile, static_cast<CSRConfig::ePairedDeviceHfpProfileType>(7)};
    const unsigned a2dp[8] = {9, 0, 0, 0, 0, 0, 0, 15};
    const bool selected[8] = {true, false, false, false, false, false, false, true};
    const uint8_t seids[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const bool peers[8] = {false, true};
    const bool reboot[8] = {false, false, true};
    const uint16_t eqs[8] = {0x1234};

    CSRConfig csr(nullptr);
    testing::internal::CaptureStderr();
    Bytes b = take(csr.GetPSKeyBytesForDeviceNonA2DPVolumesProfileTypes(hfp, types), 8);
    // Volume in the high nibble, type in the low one: 15 and type 3 give F3. Device 4, with volume
    // 4 and type 7, gives 40.
    EXPECT_EQ(b, (Bytes{0xF3, 0x11, 0x22, 0x30, 0x40, 0x50, 0x60, 0x70})) << "a type above 3 writes 0";
    // The 8-byte layout reads the same whatever the 2010 flag says, and stays inside the 8 bytes.
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(csr.GetPairedDeviceHfpVolumeForPSKeyBytes(false, i, b.data(), 8, true), hfp[i]);
        EXPECT_EQ(csr.GetPairedDeviceHfpProfileTypeForPSKeyBytes(false, i, b.data(), 8, true),
                  csr.GetPairedDeviceHfpProfileTypeForPSKeyBytes(false, i, b.data(), 8, false));
    }
    b = take(csr.GetPSKeyBytesForDeviceA2DPVolumesProfileTypes(hfp, types, a2dp, selected, seids, false), 16);
    // Two bytes per device. For device 0 the first is volume 15 in the high nibble, then 4 for
    // selected plus type 3, so F7; the second is A2DP volume 9 and seid 1, so 91. Device 7 ends
    // the key with volume 15 and seid 8, F8.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0xF7, 0x91, 0x11, 0x02}));
    EXPECT_EQ(b[15], 0xF8);
    b = take(csr.GetPSKeyBytesForDeviceA2DPVolumesProfileTypes(hfp, types, a2dp, selected, seids, true), 16);
    // The 2010 form moves the HFP volume to the low nibble, with 0x10 as the HFP flag and 0x20 as
    // selected: 15 with both set is 3F. The seid is not stored, so the second byte is 90 and not
    // 91.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x3F, 0x90, 0x11, 0x00}));
    EXPECT_EQ(csr.GetPSKeyBytesForDeviceA2DPVolumesProfileTypes(hfp, types, a2dp, selected, nullptr, false), nullptr);

    ADK2Config adk2("x", nullptr);
    b = take(adk2.GetPSKeyBytesForPairedDeviceAttributes(hfp, types, a2dp, selected, peers, eqs, reboot), 32);
    // Four bytes per device, the first two as in the 2010 form and then the EQ high byte first, so
    // 0x1234 is 12 34. The first byte also carries 0x40 for the peer flag, seen in device 1's 51,
    // and 0x80 for the reboot flag, seen in device 2's 82.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 12),
              (Bytes{0x3F, 0x90, 0x12, 0x34, 0x51, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0x00}));
    EXPECT_EQ(adk2.GetPSKeyBytesForPairedDeviceAttributes(hfp, types, a2dp, selected, peers, nullptr, reboot), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("migrating hfp setting from 2009 sdk to 2010 format\n"), std::string::npos);
    // The newline right after "sdk" keeps this from matching the longer message above, so both
    // lines must have been logged.
    EXPECT_NE(log.find("migrating hfp setting from 2009 sdk\n"), std::string::npos);

    // Readers refuse short keys and indices beyond 7.
    testing::internal::CaptureStderr();
    // The buffer holds 0x1234 for device 0, so a result of 0 shows that the declared length of 31
    // was refused and the value not read.
    EXPECT_EQ(adk2.GetPairedDeviceA2dpEQForPSKeyBytes(0, b.data(), 31), 0);
    EXPECT_EQ(csr.GetPairedDeviceA2dpVolumeForPSKeyBytes(8, b.data(), 16, false), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Unable to get a2dp_EQ.  Invalid parameters: device index 0, num pskey bytes 31"),
              std::string::npos);
}
