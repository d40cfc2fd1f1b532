// A CSR-family configuration whose PS keys travel over a serial link: reads,
// writes and friendly names go over the link, keys the link cannot name are
// refused before anything is sent, erasing and the product id stay with the
// USB connection.
#include "SerialLinkFixture.h"

#include "config/CSRConfig.h"

#include <chrono>
#include <future>

namespace {

std::vector<uint16_t> words(const Bytes& b)
{
    std::vector<uint16_t> w;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        w.push_back(static_cast<uint16_t>(b[i] << 8 | b[i + 1]));
    return w;
}

} // namespace

class ConfigOverSerialLinkTest : public SerialLinkTest {
protected:
    void SetUp() override
    {
        SerialLinkTest::SetUp();
        // A version-2 headset of the 2009 SDK (platform flag clear).
        headset.setKey(0x226C, {0x0504, 0x0210, 0x0000, 0x0000});
        headset.setKey(0x0292, {0x5832, 0x0165, 0x1130, 0x0903, 0x1910, 0x0000});
        headset.setKey(0x02AC, {0x0801});
        ASSERT_TRUE(connect(false));
        config.reset(new CSRConfig(&usb));
        config->SetSerialLink(link.get());
    }
    void TearDown() override
    {
        config.reset();
        SerialLinkTest::TearDown();
    }

    RecordingConnection usb;
    std::unique_ptr<CSRConfig> config;
};

TEST_F(ConfigOverSerialLinkTest, KeysTravelOverTheLink)
{
    EXPECT_EQ(config->GetHardwareVersion(), "0504 0210 0000 0000");
    EXPECT_EQ(config->GetFirmwareVersion(), "5832 0165 1130 0903 1910 0000");
    EXPECT_TRUE(config->UsesVersion2Format());

    // A bit field: read, changed and written back over the link.
    ASSERT_TRUE(config->SetSpeedDialMode(CSRConfig::e_speedDialStoredNumber));
    EXPECT_EQ(headset.key(0x02AC), (std::vector<uint16_t>{0x0805}));
    EXPECT_EQ(config->GetSpeedDialMode(), CSRConfig::e_speedDialStoredNumber);
    ASSERT_TRUE(config->SetStoredNumber("12345"));
    Bytes stored = {0x00, 0x03, '1', '2', '3', '4', '5'};
    stored.resize(22, 0);
    EXPECT_EQ(headset.key(0x02AD), words(stored));
    EXPECT_EQ(config->GetStoredNumber(), "12345");

    // A key the headset lacks: nothing, and no length.
    unsigned len = 99;
    EXPECT_EQ(config->ReadPSKeyBytes(e_psKey_PreferredA2DPDevice, &len), nullptr);
    EXPECT_EQ(len, 0u);

    // The USB connection carried none of it.
    EXPECT_EQ(usb.reads, 0);
    EXPECT_EQ(usb.writes, 0);
}

TEST_F(ConfigOverSerialLinkTest, KeysOutsideTheUserKeysAreRefusedBeforeAnythingIsSent)
{
    const size_t seen = headset.commands().size();
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Hardware version (0x226C), own address (0x0001): below or far above
    // the user keys, where an index would wrap round to another key.
    for (CVDevice_ePsKey key : {e_psKey_HardwareVersion, e_psKey_BTAddress, e_psKey_PreferredA2DPDevice}) {
        SCOPED_TRACE(static_cast<int>(key));
        EXPECT_FALSE(config->WritePSKeyBytes(key, bytes, sizeof bytes, nullptr));
    }
    EXPECT_FALSE(config->WritePSKeyBitfieldUInt(e_psKey_MotionAudioFlags, 0, 3, 0, 1));
    EXPECT_EQ(headset.commands().size() - seen, 1u) << "only the bit field's read went out";
    EXPECT_FALSE(headset.hasKey(0x0001));
    EXPECT_EQ(usb.writes, 0);

    // The first and last user keys of the table are written.
    EXPECT_TRUE(config->WritePSKeyBytes(e_psKey_UserKeysBase, bytes, 2, nullptr));
    EXPECT_TRUE(config->WritePSKeyBytes(e_psKey_PairedDevice7, bytes, 8, nullptr));
    EXPECT_EQ(headset.key(0x028A), (std::vector<uint16_t>{0x0102}));
    EXPECT_EQ(headset.key(0x02BB), words(Bytes(bytes, bytes + 8)));
}

TEST_F(ConfigOverSerialLinkTest, NamesChangeOverTheLinkWithinItsLimit)
{
    const size_t seen = headset.commands().size();
    ASSERT_TRUE(config->SetFriendlyName("Kitchen"));
    EXPECT_EQ(headset.friendlyName(), "Kitchen");
    EXPECT_FALSE(headset.hasKey(0x0108)) << "no PS-key write of the name";
    EXPECT_EQ(headset.commands().size() - seen, 1u);

    struct Case {
        std::string name, sent;
    };
    const Case cases[] = {
        {std::string(40, 'n'), std::string(31, 'n')},
        // Thirty bytes and a two-byte character: the character goes whole.
        {std::string(30, 'a') + "\xC3\xBC", std::string(30, 'a')},
        {std::string(29, 'a') + "\xC3\xBC", std::string(29, 'a') + "\xC3\xBC"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(config->SetFriendlyName(wxString::FromUTF8(c.name.c_str())));
        EXPECT_EQ(headset.friendlyName(), c.sent);
    }
}

TEST_F(ConfigOverSerialLinkTest, EraseAndProductIdStayWithTheUsbConnection)
{
    EXPECT_TRUE(config->ErasePSKey(e_psKey_PairedDevice0));
    EXPECT_EQ(usb.erased, (std::vector<unsigned>{0x02B4}));
    EXPECT_TRUE(config->IsDobbinInHID());
    EXPECT_TRUE(config->IsPellow());

    // Without a USB connection there is neither.
    CSRConfig linkOnly(nullptr);
    linkOnly.SetSerialLink(link.get());
    EXPECT_FALSE(linkOnly.ErasePSKey(e_psKey_PairedDevice0));
    EXPECT_FALSE(linkOnly.IsDobbinInHID());
    EXPECT_EQ(linkOnly.GetHardwareVersion(), "0504 0210 0000 0000");

    // Back on the connection once the link is taken away.
    config->SetSerialLink(nullptr);
    EXPECT_EQ(config->GetHardwareVersion(), "");
    EXPECT_GT(usb.reads, 0);
}

// The owner deletes a link once it took it away: taking it away waits until
// a call that is using it has ended.
TEST_F(ConfigOverSerialLinkTest, TakingTheLinkAwayWaitsForACallThatUsesIt)
{
    headset.setSilent(true);
    link->SetResponseTimeoutMs(600000);
    const size_t seen = headset.commands().size();
    auto reading = std::async(std::launch::async, [this] {
        unsigned len = 0;
        std::unique_ptr<uint8_t[]> bytes(config->ReadPSKeyBytes(e_psKey_HardwareVersion, &len));
        return len;
    });
    ASSERT_TRUE(headset.waitForCommands(seen + 1));
    auto takingAway = std::async(std::launch::async, [this] { config->SetSerialLink(nullptr); });
    // Only a fault returns at once; the read ends only when the line goes.
    EXPECT_EQ(takingAway.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    headset.hangUp();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0u);
    ASSERT_EQ(takingAway.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(config->GetSerialLink(), nullptr);
}
