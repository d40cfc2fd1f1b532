// A device's paired devices as a whole on simulated devices: the settings
// document's list written from one device and restored onto another of the
// same profile, rankings with gaps and repeats, refused list entries, the
// dongle's audio gateways and pincode table, the preferred A2DP device,
// forgetting a device; the configuration's diagnostics at their levels and
// its locked writes.
#include "ConfigSimFixture.h"

#include "base/CVLog.h"
#include "config/PairedDeviceList.h"

#include <tinyxml.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// A third phone beside the two that each profile brings along, so that a stored device can be told
// from the profile's own.
const Bytes kThirdAddress = {0x70, 0x3E, 0xAC, 0x00, 0x99, 0x01};
const Bytes kThirdLinkKey = {0x5A, 0x5A, 0x00, 0xFF, 0x11, 0x22, 0x33, 0x44,
                             0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

// Comparing lists as text covers each element, its value and its order at once. A null element
// gives a text too, so a failed comparison is reported instead of crashing.
std::string print(const TiXmlElement* element)
{
    if (!element)
        return "(null)";
    TiXmlPrinter printer;
    element->Accept(&printer);
    return printer.CStr();
}

// The addresses of the list's devices, in order.
std::vector<std::string> addresses(const TiXmlElement& list)
{
    std::vector<std::string> out;
    // Relies on each entry having an address element with text in it; GetText on a missing one
    // would go through a null pointer.
    for (const TiXmlElement* d = list.FirstChildElement("Paired_Device"); d; d = d->NextSiblingElement("Paired_Device"))
        out.push_back(d->FirstChildElement("Bluetooth_address")->GetText());
    return out;
}

std::string addressText(const uint8_t* a)
{
    // Six pairs of digits and five colons are 17 characters, plus the terminating zero.
    char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// Every line written to the log while it lives, at debug level or at the given one.
class LogLines {
public:
    // The old level is saved in the initialiser, before the body changes it. From here on the log
    // goes to a temporary file.
    explicit LogLines(CVLogLevel level = CVLogLevel::Debug) : m_level(CVLogGetLevel()), m_file(std::tmpfile())
    {
        CVLogSetLevel(level);
        CVLogSetStream(m_file);
    }
    // Puts the level and the stream back even when a failed assertion leaves the test before
    // Text() was called.
    ~LogLines() { Text(); }
    std::string Text()
    {
        // The first call ends the capture and keeps the text; later calls return the same text,
        // without lines logged in between. Call it after the last action that should be seen.
        if (m_file) {
            // The log must let go of the file before it is closed below, or the next log line
            // would write to a closed stream.
            CVLogSetStream(nullptr);
            CVLogSetLevel(m_level);
            // Besides going back to the start, this is the positioning call that C requires
            // between writing to a stream and reading from it.
            std::rewind(m_file);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, m_file)) > 0)
                m_text.append(buf, n);
            fclose(m_file);
            m_file = nullptr;
        }
        return m_text;
    }

private:
    CVLogLevel m_level;
    // Null once the capture has ended; Text() uses that to run its clean-up just once.
    std::FILE* m_file;
    std::string m_text;
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping occurrences count
    // separately.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

class PairedDeviceListTest : public ConfigSimTest {
protected:
    // Valid only after plug(), which sets the profile.
    bool adk2Profile() const { return profile->family == profiles::Family::ADK2; }

