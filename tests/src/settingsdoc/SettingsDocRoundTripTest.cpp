// The settings document of every product profile: the document a headset
// gives as its firmware left it (compared with a file reviewed by hand), and
// the document of one headset read into a second headset of the same
// profile whose every setting, paired device and menu differs: the second
// headset then gives the very same document.
#include "SettingsDocFixture.h"

#include "config/PairedDeviceList.h"

#include <fstream>

using namespace settingsdoc;

class SettingsDocProfileTest : public SettingsDocTest, public testing::WithParamInterface<std::string> {};

// The document of each profile as a settings file holds it. Run with
// SETTINGSDOC_UPDATE_GOLDEN=1 to write the files anew (and review them).
TEST_P(SettingsDocProfileTest, DocumentMatchesTheReviewedFile)
{
    Headset& h = plug(profiles::byName(GetParam()));
    if (GetParam() == "Brackley")
        setMenu(h, kMenuA); // the profile's key 26 holds a stored number, not a menu
    const fs::path golden = fs::path(SETTINGSDOC_GOLDEN_DIR) / (GetParam() + ".xml");
    const std::string document = h.document(true);
    if (getenv("SETTINGSDOC_UPDATE_GOLDEN"))
        std::ofstream(golden, std::ios::binary) << document; // then compared like any other run
    EXPECT_EQ(readFile(golden), document);

    // What the program saves is that same text, readable by its owner only.
    std::unique_ptr<TiXmlDocument> built(h.device->GetSettingsXML(true));
    wxString error;
    const fs::path saved = dir / "saved.xml";
    ASSERT_TRUE(CVDevice::WriteSettingsDocumentFile(*built, wxString::FromUTF8(saved.c_str()), error));
    EXPECT_EQ(document, readFile(saved));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(saved).permissions() & fs::perms::all);
}

// Everything the document carries arrives: the settings, the paired devices
// in the first headset's order of preference with its preferred device, and
// the application menu.
TEST_P(SettingsDocProfileTest, DocumentReadIntoAnotherHeadsetComesBackTheSame)
{
    const profiles::Profile& p = profiles::byName(GetParam());
    Headset& a = plug(p);
    rankSecondDeviceFirst(a);
    if (p.name == "Vorn") {
        PairedDeviceList paired(a.device->GetCSRConfig().get());
        ASSERT_TRUE(paired.SetA2dpPreferredDeviceIndex(0));
    }
    if (p.name == "Brackley")
        setMenu(a, kMenuA);
    Headset& b = plug(p);
    diverge(b);

    const std::string original = a.document(true);
    ASSERT_NE(original, b.document(true));
    std::unique_ptr<TiXmlDocument> document = parse(original);
    wxString error;
    ASSERT_TRUE(b.device->LoadSettingsXML(*document, nullptr, wxString(), nullptr, nullptr, error))
        << error.utf8_str().data();
    EXPECT_EQ(original, b.document(true));

    // The paired devices in the order of preference, where one is named.
    PairedDeviceList first(a.device->GetCSRConfig().get()), second(b.device->GetCSRConfig().get());
    ASSERT_EQ(2u, second.GetNumPairedDevices());
    EXPECT_EQ(first.GetPairedDeviceBTAddress(1), second.GetPairedDeviceBTAddress(0));
    EXPECT_EQ(first.GetPairedDeviceBTAddress(0), second.GetPairedDeviceBTAddress(1));
    EXPECT_EQ(first.GetA2dpPreferredDeviceBTAddress(), second.GetA2dpPreferredDeviceBTAddress());
    if (p.name == "Vorn") {
        EXPECT_EQ(1, second.GetA2dpPreferredDeviceIndex());
    }
    if (p.name == "Brackley") {
        EXPECT_EQ(a.key(0x02AD), b.key(0x02AD)); // the menu, byte for byte
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SettingsDocProfileTest, testing::ValuesIn(profileNames()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });
