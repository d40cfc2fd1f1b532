// Documents the reader refuses as a whole: each is a headset's own document
// with one thing made wrong, read into a second headset that differs in
// every setting. The second headset's whole simulated state (PS store,
// partitions, files, flash) is the same afterwards, the error says what was
// wrong, and no link key reaches the error text or the log.
#include "SettingsDocFixture.h"

#include <cstdio>

using namespace settingsdoc;

namespace {

// One row is one refused document: the profile's own document with one piece of text swapped. Each
// row is applied to a newly written document, so rows do not build on each other, and the order of
// the table does not matter.
struct Hostile {
    const char* what;
    const char* profile;
    // Only the first match is replaced, so where an element repeats per paired device the value
    // picks the entry: "<Hfp_volume>10<" lands on the one the error calls device 0,
    // "<Link_type>4<" on device 1.
    std::string find;    // replaced once in the first headset's document
    std::string replace;
    // Looked up as a substring, so a fragment is enough and it may run across a line break, as in
    // "device 0::\nbtAddrValid = 1", which ties the fault to one list entry.
    const char* expected; // part of the error text
};

// A count of zero or less gives an empty string. The nesting row puts 40 opening tags before 40
// closing ones, so the XML stays well-formed and only its depth, past the 32 levels the error
// names, is at fault.
std::string repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

// Serves as search text, so it must match the Vorn's document character for character; a change to
// that profile's first device has to be made here too.
const std::string kFirstDevice = "<Bluetooth_address>00:1A:7D:DA:71:13</Bluetooth_address>";
const std::string kFirstKey = "<Link_key>4c960e1f23a56280b739d405ee51c87a</Link_key>";
// One more paired device of the Vorn's list form.
const std::string kVornDevice =
    "<Paired_Device><Bluetooth_address>00:1A:7D:DA:71:14</Bluetooth_address>"
    "<Link_key>00112233445566778899aabbccddeeff</Link_key><Link_type>3</Link_type>"
    "<Trusted_record>1</Trusted_record><Name>x</Name><Hfp_volume>1</Hfp_volume>"
    "<Hfp_profile_type>hfp_no_profile</Hfp_profile_type><A2dp_volume>1</A2dp_volume>"
    "<A2dp_profile_selected>false</A2dp_profile_selected><A2dp_seid>0</A2dp_seid></Paired_Device>";
// Rows that search for this tag put it back at the end of their replacement, which makes the
// inserted elements the last children of the root.
const std::string kEnd = "</CVSettings>";

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Rows that insert rather than replace repeat the matched text inside their
// replacement.
const std::vector<Hostile>& hostileDocuments()
{
    // Most range rows sit just past a limit: 256 for a byte, 65536 for 16 bits, 16 for a setting
    // that ends at 15. The volume 18446744073709551623 is 2^64 + 7, so a parser that wrapped would
    // read 7, the very value it replaces, and accept it. Position "+1" would be valid in a list of
    // two without its sign, so that row tests the spelling and not the range.
    static const std::vector<Hostile> rows = {
        // wrong types
        {"word for a boolean", "Vorn", "<Voice_Tone>false<", "<Voice_Tone>banana<", "Voice_Tone must be true or false"},
        {"digit for a boolean", "Vorn", "<Multipoint_L2>true<", "<Multipoint_L2>1<", "Multipoint_L2 must be true"},
        {"upper-case boolean", "Vorn", "<Announce_CallerId>true<", "<Announce_CallerId>TRUE<", "Announce_CallerId must"},
        {"element for a text", "Vorn", "<Name>Corvane Vorn</Name>", "<Name><b>x</b></Name>", "Name must hold text only"},
        {"unknown choice", "Vorn", ">volumeAdjustment<", ">loud<", "Headset_Button_Mode has an unknown value"},
        {"word for a number", "MiniTolvan", "<Custom_EQ>3<", "<Custom_EQ>three<", "Custom_EQ must be a number"},
        {"short BLE key", "MiniTolvan", ">3a910c5e77d218b4<", ">3a910c5e<", "BLE_Link_Key must be 16 hexadecimal"},
        {"text in the document", "Vorn", "<SPP>", "stray<SPP>", "text outside its settings"},
        {"invalid UTF-8 name", "Vorn", "Corvane Vorn", "Corvane \xC3\x28", "Name is not valid UTF-8"},
        {"letters in the number", "Vorn", "<Speed_Dial_Stored_Number></", "<Speed_Dial_Stored_Number>555-CALL</",
         "not a phone number the device can store"},
        {"volume word", "Vorn", "<Hfp_volume>10<", "<Hfp_volume>ten<", "device 0::\nbtAddrValid = 1"},
        {"seid word", "Vorn", "<A2dp_seid>1<", "<A2dp_seid>x<", "a2dpSeidValid = 0"},
        {"unknown profile type", "Vorn", ">hfp_handsfree_profile<", ">hfp_other<", "hfpProfileTypeValid = 0"},
        // huge numbers
        {"huge position", "Vorn", "<A2dp_Preferred_Device_Priority>-1<",
         "<A2dp_Preferred_Device_Priority>99999999999999999999<", "A2dp_Preferred_Device_Priority must be -1 or"},
        {"signed position", "Vorn", "<A2dp_Preferred_Device_Priority>-1<", "<A2dp_Preferred_Device_Priority>+1<",
         "A2dp_Preferred_Device_Priority must be -1 or"},
        {"position past the list", "Vorn", "<A2dp_Preferred_Device_Priority>-1<",
         "<A2dp_Preferred_Device_Priority>5<", "names position 5 of a list of 2"},
        {"link type above a byte", "Vorn", "<Link_type>4<", "<Link_type>256<", "device 1::\nbtAddrValid = 1, linkKeyValid = 1, linkTypeValid = 0"},
        {"volume past 64 bits", "Vorn", "<Hfp_volume>7<", "<Hfp_volume>18446744073709551623<", "hfpVolumeValid = 0"},
        {"equaliser above 16 bits", "MiniTolvan", "<A2dp_eq>2<", "<A2dp_eq>65536<", "a2dpEQValid = 0"},
        {"equaliser 16", "MiniTolvan", "<Custom_EQ>3<", "<Custom_EQ>16<", "Custom_EQ must be a number from 0 to 15"},
        {"gateway order above a byte", "Dobbin", "<AG_Order>1<", "<AG_Order>256<", "agEntryValid = 0"},
        {"gateway pincode not on the device", "Dobbin", "<AG_Pincode>0000<", "<AG_Pincode>9999<",
         "not in the device's pincode table"},
        // deep nesting
        {"deep nesting", "Vorn", kEnd, repeat("<FlashContListing>", 1) + repeat("<a>", 40) + repeat("</a>", 40) +
                                                "</FlashContListing>" + kEnd,
         "nested deeper than 32 levels"},
        // unknown elements
        {"unknown setting", "Vorn", "<SPP>", "<Bogus>1</Bogus><SPP>", "Unknown element Bogus in the settings document"},
        {"unknown paired-device child", "Vorn", kFirstDevice, kFirstDevice + "<Extra>1</Extra>",
         "Unknown element Extra in Paired_Device"},
        {"unknown list child", "Vorn", "</Paired_Device_List_v2>", "<Phone/></Paired_Device_List_v2>",
         "Unknown element Phone in Paired_Device_List_v2"},
        {"a setting twice", "Vorn", "<SPP>", "<Voice_Tone>true</Voice_Tone><SPP>", "holds Voice_Tone more than once"},
        // paired devices
        {"one device twice", "Vorn", "<Bluetooth_address>F0:99:B6:42:0C:8E<", "<Bluetooth_address>00:1A:7D:DA:71:13<",
         "Paired device 00:1A:7D:DA:71:13 is listed more than once"},
        {"short address", "Vorn", kFirstDevice, "<Bluetooth_address>00:1A:7D:DA:71</Bluetooth_address>",
         "btAddrValid = 0"},
        {"link key of 31 digits", "Vorn", kFirstKey, "<Link_key>4c960e1f23a56280b739d405ee51c87</Link_key>",
         "linkKeyValid = 0"},
        {"link key with letters", "Vorn", kFirstKey, "<Link_key>zz960e1f23a56280b739d405ee51c87a</Link_key>",
         "linkKeyValid = 0"},
        {"link key with a sign", "Vorn", kFirstKey, "<Link_key>+c960e1f23a56280b739d405ee51c87a</Link_key>",
         "linkKeyValid = 0"},
        {"link key with blanks", "Vorn", kFirstKey, "<Link_key>4c 60e1f23a56280b739d405ee51c87a</Link_key>",
         "linkKeyValid = 0"},
        // serial-flash downloads
        {"partition over plain http", "MiniTolvan", "<Partition slot=\"0\">",
         "<Partition slot=\"0\"><URL bytes=\"10\">http://example.com/a.xuvbin</URL>", "downloaded over https only"},
        {"partition from a local file", "MiniTolvan", "<Partition slot=\"0\">",
         "<Partition slot=\"0\"><URL bytes=\"10\">file:///etc/passwd.xuvbin</URL>", "downloaded over https only"},
        {"negative slot", "MiniTolvan", "<Partition slot=\"0\">",
         "<Partition slot=\"-1\"><URL bytes=\"10\">https://example.com/a.xuvbin</URL>", "missing or invalid slot"},
        {"slot past the partitions", "MiniTolvan", "<Partition slot=\"0\">",
         "<Partition slot=\"2\"><URL bytes=\"10\">https://example.com/a.xuvbin</URL>", "missing or invalid slot"},
        {"app item over plain http", "Brackley", kEnd,
         "<FlashSync><AddContainers><Container><URL>http://example.com/a.wav</URL></Container></AddContainers>"
         "</FlashSync>" + kEnd,
         "App items are downloaded over https only"},
        {"app item outside its folder", "Brackley", kEnd,
         "<FlashSync><AddContainers><Container><URL>file://PWD_REPLACE/../a.wav</URL></Container></AddContainers>"
         "</FlashSync>" + kEnd,
         "refused"},
        {"two dial apps", "Brackley", "<applicationMenu",
         "<FlashSync><AddContainers><AppRegistry><orbitaApps><orbitaApp type=\"dial\" ID=\"7\"><phoneNumber>1</phoneNumber>"
         "</orbitaApp><orbitaApp type=\"dial\" ID=\"8\"/></orbitaApps></AppRegistry></AddContainers></FlashSync>"
         "<applicationMenu",
         "Non-unique orbitaApp element from settings. first with ID 7, found additional with ID 8"},
        {"two menus", "Brackley", "<applicationMenu",
         "<FlashSync><AddContainers><AppRegistry><orbitaApps/></AppRegistry></AddContainers></FlashSync>"
         "<applicationMenu",
         "Both applicationMenuFromHighLevel && applicationMenuDeviceLevel specified"},
    };
    return rows;
}

} // namespace