    // The connection history ranking stored devices 2, 0, 1, in the profile's own form.
    void rankThirdFirst()
    {
        if (adk2Profile()) {
            // Each word is read from its lowest four bits up, holding device indices, with F for
            // an empty position: 0xF102 gives 2, 0, 1, empty.
            setDeviceKey(0x2637, {0xF1, 0x02, 0xFF, 0xFF});
        } else if (config->Is2010SDK() || config->IsDobbinHW()) {
            // One word per rank holding the index plus 1, with 0 for an empty rank: 3, 1, 2 are
            // devices 2, 0, 1.
            setDeviceKey(0x02B3, {0, 3, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        } else {
            // Four bits per rank, the high half of a byte first, again index plus 1: 0x31 0x20
            // reads 3, 1, 2, then empty. This form is kept in two keys, and both are set alike.
            setDeviceKey(0x02B3, {0x31, 0x20, 0x00, 0x00});
            setDeviceKey(0x02AF, {0x31, 0x20, 0x00, 0x00});
        }
    }

    // The caller owns the returned element. A new PairedDeviceList is made for each call, so
    // nothing is carried over from an earlier reading.
    std::unique_ptr<TiXmlElement> listOf() { return std::unique_ptr<TiXmlElement>(PairedDeviceList(config.get()).GetPairedDeviceListXML()); }

    // Restores a list given as XML text onto the plugged device.
    bool restore(const std::string& text, wxString* error = nullptr)
    {
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        EXPECT_NE(doc.RootElement(), nullptr) << text;
        wxString ignored;
        // EXPECT does not stop the function, so the root is tested again before it is
        // dereferenced. Text that does not parse counts as a failed restore.
        return doc.RootElement() &&
               PairedDeviceList(config.get()).LoadPairedDeviceListXML(*doc.RootElement(), error ? *error : ignored);
    }
};

TEST_F(PairedDeviceListTest, AListRestoredOntoAnotherDeviceOfTheProfileReadsTheSame)
{
    for (const profiles::Profile& p : profiles::all()) {
        SCOPED_TRACE(p.name);
        plug(p);
        // The profile's own phones take indices 0 and 1, so index 2 is the next free record.
        ASSERT_TRUE(config->WritePairedDevice(2, kThirdAddress.data(), kThirdLinkKey.data(), 3, 1, "Third"));
        rankThirdFirst();
        const std::unique_ptr<TiXmlElement> before = listOf();
        ASSERT_TRUE(before);
        EXPECT_EQ(addresses(*before), (std::vector<std::string>{addressText(kThirdAddress.data()),
                                                                addressText(p.paired[0].address),
                                                                addressText(p.paired[1].address)}));
        EXPECT_STREQ(before->Value(), config->UsesVersion2Format() ? "Paired_Device_List_v2" : "Paired_Device_List");
        const std::string text = print(before.get());

        // A device of the same profile with its own two phones takes the list.
        plug(p, "Corvane_00025B0A1B2D");
        // Starts after the plugging, so that it holds only what restoring and reading back write
        // to the log.
        LogLines log;
        wxString error;
        EXPECT_TRUE(restore(text, &error)) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(PairedDeviceList(config.get()).GetNumPairedDevices(), 3u);
        const std::unique_ptr<TiXmlElement> after = listOf();
        // The texts match although the records moved: the third phone was at index 2 on the first
        // device and is at 0 on this one. The list follows rank, not index.
        EXPECT_EQ(print(after.get()), text);
        // Ranked in document order, which is index order now.
        unsigned index = 99;
        // index starts at 99, so a call that succeeded without setting it would be noticed on the
        // next line.
        EXPECT_TRUE(config->GetPairedDeviceIndexFromPriority(0, &index));
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(config->GetPairedDeviceBTAddress(0), addressText(kThirdAddress.data()));
        // No link key in any log line.
        const std::string lines = log.Text();
        // The first eight bytes of the third phone's key, in both cases a hex dump might use.
        // Eight bytes also catch a dump that was cut short.
        for (const char* key : {"5a5a00ff11223344", "5A5A00FF11223344"})
            EXPECT_EQ(lines.find(key), std::string::npos);
    }
}

// Ranked devices come first, each once at its best rank; stored devices that the history does not
// name follow in index order. Index 2 stays empty throughout, as a gap.
TEST_F(PairedDeviceListTest, GapsRepeatsAndShortHistoriesLoseNoDeviceAndRepeatNone)
{
    struct Case {
        const char* profile;
        uint16_t key;
        Bytes history;
        std::vector<unsigned> order; // stored devices 0, 1 and 3
    };
    // The Tolvan row traced: 9 names no record and is skipped, 4 is device 3, and devices 0 and 1
    // are added behind it. In the Marlet row the word 0xFF33 gives 3, 3 and two empty positions.
    const Case cases[] = {
        // Old form: entries 2, 2, 1, 4 (device 1, again, device 0, device 3).
        {"Vorn", 0x02B3, {0x22, 0x14, 0x00, 0x00}, {1, 0, 3}},
        // 2010 form: an entry naming no record (9), then device 3.
        {"Tolvan", 0x02B3, {0, 9, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 1}},
        // ADK2: a history too short to decode ranks nothing.
        {"Fennick", 0x2637, {0x10, 0x32}, {0, 1, 3}},
        // ADK2: device 3, device 3 again, empty positions.
        {"Marlet", 0x2637, {0xFF, 0x33, 0xFF, 0xFF}, {3, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const profiles::Profile& p = profiles::byName(c.profile);
        plug(p);
        ASSERT_TRUE(config->WritePairedDevice(3, kThirdAddress.data(), kThirdLinkKey.data(), 3, 1, "Fourth"));
        setDeviceKey(c.key, c.history);
        PairedDeviceList devices(config.get());
        // The count is 2 although three devices are stored, so the list must not use it as its
        // upper bound.
        EXPECT_EQ(devices.GetNumPairedDevices(), 2u) << "counting stops at the gap";
        std::vector<std::string> expected;
        // The profile describes only the first two phones; index 3 is the one written above.
        for (unsigned i : c.order)
            expected.push_back(i == 3 ? addressText(kThirdAddress.data()) : addressText(p.paired[i].address));
        const std::unique_ptr<TiXmlElement> list = listOf();
        EXPECT_EQ(addresses(*list), expected);

        // Restored, they close up at indices 0 to 2 in that order.
        const std::string text = print(list.get());
        plug(p, "Corvane_00025B0A1B2D");
        EXPECT_TRUE(restore(text));
        // Now the count finds all three, because restoring hands out indices without gaps.
        EXPECT_EQ(PairedDeviceList(config.get()).GetNumPairedDevices(), 3u);
        EXPECT_EQ(addresses(*listOf()), expected);
    }
}

TEST_F(PairedDeviceListTest, BadDevicesAreRefusedAndTheOthersWritten)
{
    plug(profiles::byName("Vorn"));
    const std::string good = print(listOf().get());
    TiXmlDocument doc;
    doc.Parse(good.c_str());
    // Points into doc, which has to outlive it. Each case spoils a copy of doc, so this element is
    // still sound when it serves as the template for the ten devices at the end.
    const TiXmlElement* first = doc.RootElement()->FirstChildElement("Paired_Device");
    const TiXmlElement* second = first->NextSiblingElement("Paired_Device");
    const std::string secondAddress = second->FirstChildElement("Bluetooth_address")->GetText();
    const std::string secondKey = second->FirstChildElement("Link_key")->GetText();

    // The first device spoilt in one child.
    struct Case {
        const char* child;
        const char* text; // null: the child goes
        const char* flag;
    };
    // The values are near misses: a key one digit short, a key with one letter that is no hex
    // digit, a number with a trailing letter, a truth value in the wrong case. The flag is the
    // part of the message that names the bad child.
    const Case cases[] = {
        {"Link_key", "4c960e1f23a56280b739d405ee51c87", "linkKeyValid = 0"},
        {"Link_key", "4c960e1f23a56280b739d405ee51c87g", "linkKeyValid = 0"},
        {"Link_type", "3x", "linkTypeValid = 0"},
        {"Trusted_record", "256", "trustedRecordValid = 0"},
        {"Bluetooth_address", "00:1A:7D", "btAddrValid = 0"},
        {"Hfp_volume", "16", "hfpVolumeValid = 0"},
        {"Hfp_profile_type", "hfp_something", "hfpProfileTypeValid = 0"},
        {"A2dp_profile_selected", "TRUE", "a2dpSelectedValid = 0"},
        {"A2dp_volume", nullptr, "a2dpVolumeValid = 0"},
        {"A2dp_seid", nullptr, "a2dpSeidValid = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.child) + " " + (c.text ? c.text : "missing"));
        TiXmlDocument spoilt(doc);
        TiXmlElement* device = spoilt.RootElement()->FirstChildElement("Paired_Device");
        TiXmlElement* child = device->FirstChildElement(c.child);
        ASSERT_NE(child, nullptr);
        // An element without text has no child node to change, so it gets a new one, which the
        // element then owns. The cast gives both arms of the conditional the type void.
        if (c.text)
            child->FirstChild() ? child->FirstChild()->SetValue(c.text) : (void)child->LinkEndChild(new TiXmlText(c.text));
        else
            device->RemoveChild(child);
        // A fresh device with its own two phones in each round, so leftovers of an earlier restore
        // cannot hide a record that was not cleared.
        plug(profiles::byName("Vorn"), "Corvane_00025B0A1B2D");
        wxString error;
        LogLines log;
        // One refused device makes the whole call return false, even though the other one is
        // written.
        EXPECT_FALSE(restore(print(spoilt.RootElement()), &error));
        // The number is the device's position in the document, not the index it would have been
        // stored at.
        EXPECT_NE(error.find("Failed to restore pskey pairing info for device 0::"), wxString::npos) << error;
        EXPECT_NE(error.find(c.flag), wxString::npos) << error;
        // The next device takes index 0; nothing of the old second phone stays.
        PairedDeviceList devices(config.get());
        EXPECT_EQ(devices.GetNumPairedDevices(), 1u);
        EXPECT_EQ(config->GetPairedDeviceBTAddress(0), secondAddress);
        // The record of index 1. It has to be absent on the device itself, not merely left out of
        // the count.
        EXPECT_FALSE(deviceHas(0x02B5));
        // The second phone was accepted and its key written, and still the key must not turn up in
        // the log.
        EXPECT_EQ(log.Text().find(secondKey), std::string::npos);
    }

    // Ten good devices: the first eight are written.
    TiXmlElement many("Paired_Device_List_v2");
    for (unsigned i = 0; i < 10; ++i) {
        // A copy of the good device under its own address, ending in 00 to 09. InsertEndChild
        // clones it again, so the local one may go at the end of the round.
        TiXmlElement device(*first);
        char address[18];
        snprintf(address, sizeof address, "00:1A:7D:DA:71:%02X", i);
        device.FirstChildElement("Bluetooth_address")->FirstChild()->SetValue(address);
        many.InsertEndChild(device);
    }
    // Too many devices are no error: the two that do not fit are left out and the call still
    // succeeds.
    ASSERT_TRUE(restore(print(&many)));
    EXPECT_EQ(PairedDeviceList(config.get()).GetNumPairedDevices(), 8u);
    EXPECT_EQ(config->GetPairedDeviceBTAddress(7), "00:1A:7D:DA:71:07");
}

TEST_F(PairedDeviceListTest, DongleGatewaysSortedRenumberedAndCheckedAgainstThePincodeTable)
{
    plug(profiles::byName("Dobbin"));
    PairedDeviceList devices(config.get());
    using AG = PairedDeviceList::AGDevice;
    // Compares position by position, so the order of the list counts as well as the fields.
    auto same = [](const std::vector<AG>& a, const std::vector<AG>& b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].address != b[i].address || a[i].profiles != b[i].profiles || a[i].pincode != b[i].pincode ||
                a[i].order != b[i].order)
                return false;
        return true;
    };
    EXPECT_TRUE(same(devices.GetAGDeviceList(), {{"00:1A:7D:DA:71:13", 3, "0000", 1}}));
    // Byte 7 = 0x01: order 1 and no pincode.
    setDeviceKey(0x0291, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13, 0x30, 0x01});
    // An entry has eight bytes: six of address, the profiles in the high half of byte 6 (0x30 is
    // 3), and in byte 7 the pincode's number above the order. Number 0 means no pincode.
    EXPECT_TRUE(same(devices.GetAGDeviceList(), {{"00:1A:7D:DA:71:13", 3, "", 1}}));

    // Pincodes "0000", "1234", "abcd".
    setDeviceKey(0x028B, {0x00, 0x00, 0x12, 0x34, 0xAB, 0xCD});
    {
        LogLines log;
        // Sorted by order, 3, 5, 7 become 1, 2, 3, so the gateway given last lands in the middle.
        // The address with dashes and small letters comes back with colons and capitals.
        ASSERT_TRUE(devices.SetAGDeviceList({{"11:22:33:44:55:66", 1, "1234", 3},
                                             {"aa-bb-cc-dd-ee-ff", 15, "", 7},
                                             {"00:1A:7D:DA:71:13", 3, "abcd", 5}}));
        const std::string lines = log.Text();
        EXPECT_EQ(count(lines, "Fixing up AG order for"), 3u) << lines;
        EXPECT_NE(lines.find("Fixing up AG order for 00:1A:7D:DA:71:13 from 5 to 2"), std::string::npos) << lines;
    }
    // Byte 7 of each entry traced: 0x21 is pincode 2 ("1234") with order 1, 0x32 is pincode 3
    // ("abcd") with order 2, 0x03 is no pincode with order 3.
    EXPECT_EQ(deviceKey(0x0291), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x10, 0x21, 0x00, 0x1A, 0x7D, 0xDA,
                                        0x71, 0x13, 0x30, 0x32, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0xF0, 0x03}));
    EXPECT_TRUE(same(devices.GetAGDeviceList(), {{"11:22:33:44:55:66", 1, "1234", 1},
                                                 {"00:1A:7D:DA:71:13", 3, "abcd", 2},
                                                 {"AA:BB:CC:DD:EE:FF", 15, "", 3}}));
    {
        LogLines log;
        // Orders that already run from 1 without gaps are left alone, so there is no line about
        // fixing them.
        ASSERT_TRUE(devices.SetAGDeviceList({{"11:22:33:44:55:66", 1, "1234", 1}, {"00:1A:7D:DA:71:13", 3, "", 2}}));
        EXPECT_EQ(count(log.Text(), "Fixing up AG order"), 0u);
    }

