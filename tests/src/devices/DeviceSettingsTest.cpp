// Every single setting by name on simulated devices of every product
// profile: read, changed, read back and restored, only its own bit changing
// on the device; settings a firmware does not carry answer as their default
// without a write; values a field cannot hold are refused.
#include "DeviceSimFixture.h"

namespace {

constexpr int kPsSet = 2;
constexpr uint16_t kVarPs = 0x7003;

// Only the given bit of word 0 differs.
testing::AssertionResult onlyBitChanged(const Bytes& before, const Bytes& after, unsigned bit)
{
    std::vector<uint16_t> a = wordsOf(before), b = wordsOf(after);
    if (a.size() != b.size())
        return testing::AssertionFailure() << "key length changed from " << before.size() << " to " << after.size();
    for (size_t i = 0; i < a.size(); ++i) {
        const uint16_t expected = i == 0 ? static_cast<uint16_t>(1u << bit) : 0;
        if ((a[i] ^ b[i]) != expected)
            return testing::AssertionFailure() << "word " << i << " changed by 0x" << std::hex << (a[i] ^ b[i]);
    }
    return testing::AssertionSuccess();
}

struct Setting {
    const char* name;
    uint16_t address;
    unsigned bit;
    bool (CVDevice::*get)();
    bool (CVDevice::*set)(bool);
};

const Setting kSettings[] = {
    {"caller-id announcement", 0x225B, 14, &CVDevice::GetVoiceCallerIDMode, &CVDevice::SetVoiceCallerIDMode},
    {"voice tone", 0x225B, 15, &CVDevice::GetVoiceAnnouncementMode, &CVDevice::SetVoiceAnnouncementMode},
    {"multipoint", 0x02AC, 0, &CVDevice::GetMultipointSetting, &CVDevice::SetMultipointSetting},
    {"tap-tap", 0x2260, 11, &CVDevice::GetTapTapMode, &CVDevice::SetTapTapMode},
    {"shake-shake", 0x2260, 12, &CVDevice::GetShakeShakeMode, &CVDevice::SetShakeShakeMode},
    {"multi-shake", 0x2260, 13, &CVDevice::GetMultiShakeMode, &CVDevice::SetMultiShakeMode},
    {"auto-enumeration", 0x02AC, 14, &CVDevice::GetAutoEnumerationMode, &CVDevice::SetAutoEnumerationMode},
    {"AVRCP volume sync", 0x02AC, 12, &CVDevice::GetAVRCPVolumeSync, &CVDevice::SetAVRCPVolumeSync},
    {"3D audio", 0x2260, 0, &CVDevice::Get3DEnabled, &CVDevice::Set3DEnabled},
    {"compressor", 0x2260, 1, &CVDevice::GetCompressorEnabled, &CVDevice::SetCompressorEnabled},
};

} // namespace

class DeviceSettingsTest : public DeviceSimTest {
protected:
    int psSets() const { return bccmd->commands(kPsSet, kVarPs); }
};

TEST_F(DeviceSettingsTest, EverySettingByNameRoundTripsOnEveryProfile)
{
    // Which firmware carries the gated settings: AVRCP volume sync on model
    // "0B" and ADK2 firmware, 3D audio on the version-2 format; no profile's
    // firmware dates allow the compressor.
    struct Case {
        const char* profile;
        bool avrcp, audio3d, capable3d;
    };
    const Case cases[] = {
        {"Dobbin", false, true, false},    {"Vorn", false, true, false},      {"VornHD", false, false, false},
        {"Brackley", false, false, false}, {"Tolvan", false, true, true},     {"BigTolvan", true, true, false},
        {"MiniTolvan", true, true, false}, {"Ostrel", true, true, false},     {"Fennick", true, true, false},
        {"Marlet", true, true, false},
    };
    ASSERT_EQ(std::size(cases), profiles::all().size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const profiles::Profile& p = profiles::byName(c.profile);
        plug(p);
        EXPECT_EQ(device->Is3DCapable(), c.capable3d);
        EXPECT_FALSE(device->IsCompressorConfigurable());
        for (const Setting& s : kSettings) {
            SCOPED_TRACE(s.name);
            const std::string which(s.name);
            const bool carried = (which != "AVRCP volume sync" || c.avrcp) && (which != "3D audio" || c.audio3d) &&
                                 which != "compressor";
            const Bytes before = deviceKey(s.address);
            const bool stored = (wordsOf(before).at(0) >> s.bit & 1) != 0;
            CVDevice& d = *device;
            if (carried) {
                EXPECT_EQ((d.*s.get)(), stored);
                EXPECT_TRUE((d.*s.set)(!stored));
                EXPECT_EQ((d.*s.get)(), !stored);
                EXPECT_TRUE(onlyBitChanged(before, deviceKey(s.address), s.bit));
                EXPECT_TRUE((d.*s.set)(stored));
                EXPECT_EQ(deviceKey(s.address), before);
            } else {
                const int sets = psSets();
                EXPECT_FALSE((d.*s.get)());
                EXPECT_FALSE((d.*s.set)(true));
                // Asking for the default succeeds where the setting is
                // merely absent (AVRCP); 3D audio and the compressor refuse.
                EXPECT_EQ((d.*s.set)(false), which == "AVRCP volume sync");
                EXPECT_EQ(psSets(), sets);
                EXPECT_EQ(deviceKey(s.address), before);
            }
        }

        // The two-bit SPP mode: every mode round trips, the other bits stay;
        // a mode the field cannot hold is refused, not cut to fit.
        const Bytes spp = deviceKey(0x02A8);
        EXPECT_EQ(device->GetSPPMode(), wordsOf(spp)[0] & 3u);
        for (unsigned mode : {0u, 3u, 2u, 1u}) {
            EXPECT_TRUE(device->SetSPPMode(mode));
            EXPECT_EQ(device->GetSPPMode(), mode);
            EXPECT_EQ(wordsOf(deviceKey(0x02A8))[0] & ~3u, wordsOf(spp)[0] & ~3u);
        }
        const Bytes settled = deviceKey(0x02A8);
        const int sets = psSets();
        EXPECT_FALSE(device->SetSPPMode(4));
        EXPECT_FALSE(device->SetSPPMode(7));
        EXPECT_EQ(psSets(), sets);
        EXPECT_EQ(deviceKey(0x02A8), settled);
    }
}

