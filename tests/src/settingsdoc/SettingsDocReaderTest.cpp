// What a settings document does to a headset beyond the plain round trip:
// the cached document of each kind, the application menu, paired devices
// whatever their connection history says, settings a model cannot set,
// records without attributes, a write the headset refuses, the preferred
// device, and where serial-flash images may come from.
#include "SettingsDocFixture.h"

#include "config/PairedDeviceList.h"
#include "devices/SettingsDocumentCheck.h"

#include <cstdio>

using namespace settingsdoc;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text with `find` replaced once.
std::string replaced(std::string text, const std::string& find, const std::string& by)
{
    const size_t at = text.find(find);
    EXPECT_NE(at, std::string::npos) << find;
    if (at != std::string::npos)
        text.replace(at, find.size(), by);
    return text;
}

std::vector<std::string> addresses(Headset& h)
{
    PairedDeviceList paired(h.device->GetCSRConfig().get());
    std::vector<std::string> list;
    for (unsigned i = 0; i < paired.GetNumPairedDevices(); ++i)
        list.push_back(std::string(paired.GetPairedDeviceBTAddress(i).utf8_str()));
    return list;
}

wxString preferred(Headset& h)
{
    return PairedDeviceList(h.device->GetCSRConfig().get()).GetA2dpPreferredDeviceBTAddress();
}

const std::string kThirdVornDevice =
    "<Paired_Device><Bluetooth_address>A4:C1:38:00:00:07</Bluetooth_address>"
    "<Link_key>00112233445566778899aabbccddeeff</Link_key><Link_type>4</Link_type>"
    "<Trusted_record>1</Trusted_record><Name>Laptop</Name><Hfp_volume>3</Hfp_volume>"
    "<Hfp_profile_type>hfp_headset_profile</Hfp_profile_type><A2dp_volume>5</A2dp_volume>"
    "<A2dp_profile_selected>true</A2dp_profile_selected><A2dp_seid>2</A2dp_seid></Paired_Device>";

} // namespace

class SettingsDocReaderTest : public SettingsDocTest {
protected:
    bool load(Headset& h, const std::string& text, wxString& error)
    {
        std::unique_ptr<TiXmlDocument> document = parse(text);
        return h.device->LoadSettingsXML(*document, nullptr, wxString(), nullptr, nullptr, error);
    }
    bool load(Headset& h, const std::string& text)
    {
        wxString error;
        const bool ok = load(h, text, error);
        EXPECT_TRUE(ok) << error.utf8_str().data();
        return ok;
    }
};

// A document without the serial-flash part (a sync confirmation) never
// answers for a full one (a backup), and a cached document is answered
// without traffic only while the headset's keys stand still.
TEST_F(SettingsDocReaderTest, TheCachedDocumentIsKeptPerKindAndOnlyWhileNothingChanged)
{
    Headset& a = plug(profiles::byName("Brackley"));
    setMenu(a, kMenuA);
    EXPECT_FALSE(contains(a.document(false), "<applicationMenu"));
    const std::string full = a.document(true);
    ASSERT_TRUE(contains(full, "<applicationMenu"));

    const int before = a.bccmd->commands();
    EXPECT_EQ(full, a.document(true));
    EXPECT_EQ(before, a.bccmd->commands());

    ASSERT_TRUE(a.device->SetVoiceAnnouncementMode(true));
    EXPECT_TRUE(contains(a.document(true), "<Voice_Tone>true</Voice_Tone>"));
    a.flipBits(0x225B, 0, 0x8000); // behind the host's back, as a reconnect finds it
    EXPECT_TRUE(contains(a.document(true), "<Voice_Tone>false</Voice_Tone>"));

    // The backup made after the sync confirmation restores the menu.
    Headset& b = plug(profiles::byName("Brackley"));
    setMenu(b, kMenuB);
    load(b, full);
    EXPECT_EQ(a.key(0x02AD), b.key(0x02AD));
}

// While a firmware update holds the headset in DFU mode it gives no
// document, not even the one it gave before.
TEST_F(SettingsDocReaderTest, AHeadsetInDFUModeGivesNoDocument)
{
    Headset& h = plug(profiles::byName("Vorn"));
    ASSERT_NE("(null)", h.document(true));
    h.sim->setMode(usbsim::Mode::DFU);
    testing::internal::CaptureStderr();
    EXPECT_EQ("(null)", h.document(true));
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "attempt to access device while update in progress"));
}