    // Refused lists write nothing.
    const Bytes kept = deviceKey(0x0291);
    struct Case {
        const char* what;
        std::vector<AG> list;
        const char* message;
    };
    // Some bad entries stand behind a good one: the whole list has to be checked before the first
    // byte is written. The table's pincodes read back in small letters and are compared exactly,
    // so "ABCD" does not match "abcd".
    const Case cases[] = {
        {"an address that is none", {{"11:22:33:44:55:66", 1, "", 1}, {"zz", 1, "", 2}}, "Invalid bdaddr zz"},
        {"a pincode in upper case", {{"11:22:33:44:55:66", 1, "", 1}, {"00:1A:7D:DA:71:13", 1, "ABCD", 2}},
         "Pincode ABCD not found in pincode table"},
        {"a pincode not in the table", {{"11:22:33:44:55:66", 1, "9999", 1}}, "Pincode 9999 not found"},
        {"profiles above 15", {{"11:22:33:44:55:66", 16, "", 1}}, "Invalid profiles value 16"},
        {"nine gateways", std::vector<AG>(9, AG{"11:22:33:44:55:66", 1, "", 1}), "do not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogLines log;
        EXPECT_FALSE(devices.SetAGDeviceList(c.list));
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
        EXPECT_EQ(deviceKey(0x0291), kept);
    }
    EXPECT_EQ(PairedDeviceList::GetPincodeFromBytes(nullptr, 0, 0), "");
    const uint8_t table[3] = {0x12, 0x34, 0x56};
    // The index counts from 0 here, while the number in a gateway entry counts from 1. A pincode
    // takes two bytes, so three bytes hold only one.
    EXPECT_EQ(PairedDeviceList::GetPincodeFromBytes(table, 3, 0), "1234");
    EXPECT_EQ(PairedDeviceList::GetPincodeFromBytes(table, 3, 1), "") << "half a word";
    EXPECT_EQ(PairedDeviceList::GetPincodeFromBytes(table, 3, -1), "");
}

TEST_F(PairedDeviceListTest, DongleDevicesWithoutGatewayOrPincodeAreRestored)
{
    plug(profiles::byName("Dobbin"));
    const std::string phone0 = addressText(profiles::byName("Dobbin").paired[0].address);
    const std::string phone1 = addressText(profiles::byName("Dobbin").paired[1].address);
    // Builds the least that this dongle accepts: an address, key, type, trusted record and an
    // empty name, with the gateway elements spliced in.
    auto device = [](const std::string& address, const std::string& ag) {
        return "<Paired_Device><Bluetooth_address>" + address +
               "</Bluetooth_address><Link_key>00112233445566778899aabbccddeeff</Link_key><Link_type>3</Link_type>"
               "<Trusted_record>1</Trusted_record><Name/>" +
               ag + "</Paired_Device>";
    };
    // One gateway without a pincode, one device without a gateway.
    wxString error;
    // An order of 2 is no error for a single gateway; it is renumbered to 1, as the check below
    // shows. A missing pincode element means no pincode.
    ASSERT_TRUE(restore("<Paired_Device_List_v2>" + device(phone0, "<AG_Order>2</AG_Order><AG_Profiles>3</AG_Profiles>") +
                            device(phone1, "") + "</Paired_Device_List_v2>",
                        &error))
        << error;
    PairedDeviceList devices(config.get());
    EXPECT_EQ(devices.GetNumPairedDevices(), 2u);
    const auto gateways = devices.GetAGDeviceList();
    ASSERT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways[0].address, phone0);
    EXPECT_EQ(gateways[0].pincode, "");
    EXPECT_EQ(gateways[0].order, 1);

