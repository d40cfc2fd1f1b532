// App collections: phone-number coding, the app and phonebook tables of
// contents, the registry, download lists, and the collections read from a
// store and listed as XML.
#include "sync/DefaultAppCollection.h"
#include "sync/PhonebookAppCollection.h"
#include "TestFlash.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <string>

namespace {

const FlashGeometry kGeometry(128, 0x10000);

// The document owns its nodes and dies on return, so the caller gets a clone of the root element.
// Text without a root yields null. A parse error is recorded as a failure, but the test goes on.
std::unique_ptr<TiXmlElement> Xml(const char* text)
{
    TiXmlDocument doc;
    doc.Parse(text);
    EXPECT_FALSE(doc.Error()) << doc.ErrorDesc() << ": " << text;
    return std::unique_ptr<TiXmlElement>(doc.RootElement() ? static_cast<TiXmlElement*>(doc.RootElement()->Clone()) : nullptr);
}

std::string Print(const TiXmlElement& e)
{
    TiXmlPrinter p;
    // Stream printing drops indentation and line breaks, so a listing becomes one string in which
    // long fragments can be searched.
    p.SetStreamPrinting();
    e.Accept(&p);
    return p.Str();
}

std::string Hex(const unsigned char* b, unsigned int n)
{
    return FlashAppCollection::HexBytes(b, n);
}

// Makes a recognisable digest for a seed: seed 1 gives the hex bytes 10, 11 up to 1f, seed 5 gives
// 50 to 5f. The cast keeps the low byte, so seeds that differ by 16 would give equal digests.
unsigned char Md5Byte(unsigned int seed, unsigned int i) { return (unsigned char)(seed * 16 + i); }

std::string Md5Text(unsigned int seed)
{
    unsigned char md5[16];
    for (unsigned int i = 0; i < 16; ++i)
        md5[i] = Md5Byte(seed, i);
    return Hex(md5, 16);
}

// A table of containers (not on flash) for the byte builders.
struct Table {
    // Add appends entries made with new and nothing in this file deletes them. This list is built
    // with true, whereas the lists that merely collect a collection's entries are built with
    // false.
    AppendContainerInfoList list{true};
    void Add(unsigned int id, unsigned int start, unsigned int length, const char* name = "", int md5Seed = -1,
             unsigned int dlLength = 0)
    {
        // A seed of zero or more builds an entry with download data, the length and digest by
        // which phonebook tracks are matched. The default of -1 builds an entry without it, and
        // dlLength is then ignored.
        if (md5Seed >= 0) {
            unsigned char md5[16];
            for (unsigned int i = 0; i < 16; ++i)
                md5[i] = Md5Byte((unsigned int)md5Seed, i);
            FlashContainersMetadata md(id, 1, 0, name, dlLength, md5);
            list.Append(new AppendContainerInfo(start, length, md));
        } else {
            list.Append(new AppendContainerInfo(start, length, id, 1, 0, name, nullptr));
        }
    }
};

} // namespace

