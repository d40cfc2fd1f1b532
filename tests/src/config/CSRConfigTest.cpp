// The CSR family's configuration on simulated devices of every CSR product
// profile: settings read, written and read back, bit fields, versions,
// names, the stored number and the key table.
#include "ConfigSimFixture.h"

#include <tinyxml.h>

#include <cstring>

namespace {

// Only the given bit of the given word changed.
::testing::AssertionResult onlyBitChanged(const Bytes& before, const Bytes& after, size_t word, unsigned bit)
{
    // changedBits zero-extends the shorter key, so a key that grew is compared over its full new
    // length. The XOR shows that a bit flipped, not which way, so callers check the new value
    // through the getter as well.
    const auto diff = changedBits(before, after);
    for (size_t i = 0; i < diff.size(); ++i) {
        // For word 5, bit 9 the expected difference is 0x0200 at i = 5 and 0 at each other index,
        // so a stray change in a neighbouring word fails as surely as a wrong bit.
        const uint16_t expected = i == word ? static_cast<uint16_t>(1u << bit) : 0;
        if (diff[i] != expected)
            return ::testing::AssertionFailure() << "word " << i << " changed by 0x" << std::hex << diff[i];
    }
    return ::testing::AssertionSuccess();
}

// PS key addresses in the device's store. Word 5 of the feature key carries the A2DP and AAC bits,
// word 0 of the flags key carries the button mode (bit 11) and the speed-dial mode (bit 2).
constexpr uint16_t kFeatureKey = 0x0299, kFlagsKey = 0x02AC, kNumberKey = 0x02AD;

} // namespace

class CSRConfigTest : public ConfigSimTest {};