    // A gateway entry that says something wrong refuses its device, and the
    // gateway list is then left as it was.
    const Bytes gatewaysBefore = deviceKey(0x0291);
    // Messages are appended, so text left from the first restore would get mixed up with the next.
    error.clear();
    // Order 256 spoils only the first phone, and the second has a sound gateway entry with a known
    // pincode. Even so the gateway list is not replaced by a partial one.
    EXPECT_FALSE(restore("<Paired_Device_List_v2>" + device(phone0, "<AG_Order>256</AG_Order><AG_Profiles>3</AG_Profiles>") +
                             device(phone1, "<AG_Order>1</AG_Order><AG_Profiles>3</AG_Profiles><AG_Pincode>0000</AG_Pincode>") +
                             "</Paired_Device_List_v2>",
                         &error));
    EXPECT_NE(error.find("agEntryValid = 0"), wxString::npos) << error;
    EXPECT_EQ(deviceKey(0x0291), gatewaysBefore);
    // The list object from before still answers correctly, because it reads the device again
    // instead of keeping a copy.
    EXPECT_EQ(devices.GetNumPairedDevices(), 1u);
    EXPECT_EQ(config->GetPairedDeviceBTAddress(0), phone1);
}

TEST_F(PairedDeviceListTest, PreferredA2dpDevice)
{
    const profiles::Profile& vorn = profiles::byName("Vorn");
    plug(vorn);
    PairedDeviceList devices(config.get());
    EXPECT_EQ(devices.GetA2dpPreferredDeviceIndex(), -1) << "an empty key";
    ASSERT_TRUE(devices.SetA2dpPreferredDeviceIndex(1));
    const uint8_t* a = vorn.paired[1].address;
    // The key names the device by address, in the eight-byte form of the CSR family, not by index.
    // Reading the index back means looking the address up among the stored devices.
    EXPECT_EQ(deviceKey(0x225E), (Bytes{0x00, a[3], a[4], a[5], 0x00, a[2], a[0], a[1]}));
    EXPECT_EQ(devices.GetA2dpPreferredDeviceIndex(), 1);
    EXPECT_EQ(devices.GetA2dpPreferredDeviceBTAddress(), addressText(a));
    ASSERT_TRUE(devices.SetA2dpPreferredDeviceBTAddress(addressText(vorn.paired[0].address)));
    EXPECT_EQ(devices.GetA2dpPreferredDeviceIndex(), 0);
    const Bytes kept = deviceKey(0x225E);
    // Neither an index without a record nor an address that is not paired may be stored; both
    // leave the old choice in place.
    EXPECT_FALSE(devices.SetA2dpPreferredDeviceIndex(5));
    EXPECT_FALSE(devices.SetA2dpPreferredDeviceBTAddress("12:34:56:78:9A:BC"));
    EXPECT_EQ(deviceKey(0x225E), kept);
    ASSERT_TRUE(devices.SetA2dpPreferredDeviceBTAddress(""));
    // deviceKey gives the same empty result for an absent key and for one without words, so either
    // way of clearing passes.
    EXPECT_EQ(deviceKey(0x225E), Bytes());
    EXPECT_EQ(devices.GetA2dpPreferredDeviceIndex(), -1);

    // Firmware with the platform flag keeps no such key; firmware without the
    // version-2 format has no preferred device.
    for (const char* name : {"Tolvan", "VornHD"}) {
        // Both refuse even -1, which would only clear the choice. The platform-flag firmware logs
        // one line per attempt, so two, and the older one refuses silently.
        SCOPED_TRACE(name);
        plug(profiles::byName(name));
        PairedDeviceList other(config.get());
        LogLines log;
        for (int index : {-1, 0})
            EXPECT_FALSE(other.SetA2dpPreferredDeviceIndex(index));
        EXPECT_EQ(other.GetA2dpPreferredDeviceIndex(), -1);
        EXPECT_EQ(count(log.Text(), "Bad choice to change a2dp preferred device"), std::string(name) == "Tolvan" ? 2u : 0u);
    }
    // Without a configuration the questions get the answers for "none" instead of going through
    // the null pointer.
    EXPECT_EQ(PairedDeviceList(nullptr).GetA2dpPreferredDeviceIndex(), -1);
    EXPECT_EQ(PairedDeviceList(nullptr).GetNumPairedDevices(), 0u);
}