// Menus whose clips are any byte arrive; a document without a menu leaves
// the headset's menu alone.
TEST_F(SettingsDocReaderTest, TheMenuArrivesWithClipsUpToAByteAndStaysWhenTheDocumentHasNone)
{
    Headset& a = plug(profiles::byName("Brackley"));
    std::string menu = replaced(kMenuA, "menuEnteredClip=\"1\"", "menuEnteredClip=\"255\"");
    menu = replaced(menu, "clip=\"6\"", "clip=\"200\"");
    setMenu(a, menu.c_str());
    Headset& b = plug(profiles::byName("Brackley"));
    setMenu(b, kMenuB);
    const Bytes menuB = b.key(0x02AD);

    load(b, a.document(false));
    EXPECT_EQ(menuB, b.key(0x02AD));
    load(b, a.document(true));
    EXPECT_EQ(a.key(0x02AD), b.key(0x02AD));
    EXPECT_TRUE(contains(b.document(true), "menuEnteredClip=\"255\""));
}

// Devices the connection history names twice or not at all, a history too
// short to decode, and a preferred device the history does not rank: every
// device is carried, the preferred one by its place in the list.
TEST_F(SettingsDocReaderTest, EveryPairedDeviceArrivesWhateverTheHistorySays)
{
    Headset& a = plug(profiles::byName("Vorn"));
    load(a, replaced(a.document(true), "</Paired_Device_List_v2>", kThirdVornDevice + "</Paired_Device_List_v2>"));
    ASSERT_EQ(3u, addresses(a).size());
    // The history ranks device 2 twice and nothing else; device 1 is preferred.
    a.setKey(0x02B3, {0x3300, 0x0000});
    a.setKey(0x02AF, {0x3300, 0x0000});
    ASSERT_TRUE(PairedDeviceList(a.device->GetCSRConfig().get()).SetA2dpPreferredDeviceIndex(1));

    const std::string document = a.document(true);
    EXPECT_TRUE(contains(document, "<A2dp_Preferred_Device_Priority>2</A2dp_Preferred_Device_Priority>"));
    Headset& b = plug(profiles::byName("Vorn"));
    diverge(b);
    load(b, document);
    const std::vector<std::string> first = addresses(a);
    EXPECT_EQ((std::vector<std::string>{first[2], first[0], first[1]}), addresses(b));
    EXPECT_EQ(preferred(a), preferred(b));
    EXPECT_EQ(document, b.document(true));

    // An ADK2 history of two bytes ranks nothing; both devices still go.
    Headset& c = plug(profiles::byName("Fennick"));
    c.setKey(0x2637, {0x0000});
    Headset& d = plug(profiles::byName("Fennick"));
    diverge(d);
    load(d, c.document(true));
    EXPECT_EQ(addresses(c), addresses(d));
}

// What the headset cannot keep whole is cut as it keeps it, not refused: a
// list of ten devices writes the first eight, a stored number of 40 digits
// its first 20.
TEST_F(SettingsDocReaderTest, ALongerListOrNumberIsCutAsTheHeadsetKeepsIt)
{
    Headset& a = plug(profiles::byName("Vorn"));
    std::string more, number;
    std::vector<std::string> expected = addresses(a);
    for (int i = 1; i <= 8; ++i) {
        const std::string address = "A4:C1:38:00:00:0" + std::to_string(i);
        more += replaced(kThirdVornDevice, "A4:C1:38:00:00:07", address);
        expected.push_back(address);
    }
    ASSERT_EQ(expected.size(), 10u);
    expected.resize(8);
    for (int i = 0; i < 4; ++i)
        number += "1234567890";
    std::string document = replaced(a.document(true), "</Paired_Device_List_v2>", more + "</Paired_Device_List_v2>");
    document = replaced(document, "<Speed_Dial_Stored_Number></", "<Speed_Dial_Stored_Number>" + number + "</");
    document = replaced(document, "<A2dp_Preferred_Device_Priority>-1<", "<A2dp_Preferred_Device_Priority>7<");

    Headset& b = plug(profiles::byName("Vorn"));
    diverge(b);
    load(b, document);
    EXPECT_EQ(addresses(b), expected);
    EXPECT_EQ(preferred(b), wxString(expected[7]));
    EXPECT_EQ(b.device->GetCSRConfig()->GetStoredNumber(), number.substr(0, 20));

    // A position among the ignored devices names none the headset keeps.
    wxString error;
    EXPECT_FALSE(load(b, replaced(document, "<A2dp_Preferred_Device_Priority>7<",
                                  "<A2dp_Preferred_Device_Priority>8<"), error));
    EXPECT_TRUE(contains(std::string(error.utf8_str()), "a position from 0 to 7")) << error.utf8_str().data();
}

