/*
 * Checks the text forms of a key list: "&" lines parsed into records, records written back as such
 * lines, and key names looked up in a second text of "?" lines and comments. Reading tests build a
 * CVPSKeyInfoList from a text, flatten it with KeysOf and compare the result, while lines that
 * were refused are checked through the list of ignored lines. Writing tests compare exact text or
 * feed the output to a new list, so reader and writer must agree on one format. Each test builds
 * its own lists, so their order does not matter.
 */
#include "usb/CVPSKeyInfoList.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A detached copy of a record's address and bytes, so that whole lists compare with ==. Line
// number and error text are not part of the comparison.
struct Key {
    unsigned int address;
    Bytes bytes;
    bool operator==(const Key& o) const { return address == o.address && bytes == o.bytes; }
};

// Lets a failed comparison print keys readably; it has to stay in the namespace of Key for the
// test library to find it. Key 0x0001 with bytes 00 12 prints as "1: 0 12".
std::ostream& operator<<(std::ostream& os, const Key& k)
{
    os << std::hex << k.address << ":";
    for (unsigned char b : k.bytes)
        os << " " << int(b);
    return os;
}

std::vector<Key> KeysOf(const CVPSKeyInfoList& list)
{
    std::vector<Key> keys;
    for (unsigned int i = 0; i < list.GetListSize(); ++i) {
        const CVPSKeyInfo* r = list.GetElement(i);
        const unsigned char* d = r->GetData();
        // GetData may be null, for an error record or one without bytes, and then an empty value
        // is stored. The two kinds therefore look alike here.
        keys.push_back({r->GetAddress(), d ? Bytes(d, d + r->GetNumBytes()) : Bytes()});
    }
    return keys;
}

std::vector<unsigned int> IgnoredLineNumbers(const CVPSKeyInfoList& list)
{
    std::vector<unsigned int> lines;
    for (const auto& ignored : list.GetIgnoredLines())
        lines.push_back(ignored.lineNumber);
    return lines;
}

