// The dial application menu in key 26 of the app-menu firmware (the
// Brackley profile): menus written to their bytes and read back, menus the
// key cannot hold refused with the key untouched, and damaged keys read
// without reaching past their end.
#include "DeviceSimFixture.h"

#include <tinyxml.h>

#include <random>

namespace {

// The address under which the simulated device holds the menu; the tests use it to look at the
// stored bytes directly, past the methods they check.
constexpr uint16_t kMenuKey = 0x02AD;

// Gives back null for malformed XML, otherwise a copy of the root element that the caller owns.
std::unique_ptr<TiXmlElement> parse(const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    if (doc.Error() || !doc.RootElement())
        return nullptr;
    // The document deletes its nodes when it goes out of scope, so the root must be cloned to
    // outlive this function.
    return std::unique_ptr<TiXmlElement>(static_cast<TiXmlElement*>(doc.RootElement()->Clone()));
}

// Without indent and line breaks an element prints as one line, so a menu can be compared as an
// exact string. A missing menu prints as "(null)", which lets the tests check for it through
// read() as well.
std::string print(const TiXmlElement* element)
{
    if (!element)
        return "(null)";
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    element->Accept(&printer);
    return printer.CStr();
}

// A menu element with clips 1, 2, 3, 4 around the given items.
std::string menuXml(const std::string& items, const std::string& start = "start", const std::string& exit = "exit")
{
    return "<applicationMenu menuEnteredClip=\"1\" menuExitedClip=\"2\" itemSelectedClip=\"3\" itemSkippedClip=\"4\" "
           "startMenuItemName=\"" + start + "\" exitMenuItemName=\"" + exit + "\">" + items + "</applicationMenu>";
}

// The key as the device holds it after a write: the 100 written bytes.
Bytes menuBytes(const Bytes& items)
{
    // The four clip numbers come first, then the items, then zeros up to 100. At most 96 bytes of
    // items fit; the resize would cut off more.
    Bytes b = {1, 2, 3, 4};
    b.insert(b.end(), items.begin(), items.end());
    b.resize(100, 0);
    return b;
}

} // namespace

// Plugs in a simulated Brackley and passes menus to it as XML text, so a test compares strings and
// stored bytes.
class DeviceAppMenuTest : public DeviceSimTest {
protected:
    void SetUp() override
    {
        DeviceSimTest::SetUp();
        plug(profiles::byName("Brackley"));
        hardware = device->GetHardwareVersion();
        // The other tests mean nothing on firmware without this menu, so setup fails here instead.
        ASSERT_TRUE(CVDevice::HasBrackleyAppMenu(device->GetFirmwareVersion()));
    }

    // The result is that of SetApplicationMenu. The check for null matters because a null menu
    // clears the key: XML mistyped in a test would otherwise erase the menu and look like a
    // successful write. It is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    bool write(const std::string& xml, unsigned maxClip = 255)
    {
        std::unique_ptr<TiXmlElement> menu = parse(xml);
        EXPECT_NE(menu, nullptr) << xml;
        return device->SetApplicationMenu(hardware, menu.get(), maxClip);
    }

    // The element returned belongs to the caller, so it is held in a unique_ptr until printed.
    std::string read()
    {
        std::unique_ptr<TiXmlElement> menu(device->GetApplicationMenu(hardware));
        return print(menu.get());
    }

    // Passed to each menu call, which decides by this text, not by the device plugged in, whether
    // there is a serial flash.
    wxString hardware;
};