// A button mode on a speaker or on the ADK2 headset without it, and the 3D
// switch of a speaker whose firmware has none, are left alone; everything
// after them in the document is still written.
TEST_F(SettingsDocReaderTest, SettingsTheModelCannotSetAreLeftAloneAndTheRestIsWritten)
{
    for (const char* name : {"Ostrel", "Marlet"}) {
        SCOPED_TRACE(name);
        Headset& a = plug(profiles::byName(name));
        const std::string document = a.document(true);
        EXPECT_FALSE(contains(document, "Headset_Button_Mode"));
        Headset& b = plug(profiles::byName(name));
        diverge(b);
        const Bytes flags = b.key(0x02AC);
        // A document of older firmware that still carried the button.
        load(b, replaced(document, "<AVRCP_Volume_Sync>",
                         "<Headset_Button_Mode>volumeAdjustment</Headset_Button_Mode><AVRCP_Volume_Sync>"));
        EXPECT_EQ(document, b.document(true));
        EXPECT_EQ(flags[0] & 0x08, b.key(0x02AC)[0] & 0x08); // bit 11 as it was
    }

    // A 3D-capable speaker on firmware without the version-2 format.
    auto olderFirmware = [](Headset& h) {
        Words firmware = h.ps->get(0x0292);
        firmware[0] &= 0x7FFF;
        h.setKey(0x0292, firmware);
    };
    Headset& a = plug(profiles::byName("Tolvan"));
    olderFirmware(a);
    ASSERT_TRUE(a.device->Is3DCapable());
    const std::string document = a.document(true);
    EXPECT_FALSE(contains(document, "Ambi_Vox"));
    Headset& b = plug(profiles::byName("Tolvan"));
    olderFirmware(b);
    diverge(b);
    const Bytes audio = b.key(0x2260);
    load(b, replaced(document, "<Paired_Device_List>", "<Ambi_Vox>true</Ambi_Vox><Paired_Device_List>"));
    EXPECT_EQ(document, b.document(true));
    EXPECT_EQ(audio[1] & 0x01, b.key(0x2260)[1] & 0x01); // the 3D bit as it was
}

// A headset whose attribute key cannot be read still carries its devices,
// with the attributes of a new pairing.
TEST_F(SettingsDocReaderTest, DevicesWithoutReadableAttributesAreCarriedWithDefaults)
{
    for (const char* name : {"Vorn", "MiniTolvan"}) {
        SCOPED_TRACE(name);
        Headset& a = plug(profiles::byName(name));
        a.eraseKey(0x02AB);
        const std::string document = a.document(true);
        EXPECT_TRUE(contains(document, "<Hfp_volume>0</Hfp_volume>"));
        Headset& b = plug(profiles::byName(name));
        diverge(b);
        load(b, document);
        EXPECT_EQ(addresses(a), addresses(b));
        EXPECT_EQ(document, b.document(true));
    }
}

// A write the headset refuses ends the settings there: nothing after it is
// written, the paired devices included.
TEST_F(SettingsDocReaderTest, ARefusedWriteStopsTheStepsAfterIt)
{
    Headset& a = plug(profiles::byName("Vorn"));
    const std::string list = a.document(true).substr(a.document(true).find("<Paired_Device_List_v2>"));
    Headset& b = plug(profiles::byName("Vorn"));
    diverge(b); // caller-id off, voice tone on, multipoint off, no paired devices
    b.bccmd->faults().setsBeforeRefusal = 1;
    wxString error;
    EXPECT_FALSE(load(b,
                      "<CVSettings><Announce_CallerId>true</Announce_CallerId><Voice_Tone>false</Voice_Tone>"
                      "<Multipoint_L2>true</Multipoint_L2>" + list,
                      error));
    EXPECT_EQ("Failed to restore caller id mode to false", error);
    b.bccmd->faults().setsBeforeRefusal = -1;
    EXPECT_FALSE(b.device->GetMultipointSetting());
    EXPECT_TRUE(addresses(b).empty());
}