// Tests call prepare before anything else, because load and the state comparisons go through
// second, which prepare sets.
class SettingsDocHostileTest : public SettingsDocTest {
protected:
    // The first headset's document and a second headset it is not yet.
    std::string prepare(const std::string& name)
    {
        const profiles::Profile& p = profiles::byName(name);
        // prepare runs once per row inside a single test, so the pair from the row before is
        // unplugged first. Until second is assigned again below it still holds the earlier pointer
        // and must not be used.
        unplugAll();
        Headset& a = plug(p);
        // The menu has to be set before the document is taken, since two rows search for
        // "<applicationMenu" in it.
        if (name == "Brackley")
            setMenu(a, kMenuA);
        second = &plug(p);
        // If the two headsets held the same values, a document written by mistake would leave the
        // state equal and the comparison would miss it.
        diverge(*second);
        // The full form is needed: the partition and menu rows search for text from the
        // serial-flash part.
        return a.document(true);
    }

    // Reads the document into the second headset with the log captured.
    bool load(const std::string& text, wxString& error, std::string& log)
    {
        std::unique_ptr<TiXmlDocument> document(new TiXmlDocument);
        document->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        // A row must be well-formed XML, otherwise its refusal would say nothing about the
        // settings reader. The broken name bytes C3 28 pass here, because the parser does not
        // validate UTF-8, and reach the reader.
        EXPECT_FALSE(document->Error()) << text;
        std::FILE* stream = std::tmpfile();
        CVLogSetStream(stream);
        const bool ok = second->device->LoadSettingsXML(*document, nullptr, wxString(), nullptr, nullptr, error);
        // Logging goes back to stderr before the file is closed below; a later log line would
        // otherwise write to a closed stream.
        CVLogSetStream(stderr);
        // The stream stands at its end after the writes, and C requires a reposition before
        // switching from writing to reading.
        std::rewind(stream);
        char buffer[4096];
        size_t n;
        // Appends by byte count, so a zero byte in the log does not cut it short. The caller's
        // string is added to, not cleared, so it should come in empty.
        while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
            log.append(buffer, n);
        std::fclose(stream);
        return ok;
    }