// Each round plugs a fresh device, compares what it holds with the table, then changes one setting
// after another. Later steps take a new snapshot of the key, because earlier changes stay on the
// device.
TEST_F(CSRConfigTest, EveryCsrProfileReadsWritesAndReadsBackItsSettings)
{
    struct Case {
        const char* profile;
        const char* hardware;
        // v2 decides whether A2DP and the button mode can be changed at all; platformFlag decides
        // which bit carries A2DP and in which form the stored number is kept.
        bool v2, platformFlag, is2010, headset, speaker;
        bool a2dp;
        CSRConfig::eHeadsetButtonMode button;
        // aacCarried tells whether the firmware has an AAC bit, aac what it holds. Without the
        // bit, switching AAC off succeeds as a no-op and switching it on is refused.
        bool aacCarried, aac;
        CSRConfig::eSpeedDialMode dial;
        const char* number;
    };
    // The number and the dial mode are independent: BigTolvan holds "5551" while its mode is voice
    // dial, so neither may be derived from the other.
    const Case cases[] = {
        {"Dobbin", "0801 0210 0000 0000", true, false, false, false, false, false,
         CSRConfig::e_buttonVolumeAdjustment, false, false, CSRConfig::e_speedDialVoiceDial, ""},
        {"Vorn", "0504 0210 0000 0000", true, false, false, true, false, true, CSRConfig::e_buttonVolumeAdjustment,
         false, false, CSRConfig::e_speedDialVoiceDial, ""},
        {"VornHD", "0901 0210 0000 0000", false, false, false, true, false, false,
         CSRConfig::e_buttonVolumeAdjustment, false, false, CSRConfig::e_speedDialVoiceDial, ""},
        {"Brackley", "0601 0210 0100 0000", false, false, false, true, false, false,
         CSRConfig::e_buttonVolumeAdjustment, false, false, CSRConfig::e_speedDialStoredNumber, "55501"},
        {"Tolvan", "0701 0210 0000 0000", true, true, true, false, true, true, CSRConfig::e_buttonVolumeAdjustment,
         false, false, CSRConfig::e_speedDialVoiceDial, ""},
        {"BigTolvan", "0B01 0210 0000 0000", true, true, true, false, true, true,
         CSRConfig::e_buttonVolumeAdjustment, true, true, CSRConfig::e_speedDialVoiceDial, "5551"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const profiles::Profile& p = profiles::byName(c.profile);
        plug(p);
        // The reference must be taken after plug(), which replaces the configuration object; one
        // kept from the round before would dangle.
        CSRConfig& cfg = *config;

        // What the device holds.
        EXPECT_EQ(cfg.GetHardwareVersion(), c.hardware);
        // Six groups of four hex digits and five spaces: 24 + 5 = 29.
        EXPECT_EQ(cfg.GetFirmwareVersion().length(), 29u);
        EXPECT_EQ(cfg.UsesVersion2Format(), c.v2);
        EXPECT_EQ(cfg.IsFirmwarePlatformVersionSupported(), c.platformFlag);
        EXPECT_EQ(cfg.Is2010SDK(), c.is2010);
        EXPECT_EQ(cfg.IsHeadset(), c.headset);
        EXPECT_EQ(cfg.IsSpeaker(), c.speaker);
        EXPECT_EQ(cfg.GetFriendlyName(), p.friendlyName);
        EXPECT_EQ(cfg.GetManufacturingSerialNumber(), "CV12047731");
        // The address follows from plug()'s default serial, whose last twelve hex digits are
        // 00025B0A1B2C.
        EXPECT_EQ(cfg.GetBTAddressForCorvane(), "00:02:5B:0A:1B:2C");
        EXPECT_EQ(cfg.GetA2dpEnabled(), c.a2dp);
        EXPECT_EQ(cfg.GetHeadsetButtonMode(), c.button);
        EXPECT_EQ(cfg.GetAACEnabled(), c.aac);
        EXPECT_EQ(cfg.GetSpeedDialMode(), c.dial);
        EXPECT_EQ(cfg.GetStoredNumber(), c.number);

        // Friendly name: written, read back, and held by the device.
        EXPECT_TRUE(cfg.SetFriendlyName(wxString::FromUTF8("K\xC3\xBC" "che 2")));
        // Without dropping the host's cached keys the next read could be answered from the host
        // and would say nothing about the device.
        connection->uncachePskeyBytes();
        // The literal is split after \xBC because a hex escape swallows every hex digit that
        // follows, and the c of "che" is one.
        EXPECT_EQ(cfg.GetFriendlyName(), wxString::FromUTF8("K\xC3\xBC" "che 2"));

        // A2DP: the one bit that carries it, or nothing on older firmware.
        Bytes before = deviceKey(kFeatureKey);
        // Writing the opposite of the current value makes sure that the write really changes
        // something; writing the same value would leave no bit to check.
        if (c.v2) {
            EXPECT_TRUE(cfg.SetA2dpEnabled(!c.a2dp));
            EXPECT_EQ(cfg.GetA2dpEnabled(), !c.a2dp);
            // Keys are big-endian words, so word 5 is bytes 10 and 11: bit 9 is 0x02 in byte 10,
            // bit 0 is 0x01 in byte 11.
            EXPECT_TRUE(onlyBitChanged(before, deviceKey(kFeatureKey), 5, c.platformFlag ? 9 : 0));
        } else {
            EXPECT_TRUE(cfg.SetA2dpEnabled(false));
            // Asking for a feature that the firmware lacks must fail without touching the key,
            // while asking for its absence is already satisfied.
            EXPECT_FALSE(cfg.SetA2dpEnabled(true));
            EXPECT_EQ(deviceKey(kFeatureKey), before);
        }

        // Headset button mode.
        before = deviceKey(kFlagsKey);
        if (c.v2) {
            EXPECT_TRUE(cfg.SetHeadsetButtonMode(CSRConfig::e_buttonNoiseShieldToggle));
            EXPECT_EQ(cfg.GetHeadsetButtonMode(), CSRConfig::e_buttonNoiseShieldToggle);
            // The noise-shield toggle is the set state of bit 11. Going back to volume adjustment
            // clears it again, which restores the whole key.
            EXPECT_TRUE(onlyBitChanged(before, deviceKey(kFlagsKey), 0, 11));
            EXPECT_TRUE(cfg.SetHeadsetButtonMode(CSRConfig::e_buttonVolumeAdjustment));
            EXPECT_EQ(cfg.GetHeadsetButtonMode(), CSRConfig::e_buttonVolumeAdjustment);
        } else {
            EXPECT_TRUE(cfg.SetHeadsetButtonMode(CSRConfig::e_buttonVolumeAdjustment));
            EXPECT_FALSE(cfg.SetHeadsetButtonMode(CSRConfig::e_buttonNoiseShieldToggle));
        }
        // Holds for both branches: the first went there and back, the second was never allowed to
        // write.
        EXPECT_EQ(deviceKey(kFlagsKey), before);

        // AAC.
        before = deviceKey(kFeatureKey);
        // The snapshot is taken anew here because the A2DP change above is still in the same key
        // and would otherwise show up as a second changed bit.
        if (c.aacCarried) {
            EXPECT_TRUE(cfg.SetAACEnabled(!c.aac));
            EXPECT_EQ(cfg.GetAACEnabled(), !c.aac);
            EXPECT_TRUE(onlyBitChanged(before, deviceKey(kFeatureKey), 5, 6));
        } else {
            EXPECT_TRUE(cfg.SetAACEnabled(false));
            EXPECT_FALSE(cfg.SetAACEnabled(true));
            EXPECT_EQ(deviceKey(kFeatureKey), before);
        }

        // Speed-dial mode: bit 2 of the flags; "none" is never written.
        before = deviceKey(kFlagsKey);
        // Picks the mode that the device does not hold, so that exactly one bit has to flip
        // whichever way the profile starts.
        const auto other = c.dial == CSRConfig::e_speedDialVoiceDial ? CSRConfig::e_speedDialStoredNumber
                                                                     : CSRConfig::e_speedDialVoiceDial;
        EXPECT_TRUE(cfg.SetSpeedDialMode(other));
        EXPECT_EQ(cfg.GetSpeedDialMode(), other);
        EXPECT_TRUE(onlyBitChanged(before, deviceKey(kFlagsKey), 0, 2));
        EXPECT_FALSE(cfg.SetSpeedDialMode(CSRConfig::e_speedDialNone));
        EXPECT_EQ(cfg.GetSpeedDialMode(), other);

        // Stored number in the form of the firmware.
        EXPECT_TRUE(cfg.SetStoredNumber("+1 (555) 010-9999"));
        // Spaces, brackets and the hyphen go, the plus sign stays, which leaves 12 characters.
        EXPECT_EQ(cfg.GetStoredNumber(), "+15550109999");
        const Bytes stored = deviceKey(kNumberKey);
        if (c.platformFlag) {
            // With the platform flag each character takes a word of its own: 12 characters make 24
            // bytes, and '+' is stored as 0x00 0x2B. The size is asserted because the next lines
            // index into the bytes.
            ASSERT_EQ(stored.size(), 24u);
            EXPECT_EQ(stored[0], 0);
            EXPECT_EQ(stored[1], '+');
        } else {
            // The other form is one count word and a fixed area of 20 characters, two to a word: 2
            // + 20 = 22 bytes however short the number is. The count is in words, 12 / 2 = 6.
            ASSERT_EQ(stored.size(), 22u);
            EXPECT_EQ(stored[1], 6) << "words the 12 characters fill";
            EXPECT_EQ(memcmp(&stored[2], "+15550109999", 12), 0);
        }
        connection->uncachePskeyBytes();
        EXPECT_EQ(cfg.GetStoredNumber(), "+15550109999") << "read back from the device";

        // The configuration was built on the connection's raw pointer, so it has to go first.
        config.reset();
        connection.reset();
    }
}

// Each case replaces the key behind the host's back, writes one field, looks at the device's own
// bytes and then reads the field back with an empty cache. No case depends on the one before.
TEST_F(CSRConfigTest, BitFieldWritesStayInsideTheirField)
{
    struct Case {
        const char* name;
        Bytes initial; // empty: key absent on the device
        // word counts 16-bit words from the start of the key; hi and lo are inclusive bit
        // positions, 15 being the top bit of a word's first byte. With hi 2, lo 1 and value 0xFF
        // the two-bit mask leaves 3, shifted to 0x06.
        unsigned word, hi, lo, value;
        bool ok;
        Bytes expected;
        unsigned readBack;
    };
    const Case cases[] = {
        {"clear the lowest bit", {0xFF, 0xFF}, 0, 0, 0, 0, true, {0xFF, 0xFE}, 0},
        {"set the highest bit", {0x00, 0x00}, 0, 15, 15, 1, true, {0x80, 0x00}, 1},
        {"4-bit field at its maximum", {0xA5, 0xA0}, 0, 3, 0, 15, true, {0xA5, 0xAF}, 15},
        {"too wide a value is cut to the field", {0xA5, 0xA0}, 0, 3, 0, 0x3F, true, {0xA5, 0xAF}, 15},
        {"too wide a value never reaches the neighbours", {0x00, 0x00}, 0, 2, 1, 0xFF, true, {0x00, 0x06}, 3},
        {"high byte field", {0x00, 0x12}, 0, 15, 8, 0xFF, true, {0xFF, 0x12}, 0xFF},
        {"whole word", {0x12, 0x34}, 0, 15, 0, 0xBEEF, true, {0xBE, 0xEF}, 0xBEEF},
        {"word 1 of a 2-byte key grows the key", {0x12, 0x34}, 1, 0, 0, 1, true, {0x12, 0x34, 0x00, 0x01}, 1},
        {"missing key: zeros but for the field", {}, 2, 5, 4, 3, true, {0, 0, 0, 0, 0x00, 0x30}, 3},
        {"high below low", {0x12, 0x34}, 0, 3, 4, 1, false, {0x12, 0x34}, 0},
        {"bit 16", {0x12, 0x34}, 0, 16, 16, 1, false, {0x12, 0x34}, 0},
    };
    plug(profiles::byName("Vorn"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty value stands for an absent key, so it has to be erased and not stored as a key
        // of no words.
        if (c.initial.empty())
            eraseDeviceKey(kFlagsKey);
        else
            setDeviceKey(kFlagsKey, c.initial);
        // A refused range (high below low, or a bit above 15) returns false and leaves the bytes
        // alone, and reading the same range gives 0 although the key holds 0x1234.
        EXPECT_EQ(config->WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, c.word, c.hi, c.lo, c.value), c.ok);
        EXPECT_EQ(deviceKey(kFlagsKey), c.expected);
        connection->uncachePskeyBytes();
        EXPECT_EQ(config->ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, c.word, c.hi, c.lo), c.readBack);
    }
    // A word beyond the key reads as 0.
    setDeviceKey(kFlagsKey, {0xFF, 0xFF});
    EXPECT_EQ(config->ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 1, 0, 0), 0u);
}