// The BLE link key is a secret: a failed write names the setting only.
TEST_F(SettingsDocReaderTest, AFailedLinkKeyWriteNeverShowsTheKey)
{
    Headset& b = plug(profiles::byName("MiniTolvan"));
    b.bccmd->faults().setsBeforeRefusal = 0;
    std::FILE* stream = std::tmpfile();
    CVLogSetStream(stream);
    wxString error;
    EXPECT_FALSE(load(b, "<CVSettings><BLE_Link_Key>0f1e2d3c4b5a6978</BLE_Link_Key></CVSettings>", error));
    CVLogSetStream(stderr);
    std::rewind(stream);
    std::string log;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;)
        log.append(buffer, n);
    std::fclose(stream);
    EXPECT_EQ("Failed to restore bleLinkKey", error);
    EXPECT_TRUE(contains(log, "LoadSettings failed to restore bleLinkKey"));
    EXPECT_FALSE(contains(log, "0f1e2d3c4b5a6978"));
}

// The preferred device: named by the document, cleared by -1, kept when the
// document names none and the device is paired again, and not on a dongle.
TEST_F(SettingsDocReaderTest, ThePreferredDeviceIsSetClearedOrKept)
{
    Headset& a = plug(profiles::byName("Vorn"));
    const std::string document = a.document(true); // names no device (-1)
    Headset& b = plug(profiles::byName("Vorn"));
    load(b, replaced(document, "<A2dp_Preferred_Device_Priority>-1</A2dp_Preferred_Device_Priority>", ""));
    ASSERT_TRUE(PairedDeviceList(b.device->GetCSRConfig().get()).SetA2dpPreferredDeviceIndex(1));
    const wxString chosen = preferred(b);

    load(b, replaced(document, "<A2dp_Preferred_Device_Priority>-1</A2dp_Preferred_Device_Priority>", ""));
    EXPECT_EQ(chosen, preferred(b));
    load(b, document);
    EXPECT_EQ(wxString(), preferred(b));
    load(b, replaced(document, ">-1<", ">0<"));
    EXPECT_EQ(wxString::FromUTF8(addresses(a)[0].c_str()), preferred(b));

    // A dongle keeps no preferred device: the position is passed over.
    Headset& dongle = plug(profiles::byName("Dobbin"));
    const Bytes none = dongle.key(0x225E);
    load(dongle, replaced(dongle.document(true), "<Paired_Device_List_v2>",
                          "<A2dp_Preferred_Device_Priority>0</A2dp_Preferred_Device_Priority><Paired_Device_List_v2>"));
    EXPECT_EQ(none, dongle.key(0x225E));
}

// A version-1 list means nothing to a version-2 headset, and a document of
// a name only changes the name.
TEST_F(SettingsDocReaderTest, WhatADocumentDoesNotCarryStaysAsItIs)
{
    Headset& a = plug(profiles::byName("VornHD")); // version 1
    std::string list = a.document(true);
    list = list.substr(list.find("<Paired_Device_List>"));
    list = list.substr(0, list.find("</CVSettings>"));
    Headset& b = plug(profiles::byName("Vorn"));
    diverge(b);
    const std::string before = b.document(true);
    load(b, "<CVSettings>" + list + "</CVSettings>");
    EXPECT_EQ(before, b.document(true));
    EXPECT_TRUE(addresses(b).empty());

    load(b, "<CVSettings><Name>Kitchen</Name></CVSettings>");
    EXPECT_EQ(replaced(before, "Spare Vorn", "Kitchen"), b.document(true));
}

// Serial-flash images come over https, or plain http from this machine.
TEST(SettingsDocDownloads, OnlyHttpsOrThisMachine)
{
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://cdn.example.com/p0.xuvbin", true},
        {"HTTPS://CDN.EXAMPLE.COM/p0.xuvbin", true},
        {"http://127.0.0.1:8080/p0.xuvbin", true},
        {"http://localhost/p0.xuvbin", true},
        {"http://[::1]:80/p0.xuvbin", true},
        {"http://cdn.example.com/p0.xuvbin", false},
        {"http://127.0.0.1.example.com/p0.xuvbin", false},
        {"file:///etc/passwd", false},
        {"ftp://cdn.example.com/p0.xuvbin", false},
        {"p0.xuvbin", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, IsAllowedSettingsDownload(c.url)) << c.url;
}
