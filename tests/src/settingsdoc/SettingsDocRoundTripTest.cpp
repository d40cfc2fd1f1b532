// The settings document of every product profile: the document a headset
// gives as its firmware left it (compared with a file reviewed by hand), and
// the document of one headset read into a second headset of the same
// profile whose every setting, paired device and menu differs: the second
// headset then gives the very same document.
#include "SettingsDocFixture.h"

#include "config/PairedDeviceList.h"

#include <fstream>
#include <sstream>

using namespace settingsdoc;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Connection histories ranking device 1 first, then device 0.
void rankSecondDeviceFirst(Headset& h)
{
    const profiles::Profile& p = *h.profile;
    if (p.family == profiles::Family::ADK2) {
        h.setKey(0x2637, {0xFF01, 0xFFFF});
    } else if (p.keys.at(0x02B3).size() == 2) { // the old 4-byte history and its copy
        h.setKey(0x02B3, {0x2100, 0x0000});
        h.setKey(0x02AF, {0x2100, 0x0000});
    } else {
        Words history(8, 0);
        history[0] = 2;
        history[1] = 1;
        h.setKey(0x02B3, history);
    }
}

const char* const kMenuA =
    "<applicationMenu menuEnteredClip=\"1\" menuExitedClip=\"2\" itemSelectedClip=\"3\" itemSkippedClip=\"4\" "
    "startMenuItemName=\"start\" exitMenuItemName=\"0\">"
    "<menuItem name=\"start\" clip=\"5\" action=\"isSelectable\" onSelectedGoto=\"dial\" onSkippedGoto=\"0\"/>"
    "<menuItem name=\"dial\" clip=\"6\" action=\"speedDial\" phoneNumber=\"5551234\"/>"
    "</applicationMenu>";
const char* const kMenuB =
    "<applicationMenu menuEnteredClip=\"9\" menuExitedClip=\"9\" itemSelectedClip=\"9\" itemSkippedClip=\"9\" "
    "startMenuItemName=\"start\" exitMenuItemName=\"0\">"
    "<menuItem name=\"start\" clip=\"7\" action=\"voiceDial\"/>"
    "</applicationMenu>";

void setMenu(Headset& h, const char* xml)
{
    std::unique_ptr<TiXmlDocument> menu = parse(xml);
    ASSERT_TRUE(h.device->SetApplicationMenu(h.device->GetHardwareVersion(), menu->RootElement(), 255));
}

// Every setting the document may carry changed, the paired devices gone,
// another menu: nothing of the first headset's document is there before
// it is read.
void diverge(Headset& h)
{
    const bool adk2 = h.profile->family == profiles::Family::ADK2;
    ASSERT_TRUE(h.device->SetFriendlyName("Spare " + h.profile->name));
    h.flipBits(0x225B, 0, 0xC000);
    h.flipBits(0x02AC, 0, 0x1BA5);
    h.flipBits(0x2260, 0, 0xB803);
    h.flipBits(0x2260, 1, 0x0005);
    h.flipBits(0x0299, 5, 0x0641);
    h.flipBits(0x02A8, 0, 0x0001);
    if (adk2) {
        h.flipBits(0x226E, 0, 0x0F00);
        h.setKey(0x029C, {0x0011, 0x0022, 0x0033, 0x0044, 0x0055, 0x0066, 0x0077, 0x0088});
    }
    for (uint16_t i = 0; i < 8; ++i)
        h.eraseKey(static_cast<uint16_t>((adk2 ? 0x2638 : 0x02B4) + i));
    h.eraseKey(0x02AB);
    if (h.profile->name == "Dobbin")
        h.setKey(0x0291, {});
    if (h.profile->name == "Brackley") {
        setMenu(h, kMenuB);
    } else if (h.profile->name != "Dobbin") {
        ASSERT_TRUE(h.device->GetCSRConfig()->SetStoredNumber("0987"));
    }
}

} // namespace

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
    if (getenv("SETTINGSDOC_UPDATE_GOLDEN")) {
        std::ofstream(golden, std::ios::binary) << document;
        GTEST_SKIP() << "wrote " << golden;
    }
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