    Headset* second = nullptr;
};

// Without a fault the same document is read and changes the headset: the
// state comparison below can see a write.
TEST_F(SettingsDocHostileTest, TheUntouchedDocumentsAreReadAndChangeTheHeadset)
{
    // These are the four profiles the hostile rows start from. A row on a further profile needs
    // its name here as well, or nothing shows that its document could have changed the headset.
    for (const char* name : {"Vorn", "MiniTolvan", "Dobbin", "Brackley"}) {
        SCOPED_TRACE(name);
        const std::string text = prepare(name);
        const SimState before = second->state();
        wxString error;
        std::string log;
        EXPECT_TRUE(load(text, error, log)) << error.utf8_str().data();
        EXPECT_FALSE(second->state() == before);
    }
}

TEST_F(SettingsDocHostileTest, EachIsRefusedWithTheHeadsetUnchanged)
{
    // The first is the key in kFirstKey and the third the BLE key that one MiniTolvan row
    // shortens. Each is searched for after every row, whatever the profile, as exact lower-case
    // text.
    const char* const keys[] = {"4c960e1f23a56280b739d405ee51c87a", "9102ab3c7e660df4285bc19310ea47b8",
                                "3a910c5e77d218b4", "00112233445566778899aabbccddeeff"};
    for (const Hostile& row : hostileDocuments()) {
        SCOPED_TRACE(row.what);
        std::string text = prepare(row.profile);
        const size_t at = text.find(row.find);
        // A search text that no longer occurs ends the whole test here, later rows included; going
        // on would make replace throw on npos. The checks after the load use EXPECT, so one
        // failing row does not hide the others.
        ASSERT_NE(at, std::string::npos) << row.find;
        text.replace(at, row.find.size(), row.replace);

        // Taken after prepare, whose own changes to the second headset must not count as writes by
        // the document.
        const SimState before = second->state();
        wxString error;
        std::string log;
        EXPECT_FALSE(load(text, error, log));
        const std::string message(error.utf8_str());
        // Being refused is not enough: a row turned down for some other reason than its planted
        // fault fails here.
        EXPECT_NE(message.find(row.expected), std::string::npos) << message;
        EXPECT_NE(message.find("nothing was written"), std::string::npos) << message;
        EXPECT_TRUE(second->state() == before);
        for (const char* key : keys) {
            EXPECT_EQ(message.find(key), std::string::npos) << key;
            EXPECT_EQ(log.find(key), std::string::npos) << key;
        }
    }
}

// Documents that are no settings document at all.
TEST_F(SettingsDocHostileTest, DocumentsWithoutARootAreRefused)
{
    // Called only to set up second; the document it returns is not used.
    prepare("Vorn");
    const SimState before = second->state();
    for (const char* text : {"", "<?xml version=\"1.0\" ?>", "<!-- just a comment -->"}) {
        SCOPED_TRACE(text);
        // Parsed here and not through load, because TinyXML reports an empty text as a parse error
        // and load expects none.
        TiXmlDocument document;
        document.Parse(text);
        wxString error;
        EXPECT_FALSE(second->device->LoadSettingsXML(document, nullptr, wxString(), nullptr, nullptr, error));
        EXPECT_EQ("Root element is NULL", error);
    }
    wxString error;
    // The entry point that takes the root element directly must also refuse a null one; only the
    // result is checked, not the wording.
    EXPECT_FALSE(second->device->LoadSettingsXMLfromRootElem(nullptr, nullptr, wxString(), nullptr, nullptr, error));
    // One comparison covers all four refused calls, since the snapshot was taken before the first
    // of them.
    EXPECT_TRUE(second->state() == before);
}
