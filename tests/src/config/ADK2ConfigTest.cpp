// The ADK2 family's configuration on simulated devices of every ADK2
// product profile: the family's settings read, written and read back, the
// settings only it has, its name form, and the usage counters.
#include "ConfigSimFixture.h"

namespace {

// Raw key numbers, as opposed to the e_psKey_ names that ADK2Config takes. They let a write made
// through the config be checked in the bytes the device holds.
constexpr uint16_t kFeatureKey = 0x0299, kFlagsKey = 0x02AC, kAudioKey = 0x2260, kPromptKey = 0x226E,
                   kBleKey = 0x029C, kNameKey = 0x02B3, kCountersKey = 0x029F, kTimersKey = 0x02A0;

// Builds the expected result of changedBits when a single word differs: only(2, 1, 0x0004) gives
// {0, 0x0004}. The word index must be below the word count.
std::vector<uint16_t> only(size_t words, size_t word, uint16_t mask)
{
    std::vector<uint16_t> d(words, 0);
    d[word] = mask;
    return d;
}

} // namespace

class ADK2ConfigTest : public ConfigSimTest {};

TEST_F(ADK2ConfigTest, EveryAdk2ProfileReadsWritesAndReadsBackItsSettings)
{
    struct Case {
        const char* profile;
        const char* marketing;
        bool headset, speaker, serialFlash, sorrelin;
    };
    // Marlet is neither headset nor speaker, so the two columns are not opposites of each other.
    const Case cases[] = {
        {"MiniTolvan", "1.3", false, true, true, true},
        {"Ostrel", "1.0", false, true, false, false},
        {"Fennick", "1.1", true, false, true, false},
        {"Marlet", "1.0", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const profiles::Profile& p = profiles::byName(c.profile);
        plug(p);
        ADK2Config& cfg = *adk2();
        ASSERT_NE(&cfg, nullptr);

        EXPECT_EQ(cfg.GetFirmwareMarketingVersion(), c.marketing);
        EXPECT_EQ(cfg.GetFirmwarePlatformVersion(), 2);
        EXPECT_EQ(cfg.IsHeadset(), c.headset);
        EXPECT_EQ(cfg.IsSpeaker(), c.speaker);
        EXPECT_EQ(cfg.HasSerialFlash(""), c.serialFlash);
        // Checks the test data itself: a profile whose partitions disagree with the table would
        // make the checks below meaningless.
        EXPECT_EQ(p.serialFlash, c.serialFlash) << "the profile's partitions match the model";
        // Comparing with the column also proves that the entry is absent on products without
        // serial flash.
        EXPECT_EQ(device->store().has("sffile.partition0.config"), c.serialFlash);
        EXPECT_EQ(device->store().has(usbsim::HidsfuModel::partitionName(1) + ".sig"), c.serialFlash);
        // Runs zero times for a profile without partitions. The at() call throws, and so fails the
        // test, if a partition has no config entry.
        for (const profiles::FlashPartition& part : p.partitions)
            EXPECT_EQ(p.flashFiles.at("partition" + std::to_string(part.slot) + ".config").size(), 20u);
        EXPECT_EQ(cfg.IsSorrelin(), c.sorrelin);
        EXPECT_TRUE(cfg.HasLogging());

        // Name: the ADK2 form in its own key, the CSR form beside it.
        EXPECT_EQ(cfg.GetFriendlyName(), p.friendlyName);
        EXPECT_TRUE(cfg.SetFriendlyName("Abc"));
        // One character per 16-bit word, high byte first, closed by a zero word.
        EXPECT_EQ(deviceKey(kNameKey), (Bytes{0x00, 0x41, 0x00, 0x62, 0x00, 0x63, 0x00, 0x00}));
        // Two characters per word with the first in the low byte: 0x6241 holds "A" and "b", and
        // 0x0063 holds "c" with a zero above it as the end.
        EXPECT_EQ(deviceKey(0x0108), (Bytes{0x62, 0x41, 0x00, 0x63}));
        // Without this the name could be answered from bytes the connection has cached, and the
        // read would prove nothing about the device.
        connection->uncachePskeyBytes();
        EXPECT_EQ(cfg.GetFriendlyName(), "Abc");

        // Single bits: each written, read back, and alone in changing.
        struct Bit {
            const char* name;
            uint16_t key;
            // Counts 16-bit words from the start of the key; bit 0 is the lowest bit of that word.
            size_t word;
            unsigned bit;
            bool (ADK2Config::*get)();
            bool (ADK2Config::*set)(bool);
        };
        // Several settings share a word: A2DP and AAC both sit in word 5, and three more in word 0
        // of the flags key. A setter that overwrites its neighbours is caught by the changed-bits
        // check.
        const Bit bits[] = {
            {"A2DP", kFeatureKey, 5, 10, &ADK2Config::GetA2dpEnabled, &ADK2Config::SetA2dpEnabled},
            {"AAC", kFeatureKey, 5, 6, &ADK2Config::GetAACEnabled, &ADK2Config::SetAACEnabled},
            {"wideband speech", kFlagsKey, 0, 8, &ADK2Config::GetWidebandSpeechEnabled,
             &ADK2Config::SetWidebandSpeechEnabled},
            {"tusk", kFlagsKey, 0, 7, &ADK2Config::GetTuskEnabled, &ADK2Config::SetTuskEnabled},
            {"enhanced locator", kFlagsKey, 0, 5, &ADK2Config::GetEnhancedLocatorEnabled,
             &ADK2Config::SetEnhancedLocatorEnabled},
            {"silent mode", kAudioKey, 0, 15, &ADK2Config::GetSilentMode, &ADK2Config::SetSilentMode},
        };
        for (const Bit& b : bits) {
            SCOPED_TRACE(b.name);
            const Bytes before = deviceKey(b.key);
            const bool was = (cfg.*b.get)();
            // Holds the getter against the raw bit, so a getter and setter that agree on a wrong
            // bit still fail.
            EXPECT_EQ(was, ((wordsOf(before)[b.word] >> b.bit) & 1) == 1);
            // Flips whatever value the profile starts with, so the loop needs no table of
            // defaults.
            EXPECT_TRUE((cfg.*b.set)(!was));
            EXPECT_EQ((cfg.*b.get)(), !was);
            // Two bytes make a word, hence size() / 2. For A2DP the mask is 1 << 10, or 0x0400, in
            // word 5.
            EXPECT_EQ(changedBits(before, deviceKey(b.key)), only(before.size() / 2, b.word, static_cast<uint16_t>(1u << b.bit)));
            EXPECT_TRUE((cfg.*b.set)(was));
            // The key has to be back to its old bytes, because the sections below compare against
            // the profile's starting state.
            EXPECT_EQ(deviceKey(b.key), before);
        }

        // Headset button: mute toggle or volume, and only on the headset.
        Bytes before = deviceKey(kFlagsKey);
        EXPECT_EQ(cfg.GetHeadsetButtonMode(), CSRConfig::e_buttonVolumeAdjustment);
        // Products that are not headsets refuse the change, and the comparison that closes this
        // section shows that they wrote nothing.
        EXPECT_EQ(cfg.SetHeadsetButtonMode(CSRConfig::e_buttonMuteToggle), c.headset);
        EXPECT_FALSE(cfg.SetHeadsetButtonMode(CSRConfig::e_buttonNoiseShieldToggle));
        if (c.headset) {
            EXPECT_EQ(cfg.GetHeadsetButtonMode(), CSRConfig::e_buttonMuteToggle);
            EXPECT_EQ(changedBits(before, deviceKey(kFlagsKey)), only(1, 0, 1u << 11));
            EXPECT_TRUE(cfg.SetHeadsetButtonMode(CSRConfig::e_buttonVolumeAdjustment));
        }
        EXPECT_EQ(deviceKey(kFlagsKey), before);

        // Speed dial in a two-bit field; the unused values read as none.
        EXPECT_EQ(cfg.GetSpeedDialMode(), CSRConfig::e_speedDialVoiceDial);
        EXPECT_TRUE(cfg.SetSpeedDialMode(CSRConfig::e_speedDialStoredNumber));
        EXPECT_EQ(cfg.GetSpeedDialMode(), CSRConfig::e_speedDialStoredNumber);
        // Going from voice dial to stored number flips the upper bit of the two-bit field and
        // leaves the lower one as it was.
        EXPECT_EQ(changedBits(before, deviceKey(kFlagsKey)), only(1, 0, 1u << 1));
        EXPECT_FALSE(cfg.SetSpeedDialMode(CSRConfig::e_speedDialNone));
        EXPECT_TRUE(cfg.SetSpeedDialMode(CSRConfig::e_speedDialVoiceDial));
        // SetSpeedDialMode has just refused none, so the field is written directly to reach a
        // value that the getter reports as none.
        EXPECT_TRUE(cfg.WritePSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 2, 1, 2));
        EXPECT_EQ(cfg.GetSpeedDialMode(), CSRConfig::e_speedDialNone);
        EXPECT_TRUE(cfg.SetSpeedDialMode(CSRConfig::e_speedDialVoiceDial));
        EXPECT_EQ(deviceKey(kFlagsKey), before);

        // Double/triple press: redial only on the sorrelin.
        EXPECT_EQ(cfg.GetMFBDoubleTripleMode(), ADK2Config::e_mfbNextPrevTrack);
        EXPECT_EQ(cfg.SetMFBDoubleTripleMode(ADK2Config::e_mfbRedial), c.sorrelin);
        if (c.sorrelin) {
            EXPECT_EQ(cfg.GetMFBDoubleTripleMode(), ADK2Config::e_mfbRedial);
            EXPECT_EQ(changedBits(before, deviceKey(kFlagsKey)), only(1, 0, 1u << 9));
            EXPECT_TRUE(cfg.SetMFBDoubleTripleMode(ADK2Config::e_mfbNextPrevTrack));
        }
        // The cast produces a value outside the accepted modes, which every product has to refuse.
        EXPECT_FALSE(cfg.SetMFBDoubleTripleMode(static_cast<ADK2Config::eMFBDoubleTripleMode>(0)));
        EXPECT_EQ(deviceKey(kFlagsKey), before);

        // Custom equaliser in bits 3 to 0 of word 1 of the audio key.
        before = deviceKey(kAudioKey);
        EXPECT_EQ(cfg.GetCustomEQ(), "3");
        EXPECT_TRUE(cfg.SetCustomEQ("7"));
        EXPECT_EQ(cfg.GetCustomEQ(), "7");
        // From 3 (binary 0011) to 7 (binary 0111) only bit 2 changes, which gives the mask 0x0004.
        EXPECT_EQ(changedBits(before, deviceKey(kAudioKey)), only(2, 1, 0x0004));
        // 16 is the first value that no longer fits in four bits. The others cover empty text, a
        // sign, a trailing letter, a leading space and a number that is too long.
        for (const char* bad : {"16", "", "-1", "7a", " 7", "123"})
            EXPECT_FALSE(cfg.SetCustomEQ(bad)) << bad;
        EXPECT_TRUE(cfg.SetCustomEQ("15"));
        EXPECT_EQ(cfg.GetCustomEQ(), "15");
        // Word 0 also carries the silent mode bit, so equaliser writes must leave it alone.
        EXPECT_EQ(wordsOf(deviceKey(kAudioKey))[0], wordsOf(before)[0]);

        // Prompt and tone volume in the high byte.
        EXPECT_EQ(cfg.GetPromptAndToneVolume(), 15u);
        EXPECT_TRUE(cfg.SetPromptAndToneVolume(255));
        EXPECT_EQ(deviceKey(kPromptKey), (Bytes{0xFF, 0x00}));
        // 256 does not fit in one byte. The refusal must leave the stored 255 in place, which the
        // next line reads back.
        EXPECT_FALSE(cfg.SetPromptAndToneVolume(256));
        EXPECT_EQ(cfg.GetPromptAndToneVolume(), 255u);

        // BLE link key: the low bytes of eight words.
        EXPECT_EQ(cfg.GetBLELinkKey(), "3a910c5e77d218b4");
        EXPECT_TRUE(cfg.SetBLELinkKey("0123456789ABCDEF"));
        // Sixteen hex digits make eight bytes, each stored below a zero high byte, so the key is
        // 16 bytes long. Capitals are accepted, but the key reads back in lower case.
        EXPECT_EQ(deviceKey(kBleKey), (Bytes{0, 0x01, 0, 0x23, 0, 0x45, 0, 0x67, 0, 0x89, 0, 0xAB, 0, 0xCD, 0, 0xEF}));
        EXPECT_EQ(cfg.GetBLELinkKey(), "0123456789abcdef");
        // One digit short, one too many, a letter that is not hex, and a sign at the right length.
        // The last matters because the C number parsers accept a leading plus.
        for (const char* bad : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "+123456789abcdef"})
            EXPECT_FALSE(cfg.SetBLELinkKey(bad)) << bad;
        EXPECT_EQ(cfg.GetBLELinkKey(), "0123456789abcdef");

        // The config works through the connection, so it goes first. The cfg reference is invalid
        // from here on.
        config.reset();
        connection.reset();
    }
}