TEST_F(CSRConfigTest, KeysOutsideTheFamilyTableNeverReachTheDevice)
{
    plug(profiles::byName("Vorn"));
    // A tripwire: unknown keys report address 0, so an operation that went on with that address
    // would read or change this word.
    ps->set(0x0000, {0x1234});
    // this-> is needed because the new local variable already hides the method of the same name in
    // its own initialiser.
    const int requests = this->requests();
    for (int key : {7, 16, 18, 21, 23, 38, 39, 47, 48, -1}) {
        SCOPED_TRACE(key);
        const auto k = static_cast<CVDevice_ePsKey>(key);
        // Starts at 99 to show that a failed read sets the length to 0 instead of leaving the
        // caller's value.
        unsigned len = 99;
        EXPECT_EQ(config->ReadPSKeyBytes(k, &len), nullptr);
        EXPECT_EQ(len, 0u);
        const unsigned char value[] = {0, 1};
        EXPECT_FALSE(config->WritePSKeyBytes(k, value, 2, nullptr));
        EXPECT_FALSE(config->WritePSKeyBitfieldUInt(k, 0, 0, 0, 1));
        EXPECT_FALSE(config->ErasePSKey(k));
        EXPECT_EQ(config->GetNumBytesOfPsKey(k), 0u);
        EXPECT_EQ(config->GetAddressForPsKey(k), 0u);
    }
    // An unchanged command count proves that the refusals happened on the host, before anything
    // was sent.
    EXPECT_EQ(this->requests(), requests);
    EXPECT_EQ(deviceWords(0x0000), std::vector<uint16_t>{0x1234});

    unsigned address = 1, size = 2;
    EXPECT_TRUE(config->GetPsKeyInfo(nullptr, e_psKey_PairedDevice7, &address, nullptr));
    EXPECT_EQ(address, 0x02BBu);
    EXPECT_EQ(size, 2u) << "a null out-pointer is left alone";
    EXPECT_EQ(config->GetNumBytesOfPsKey(e_psKey_PairedDevice0), 86u);
}