TEST_F(PairedDeviceListTest, ForgettingADeviceMovesTheOthersDownAndKeepsTheirRanks)
{
    struct Case {
        const char* profile;
        uint16_t history, copy;
        Bytes before;
        unsigned forget;
        Bytes after;
    };
    // Forgetting drops the entry and lowers each higher number by one. Vorn: entries 1, 2, 3 lose
    // the 2 and the 3 becomes 2, giving 0x12. Fennick: 0xF210 reads 0, 1, 2; without device 0 it
    // is 0, 1, stored as 0xFF10.
    const Case cases[] = {
        {"Vorn", 0x02B3, 0x02AF, {0x12, 0x30, 0x00, 0x00}, 1, {0x12, 0x00, 0x00, 0x00}},
        // Device 2 first: forgetting device 0 leaves it first, as device 1.
        {"Tolvan", 0x02B3, 0, {0, 3, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0,
         {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Fennick", 0x2637, 0, {0xF2, 0x10, 0xFF, 0xFF}, 0, {0xFF, 0x10, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const profiles::Profile& p = profiles::byName(c.profile);
        plug(p);
        ASSERT_TRUE(config->WritePairedDevice(2, kThirdAddress.data(), kThirdLinkKey.data(), 3, 1, "Third"));
        setDeviceKey(c.history, c.before);
        // Zero stands for a profile without the second history key; where there is one, both must
        // stay equal.
        if (c.copy)
            setDeviceKey(c.copy, c.before);
        // Read before anything is forgotten, because the record moves from index 2 to index 1.
        const wxString lastName = config->GetPairedDeviceName(2);
        PairedDeviceList devices(config.get());
        // An index without a record is refused and must leave the ranks as they are, since the
        // next step starts from them.
        EXPECT_FALSE(devices.ForgetPairedDevice(3));
        ASSERT_TRUE(devices.ForgetPairedDevice(c.forget));
        EXPECT_EQ(devices.GetNumPairedDevices(), 2u);
        EXPECT_EQ(config->GetPairedDeviceBTAddress(1), addressText(kThirdAddress.data()));
        EXPECT_EQ(config->GetPairedDeviceName(1), lastName);
        EXPECT_EQ(deviceKey(c.history), c.after);
        if (c.copy) {
            EXPECT_EQ(deviceKey(c.copy), c.after);
        }
    }
}

TEST_F(PairedDeviceListTest, DiagnosticsAtTheirLevels)
{
    plug(profiles::byName("Fennick"));
    unsigned index = 0;
    {
        // At this level both calls must stay silent. The block ends the first capture before the
        // second one redirects the log again.
        LogLines log(CVLogLevel::Info);
        ASSERT_TRUE(config->GetPairedDeviceIndexFromPriority(0, &index));
        readKey(e_psKey_FirmwareVersion);
        EXPECT_EQ(log.Text(), "") << "the history dump and the timings are debug output";
    }
    LogLines log(CVLogLevel::Debug);
    ASSERT_TRUE(config->GetPairedDeviceIndexFromPriority(1, &index));
    readKey(e_psKey_FirmwareVersion);
    const std::string lines = log.Text();
    // One question about a rank decodes and prints all eight positions, not just the one asked
    // for.
    EXPECT_EQ(count(lines, ":: debug: deviceConnectionHistory["), 8u) << lines;
    // 15 is the mark of an empty position, as no more than the profile's few devices are ranked.
    // The line break makes sure that the number ends there.
    EXPECT_NE(lines.find("deviceConnectionHistory[7] = 15\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find(":: debug: CVDevice::ReadPSKeyBytes "), std::string::npos) << lines;
}

TEST_F(PairedDeviceListTest, WritesUnderTheCallersUsbLock)
{
    plug(profiles::byName("Vorn"));
    UsbApiLock* lock = UsbApiCreateLock("test");
    ASSERT_NE(lock, nullptr);
    const uint8_t number[4] = {0x00, 0x01, '7', 0x00};
    // Passes the lock that the caller already holds, where a null pointer is given otherwise. The
    // caller still owns the lock after the call and frees it.
    EXPECT_TRUE(config->WritePSKeyBytes(e_psKey_StoredNumber, number, 4, lock));
    UsbApiFreeLock(lock);
    // This is the raw write: the four bytes arrive as given, without the fill to 22 bytes that
    // SetStoredNumber adds.
    EXPECT_EQ(deviceKey(0x02AD), Bytes(number, number + 4));
}