// Menus written to their bytes and read back: targets become offsets, the
// start item "start", the exit "0".
TEST_F(DeviceAppMenuTest, MenusAreWrittenToTheirBytesAndReadBack)
{
    struct Case {
        const char* what;
        std::string items;
        Bytes bytes;     // from byte 4
        std::string read; // the items read back
        bool allListed;   // what is read back is the whole menu
    };
    // An item is an action (0 playOnly, 1 isSelectable, 2 voiceDial, 3 speedDial), a clip and two
    // target bytes. A target counts words from the first item, with 0 for the exit, and is read
    // back as a name in bytes. In the third case "v" follows a 4-byte item and a 10-byte one, so
    // it lies at 14, is stored as 0x07 and is read back as "14". Phone digits follow their item,
    // two to a byte, ended by 0xB: 5551234 becomes 55 51 23 4B. A playOnly item stores its one
    // target twice.
    const Case cases[] = {
        {"one play-only item leaving the menu",
         "<menuItem name=\"start\" clip=\"7\" action=\"playOnly\" goto=\"exit\"/>",
         {0x00, 7, 0x00, 0x00},
         "<menuItem name=\"start\" clip=\"7\" action=\"playOnly\" goto=\"0\" />", true},
        {"play, choice, speed dial",
         "<menuItem name=\"start\" clip=\"5\" action=\"playOnly\" goto=\"a\"/>"
         "<menuItem name=\"a\" clip=\"6\" action=\"isSelectable\" onSelectedGoto=\"b\" onSkippedGoto=\"exit\"/>"
         "<menuItem name=\"b\" clip=\"8\" action=\"speedDial\" phoneNumber=\"555-1234\"/>",
         {0x00, 5, 0x02, 0x02, 0x01, 6, 0x04, 0x00, 0x03, 8, 0x00, 0x00, 0x55, 0x51, 0x23, 0x4B},
         "<menuItem name=\"start\" clip=\"5\" action=\"playOnly\" goto=\"4\" />"
         "<menuItem name=\"4\" clip=\"6\" action=\"isSelectable\" onSelectedGoto=\"8\" onSkippedGoto=\"0\" />"
         "<menuItem name=\"8\" clip=\"8\" action=\"speedDial\" phoneNumber=\"5551234\" />", true},
        {"eleven digits fill three words; voice dial",
         "<menuItem name=\"start\" clip=\"0\" action=\"isSelectable\" onSelectedGoto=\"n\" onSkippedGoto=\"v\"/>"
         "<menuItem name=\"n\" clip=\"1\" action=\"speedDial\" phoneNumber=\"1 (555) 010-9999\"/>"
         "<menuItem name=\"v\" clip=\"2\" action=\"voiceDial\"/>",
         {0x01, 0, 0x02, 0x07, 0x03, 1, 0x00, 0x00, 0x15, 0x55, 0x01, 0x09, 0x99, 0x9B, 0x02, 2, 0x00, 0x00},
         "<menuItem name=\"start\" clip=\"0\" action=\"isSelectable\" onSelectedGoto=\"4\" onSkippedGoto=\"14\" />"
         "<menuItem name=\"4\" clip=\"1\" action=\"speedDial\" phoneNumber=\"15550109999\" />"
         "<menuItem name=\"14\" clip=\"2\" action=\"voiceDial\" />", true},
        {"items no target reaches are written but not listed",
         "<menuItem name=\"start\" clip=\"3\" action=\"playOnly\" goto=\"exit\"/>"
         "<menuItem name=\"lost\" clip=\"9\" action=\"voiceDial\"/>",
         {0x00, 3, 0x00, 0x00, 0x02, 9, 0x00, 0x00},
         "<menuItem name=\"start\" clip=\"3\" action=\"playOnly\" goto=\"0\" />", false},
    };
    // The original item and exit names are not stored, so the menu read back always carries these
    // two.
    const std::string head = "<applicationMenu menuEnteredClip=\"1\" menuExitedClip=\"2\" itemSelectedClip=\"3\" "
                             "itemSkippedClip=\"4\" startMenuItemName=\"start\" exitMenuItemName=\"0\">";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write(menuXml(c.items)));
        EXPECT_EQ(deviceKey(kMenuKey), menuBytes(c.bytes));
        EXPECT_EQ(read(), head + c.read + "</applicationMenu>");
        // What was read back writes the same bytes again.
        if (!c.allListed)
            continue;
        // The offsets used as names on reading must resolve to the same offsets on writing. This
        // cannot hold for a menu with unreachable items, as they are missing from what was read.
        ASSERT_TRUE(write(read()));
        EXPECT_EQ(deviceKey(kMenuKey), menuBytes(c.bytes));
    }
}