// A setter on a key the device does not hold writes the word with only its
// own bit set.
TEST_F(DeviceSettingsTest, SetterOnAnUnreadableKeyWritesOneWord)
{
    plug(profiles::byName("Brackley"));
    ps->erase(0x2260);
    connection->uncachePskeyBytes();
    EXPECT_TRUE(device->SetTapTapMode(true));
    EXPECT_EQ(deviceKey(0x2260), (Bytes{0x08, 0x00}));
}

// The compressor of model "07" firmware is configurable from firmware date
// 18 August 2011 and DSP date 9 August 2011 on; on model "0A" whenever the
// speaker is 3D-capable.
TEST_F(DeviceSettingsTest, CompressorFollowsFirmwareDatesOrThe3DCapability)
{
    struct Case {
        const char* what;
        Bytes hardware;
        Bytes firmware; // DSP month, day, year in bytes 4-6; firmware month, day, year in bytes 7-9
        uint16_t flags;
        bool configurable;
    };
    const Bytes trisk = {0x07, 0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00};
    const Bytes triskPlus = {0x0A, 0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00};
    const Case cases[] = {
        {"both dates on the day", trisk, {0x81, 0x01, 0x80, 0x10, 0x08, 0x09, 0x11, 0x08, 0x18, 0x11, 0, 0}, 0x0801,
         true},
        {"DSP a day early", trisk, {0x81, 0x01, 0x80, 0x10, 0x08, 0x08, 0x11, 0x08, 0x18, 0x11, 0, 0}, 0x0801, false},
        {"firmware a day early", trisk, {0x81, 0x01, 0x80, 0x10, 0x08, 0x09, 0x11, 0x08, 0x17, 0x11, 0, 0}, 0x0801,
         false},
        {"later years", trisk, {0x81, 0x01, 0x80, 0x10, 0x12, 0x31, 0x11, 0x01, 0x01, 0x12, 0, 0}, 0x0801, true},
        {"no firmware date", trisk, {0x81, 0x01, 0x80, 0x10, 0x08, 0x09, 0x11, 0x13, 0x18, 0x11, 0, 0}, 0x0801, false},
        {"0A, 3D-capable", triskPlus, {0x81, 0x01, 0x80, 0x10, 0x01, 0x01, 0x09, 0x01, 0x01, 0x09, 0, 0}, 0x0C01,
         true},
        {"0A, not 3D-capable", triskPlus, {0x81, 0x01, 0x80, 0x10, 0x08, 0x09, 0x11, 0x08, 0x18, 0x11, 0, 0}, 0x0801,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plug(profiles::byName("Tolvan"));
        setDeviceKey(0x226C, c.hardware);
        setDeviceKey(0x0292, c.firmware);
        setDeviceKey(0x02AC, {static_cast<unsigned char>(c.flags >> 8), static_cast<unsigned char>(c.flags)});
        EXPECT_EQ(device->IsCompressorConfigurable(), c.configurable);
        EXPECT_EQ(device->SetCompressorEnabled(true), c.configurable);
        EXPECT_EQ(device->GetCompressorEnabled(), c.configurable);
        EXPECT_EQ((wordsOf(deviceKey(0x2260))[0] >> 1 & 1) != 0, c.configurable);
    }
}