TEST_F(ADK2ConfigTest, SilenceOnEarlyFirmwareIsThePromptVolume)
{
    struct Case {
        const char* profile;
        // In 0x81, 0x12 the last digit of the first byte and the first digit of the second give
        // 1.1; in the same way 0x80, 0x52 gives 0.5.
        uint8_t byte2, byte3; // marketing version digits of the firmware key
        bool usesVolume;
    };
    // The rows sit on both sides of each model's limit: MiniTolvan moves to the audio key bit at
    // 1.2 and Fennick at 1.1. Ostrel at 0.5 is older than either and still uses the bit, so the
    // model counts as well as the version.
    const Case cases[] = {
        {"MiniTolvan", 0x81, 0x12, true},  // 1.1
        {"MiniTolvan", 0x81, 0x22, false}, // 1.2
        {"Fennick", 0x81, 0x02, true},     // 1.0
        {"Fennick", 0x81, 0x12, false},    // 1.1
        {"Ostrel", 0x80, 0x52, false},     // 0.5: not one of the two models
    };
    for (const Case& c : cases) {
        // The byte is printed in decimal, so 0x12 appears as 18 in a failure message.
        SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.byte3));
        plug(profiles::byName(c.profile));
        Bytes firmware = deviceKey(0x0292);
        // Only the two version bytes are replaced; the rest of the firmware key stays as the
        // profile has it.
        firmware[2] = c.byte2;
        firmware[3] = c.byte3;
        setDeviceKey(0x0292, firmware);
        const Bytes audio = deviceKey(kAudioKey);

        EXPECT_FALSE(adk2()->GetSilentMode());
        EXPECT_TRUE(adk2()->SetSilentMode(true));
        EXPECT_TRUE(adk2()->GetSilentMode());
        if (c.usesVolume) {
            // Silence on these versions is a prompt volume of 0. The audio key must not change,
            // and switching silence off brings the volume to 15 (0x0F).
            EXPECT_EQ(deviceKey(kPromptKey), (Bytes{0x00, 0x00}));
            EXPECT_EQ(deviceKey(kAudioKey), audio);
            EXPECT_TRUE(adk2()->SetSilentMode(false));
            EXPECT_EQ(deviceKey(kPromptKey), (Bytes{0x0F, 0x00}));
        } else {
            EXPECT_EQ(deviceKey(kPromptKey), (Bytes{0x0F, 0x00}));
            // Later versions set bit 15 of word 0 and leave the prompt volume at 15.
            EXPECT_EQ(changedBits(audio, deviceKey(kAudioKey)), only(2, 0, 0x8000));
        }
        config.reset();
        connection.reset();
    }

    // Without a marketing version neither getter nor setter answers.
    plug(profiles::byName("MiniTolvan"));
    eraseDeviceKey(0x0292);
    EXPECT_FALSE(adk2()->SetSilentMode(true));
    // The getter has no separate error value: false here looks the same as a device that is not
    // silent.
    EXPECT_FALSE(adk2()->GetSilentMode());
}