TEST(AppXmlNumbers, BaseDetectionWholeTextAndRange)
{
    // The prefix picks the base: 0x1F is 31 and 017 is octal 15, which is why 08 is refused.
    // 4294967295 is the largest accepted value; one more is refused instead of wrapping to 0.
    // Signs, leading blanks and trailing characters make the whole text invalid.
    struct {
        const char* text;
        bool ok;
        unsigned int value;
    } cases[] = {
        {"10", true, 10}, {"0x1F", true, 31}, {"017", true, 15}, {"0", true, 0},
        {"4294967295", true, 0xFFFFFFFF}, {"4294967296", false, 0}, {"0x100000000", false, 0},
        {"-1", false, 0}, {"+1", false, 0}, {" 1", false, 0}, {"12a", false, 0}, {"0x", false, 0},
        {"", false, 0}, {"08", false, 0},
    };
    for (const auto& c : cases) {
        // Starts from a value that no case expects, so a call that reports success without storing
        // a result is caught.
        unsigned int v = 12345;
        EXPECT_EQ(FlashAppCollection::ParseNumber(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_FALSE(FlashAppCollection::ParseNumber(nullptr, nullptr));
    unsigned int v = 0;
    // ParseDecimal has no base prefixes, so 0x10 fails at the x. 3000000000 lies above the signed
    // 32-bit range and must survive both parsing and printing as unsigned.
    EXPECT_FALSE(FlashAppCollection::ParseDecimal("0x10", &v));
    EXPECT_TRUE(FlashAppCollection::ParseDecimal("3000000000", &v));
    EXPECT_EQ(FlashAppCollection::UIntText(3000000000u), "3000000000");
}

TEST(PhoneNumbers, CodingTable)
{
    // Four characters make one 16-bit word, the first in the lowest nibble, and the word is stored
    // high byte first. Plus is coded as a, unused places as b, and blanks and brackets are
    // dropped. So +155 becomes 55 1a and 5123 becomes 32 15. Fifteen characters are accepted,
    // which leaves at least one b at the end.
    struct {
        const char* number;
        bool ok;
        const char* bytes;
        const char* readBack;
    } cases[] = {
        {"+1 (555) 123", true, "551a3215bbbbbbbb", "+1555123"},
        {nullptr, true, "bbbbbbbbbbbbbbbb", ""},
        {"", true, "bbbbbbbbbbbbbbbb", ""},
        {"123456789012345", true, "432187652109b543", "123456789012345"},
        {"+12345678901234", true, "321a76541098b432", "+12345678901234"},
        {"+123456789012345", false, "bbbbbbbbbbbbbbbb", ""},   // 16 characters: would be cut
        {"1234567890123456", false, "bbbbbbbbbbbbbbbb", ""},
    };
    for (const auto& c : cases) {
        unsigned char b[8];
        EXPECT_EQ(PhonebookAppCollection::GetPhoneNumberBytes(b, c.number), c.ok) << (c.number ? c.number : "null");
        // The bytes are checked for refused numbers too: all eight are set to filler, so reading
        // them back gives an empty text and not part of the number.
        EXPECT_EQ(Hex(b, 8), c.bytes) << (c.number ? c.number : "null");
        EXPECT_EQ(PhonebookAppCollection::GetPhoneNumberText(b), c.readBack);
    }
}

TEST(AppTOC, BytesFromEntries)
{
    Table t;
    // Two containers share the name Menu on purpose, so that a lookup by that name alone is
    // ambiguous while a lookup by ID still works.
    t.Add(1025, 0x7F0000, 0x10000, "Intro");
    t.Add(1026, 0x7E0000, 0x123, "Menu");
    t.Add(1027, 0x7D0000, 0x10, "Menu");
    // A slot takes six bytes, a 3-byte start address and a 3-byte length, both high byte first.
    // Intro at 0x7F0000 with length 0x10000 becomes 7f0000 010000. Slots may come in any order in
    // the XML, but a gap, a repeated slot or an entry that can't be resolved to one container
    // refuses the whole table.
    struct {
        const char* what;
        const char* xml;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"by id and by unique name", "<AppTOCentries><Entry><slot>1</slot><ID>1025</ID></Entry>"
                                     "<Entry><slot>0</slot><friendlyName>Intro</friendlyName></Entry></AppTOCentries>",
         true, "7f00000100007f0000010000"},
        {"slot 132", "<AppTOCentries><Entry><slot>0</slot><ID>1026</ID></Entry></AppTOCentries>", true,
         "7e0000000123"},
        {"slot 133", "<AppTOCentries><Entry><slot>133</slot><ID>1025</ID></Entry></AppTOCentries>", false, ""},
        {"gap between slots", "<AppTOCentries><Entry><slot>0</slot><ID>1025</ID></Entry>"
                              "<Entry><slot>5</slot><ID>1026</ID></Entry></AppTOCentries>", false, ""},
        {"slot twice", "<AppTOCentries><Entry><slot>0</slot><ID>1025</ID></Entry>"
                       "<Entry><slot>0</slot><ID>1026</ID></Entry></AppTOCentries>", false, ""},
        {"unknown id", "<AppTOCentries><Entry><slot>0</slot><ID>999</ID></Entry></AppTOCentries>", false, ""},
        {"ambiguous name", "<AppTOCentries><Entry><slot>0</slot><friendlyName>Menu</friendlyName></Entry></AppTOCentries>",
         false, ""},
        {"neither id nor name", "<AppTOCentries><Entry><slot>0</slot></Entry></AppTOCentries>", false, ""},
    };
    for (const auto& c : cases) {
        auto e = Xml(c.xml);
        unsigned int n = 0;
        // The result is an array the caller must free with delete[], or null on refusal; n
        // receives its size in bytes.
        std::unique_ptr<unsigned char[]> b(DefaultAppCollection::CreateTOCBytesFromListElem(e.get(), t.list, &n));
        EXPECT_EQ(b != nullptr, c.ok) << c.what;
        if (b) {
            EXPECT_EQ(Hex(b.get(), n), c.bytes) << c.what;
            // Bytes -> element -> bytes gives the same table of contents.
            std::unique_ptr<TiXmlElement> back(DefaultAppCollection::CreateTOCElemFromBytes(b.get(), n, t.list));
            ASSERT_TRUE(back) << c.what;
            unsigned int n2 = 0;
            // The container 1026 case also shows that the rebuilt element identifies its container
            // by ID: the name Menu alone would be refused as ambiguous.
            std::unique_ptr<unsigned char[]> b2(DefaultAppCollection::CreateTOCBytesFromListElem(back.get(), t.list, &n2));
            ASSERT_TRUE(b2);
            EXPECT_EQ(Hex(b2.get(), n2), c.bytes) << c.what;
        }
    }
    // Start 0x120000 with length 1 matches no container in the table, so the result is null and
    // not an element with an unresolved entry.
    unsigned char unknown[6] = {0x12, 0, 0, 0, 0, 1};
    EXPECT_EQ(DefaultAppCollection::CreateTOCElemFromBytes(unknown, 6, t.list), nullptr);
}

TEST(AppRegistry, CompactDocumentWithTerminator)
{
    auto root = Xml("<orbitaApps>\n  <app name=\"x\">\n    <v>1</v>\n  </app>\n</orbitaApps>");
    unsigned int n = 0;
    std::unique_ptr<unsigned char[]> b(DefaultAppCollection::GetBytesForXMLDocWithRootElem(*root, &n));
    // The string is built from the reported size, not up to the first zero byte, so the comparison
    // also proves that n counts the terminator. The blanks between the source elements must be
    // gone.
    std::string text(reinterpret_cast<const char*>(b.get()), n);
    EXPECT_EQ(text, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>"
                                "<orbitaApps><app name=\"x\"><v>1</v></app></orbitaApps>") + '\0');
}

TEST(PhonebookTOC, ParsingRefusesShortAndOverrunningData)
{
    Table t;
    t.Add(1030, 0x7F0000, 0x100, "", 1, 0x100);
    // The data starts with a 2-byte version, which must be 2, and a 2-byte entry count. An entry
    // is 12 bytes: 8 for the number, a 3-byte offset to its track list and a 1-byte track count.
    // In the track list case the offset 16 is exactly the end of the data, so the one promised
    // track has no bytes. The last case combines the largest offset with the largest count, to
    // test the range sum.
    struct {
        const char* what;
        std::vector<unsigned char> bytes;
    } bad[] = {
        {"empty", {}},
        {"two bytes", {0, 2}},
        {"three bytes", {0, 2, 0}},
        {"version 1", {0, 1, 0, 0}},
        {"entry beyond the data", {0, 2, 0, 1, 0xBB, 0xBB, 0xBB, 0xBB}},
        {"track list beyond the data", {0, 2, 0, 1, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0, 0, 16, 1}},
        {"list offset huge", {0, 2, 0, 1, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xFF, 0xFF, 0xFF, 255}},
    };
    for (const auto& c : bad) {
        // An exact-size heap copy lets the sanitizer see any read past the end.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        // The empty case passes null with size 0, so the size has to be tested before the header
        // is read.
        EXPECT_EQ(PhonebookAppCollection::CreateTOCElemFromBytes(c.bytes.empty() ? nullptr : copy.get(),
                                                                 (unsigned int)c.bytes.size(), t.list),
                  nullptr)
            << c.what;
    }
    // A header with zero entries is a valid, empty phonebook. It gives an element without
    // children, which callers can tell apart from the null of a parse failure.
    unsigned char empty[4] = {0, 2, 0, 0};
    std::unique_ptr<TiXmlElement> none(PhonebookAppCollection::CreateTOCElemFromBytes(empty, 4, t.list));
    ASSERT_TRUE(none);
    EXPECT_EQ(Print(*none), "<AppTOCentries />");
}

TEST(PhonebookTOC, BuildAndReadBack)
{
    Table t;
    t.Add(1030, 0x7F0000, 0x100, "", 1, 0x100);
    // The stored length 0x200 differs from the downloaded length 0x180 here. Tracks are looked up
    // by the downloaded length and digest, but the table of contents records the stored length.
    t.Add(1031, 0x7E0000, 0x200, "", 2, 0x180);
    t.Add(1032, 0x7D0000, 0x300, "named", 3, 0x300); // named containers are not tracks
    std::string xml = "<app><PhoneBookAudioEntry phoneNumber=\"+1 (555) 123\">"
                      "<Track sizeInBytes=\"256\" md5sum=\"" + Md5Text(1) + "\"/>"
                      "<Track sizeInBytes=\"0x180\" md5sum=\"" + Md5Text(2) + "\"/></PhoneBookAudioEntry>"
                      "<PhoneBookAudioEntry phoneNumber=\"0\"><Track sizeInBytes=\"384\" md5sum=\"" + Md5Text(2) + "\"/>"
                      "</PhoneBookAudioEntry></app>";
    auto app = Xml(xml.c_str());
    unsigned int n = 0;
    std::unique_ptr<unsigned char[]> b(PhonebookAppCollection::CreateTOCBytes(app.get(), t.list, &n, true));
    ASSERT_TRUE(b);
    // The header and two 12-byte entries take 4 + 2 * 12 = 28 bytes, so the first track list
    // starts at 0x1c. Its two tracks take 6 bytes each, which puts the second list at 28 + 12 =
    // 40, or 0x28. The track written as 384 and the one written as 0x180 are the same container,
    // so both get 7e0000 000200.
    EXPECT_EQ(Hex(b.get(), n), "00020002"
                               "551a3215bbbbbbbb00001c02"
                               "bbb0bbbbbbbbbbbb00002801"
                               "7f00000001007e0000000200"
                               "7e0000000200");
    std::unique_ptr<TiXmlElement> parsed(PhonebookAppCollection::CreateTOCElemFromBytes(b.get(), n, t.list));
    ASSERT_TRUE(parsed);
    const TiXmlElement* first = parsed->FirstChildElement("PhoneBookAudioEntry");
    ASSERT_TRUE(first);
    EXPECT_STREQ(first->Attribute("phoneNumber"), "+1555123");
    const TiXmlElement* track = first->FirstChildElement("Track");
    ASSERT_TRUE(track);
    // The index and the ID were not in the source XML: the index is the position in the track
    // list, counted from 0, and the ID comes from the container at the recorded address.
    EXPECT_STREQ(track->Attribute("index"), "0");
    EXPECT_STREQ(track->Attribute("ID"), "1030");
    EXPECT_STREQ(track->Attribute("sizeInBytes"), "256");
    EXPECT_EQ(track->Attribute("md5sum"), Md5Text(1));
    // The parsed form builds the same bytes again.
    unsigned int n2 = 0;
    std::unique_ptr<unsigned char[]> b2(PhonebookAppCollection::CreateTOCBytes(parsed.get(), t.list, &n2, true));
    ASSERT_TRUE(b2);
    EXPECT_EQ(Hex(b2.get(), n2), Hex(b.get(), n));
}

TEST(PhonebookTOC, RefusesWhatCannotBeRecorded)
{
    Table t;
    t.Add(1030, 0x7F0000, 0x100, "", 1, 0x100);
    std::string track = "<Track sizeInBytes=\"256\" md5sum=\"" + Md5Text(1) + "\"/>";
    // The track count is stored in a single byte, so 256 tracks would be recorded as 0. Repeating
    // one track is allowed, which lets a single container serve both limits.
    std::string tracks256;
    for (int i = 0; i < 256; ++i)
        tracks256 += track;
    std::string tracks255;
    for (int i = 0; i < 255; ++i)
        tracks255 += track;
    // Size and digest must both match: the last case has the right digest but 257 instead of 256
    // bytes. One bad track or number refuses the whole phonebook instead of being skipped.
    struct {
        const char* what;
        std::string xml;
        bool ok;
    } cases[] = {
        {"255 tracks", "<a><PhoneBookAudioEntry phoneNumber=\"1\">" + tracks255 + "</PhoneBookAudioEntry></a>", true},
        {"256 tracks", "<a><PhoneBookAudioEntry phoneNumber=\"1\">" + tracks256 + "</PhoneBookAudioEntry></a>", false},
        {"16-digit number", "<a><PhoneBookAudioEntry phoneNumber=\"+123456789012345\">" + track + "</PhoneBookAudioEntry></a>", false},
        {"track without md5", "<a><PhoneBookAudioEntry phoneNumber=\"1\"><Track sizeInBytes=\"256\"/></PhoneBookAudioEntry></a>", false},
        {"track not on flash", "<a><PhoneBookAudioEntry phoneNumber=\"1\"><Track sizeInBytes=\"257\" md5sum=\"" + Md5Text(1) +
                                   "\"/></PhoneBookAudioEntry></a>", false},
    };
    for (const auto& c : cases) {
        auto app = Xml(c.xml.c_str());
        unsigned int n = 0;
        std::unique_ptr<unsigned char[]> b(PhonebookAppCollection::CreateTOCBytes(app.get(), t.list, &n, true));
        EXPECT_EQ(b != nullptr, c.ok) << c.what;
    }
}

TEST(DownloadLists, FromAppXml)
{
    // The slots refer to one container by ID, one by name, and one named Missing that has no
    // Container element. The Menu container has no ID and an unreadable digest. Both tracks have
    // the same size, digest and version but different files, which makes them duplicates later on.
    std::string xml =
        "<app><AppTOC><AppType>default</AppType><AppTOCentries>"
        "<Entry><slot>0</slot><ID>1025</ID></Entry><Entry><slot>1</slot><friendlyName>Menu</friendlyName></Entry>"
        "<Entry><slot>2</slot><friendlyName>Missing</friendlyName></Entry></AppTOCentries></AppTOC>"
        "<Container><ID>1025</ID><URL lengthInBytes=\"100\" md5sum=\"" + Md5Text(3) + "\">http://h/intro</URL>"
        "<majorVersion>2</majorVersion><minorVersion>0x10</minorVersion><friendlyName>Intro</friendlyName></Container>"
        "<Container><URL md5sum=\"zz\">http://h/menu</URL><majorVersion>1</majorVersion><minorVersion>0</minorVersion>"
        "<friendlyName>Menu</friendlyName></Container>"
        "<PhoneBookAudioEntry phoneNumber=\"1\"><Track file=\"http://h/a.wav\" sizeInBytes=\"10\" md5sum=\"" + Md5Text(4) +
        "\" majorVersion=\"1\" minorVersion=\"0\"/><Track file=\"http://h/b.wav\" sizeInBytes=\"10\" md5sum=\"" + Md5Text(4) +
        "\" majorVersion=\"1\" minorVersion=\"0\"/></PhoneBookAudioEntry></app>";
    auto app = Xml(xml.c_str());
    FlashContainersMetadataList items(true);
    wxArrayString urls;
    ASSERT_TRUE(DefaultAppCollection::AddToDownloadList(app.get(), &items, &urls));
    // The slot named Missing adds no item and is no error. An item and its URL share the same
    // index in the two lists.
    ASSERT_EQ(items.GetCount(), 2u);
    EXPECT_EQ(items[0]->GetID(), 1025u);
    EXPECT_EQ(items[0]->GetMinVer(), 16u);
    unsigned int len = 0;
    unsigned char md5[16];
    ASSERT_TRUE(items[0]->GetDLmd5sumLen(md5, &len));
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(Hex(md5, 16), Md5Text(3));
    EXPECT_EQ(items[1]->GetID(), 0u); // assigned when written
    // The digest text zz can't be read as hex, yet the item is still listed, with a digest of all
    // zeros.
    ASSERT_TRUE(items[1]->GetDLmd5sumLen(md5, &len));
    EXPECT_EQ(Hex(md5, 16), std::string(32, '0'));
    EXPECT_EQ(urls[1], "http://h/menu");

    FlashContainersMetadataList tracks(true);
    wxArrayString trackUrls;
    ASSERT_TRUE(PhonebookAppCollection::AddToDownloadList(app.get(), &tracks, &trackUrls));
    // Adding does not remove duplicates itself; that is the separate step below, which must shrink
    // both lists alike to keep items and URLs paired.
    ASSERT_EQ(tracks.GetCount(), 2u);
    // Equal items: only the last stays, with its URL.
    FlashAppCollection::EliminateDLlistDuplicates(&tracks, &trackUrls);
    ASSERT_EQ(tracks.GetCount(), 1u);
    EXPECT_EQ(trackUrls.GetCount(), 1u);
    EXPECT_EQ(trackUrls[0], "http://h/b.wav");

    // The track has a file and a size but neither digest nor version, so the call fails.
    auto badTrack = Xml("<app><PhoneBookAudioEntry><Track file=\"x\" sizeInBytes=\"1\"/></PhoneBookAudioEntry></app>");
    EXPECT_FALSE(PhonebookAppCollection::AddToDownloadList(badTrack.get(), &tracks, &trackUrls));
    // With two default tables of contents the choice would be ambiguous, so the lookup gives null
    // and does not take the first.
    auto twoDefaults = Xml("<app><AppTOC><AppType>default</AppType></AppTOC><AppTOC><AppType>default</AppType></AppTOC></app>");
    EXPECT_EQ(DefaultAppCollection::GetAppTOCElemFromParent(twoDefaults.get()), nullptr);
    // The container has its ID, URL and versions, so the friendly name of 65 characters is what
    // makes the call fail.
    auto longName = Xml(("<app><AppTOC><AppType>default</AppType><AppTOCentries><Entry><slot>0</slot><ID>1</ID></Entry>"
                         "</AppTOCentries></AppTOC><Container><ID>1</ID><URL>u</URL><majorVersion>1</majorVersion>"
                         "<minorVersion>1</minorVersion><friendlyName>" + std::string(65, 'n') +
                         "</friendlyName></Container></app>").c_str());
    EXPECT_FALSE(DefaultAppCollection::AddToDownloadList(longName.get(), &items, &urls));
}

// ---------------------------------------------------------------- on a store

namespace {

// Gives each test its own flash in memory, a container store on it and a snapshot of the store's
// table. The store is built on the address of flash, so flash has to be declared first: members
// are destroyed in reverse order, and the store is gone before the flash.
struct StoreFixture : testing::Test {
    RamFlash flash;
    std::unique_ptr<FlashContainers> store;
    std::unique_ptr<AppendContainerInfoList> table;

    void SetUp() override
    {
        flash.EraseWholeFlash();
        store.reset(new FlashContainers(&flash));
    }
    // Adds containers to the store and refreshes table. A failed ASSERT here leaves this helper
    // but not the calling test, which then continues with the previous table.
    void Write(FlashContainersInsertInfoList& items)
    {
        // The present contents are passed along as the containers to keep, so a second call adds
        // to the first one's data. The tests need this to write special containers after the plain
        // ones.
        std::unique_ptr<AppendContainerInfoList> keep(store->GetAppendContainerInfoList(true, false));
        AppendContainerInfoList none;
        ASSERT_TRUE(store->Insert(kGeometry, items, 0, 0, *keep, none, nullptr));
        // This destroys the previous snapshot. Pointers to its entries must not be used after a
        // Write; addresses have to be taken from the new table.
        table.reset(store->GetAppendContainerInfoList(true, false));
    }
    // Makes a container of n equal bytes, the low byte of the ID: 1026 is 0x402, so its data is
    // all 0x02. Without a seed it gets version 7.3000000000 and no download data. With one it gets
    // version 1.0 and n as its downloaded length too.
    static FlashContainersInsertInfo* Data(unsigned int id, unsigned int n, const char* name, int md5Seed = -1)
    {
        std::vector<unsigned char> d(n, (unsigned char)id);
        if (md5Seed < 0)
            return new FlashContainersInsertInfo(n, d.data(), id, 7, 3000000000u, name, nullptr);
        unsigned char md5[16];
        for (unsigned int i = 0; i < 16; ++i)
            md5[i] = Md5Byte((unsigned int)md5Seed, i);
        return new FlashContainersInsertInfo(n, d.data(), id, 1, 0, name, n, md5);
    }
};

} // namespace

TEST_F(StoreFixture, DefaultCollectionReadsListsAndRegenerates)
{
    // Intro has an ID above the signed range and download data, Menu has neither. Other app is
    // stored but no slot refers to it, so it must not show up as part of this collection.
    FlashContainersInsertInfoList data(true);
    data.Append(Data(3000000000u, 0x100, "Intro", 5));
    data.Append(Data(1026, 0x80, "Menu"));
    data.Append(Data(1040, 0x10, "Other app"));
    Write(data);
    auto app = Xml("<app><AppTOC><AppType>default</AppType><majorVersion>4</majorVersion><minorVersion>2</minorVersion>"
                   "<friendlyName>toc</friendlyName><AppTOCentries><Entry><slot>0</slot><ID>3000000000</ID></Entry>"
                   "<Entry><slot>1</slot><friendlyName>Menu</friendlyName></Entry></AppTOCentries></AppTOC>"
                   "<AppRegistry><majorVersion>1</majorVersion><minorVersion>0</minorVersion><friendlyName>reg</friendlyName>"
                   "<orbitaApps><app id=\"1\"/></orbitaApps></AppRegistry></app>");
    FlashContainersInsertInfoList specials(true);
    // The plain containers must be written before this call, because the table of contents records
    // their addresses, which are taken from table.
    ASSERT_TRUE(DefaultAppCollection::GenerateNewAppSpecialContainers(app.get(), *table, &specials));
    ASSERT_EQ(specials.GetCount(), 2u);
    EXPECT_EQ(specials[0]->GetID(), 1000u);
    // Two slots of six bytes each.
    EXPECT_EQ(specials[0]->GetNumDataBytes(), 12u);
    EXPECT_EQ(specials[1]->GetID(), 1023u);
    Write(specials);

    DefaultAppCollection coll;
    // Init finds the special containers through table and the store, so it has to come after the
    // second Write, which put both there.
    ASSERT_TRUE(coll.Init(table.get(), store.get()));
    EXPECT_FALSE(coll.Init(table.get(), store.get())); // once
    AppendContainerInfoList plain(false), special(false);
    // The plain entries are the containers the slots refer to, Intro and Menu. The special ones
    // are the table of contents and the registry, whose count and total size are reported as well.
    coll.GetRequiredPlainEntries(&plain);
    unsigned int count = 0, bytes = 0;
    coll.GetSpecialEntries(&special, &count, &bytes);
    EXPECT_EQ(plain.GetCount(), 2u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bytes, 12u + specials[1]->GetNumDataBytes());

    TiXmlElement listing("FlashContListing");
    ASSERT_TRUE(coll.GetListingXML(&listing));
    std::string text = Print(listing);
    EXPECT_NE(text.find("<AppTOC><AppType>default</AppType><AppTOCentries><Entry><slot>0</slot><ID>3000000000</ID>"
                        "<friendlyName>Intro</friendlyName></Entry><Entry><slot>1</slot><ID>1026</ID>"
                        "<friendlyName>Menu</friendlyName></Entry></AppTOCentries><configurationData>" +
                        std::string(340, '0') + "</configurationData><numBytes>12</numBytes><majorVersion>4</majorVersion>"
                        "<minorVersion>2</minorVersion><friendlyName>toc</friendlyName></AppTOC>"),
              std::string::npos)
        << text;
    // The downloaded length of 256 is the 0x100 bytes passed to Data, and the digest is the one
    // made from seed 5.
    EXPECT_NE(text.find("<Container><ID>3000000000</ID><downloadedLengthInBytes>256</downloadedLengthInBytes>"
                        "<downloadedMd5sum>" + Md5Text(5) + "</downloadedMd5sum><numBytes>256</numBytes>"
                        "<majorVersion>1</majorVersion><minorVersion>0</minorVersion><friendlyName>Intro</friendlyName>"
                        "</Container>"),
              std::string::npos)
        << text;
    // A minor version above the signed range must be printed as unsigned, not as a negative
    // number.
    EXPECT_NE(text.find("<minorVersion>3000000000</minorVersion><friendlyName>Menu</friendlyName>"), std::string::npos);
    // The registry is stored as document text; the listing contains its elements again, without
    // the XML declaration.
    EXPECT_NE(text.find("<AppRegistry><orbitaApps><app id=\"1\" /></orbitaApps><configurationData>"), std::string::npos);
    EXPECT_EQ(text.find("Other app"), std::string::npos);

    // After the data moved, the table of contents names the new places.
    Table moved;
    // Same IDs at new addresses. The table holds no special containers, so what is regenerated has
    // to come from what Init loaded earlier.
    moved.Add(3000000000u, 0x400000, 0x100, "Intro", 5, 0x100);
    moved.Add(1026, 0x300000, 0x80, "Menu");
    FlashContainersInsertInfoList again(true);
    ASSERT_TRUE(coll.RegenerateAppSpecialContainers(moved.list, &again));
    ASSERT_EQ(again.GetCount(), 2u);
    // Slot 0 is Intro at 0x400000 with length 0x100, slot 1 is Menu at 0x300000 with length 0x80.
    // The slot order stays, although the addresses now run the other way.
    EXPECT_EQ(Hex(again[0]->GetDataBytes(), again[0]->GetNumDataBytes()), "400000000100300000000080");
    // Regenerating changes the addresses in the data but not the metadata: it must equal that of
    // container 1000 as it was first stored.
    EXPECT_TRUE(again[0]->GetMetadata() == *AppendContainerInfo::FindContainerTableEntryByID(1000, *table));
}

TEST_F(StoreFixture, ForeignRegistryIgnoredBadTOCFailsInit)
{
    FlashContainersInsertInfoList data(true);
    data.Append(Data(1025, 0x10, "a"));
    Write(data);
    // Well-formed XML, but its root is not orbitaApps. Such a registry is left out of the listing
    // and doesn't make Init fail.
    std::string foreign = "<?xml version=\"1.0\"?><other/>";
    // One slot built by hand: the last three bytes are the length 0x10, and the first three are
    // filled in with the start address. That address is known only after the Write above, when the
    // new container is item 0 of the table.
    unsigned char toc[6] = {0, 0, 0, 0, 0, 0x10};
    toc[0] = (unsigned char)(table->Item(0)->GetStartAddress() >> 16);
    toc[1] = (unsigned char)(table->Item(0)->GetStartAddress() >> 8);
    toc[2] = (unsigned char)table->Item(0)->GetStartAddress();
    FlashContainersInsertInfoList specials(true);
    specials.Append(new FlashContainersInsertInfo(6, toc, 1000, 1, 0, "toc", nullptr));
    // The extra byte is the terminator that c_str supplies, as in the registry data that
    // GetBytesForXMLDocWithRootElem builds.
    specials.Append(new FlashContainersInsertInfo((unsigned int)foreign.size() + 1,
                                                  reinterpret_cast<const unsigned char*>(foreign.c_str()), 1023, 1, 0,
                                                  "reg", nullptr));
    Write(specials);
    DefaultAppCollection coll;
    ASSERT_TRUE(coll.Init(table.get(), store.get()));
    TiXmlElement listing("L");
    ASSERT_TRUE(coll.GetListingXML(&listing));
    EXPECT_EQ(Print(listing).find("AppRegistry"), std::string::npos);

    // Without its table of contents the phonebook can't be initialised, and asking for a listing
    // afterwards fails as well.
    PhonebookAppCollection phonebook; // no container 1001
    EXPECT_FALSE(phonebook.Init(table.get(), store.get()));
    EXPECT_FALSE(phonebook.GetListingXML(&listing));
}

TEST_F(StoreFixture, PhonebookCollection)
{
    // The two tracks have empty names and download data. The third container has a name and no
    // digest, so it can't be taken for a track.
    FlashContainersInsertInfoList data(true);
    data.Append(Data(1030, 0x40, "", 1));
    data.Append(Data(1031, 0x50, "", 2));
    data.Append(Data(1032, 0x60, "not a track"));
    Write(data);
    // The sizes 64 and 80 are the 0x40 and 0x50 bytes stored above, as Data uses the size for the
    // downloaded length too.
    auto app = Xml(("<app><PhoneBookAudioEntry phoneNumber=\"+4930\"><Track sizeInBytes=\"64\" md5sum=\"" + Md5Text(1) +
                    "\"/><Track sizeInBytes=\"80\" md5sum=\"" + Md5Text(2) + "\"/></PhoneBookAudioEntry></app>")
                       .c_str());
    FlashContainersInsertInfoList specials(true);
    ASSERT_TRUE(PhonebookAppCollection::GenerateNewAppSpecialContainers(app.get(), *table, &specials));
    EXPECT_EQ(specials[0]->GetID(), 1001u);
    // The app XML gives no version for the table of contents, so this major version is set by the
    // generator.
    EXPECT_EQ(specials[0]->GetMajVer(), 1u);
    Write(specials);

    PhonebookAppCollection coll;
    ASSERT_TRUE(coll.Init(table.get(), store.get()));
    AppendContainerInfoList plain(false);
    // The required entries are the two tracks named in the table of contents; the unrelated
    // container isn't one of them.
    coll.GetRequiredPlainEntries(&plain);
    ASSERT_EQ(plain.GetCount(), 2u);
    TiXmlElement listing("L");
    ASSERT_TRUE(coll.GetListingXML(&listing));
    std::string text = Print(listing);
    EXPECT_NE(text.find("<AppTOC><AppType>phoneBookAudio</AppType><AppTOCentries><PhoneBookAudioEntry phoneNumber=\"+4930\">"
                        "<Track index=\"0\" ID=\"1030\" friendlyName=\"\" majorVersion=\"1\" minorVersion=\"0\" "
                        "sizeInBytes=\"64\" md5sum=\"" + Md5Text(1) + "\" />"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("not a track"), std::string::npos);

    // The table is the one Init used and nothing has moved, so regenerating must give back exactly
    // the bytes generated at first. There is one container, since this phonebook has no registry.
    FlashContainersInsertInfoList again(true);
    ASSERT_TRUE(coll.RegenerateAppSpecialContainers(*table, &again));
    ASSERT_EQ(again.GetCount(), 1u);
    EXPECT_EQ(Hex(again[0]->GetDataBytes(), again[0]->GetNumDataBytes()),
              Hex(specials[0]->GetDataBytes(), specials[0]->GetNumDataBytes()));
}