TEST_F(CSRConfigTest, VersionsFromTheFirmwareAndHardwareKeys)
{
    plug(profiles::byName("Vorn"));
    EXPECT_EQ(config->GetFirmwareVersion(), "5832 0165 1130 0903 1910 0000");
    // Cut from the version text: the third group "1130" and the first two digits of the fourth,
    // "09".
    EXPECT_EQ(connection->cachedFirmwareMspVersion(), "113009");
    EXPECT_EQ(config->GetFirmwareMarketingVersion(), "1.0");
    double value = 0;
    EXPECT_TRUE(config->GetFirmwareMarketingVersionValue(value));
    EXPECT_EQ(value, 1.0);
    EXPECT_TRUE(config->IsPellow());
    EXPECT_FALSE(config->IsPellowHD());
    EXPECT_EQ(config->GetHWModel(), "05");

    // An early headset without hardware-version key gets it back.
    connection->uncachePskeyBytes();
    eraseDeviceKey(0x226C);
    // These bytes spell 8101 0165 1130 0905 1910 0000, the one firmware version for which a
    // missing hardware version is filled in.
    setDeviceKey(0x0292, {0x81, 0x01, 0x01, 0x65, 0x11, 0x30, 0x09, 0x05, 0x19, 0x10, 0x00, 0x00});
    EXPECT_EQ(config->GetHardwareVersion(), "0504 0210 0000 0000");
    EXPECT_EQ(deviceKey(0x226C), (Bytes{0x05, 0x04, 0x02, 0x10, 0, 0, 0, 0}));
    // Any other firmware: empty text and nothing written.
    eraseDeviceKey(0x226C);
    // Differs from the version above only in the fifth group, 1911 for 1910, so the whole group
    // has to be compared.
    setDeviceKey(0x0292, {0x81, 0x01, 0x01, 0x65, 0x11, 0x30, 0x09, 0x05, 0x19, 0x11, 0x00, 0x00});
    EXPECT_EQ(config->GetHardwareVersion(), "");
    EXPECT_FALSE(deviceHas(0x226C));
    // The word store holds no odd lengths; a short key is as good a test.
    setDeviceKey(0x226C, {0x05, 0x04, 0x02, 0x10, 0, 0});
    // Six bytes give three groups where four are needed; a partial version is not returned.
    EXPECT_EQ(config->GetHardwareVersion(), "");

    // An 11-byte firmware key gives no version and nothing cached.
    setDeviceKey(0x0292, {0x81, 0x01, 0x01, 0x65, 0x11, 0x30, 0x09, 0x05, 0x19, 0x10});
    // The key set here has five words where a version needs six.
    EXPECT_EQ(config->GetFirmwareVersion(), "");
    EXPECT_EQ(connection->cachedFirmwareVersion(), "");
}