// Every refusal leaves the key as it was.
TEST_F(DeviceAppMenuTest, MenusTheKeyCannotHoldAreRefusedWithNothingWritten)
{
    const std::string play = "<menuItem name=\"start\" clip=\"1\" action=\"playOnly\" goto=\"exit\"/>";
    // Two menus that break one limit each. With the start item, 23 voice dials make 24 items and
    // exactly 4 + 24 * 4 = 100 bytes, so only the item count is exceeded. A dial to 5550100 takes
    // 8 bytes, so twelve of them and the start item make 4 + 4 + 96 = 104 bytes with only 13
    // items.
    std::string twentyThree, twelveDials;
    for (int i = 0; i < 23; ++i)
        twentyThree += "<menuItem name=\"i" + std::to_string(i) + "\" clip=\"0\" action=\"voiceDial\"/>";
    for (int i = 0; i < 12; ++i)
        twelveDials += "<menuItem name=\"d" + std::to_string(i) + "\" clip=\"0\" action=\"speedDial\" "
                          "phoneNumber=\"5550100\"/>";
    struct Case {
        const char* what;
        std::string xml;
        unsigned maxClip;
    };
    // The clip limits are tested apart. With a largest clip of 4 the menu's own clips 1 to 4 pass
    // and the item's 5 does not; with 3 the item's 0 passes and the menu's 4 does not; 256 is
    // below the limit of 1000 but does not fit a byte. The number " - " counts as empty because
    // nothing is left once the punctuation is removed. The start item cannot be a target, since
    // its offset 0 already means the exit.
    const Case cases[] = {
        {"speed dial with +", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"speedDial\" "
                                      "phoneNumber=\"+15550109999\"/>"), 255},
        {"speed dial with *", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"speedDial\" phoneNumber=\"*21\"/>"),
         255},
        {"speed dial with #", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"speedDial\" phoneNumber=\"55#1\"/>"),
         255},
        {"speed dial with letters", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"speedDial\" "
                                            "phoneNumber=\"555-CALL\"/>"), 255},
        {"speed dial without number", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"speedDial\"/>"), 255},
        {"speed dial with an empty number",
         menuXml("<menuItem name=\"start\" clip=\"0\" action=\"speedDial\" phoneNumber=\" - \"/>"), 255},
        {"two start items", menuXml(play + play), 255},
        {"no start item", menuXml("<menuItem name=\"a\" clip=\"1\" action=\"voiceDial\"/>"), 255},
        {"23 items besides the start", menuXml(play + twentyThree), 255},
        {"more than 100 bytes", menuXml(play + twelveDials), 255},
        {"item clip above the largest", menuXml("<menuItem name=\"start\" clip=\"5\" action=\"voiceDial\"/>"), 4},
        {"menu clip above the largest", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"voiceDial\"/>"), 3},
        {"clip above a byte", menuXml("<menuItem name=\"start\" clip=\"256\" action=\"voiceDial\"/>"), 1000},
        {"clip that is no number", menuXml("<menuItem name=\"start\" clip=\"1x\" action=\"voiceDial\"/>"), 255},
        {"negative clip", menuXml("<menuItem name=\"start\" clip=\"-1\" action=\"voiceDial\"/>"), 255},
        {"unknown action", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"dance\"/>"), 255},
        {"item without action", menuXml("<menuItem name=\"start\" clip=\"0\"/>"), 255},
        {"item without name", menuXml(play + "<menuItem clip=\"0\" action=\"voiceDial\"/>"), 255},
        {"missing goto", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"playOnly\"/>"), 255},
        {"missing skip target",
         menuXml("<menuItem name=\"start\" clip=\"0\" action=\"isSelectable\" onSelectedGoto=\"exit\"/>"), 255},
        {"target is the start item", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"playOnly\" goto=\"start\"/>"),
         255},
        {"target names no item", menuXml("<menuItem name=\"start\" clip=\"0\" action=\"playOnly\" goto=\"x\"/>"), 255},
        {"no exit name", "<applicationMenu menuEnteredClip=\"1\" menuExitedClip=\"2\" itemSelectedClip=\"3\" "
                         "itemSkippedClip=\"4\" startMenuItemName=\"start\">" + play + "</applicationMenu>", 255},
        {"no menu clip", "<applicationMenu menuEnteredClip=\"1\" menuExitedClip=\"2\" itemSelectedClip=\"3\" "
                         "startMenuItemName=\"start\" exitMenuItemName=\"exit\">" + play + "</applicationMenu>", 255},
    };
    // A valid menu is stored first, so that a refusal that cleared the key or wrote part of it
    // would show as a change.
    ASSERT_TRUE(write(menuXml(play)));
    const Bytes before = deviceKey(kMenuKey);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(write(c.xml, c.maxClip));
        EXPECT_EQ(deviceKey(kMenuKey), before);
    }

    // The most the key holds: 23 items, or a menu that ends at byte 100.
    std::string twentyTwo;
    // With the start item that makes 23 items, which take 4 + 23 * 4 = 96 bytes.
    for (int i = 0; i < 22; ++i)
        twentyTwo += "<menuItem name=\"i" + std::to_string(i) + "\" clip=\"0\" action=\"voiceDial\"/>";
    EXPECT_TRUE(write(menuXml(play + twentyTwo)));
    // A target equal to the exit name leaves the menu even when the exit is
    // named like the start item.
    EXPECT_TRUE(write(menuXml("<menuItem name=\"start\" clip=\"0\" action=\"playOnly\" goto=\"start\"/>", "start",
                              "start")));
}