wxString ReadFixture(const char* name)
{
    // Binary mode keeps carriage returns on every platform, which the CRLF checks need. A file
    // that cannot be opened yields an empty text, so the caller's checks fail rather than this
    // function.
    std::ifstream in(std::string(PSKEYS_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return wxString::FromUTF8(text.str());
}

// One line at a time: either the key it gives or the reason it is ignored.
// Lines that are not "&" lines are neither kept nor reported.
TEST(PSRReading, LineRules)
{
    // The refused cases also fix the order of the checks. In "0012\t3456" the tab is not dropped
    // as blanks are, which leaves nine characters, so the odd length is reported before the bad
    // digit. "-1" has an even length and parses as a number, so only the byte range refuses it.
    // For "&1=12" the four characters taken as the key number are "1=12".
    const struct {
        const char* line;
        bool gives;  // a record
        Key key;
        const char* reason;  // when ignored; null: silently skipped
    } cases[] = {
        {"&0001 = 0012 3456", true, {0x0001, {0x00, 0x12, 0x34, 0x56}}, nullptr},
        {"&0001 = 00 12", true, {0x0001, {0x00, 0x12}}, nullptr},
        {"&0001=0012", true, {0x0001, {0x00, 0x12}}, nullptr},
        {"&0001=", true, {0x0001, {}}, nullptr},
        {"&00AB = FFee", true, {0x00AB, {0xFF, 0xEE}}, nullptr},
        {"&0001 = 0012 34", true, {0x0001, {0x00, 0x12, 0x34}}, nullptr},
        {"  &0002 = 0102\r", true, {0x0002, {0x01, 0x02}}, nullptr},
        {"&0x1f = 01", true, {0x001F, {0x01}}, nullptr},  // a "0x" prefix belongs to the number
        {"&+001 = 01", true, {0x0001, {0x01}}, nullptr},  // so does a plus sign
        {"&1=12", false, {}, "key number is not four hexadecimal digits"},
        {"&", false, {}, "key number is not four hexadecimal digits"},
        {"&00g1 = 0012", false, {}, "key number is not four hexadecimal digits"},
        {"&-001 = 0012", false, {}, "key number does not fit 16 bits"},
        {"&0001\t= 0012", false, {}, "no \"=\" after the key number"},
        {"&0001 0012", false, {}, "no \"=\" after the key number"},
        {"&0001=123", false, {}, "odd number of characters in the value"},
        {"&0001=12zz", false, {}, "value is not pairs of hexadecimal digits"},
        {"&0001 = 0012 3456 // name", false, {}, "value is not pairs of hexadecimal digits"},
        {"&0001 = 0012\t3456", false, {}, "odd number of characters in the value"},
        {"&0001 = -1", false, {}, "value holds a byte outside 00 to ff"},
        {"// &0001 = 0012", false, {}, nullptr},
        {"PSKEY dump", false, {}, nullptr},
        {"   ", false, {}, nullptr},
    };
    for (const auto& c : cases) {
        CVPSKeyInfoList list{wxString(c.line)};
        if (c.gives) {
            EXPECT_EQ(KeysOf(list), std::vector<Key>{c.key}) << c.line;
            EXPECT_EQ(list.GetElement(0)->GetLine(), 1u) << c.line;
            EXPECT_TRUE(list.GetIgnoredLines().empty()) << c.line;
        } else {
            EXPECT_EQ(list.GetListSize(), 0u) << c.line;
            if (c.reason) {
                // Must be fatal because the next checks index element 0; a failure here also ends
                // the remaining cases.
                ASSERT_EQ(list.GetIgnoredLines().size(), 1u) << c.line;
                EXPECT_EQ(list.GetIgnoredLines()[0].reason, c.reason) << c.line;
                EXPECT_EQ(list.GetIgnoredLines()[0].lineNumber, 1u);
            } else {
                EXPECT_TRUE(list.GetIgnoredLines().empty()) << c.line;
            }
        }
    }
}

TEST(PSRReading, WholeDumpWithCommentsCRLFAndNoFinalLineFeed)
{
    CVPSKeyInfoList list(ReadFixture("headset.psr"));
    EXPECT_TRUE(list.GetIgnoredLines().empty());
    ASSERT_EQ(list.GetListSize(), 6u);
    EXPECT_EQ(KeysOf(list)[0], (Key{0x0001, {0x00, 0xA5, 0x5B, 0x00, 0x00, 0x02, 0x00, 0x00}}));
    EXPECT_EQ(KeysOf(list)[3], (Key{0x0292, {0x58, 0x32, 0x02, 0x05, 0x04, 0x23, 0x10, 0x06, 0x28, 0x10, 0x00, 0x00}}));
    // The last line has no line feed and is still read whole.
    const CVPSKeyInfo* last = list.GetElement(5);
    EXPECT_EQ(last->GetAddress(), 0x25E6u);
    EXPECT_EQ(last->GetNumBytes(), 18u);
    EXPECT_EQ(last->GetData()[17], 0x09);
}

TEST(PSRReading, IgnoredKeyLinesAreReportedWithLineNumbers)
{
    const wxString psr =
        "// header\n"
        "&0001 = 0012\n"
        "\n"
        "&0002 = 0012 // trailing note\n"
        "&-001 = 0034\n"
        "// &0003 = 1234\n"
        "&0004 = 0056\r\n"
        "&0005\t= 0078";
    CVPSKeyInfoList list(psr);
    EXPECT_EQ(KeysOf(list), (std::vector<Key>{{0x0001, {0x00, 0x12}}, {0x0004, {0x00, 0x56}}}));
    EXPECT_EQ(IgnoredLineNumbers(list), (std::vector<unsigned int>{4, 5, 8}));
    EXPECT_EQ(list.GetIgnoredLines()[1].Describe(), "line 5: key number does not fit 16 bits");
}

TEST(PSRList, LookupsAndOwnership)
{
    CVPSKeyInfoList list;
    const unsigned char first[] = {1, 2}, second[] = {3, 4};
    list.Append(new CVPSKeyInfo(0x10, 2, first));
    list.Append(new CVPSKeyInfo(0x10, 2, second));
    // A null record is skipped, so four calls leave three elements. The appended records are not
    // deleted here; the list takes them over.
    list.Append(nullptr);
    list.Append(new CVPSKeyInfo(0x11, "read failed"));
    ASSERT_EQ(list.GetListSize(), 3u);
    EXPECT_EQ(list.GetElement(3), nullptr);
    // Two records share address 0x10; both stay in the list, and the lookup returns the one
    // appended first.
    EXPECT_EQ(list.GetElementForAddress(0x10)->GetData()[0], 1);
    EXPECT_EQ(list.GetElementForAddress(0x12), nullptr);
    EXPECT_STREQ(list.GetElementForAddress(0x11)->GetError(), "read failed");
    EXPECT_EQ(list.GetElementForAddress(0x11)->GetNumBytes(), 0u);
    EXPECT_EQ(list.GetElement(0)->GetError(), nullptr);

    // A length of 4 without data counts as 0, so a loop bounded by GetNumBytes never reads through
    // the null pointer.
    CVPSKeyInfo empty(0x20, 4, nullptr);
    EXPECT_EQ(empty.GetNumBytes(), 0u);
    EXPECT_EQ(empty.GetData(), nullptr);
}

TEST(PSRWriting, ExactTextForGoodOddAndErrorRecords)
{
    CVPSKeyInfoList list;
    const unsigned char value[] = {0x00, 0x12, 0x34, 0x56}, odd[] = {0x01, 0x02, 0x03};
    list.Append(new CVPSKeyInfo(0x0001, 4, value));
    list.Append(new CVPSKeyInfo(0x02BE, "no answer"));
    list.Append(new CVPSKeyInfo(0x0003, 3, odd));
    list.Append(new CVPSKeyInfo(0x0004, 0, nullptr));
    bool anyError = false;
    // Bytes are written in groups of two, so three bytes give "0102 03". The error record's key
    // line is commented out, which keeps it from being read back as an empty value.
    EXPECT_EQ(list.GetPSRFormat(nullptr, &anyError),
              "// \n&0001 = 0012 3456\n"
              "// \n// no answer\n// &02be =\n"
              "// \n&0003 = 0102 03\n"
              "// \n&0004 =\n");
    EXPECT_TRUE(anyError);

    CVPSKeyInfoList good;
    good.Append(new CVPSKeyInfo(0x0001, 4, value));
    // Starts as true to show that the writer clears the flag when no record has an error.
    anyError = true;
    good.GetPSRFormat(nullptr, &anyError);
    EXPECT_FALSE(anyError);
}

// An error text with a line break must not bring a live key line into the dump.
TEST(PSRWriting, ErrorTextStaysCommentedOut)
{
    CVPSKeyInfoList list;
    list.Append(new CVPSKeyInfo(0x0002, "timeout\n&0001 = dead\r\n&0005 = beef"));
    wxString psr = list.GetPSRFormat(nullptr, nullptr);
    CVPSKeyInfoList back(psr);
    EXPECT_EQ(back.GetListSize(), 0u) << psr;
    // Also empty, since a piece of the error text that began a line with "&" could be refused
    // instead of giving a record.
    EXPECT_TRUE(back.GetIgnoredLines().empty());
}

TEST(PSRWriting, RoundTripOfRandomListsLeavesOutErrorRecords)
{
    // The fixed seed repeats the same lists on each run, so a reported round number can be
    // reproduced.
    std::mt19937 random(1234);
    const wxString psq = ReadFixture("headset.psq");
    for (int round = 0; round < 200; ++round) {
        CVPSKeyInfoList list;
        std::vector<Key> expected;
        int count = random() % 12;
        for (int i = 0; i < count; ++i) {
            unsigned int address = random() % 0x10000;
            if (random() % 5 == 0) {
                list.Append(new CVPSKeyInfo(address, "read failed: \"status -94\""));
                continue;
            }
            // Lengths run from 0 to 19, covering empty and odd values. Addresses may repeat, so
            // order and duplicates must survive too.
            Bytes bytes(random() % 20);
            for (auto& b : bytes)
                b = static_cast<unsigned char>(random());
            list.Append(new CVPSKeyInfo(address, static_cast<unsigned int>(bytes.size()), bytes.data()));
            expected.push_back({address, bytes});
        }
        // Written once without names and once with them: the name comments must not change what is
        // read back.
        for (const wxString* names : {static_cast<const wxString*>(nullptr), &psq}) {
            CVPSKeyInfoList back(list.GetPSRFormat(names, nullptr));
            EXPECT_EQ(KeysOf(back), expected) << "round " << round;
            EXPECT_TRUE(back.GetIgnoredLines().empty());
        }
    }
}

TEST(PSQNames, CommentBeforeKeyLineNamesTheKey)
{
    const wxString psq =
        "?0005\n"
        "//   Bluetooth address  \r\n"
        "\r\n"
        "?0001\r\n"
        "?0002\n"
        "//\n"
        "?0003 = 0000\n"
        "// name\n"
        "?-001\n";
    // Left empty on purpose: names come from the text passed in, not from the list's records.
    CVPSKeyInfoList list;
    const struct {
        unsigned int key;
        const char* name;
    } cases[] = {
        {0x0005, ""},                   // no comment before it in the whole text
        {0x0001, "Bluetooth address"},  // blank line between comment and key line
        {0x0002, "Bluetooth address"},  // follows another key line: the earlier comment
        {0x0003, ""},                   // an empty comment
        {0x0004, ""},                   // not listed
        {0xFFFFFFFF, ""},               // a signed key line names no key
    };
    for (const auto& c : cases)
        EXPECT_EQ(list.GetKeyNameFromAddress(c.key, &psq), c.name) << c.key;
    EXPECT_EQ(list.GetKeyNameFromAddress(0x0001, nullptr), "");
}

TEST(PSQNames, AppliedToADump)
{
    CVPSKeyInfoList dump(ReadFixture("headset.psr"));
    const wxString psq = ReadFixture("headset.psq");
    wxString psr = dump.GetPSRFormat(&psq, nullptr);
    // Records keep the dump's order, so 01ab follows 0292, and a key without a name still gets a
    // bare comment line.
    EXPECT_EQ(psr,
              "// PSKEY_BDADDR\n&0001 = 00a5 5b00 0002 0000\n"
              "// PSKEY_DEVICE_NAME\n&0108 = 0043 006f 0072 0076 0061 006e 0065\n"
              "// PSKEY_USR10\n&028a = 0001 0000 0002 0000 0003 0000 0004 0000 0005\n"
              "// PSKEY_USR18\n&0292 = 5832 0205 0423 1006 2810 0000\n"
              "// PSKEY_USR18\n&01ab = 0001\n"
              "// \n&25e6 = 0001 0002 0003 0004 0005 0006 0007 0008 0009\n");
}

}  // namespace