TEST_F(CSRConfigTest, FriendlyNameLimitsInTheCsrForm)
{
    plug(profiles::byName("Tolvan"));
    EXPECT_TRUE(config->SetFriendlyName("Abc"));
    // The two characters of each word are swapped: "Ab" is stored as 62 41, and the odd last
    // character sits in the low byte under a zero.
    EXPECT_EQ(deviceKey(0x0108), (Bytes{0x62, 0x41, 0x00, 0x63}));

    const std::string name39(39, 'n');
    EXPECT_TRUE(config->SetFriendlyName(name39));
    // 39 characters are odd, so a zero fills the twentieth word: 40 bytes.
    EXPECT_EQ(deviceKey(0x0108).size(), 40u);
    EXPECT_EQ(config->GetFriendlyName(), name39);
    EXPECT_TRUE(config->SetFriendlyName(std::string(40, 'n')));
    EXPECT_EQ(config->GetFriendlyName(), name39) << "the last character goes first";

    // A two-byte character that does not fit is dropped whole.
    const wxString umlauts = wxString::FromUTF8((std::string(38, 'a') + "\xC3\xA4").c_str());
    // 38 letters and a two-byte character make 40 bytes, one over the limit. Cutting at byte 39
    // would leave half of the character and invalid UTF-8.
    EXPECT_TRUE(config->SetFriendlyName(umlauts));
    EXPECT_EQ(config->GetFriendlyName(), std::string(38, 'a'));
}