// A menu is kept only on firmware with a serial flash; no menu clears the key.
TEST_F(DeviceAppMenuTest, NoSerialFlashNoMenuAndAnEmptyMenuClearsTheKey)
{
    const std::string xml = menuXml("<menuItem name=\"start\" clip=\"0\" action=\"voiceDial\"/>");
    // Only the hardware text differs from a call that succeeds; the device plugged in still has
    // its serial flash. The parsed menu is a temporary that lives until the call returns, so the
    // raw pointer stays valid.
    EXPECT_FALSE(device->SetApplicationMenu("0504 0210 0000 0000", parse(xml).get(), 255));
    std::unique_ptr<TiXmlElement> none(device->GetApplicationMenu("0504 0210 0000 0000"));
    EXPECT_EQ(none, nullptr);

    // Puts a menu in the key, so that clearing it has something to remove.
    ASSERT_TRUE(write(xml));
    EXPECT_TRUE(device->SetApplicationMenu(hardware, nullptr, 0));
    EXPECT_EQ(deviceKey(kMenuKey), Bytes());
    EXPECT_EQ(read(), "(null)");
}

// Keys of any content and length up to 100 bytes are read without going
// past their end (the host's copy is exactly as long as the key); keys
// shorter than 8 or longer than 100 bytes hold no menu.
TEST_F(DeviceAppMenuTest, DamagedKeysAreReadWithinTheirLength)
{
    // A fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 random(26);
    for (int round = 0; round < 300; ++round) {
        // From 4 to 50 words, thus 8 to 100 bytes: the whole range of lengths that can hold a
        // menu.
        const size_t words = 4 + random() % 47;
        Bytes key(2 * words);
        for (unsigned char& b : key) {
            // Mostly small action codes and targets, digits, and 0xB ends.
            const unsigned r = random() % 8;
            // Three bytes in eight are 0 to 3, three in eight can be anything, and the remaining
            // two are 0x99. A run of 0x99 is a phone number with no end mark, which tempts the
            // reader on towards the end of the key.
            b = static_cast<unsigned char>(r < 3 ? random() % 4 : r < 6 ? random() % 0x100 : 0x99);
        }
        setDeviceKey(kMenuKey, key);
        std::unique_ptr<TiXmlElement> menu(device->GetApplicationMenu(hardware));
        // With a length in range, even nonsense content must give a menu, not null.
        ASSERT_NE(menu, nullptr);
        int items = 0;
        for (const TiXmlElement* e = menu->FirstChildElement("menuItem"); e; e = e->NextSiblingElement("menuItem"))
            ++items;
        // After the four clips there is room for (100 - 4) / 4 = 24 items side by side. Random
        // targets can also point back to earlier items, so the bound shows that the listing does
        // not go round in circles.
        EXPECT_LE(items, 24);
    }
    // One word too short for the four clips and a single item; the 102 bytes below are one word
    // too long.
    setDeviceKey(kMenuKey, Bytes(6, 0));
    EXPECT_EQ(read(), "(null)");
    setDeviceKey(kMenuKey, Bytes(102, 0));
    EXPECT_EQ(read(), "(null)");
}

TEST(DeviceAppMenuNumbers, CleaningAndValidity)
{
    // Both functions are static, so no device is needed. A leading plus is valid here and survives
    // cleaning, although a speed dial in the menu refuses it.
    EXPECT_TRUE(CVDevice::IsValidPhoneNumberFormat("+1 (555) 010-9999"));
    EXPECT_EQ(CVDevice::CleanNumber("+1 (555) 010-9999"), "+15550109999");
    // Cleaning drops letters without complaint and would leave 555, a different number. Validity
    // therefore has to be checked on the text as entered, before it is cleaned.
    EXPECT_FALSE(CVDevice::IsValidPhoneNumberFormat("555-CALL"));
    EXPECT_EQ(CVDevice::CleanNumber("555-CALL"), "555");
}