TEST_F(ADK2ConfigTest, UsageCountersAreClearedButUnusedOnesStayUnused)
{
    plug(profiles::byName("MiniTolvan"));
    // 0xFFFF marks a counter that is not in use. Words 0 and 2 are given values with an unused
    // word between them, so clearing has to decide word by word and cannot zero the whole key.
    std::vector<uint16_t> counters(30, 0xFFFF);
    counters[0] = 0x0005;
    counters[2] = 0x0102;
    setDeviceKey(kCountersKey, bytesOf(counters));
    EXPECT_TRUE(adk2()->ClearEnabledCounters(e_psKey_UsageCounters));
    std::vector<uint16_t> expected(30, 0xFFFF);
    expected[0] = 0;
    expected[2] = 0;
    EXPECT_EQ(deviceWords(kCountersKey), expected);

    // Resetting the log clears counters and timers and drops both failure records.
    const std::vector<uint16_t> timersBefore = deviceWords(kTimersKey);
    EXPECT_TRUE(adk2()->ResetLogging());
    // The same rule applied to the timers: a word that was 0xFFFF keeps that value and any other
    // becomes 0.
    for (size_t i = 0; i < timersBefore.size(); ++i)
        EXPECT_EQ(deviceWords(kTimersKey)[i], timersBefore[i] == 0xFFFF ? 0xFFFF : 0) << i;
    // The failure records are removed altogether, not zeroed.
    EXPECT_FALSE(deviceHas(0x02A2));
    EXPECT_FALSE(deviceHas(0x02A3));

    // A missing counters key needs no clearing; the counters' first word alone is a key of its own.
    eraseDeviceKey(kCountersKey);
    // With the key gone the call still succeeds, and it must not create the key as a side effect.
    EXPECT_TRUE(adk2()->ClearEnabledCounters(e_psKey_UsageCounters));
    EXPECT_FALSE(deviceHas(kCountersKey));
    // A key that does not hold counters is refused, unlike a counters key that is merely missing.
    EXPECT_FALSE(adk2()->ClearEnabledCounters(e_psKey_Unused21));
    unsigned address = 0, size = 0;
    EXPECT_TRUE(adk2()->GetPsKeyInfo(nullptr, e_psKey_UsageCountersFirstWord, &address, &size));
    EXPECT_EQ(address, 0x029Fu);
    // Same address as the whole counters key, but two bytes long, where the key written above has
    // 30 words, or 60 bytes.
    EXPECT_EQ(size, 2u);

    // The dongle running ADK2 firmware keeps no usage log.
    config.reset();
    connection.reset();
    plug(profiles::byName("Dobbin"));
    // Built by hand on the dongle's connection. As a local object it is gone before the fixture
    // releases that connection.
    ADK2Config dongle("Corvane_00025B0A1B2C", connection.get());
    EXPECT_FALSE(dongle.HasLogging());
}

TEST_F(ADK2ConfigTest, NameKeyLimitsAndAMissingTerminator)
{
    plug(profiles::byName("Fennick"));
    const std::string name26 = "abcdefghijklmnopqrstuvwxyz";
    EXPECT_TRUE(adk2()->SetFriendlyName(name26));
    // 26 letters and a terminator would need 54 bytes, but the key stops at 52, or 26 words. The
    // setter still reports success and drops the "z" to make room for the terminator.
    EXPECT_EQ(deviceKey(kNameKey).size(), 52u);
    EXPECT_EQ(adk2()->GetFriendlyName(), name26.substr(0, 25));

    Bytes unterminated;
    for (char ch : name26)
        unterminated.insert(unterminated.end(), {0x00, static_cast<unsigned char>(ch)});
    setDeviceKey(kNameKey, unterminated);
    // Capturing has to start before the read, since the warning is written during it. The getter
    // gives up the last letter for the terminator it adds, so 25 letters come back.
    testing::internal::CaptureStderr();
    EXPECT_EQ(adk2()->GetFriendlyName(), name26.substr(0, 25));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Corvane device friendly name missing NULL-terminator, adding one."),
              std::string::npos);
}