TEST_F(CSRConfigTest, StoredNumberFormsAndRefusals)
{
    plug(profiles::byName("Vorn")); // platform flag clear
    EXPECT_TRUE(config->SetStoredNumber("12345"));
    // Five characters fill three words, rounded up, so the count is 3 and the sixth place is a
    // zero that reading must skip.
    Bytes expected = {0x00, 0x03, '1', '2', '3', '4', '5'};
    expected.resize(22, 0);
    EXPECT_EQ(deviceKey(kNumberKey), expected);
    EXPECT_EQ(config->GetStoredNumber(), "12345") << "the pad zero of an odd count is not a digit";

    // A number with other characters is refused; a longer one keeps its
    // first 20 characters.
    EXPECT_FALSE(config->SetStoredNumber("555-CALL"));
    // The refusal comes before any write: the "555" that cleaning would leave over is not stored
    // either.
    EXPECT_EQ(deviceKey(kNumberKey), expected);
    EXPECT_TRUE(config->SetStoredNumber("12345678901234567890"));
    EXPECT_EQ(config->GetStoredNumber(), "12345678901234567890");
    EXPECT_TRUE(config->SetStoredNumber("+1 555 0100 2345678901234567890"));
    // Cleaning comes before cutting, so spaces do not use up places: "+15550100" is 9 characters
    // and 11 more fit.
    EXPECT_EQ(config->GetStoredNumber(), "+1555010023456789012");
    config.reset();
    connection.reset();

    plug(profiles::byName("Tolvan")); // platform flag set
    EXPECT_TRUE(config->SetStoredNumber("12345"));
    // This form has neither count word nor fill: five digits make exactly ten bytes.
    EXPECT_EQ(deviceKey(kNumberKey), (Bytes{0x00, 0x31, 0x00, 0x32, 0x00, 0x33, 0x00, 0x34, 0x00, 0x35}));
    EXPECT_EQ(config->GetStoredNumber(), "12345");
    // A document without a number clears it.
    EXPECT_TRUE(config->SetStoredNumber(""));
    // Clearing writes a single zero word; the key is not erased.
    EXPECT_EQ(deviceKey(kNumberKey), (Bytes{0x00, 0x00}));
    EXPECT_EQ(config->GetStoredNumber(), "");

    struct Clean {
        const char* in;
        const char* out;
        bool valid;
    };
    // Validity and cleaned text are separate results: "555-CALL" is invalid and still yields
    // "555". Star and hash count as dialling characters, tabs are dropped like spaces.
    for (const Clean& c : {Clean{"+1 (555) 010-9999", "+15550109999", true}, Clean{"555-CALL", "555", false},
                           Clean{"*31#\t0800", "*31#0800", true}, Clean{"", "", true}}) {
        // The function hands out a new string that the caller must delete.
        wxString* cleaned = nullptr;
        EXPECT_EQ(CSRConfig::CleanUpPhoneNumber(c.in, &cleaned), c.valid) << c.in;
        ASSERT_NE(cleaned, nullptr);
        EXPECT_EQ(*cleaned, c.out);
        delete cleaned;
    }
    EXPECT_TRUE(CSRConfig::CleanUpPhoneNumber("0800", nullptr));
}

TEST_F(CSRConfigTest, DialAppSettingsFromADocument)
{
    plug(profiles::byName("Vorn"));
    TiXmlDocument doc;
    doc.Parse("<CVSettings><Speed_Dial_Mode>storedNumberDial</Speed_Dial_Mode>"
              "<Speed_Dial_Stored_Number>+44 20 7946 0018</Speed_Dial_Stored_Number></CVSettings>");
    wxString error;
    EXPECT_TRUE(config->LoadDialAppSettingsXML(*doc.RootElement(), error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(config->GetSpeedDialMode(), CSRConfig::e_speedDialStoredNumber);
    EXPECT_EQ(config->GetStoredNumber(), "+442079460018");

    TiXmlDocument bad;
    bad.Parse("<CVSettings><Speed_Dial_Mode>sometimes</Speed_Dial_Mode>"
              "<Speed_Dial_Stored_Number>call me</Speed_Dial_Stored_Number></CVSettings>");
    // The starting text shows that messages are appended. The exact comparison also shows that the
    // unknown mode "sometimes" adds no message of its own.
    error = "before: ";
    EXPECT_FALSE(config->LoadDialAppSettingsXML(*bad.RootElement(), error));
    EXPECT_EQ(error, "before: Failed to set stored number to call me");
    EXPECT_EQ(config->GetStoredNumber(), "+442079460018");
}

TEST_F(CSRConfigTest, AddressFormsAndModelTests)
{
    // Without a connection the pure conversions still work, while device reads come back empty and
    // writes fail.
    CSRConfig offline(nullptr);
    const unsigned char address[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const Bytes form = take(offline.GetPSKeyBytesForBTAddressBytes(address), 8);
    // The last three address bytes come first, spread over two words, then the third byte in a
    // word of its own, then the first two. All eight bytes are needed to turn it back.
    EXPECT_EQ(form, (Bytes{0x00, 0x3C, 0x4D, 0x5E, 0x00, 0x2B, 0x00, 0x1A}));
    EXPECT_EQ(offline.GetBTAddressForPSKeyBytes(form.data(), 8), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(offline.GetBTAddressForPSKeyBytes(form.data(), 7), "");
    EXPECT_EQ(offline.GetPSKeyBytesForBTAddressBytes(nullptr), nullptr);
    EXPECT_EQ(offline.GetFriendlyName(), "");
    EXPECT_FALSE(offline.SetFriendlyName("x"));

    EXPECT_TRUE(offline.HasSerialFlash("0601 0210 0100 0000"));
    // Only the third group differs from the line before, 0000 for 0100. A text one digit short is
    // refused although its third group matches.
    EXPECT_FALSE(offline.HasSerialFlash("0601 0210 0000 0000"));
    EXPECT_FALSE(offline.HasSerialFlash("0601 0210 0100 000"));
    EXPECT_TRUE(CSRConfig::IsSpecialPellowFWVersion("8101 0165 1130 0905 1910 0000"));
    EXPECT_FALSE(CSRConfig::IsSpecialPellowFWVersion("8101 0165 1130 0905 1910"));
    // A bare two-digit model is enough here, and the next check passes a whole hardware version.
    EXPECT_TRUE(CSRConfig::IsBrackley("06"));
    EXPECT_TRUE(CSRConfig::IsQuennel("0B01 0210 0000 0000"));

    plug(profiles::byName("Dobbin"));
    EXPECT_TRUE(config->IsDobbinHW());
    EXPECT_FALSE(config->IsDobbinInHID()) << "enumerated in HCI mode";
    EXPECT_FALSE(config->IsPointOfSaleFirmware());
}
