// App sync onto simulated stores: listings before and after, what a repeated
// sync costs, replacements, the other app's containers, and every failure
// that must leave the flash untouched.
#include "net/Backend.h"
#include "sync/FlashContainersCommandElements.h"
#include "net/CVPackage.h"
#include "sync/PhonebookAppCollection.h"
#include "Scratch.h"
#include "SimFlash.h"
#include "StoreContent.h"
#include "StubHttpServer.h"
#include "TestFlash.h"
#include "ZipFixture.h"

#include <tinyxml.h>

#include <memory>

namespace {

const FlashGeometry kGeometry(128, 0x10000);

std::string Print(const TiXmlElement& e)
{
    TiXmlPrinter p;
    p.SetStreamPrinting();
    e.Accept(&p);
    return p.Str();
}

std::string Md5Hex(const Bytes& bytes)
{
    unsigned char md5[16];
    EXPECT_TRUE(FlashContainersCommandElements::md5sum(bytes.data(), (long)bytes.size(), md5));
    return FlashAppCollection::HexBytes(md5, 16);
}

Bytes Pattern(size_t n, unsigned int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (unsigned char)((i * 31 + seed * 7 + (i >> 8)) % 251);
    return b;
}

// A store on a flash, with a stub server for remote items, and the sync as
// the device object runs it: prepare, then sync with the same lists.
struct SyncRig {
    Scratch scratch;
    RamFlash ram;
    std::unique_ptr<SimFlash> sim;
    std::unique_ptr<CountingFlash> counting;
    StubHttpServer stub;
    Backend backend{"", nullptr, "1"};

    explicit SyncRig(bool onSimFlash = false)
    {
        FlashIface* flash = &ram;
        if (onSimFlash) {
            sim.reset(new SimFlash(scratch.Path("flash.img").c_str(), true, 128, 0x10000));
            EXPECT_TRUE(sim->IsUsable());
            flash = sim.get();
        }
        counting.reset(new CountingFlash(*flash, 128));
    }

    std::string Url(const std::string& path) const { return stub.BaseUrl() + path; }
    // Serves the bytes and returns the URL attributes a description gives them.
    std::string Serve(const std::string& path, const Bytes& bytes)
    {
        stub.SetReply(path, StubReply::Status(200, std::string(bytes.begin(), bytes.end())));
        return "lengthInBytes=\"" + std::to_string(bytes.size()) + "\" md5sum=\"" + Md5Hex(bytes) + "\"";
    }

    bool Sync(const std::string& appName, const std::string& xml, std::string* error = nullptr,
              const std::string& baseDir = "", CVPackage* package = nullptr, bool* prepared = nullptr)
    {
        TiXmlDocument doc;
        doc.Parse(xml.c_str());
        EXPECT_FALSE(doc.Error()) << xml;
        FlashContainers store(counting.get());
        FlashContainersCommandElements front(&store);
        FlashContainersInsertInfoList insert(true);
        AppendContainerInfoList keep(true), remove(true);
        wxString text;
        bool ok = front.PrepareSyncFromAppXML(appName, doc.RootElement(), &backend, baseDir, package, &text, &insert,
                                              &keep, &remove);
        if (prepared)
            *prepared = ok;
        ok = ok && front.SyncFromAppXML(appName, doc.RootElement(), &text, &insert, &keep, &remove, nullptr);
        if (error)
            *error = text.ToStdString();
        return ok;
    }

    std::string Listing(const std::string& appName = "")
    {
        FlashContainers store(counting.get());
        FlashContainersCommandElements front(&store);
        std::unique_ptr<TiXmlElement> listing(front.GetListingXML(nullptr, appName));
        return listing ? Print(*listing) : "(null)";
    }
    StoreContent Content() { return ReadContent(*counting, kGeometry); }
    unsigned long long Writes() const { return counting->TotalErases() + counting->programs; }
};

// A default app of two containers, named by the table of contents, and a
// registry.
std::string DefaultApp(const std::string& introUrl, const std::string& introAttrs, const std::string& menuUrl,
                       const std::string& menuAttrs, const std::string& tocExtra = "")
{
    return "<app><AppTOC><AppType>default</AppType><majorVersion>2</majorVersion><minorVersion>1</minorVersion>"
           "<friendlyName>Apps</friendlyName><AppTOCentries>"
           "<Entry><slot>0</slot><friendlyName>Intro</friendlyName></Entry>"
           "<Entry><slot>1</slot><friendlyName>Menu</friendlyName></Entry>" + tocExtra +
           "</AppTOCentries></AppTOC>"
           "<AppRegistry><majorVersion>1</majorVersion><minorVersion>0</minorVersion><friendlyName>Registry</friendlyName>"
           "<orbitaApps><app name=\"intro\"/></orbitaApps></AppRegistry>"
           "<Container><URL " + introAttrs + ">" + introUrl + "</URL><majorVersion>1</majorVersion>"
           "<minorVersion>0</minorVersion><friendlyName>Intro</friendlyName></Container>"
           "<Container><URL " + menuAttrs + ">" + menuUrl + "</URL><majorVersion>1</majorVersion>"
           "<minorVersion>4</minorVersion><friendlyName>Menu</friendlyName></Container></app>";
}

std::string Track(const std::string& url, const Bytes& bytes)
{
    return "<Track file=\"" + url + "\" sizeInBytes=\"" + std::to_string(bytes.size()) + "\" md5sum=\"" + Md5Hex(bytes) +
           "\" majorVersion=\"1\" minorVersion=\"0\"/>";
}

const std::string kZeroConfig = "<configurationData>" + std::string(340, '0') + "</configurationData>";

std::string Text(const char* name, const std::string& value)
{
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

// A data container as the listing shows it.
std::string ContainerXml(unsigned int id, const Bytes& data, unsigned int major, unsigned int minor,
                         const std::string& name)
{
    std::string n = std::to_string(data.size());
    return "<Container>" + Text("ID", std::to_string(id)) + Text("downloadedLengthInBytes", n) +
           Text("downloadedMd5sum", Md5Hex(data)) + Text("numBytes", n) + Text("majorVersion", std::to_string(major)) +
           Text("minorVersion", std::to_string(minor)) + Text("friendlyName", name) + "</Container>";
}

std::string TrackXml(unsigned int index, unsigned int id, const Bytes& data)
{
    return "<Track index=\"" + std::to_string(index) + "\" ID=\"" + std::to_string(id) +
           "\" friendlyName=\"\" majorVersion=\"1\" minorVersion=\"0\" sizeInBytes=\"" + std::to_string(data.size()) +
           "\" md5sum=\"" + Md5Hex(data) + "\" />";
}

const StoreEntry* Find(const StoreContent& c, unsigned int id)
{
    for (const StoreEntry& e : c.entries)
        if (e.md.GetID() == id)
            return &e;
    return nullptr;
}

} // namespace

TEST(AppSync, DefaultAppsAndPhonebookOnSimFlashThenAgainWithoutWrites)
{
    SyncRig rig(true);
    Scratch& s = rig.scratch;
    const Bytes intro = Pattern(3000, 1), menu = Pattern(70000, 2);
    const Bytes a = SoxWav(s, "-r 16000 -c 1 -b 16", "a.wav"), b = SoxWav(s, "-r 8000 -c 1 -b 16", "b.wav");
    const std::string apps = DefaultApp(rig.Url("/intro.bin"), rig.Serve("/intro.bin", intro), rig.Url("/menu.bin"),
                                        rig.Serve("/menu.bin", menu));
    rig.Serve("/a.wav", a);
    rig.Serve("/b.wav", b);
    // Track a twice: one container serves both numbers.
    const std::string phonebook = "<app><PhoneBookAudioEntry phoneNumber=\"+1 555 0100\">" + Track(rig.Url("/a.wav"), a) +
                                  "</PhoneBookAudioEntry><PhoneBookAudioEntry phoneNumber=\"0123\">" +
                                  Track(rig.Url("/b.wav"), b) + Track(rig.Url("/a.wav"), a) +
                                  "</PhoneBookAudioEntry></app>";

    // A flash that was never formatted lists no containers and no blob size.
    EXPECT_EQ(rig.Listing(), "<FlashContListing><Containers /><capacity>8388608</capacity></FlashContListing>");

    std::string error;
    ASSERT_TRUE(rig.Sync("", apps, &error)) << error;
    EXPECT_EQ(error, "");
    const std::string defaultListing =
        "<AppTOC><AppType>default</AppType><AppTOCentries>"
        "<Entry><slot>0</slot><ID>1025</ID><friendlyName>Intro</friendlyName></Entry>"
        "<Entry><slot>1</slot><ID>1026</ID><friendlyName>Menu</friendlyName></Entry></AppTOCentries>" +
        kZeroConfig + "<numBytes>12</numBytes><majorVersion>2</majorVersion><minorVersion>1</minorVersion>"
        "<friendlyName>Apps</friendlyName></AppTOC>"
        "<AppRegistry><orbitaApps><app name=\"intro\" /></orbitaApps>" + kZeroConfig +
        "<numBytes>102</numBytes><majorVersion>1</majorVersion><minorVersion>0</minorVersion>"
        "<friendlyName>Registry</friendlyName></AppRegistry>" +
        ContainerXml(1025, intro, 1, 0, "Intro") + ContainerXml(1026, menu, 1, 4, "Menu");
    EXPECT_EQ(rig.Listing(), "<FlashContListing><Containers>" + defaultListing + "</Containers>"
                             "<otherDataSize>1792</otherDataSize><capacity>8388608</capacity></FlashContListing>");

    ASSERT_TRUE(rig.Sync("phonebook", phonebook, &error)) << error;
    // The default apps and their table of contents are still there; the
    // blob now has slots for seven containers.
    EXPECT_EQ(rig.Listing(), "<FlashContListing><Containers>" + defaultListing + "</Containers>"
                             "<otherDataSize>2560</otherDataSize><capacity>8388608</capacity></FlashContListing>");
    // Equal tracks were fetched once: b became 1027, a 1028.
    const std::string phonebookEntries =
        "<AppTOCentries><PhoneBookAudioEntry phoneNumber=\"+15550100\">" + TrackXml(0, 1028, a) +
        "</PhoneBookAudioEntry><PhoneBookAudioEntry phoneNumber=\"0123\">" + TrackXml(0, 1027, b) + TrackXml(1, 1028, a) +
        "</PhoneBookAudioEntry></AppTOCentries>";
    EXPECT_EQ(rig.Listing("phonebook"),
              "<FlashContListing><Containers><AppTOC><AppType>phoneBookAudio</AppType>" + phonebookEntries + kZeroConfig +
                  "<numBytes>46</numBytes><majorVersion>1</majorVersion><minorVersion>0</minorVersion>"
                  "<friendlyName></friendlyName></AppTOC>" +
                  ContainerXml(1027, b, 1, 0, "") + ContainerXml(1028, a, 1, 0, "") +
                  "</Containers><otherDataSize>2560</otherDataSize><capacity>8388608</capacity></FlashContListing>");
    EXPECT_EQ(rig.Listing("ringtones"), "<FlashContListing><Containers /><otherDataSize>2560</otherDataSize>"
                                        "<capacity>8388608</capacity></FlashContListing>");
    {
        FlashContainers store(rig.counting.get());
        FlashContainersCommandElements front(&store);
        std::unique_ptr<TiXmlElement> app(front.GetAppListingXML("phonebook"));
        std::string expected = phonebookEntries;
        expected.replace(0, strlen("<AppTOCentries>"), "<PhoneBook>");
        expected.replace(expected.size() - strlen("</AppTOCentries>"), std::string::npos, "</PhoneBook>");
        EXPECT_EQ(Print(*app), expected);
        std::unique_ptr<TiXmlElement> other(front.GetAppListingXML(""));
        EXPECT_EQ(other->ValueStr(), "");
        // The tracks hold the WAV files as served (sox wrote them canonical).
        const StoreContent c = rig.Content();
        ASSERT_TRUE(Find(c, 1027) && Find(c, 1028));
        EXPECT_EQ(Find(c, 1027)->data, b);
        EXPECT_EQ(Find(c, 1028)->data, a);
    }

    // The same two syncs again: nothing fetched, nothing erased or written.
    const size_t requests = rig.stub.RequestCount();
    const StoreContent before = rig.Content();
    rig.counting->Clear();
    ASSERT_TRUE(rig.Sync("", apps, &error)) << error;
    ASSERT_TRUE(rig.Sync("phonebook", phonebook, &error)) << error;
    EXPECT_EQ(rig.counting->TotalErases(), 0u);
    EXPECT_EQ(rig.counting->programs, 0u);
    EXPECT_EQ(rig.counting->bytesProgrammed, 0u);
    EXPECT_EQ(rig.stub.RequestCount(), requests);
    EXPECT_TRUE(rig.Content() == before);

    // The image file is the store: another process opening it sees the same.
    rig.sim.reset(new SimFlash(s.Path("flash.img").c_str(), false, 128, 0x10000));
    rig.counting.reset(new CountingFlash(*rig.sim, 128));
    EXPECT_TRUE(rig.Content() == before);
}

TEST(AppSync, ChangedContainerReplacesTheOneOfItsName)
{
    SyncRig rig;
    const Bytes intro = Pattern(3000, 1), menu = Pattern(5000, 2), intro2 = Pattern(4000, 3);
    std::string error;
    ASSERT_TRUE(rig.Sync("", DefaultApp(rig.Url("/i"), rig.Serve("/i", intro), rig.Url("/m"), rig.Serve("/m", menu)), &error));
    const std::string changed = DefaultApp(rig.Url("/i2"), rig.Serve("/i2", intro2), rig.Url("/m"), rig.Serve("/m", menu));

    TiXmlDocument doc;
    doc.Parse(changed.c_str());
    {
        FlashContainers store(rig.counting.get());
        FlashContainersCommandElements front(&store);
        FlashContainersInsertInfoList insert(true);
        AppendContainerInfoList keep(true), remove(true);
        wxString text;
        rig.counting->Clear();
        ASSERT_TRUE(front.PrepareSyncFromAppXML("", doc.RootElement(), &rig.backend, "", nullptr, &text, &insert, &keep,
                                                &remove));
        EXPECT_EQ(rig.Writes(), 0u);
        ASSERT_EQ(keep.GetCount(), 1u);
        EXPECT_EQ(keep[0]->GetID(), 1026u);
        ASSERT_EQ(remove.GetCount(), 1u);
        EXPECT_EQ(remove[0]->GetID(), 1025u);
        ASSERT_EQ(insert.GetCount(), 1u);
        // 1025 and 1026 are still in use on the flash: the next free id.
        EXPECT_EQ(insert[0]->GetID(), 1027u);
        EXPECT_STREQ(insert[0]->GetFriendlyName(), "Intro");
        ASSERT_TRUE(front.SyncFromAppXML("", doc.RootElement(), &text, &insert, &keep, &remove, nullptr)) << text;
        EXPECT_TRUE(front.IsIDvalNovel(1025));
        EXPECT_FALSE(front.IsIDvalNovel(1027));
    }
    const std::string listing = rig.Listing();
    EXPECT_NE(listing.find("<Entry><slot>0</slot><ID>1027</ID><friendlyName>Intro</friendlyName></Entry>"
                           "<Entry><slot>1</slot><ID>1026</ID>"), std::string::npos) << listing;
    EXPECT_NE(listing.find(ContainerXml(1027, intro2, 1, 0, "Intro")), std::string::npos) << listing;
    EXPECT_EQ(listing.find("<ID>1025</ID>"), std::string::npos) << listing;
}

// Every one of these fails before the first write: the store stays exactly
// as it was, and the error text says why.
TEST(AppSync, FailuresLeaveTheFlashUntouched)
{
    SyncRig rig;
    Scratch& s = rig.scratch;
    const Bytes intro = Pattern(3000, 1), menu = Pattern(5000, 2), other = Pattern(4000, 3);
    const Bytes a = SoxWav(s, "-r 16000 -c 1 -b 16", "a.wav");
    const Bytes stereo = SoxWav(s, "-r 16000 -c 2 -b 16", "stereo.wav");
    const std::string introAttrs = rig.Serve("/i", intro), menuAttrs = rig.Serve("/m", menu);
    const std::string good = DefaultApp(rig.Url("/i"), introAttrs, rig.Url("/m"), menuAttrs);
    rig.Serve("/a.wav", a);
    std::string error;
    ASSERT_TRUE(rig.Sync("", good, &error)) << error;
    ASSERT_TRUE(rig.Sync("phonebook", "<app><PhoneBookAudioEntry phoneNumber=\"1\">" + Track(rig.Url("/a.wav"), a) +
                                          "</PhoneBookAudioEntry></app>", &error)) << error;
    const StoreContent before = rig.Content();

    const std::string otherAttrs = rig.Serve("/other", other);
    const std::string wrongMd5 = "lengthInBytes=\"4000\" md5sum=\"" + Md5Hex(intro) + "\"";
    const std::string wrongLength = "lengthInBytes=\"3999\" md5sum=\"" + Md5Hex(other) + "\"";
    const Bytes huge(8 * 1024 * 1024 + 1, 0x5A);
    const std::string hugeAttrs = rig.Serve("/huge", huge);
    rig.Serve("/stereo.wav", stereo);
    const std::string secretUrl = "http://user:secret@127.0.0.1:" + std::to_string(rig.stub.Port()) + "/missing";
    auto container = [](const std::string& id, const std::string& url, const std::string& attrs, const std::string& name) {
        return "<Container>" + (id.empty() ? "" : Text("ID", id)) + "<URL " + attrs + ">" + url +
               "</URL><majorVersion>1</majorVersion><minorVersion>0</minorVersion>" + Text("friendlyName", name) +
               "</Container>";
    };
    auto withExtra = [&](const std::string& entry, const std::string& extra) {
        std::string xml = DefaultApp(rig.Url("/other"), otherAttrs, rig.Url("/m"), menuAttrs, entry);
        return xml.insert(xml.size() - strlen("</app>"), extra);
    };

    const struct {
        const char* what;
        std::string app;
        std::string xml;
        std::string error;
        bool prepared;
    } cases[] = {
        {"download fails", "", DefaultApp(rig.Url("/missing"), otherAttrs, rig.Url("/other"), otherAttrs),
         "Download failed: " + rig.Url("/missing"), false},
        {"MD5 differs", "", DefaultApp(rig.Url("/other"), wrongMd5, rig.Url("/m"), menuAttrs),
         "Error: mismatch in md5sum/len: " + rig.Url("/other"), false},
        {"length differs", "", DefaultApp(rig.Url("/other"), wrongLength, rig.Url("/m"), menuAttrs),
         "Error: mismatch in md5sum/len: " + rig.Url("/other"), false},
        {"larger than the flash", "", DefaultApp(rig.Url("/huge"), hugeAttrs, rig.Url("/m"), menuAttrs),
         "Download failed: " + rig.Url("/huge"), false},
        {"user and password never shown", "", DefaultApp(secretUrl, otherAttrs, rig.Url("/m"), menuAttrs),
         "Download failed: http://127.0.0.1:" + std::to_string(rig.stub.Port()) + "/missing", false},
        {"local file outside the description's folder", "", DefaultApp("file:///etc/passwd", otherAttrs, rig.Url("/m"), menuAttrs),
         "Download failed: file:///etc/passwd", false},
        {"climbing out of the folder", "", DefaultApp("file://PWD_REPLACE/../a.wav", otherAttrs, rig.Url("/m"), menuAttrs),
         "Download failed: file://PWD_REPLACE/../a.wav", false},
        {"not http", "", DefaultApp("ftp://127.0.0.1/x", otherAttrs, rig.Url("/m"), menuAttrs),
         "Download failed: ftp://127.0.0.1/x", false},
        {"stereo track", "phonebook", "<app><PhoneBookAudioEntry phoneNumber=\"1\">" + Track(rig.Url("/stereo.wav"), stereo) +
                                          "</PhoneBookAudioEntry></app>",
         "Filtering failed: " + rig.Url("/stereo.wav"), false},
        {"track without md5sum", "phonebook", "<app><PhoneBookAudioEntry phoneNumber=\"1\"><Track file=\"" + rig.Url("/a.wav") +
                                                  "\" sizeInBytes=\"10\" majorVersion=\"1\" minorVersion=\"0\"/>"
                                                  "</PhoneBookAudioEntry></app>",
         "Invalid app description: track 0 of phone number 1 has no valid \"md5sum\"", false},
        // A phonebook as saved from a device: its tracks name no audio.
        {"saved phonebook", "phonebook", "<PhoneBook><PhoneBookAudioEntry phoneNumber=\"+15550100\">" +
                                             Track(rig.Url("/a.wav"), a) + "</PhoneBookAudioEntry><PhoneBookAudioEntry "
                                             "phoneNumber=\"0123\">" + Track(rig.Url("/a.wav"), a) +
                                             TrackXml(1, 1027, a) + "</PhoneBookAudioEntry></PhoneBook>",
         "Invalid app description: track 1 of phone number 0123 names no audio file (\"file\")", false},
        {"unknown app", "ringtones", good, "Unknown app: ringtones", false},
        {"two containers of one name", "", withExtra("<Entry><slot>2</slot><ID>1500</ID></Entry>",
                                                     container("1500", rig.Url("/i"), introAttrs, "Menu")),
         "Duplicate container name: Menu", false},
        {"reserved id", "", withExtra("<Entry><slot>2</slot><ID>1001</ID></Entry>",
                                      container("1001", rig.Url("/i"), introAttrs, "Evil")),
         "Reserved container id: 1001", false},
        {"id of the phonebook's track", "", withExtra("<Entry><slot>2</slot><ID>1027</ID></Entry>",
                                                      container("1027", rig.Url("/i"), introAttrs, "Taken")),
         "Container id already in use: 1027", false},
        {"slot 133", "", withExtra("<Entry><slot>133</slot><friendlyName>Menu</friendlyName></Entry>", ""),
         "Generate new default special failed", true},
        {"two registries", "", withExtra("", "<AppRegistry><majorVersion>1</majorVersion><minorVersion>0</minorVersion>"
                                             "<friendlyName>R2</friendlyName><orbitaApps/></AppRegistry>"),
         "Generate new default special failed", true},
        {"table of contents names a container that is not there", "",
         withExtra("<Entry><slot>2</slot><friendlyName>Nowhere</friendlyName></Entry>", ""),
         "Generate new default special failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.counting->Clear();
        rig.stub.ClearRequests();
        bool prepared = false;
        EXPECT_FALSE(rig.Sync(c.app, c.xml, &error, s.Dir(), nullptr, &prepared));
        EXPECT_EQ(prepared, c.prepared);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(rig.Writes(), 0u);
        EXPECT_TRUE(rig.Content() == before) << Describe(rig.Content());
        EXPECT_EQ(error.find("secret"), std::string::npos);
    }
    // A failed download does not stop the others from being fetched.
    rig.stub.ClearRequests();
    rig.Sync("", cases[0].xml, &error);
    EXPECT_EQ(rig.stub.RequestCount(), 2u);
}

// Syncing the default apps keeps the phonebook: its tracks and its table of
// contents, also when the insert has to move the tracks to make room.
TEST(AppSync, OtherAppSurvivesWithAndWithoutRepack)
{
    SyncRig rig;
    Scratch& s = rig.scratch;
    const Bytes menu = Pattern(70000, 2);
    const Bytes a = SoxWav(s, "-r 16000 -c 1 -b 16", "a.wav"), b = SoxWav(s, "-r 8000 -c 1 -b 16", "b.wav");
    const std::string menuAttrs = rig.Serve("/m", menu);
    auto apps = [&](const Bytes& intro, const std::string& path) {
        return DefaultApp(rig.Url(path), rig.Serve(path, intro), rig.Url("/m"), menuAttrs);
    };
    rig.Serve("/a.wav", a);
    rig.Serve("/b.wav", b);
    std::string error;
    ASSERT_TRUE(rig.Sync("", apps(Pattern(3500000, 1), "/i1"), &error)) << error;
    ASSERT_TRUE(rig.Sync("phonebook", "<app><PhoneBookAudioEntry phoneNumber=\"1\">" + Track(rig.Url("/a.wav"), a) +
                                          Track(rig.Url("/b.wav"), b) + "</PhoneBookAudioEntry></app>", &error))
        << error;
    const std::string phonebook = rig.Listing("phonebook");
    const StoreContent first = rig.Content();
    const StoreEntry* trackA = Find(first, 1027);
    ASSERT_TRUE(trackA);

    const struct {
        const char* what;
        size_t introBytes;
        bool tracksMove;
    } steps[] = {
        {"new data fits below the tracks", 3500000, false},
        {"new data needs the room the tracks take", 5000000, true},
    };
    unsigned int seed = 10;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const Bytes intro = Pattern(step.introBytes, ++seed);
        ASSERT_TRUE(rig.Sync("", apps(intro, "/i" + std::to_string(seed)), &error)) << error;
        const StoreContent now = rig.Content();
        // The same table of contents and tracks (a repack may list the
        // moved tracks in another order).
        const std::string listing2 = rig.Listing("phonebook");
        EXPECT_EQ(listing2.substr(0, listing2.find("</AppTOC>")), phonebook.substr(0, phonebook.find("</AppTOC>")));
        EXPECT_NE(listing2.find(ContainerXml(1027, a, 1, 0, "")), std::string::npos);
        EXPECT_NE(listing2.find(ContainerXml(1028, b, 1, 0, "")), std::string::npos);
        ASSERT_TRUE(Find(now, 1027) && Find(now, 1028));
        EXPECT_EQ(Find(now, 1027)->data, a);
        EXPECT_EQ(Find(now, 1028)->data, b);
        EXPECT_EQ(Find(now, 1027)->start != trackA->start, step.tracksMove);
        // Without a move the phonebook's table is not even rewritten.
        EXPECT_EQ(*Find(now, 1001) == *Find(first, 1001), !step.tracksMove);
        const std::string listing = rig.Listing();
        EXPECT_NE(listing.find("<downloadedMd5sum>" + Md5Hex(intro) + "</downloadedMd5sum>"), std::string::npos);
        EXPECT_NE(listing.find(ContainerXml(1026, menu, 1, 4, "Menu")), std::string::npos);
        // The phonebook's table names the tracks where they are now.
        FlashContainers store(rig.counting.get());
        FlashContainersCommandElements front(&store);
        std::unique_ptr<AppendContainerInfoList> table(front.ReadContainerTable(true, true));
        PhonebookAppCollection collection;
        ASSERT_TRUE(collection.Init(table.get(), &store));
    }
}

namespace {

// A phonebook written without the sync: one number whose track container
// carries no download information, so its table cannot be rebuilt.
void WriteFixedPhonebook(SyncRig& rig, const Bytes& track, bool readable)
{
    FlashContainers store(rig.counting.get());
    std::unique_ptr<AppendContainerInfoList> keep(store.GetAppendContainerInfoList(true, false));
    AppendContainerInfoList none;
    unsigned char config[FLASH_CONTAINER_CONFIG_BYTES] = {0x40, 1, 2, 3};
    FlashContainersInsertInfoList data(true);
    data.Append(new FlashContainersInsertInfo((unsigned int)track.size(), track.data(), 1500, 1, 0, "", config));
    ASSERT_TRUE(store.Insert(kGeometry, data, 0, 0, *keep, none, nullptr));
    keep.reset(store.GetAppendContainerInfoList(true, false));
    const AppendContainerInfo* t = AppendContainerInfo::FindContainerTableEntryByID(1500, *keep);
    unsigned char toc[22] = {0, (unsigned char)(readable ? 2 : 1), 0, 1};
    ASSERT_TRUE(PhonebookAppCollection::GetPhoneNumberBytes(toc + 4, "5550100"));
    FlashAppCollection::WriteUInt24ToBuffer(toc + 12, 16);
    toc[15] = 1;
    FlashAppCollection::WriteUInt24ToBuffer(toc + 16, t->GetStartAddress());
    FlashAppCollection::WriteUInt24ToBuffer(toc + 19, t->GetNumDataBytes());
    FlashContainersInsertInfoList special(true);
    special.Append(new FlashContainersInsertInfo(sizeof(toc), toc, 1001, 1, 0, "", (const unsigned char*)nullptr));
    ASSERT_TRUE(store.Insert(kGeometry, special, 0, 0, *keep, none, nullptr));
}

} // namespace

// A phonebook whose table cannot be rebuilt is left exactly as it is while
// nothing moves it; a sync that would move it fails before writing.
TEST(AppSync, PhonebookThatCannotBeRebuiltIsLeftAlone)
{
    SyncRig rig;
    const Bytes menu = Pattern(5000, 2), track = Pattern(900, 9);
    const std::string menuAttrs = rig.Serve("/m", menu);
    auto apps = [&](size_t introBytes, unsigned int seed) {
        std::string path = "/i" + std::to_string(seed);
        return DefaultApp(rig.Url(path), rig.Serve(path, Pattern(introBytes, seed)), rig.Url("/m"), menuAttrs);
    };
    std::string error;
    ASSERT_TRUE(rig.Sync("", apps(3000000, 1), &error)) << error;
    WriteFixedPhonebook(rig, track, true);
    const StoreContent before = rig.Content();
    const std::string phonebook = rig.Listing("phonebook");
    ASSERT_NE(phonebook.find("configurationData=\"40010203"), std::string::npos) << phonebook;

    ASSERT_TRUE(rig.Sync("", apps(3000000, 2), &error)) << error;
    const StoreContent after = rig.Content();
    EXPECT_EQ(rig.Listing("phonebook"), phonebook);
    for (unsigned int id : {1001u, 1500u}) {
        ASSERT_TRUE(Find(after, id));
        EXPECT_TRUE(*Find(after, id) == *Find(before, id)) << id; // same bytes, same place
    }

    rig.counting->Clear();
    const StoreContent kept = rig.Content();
    EXPECT_FALSE(rig.Sync("", apps(5500000, 3), &error));
    EXPECT_EQ(error, "Regenerate new phonebook special failed");
    EXPECT_EQ(rig.Writes(), 0u);
    EXPECT_TRUE(rig.Content() == kept);
}

TEST(AppSync, UnreadableTableOfTheOtherAppStopsTheSync)
{
    SyncRig rig;
    std::string error;
    ASSERT_TRUE(rig.Sync("", DefaultApp(rig.Url("/i"), rig.Serve("/i", Pattern(100, 1)), rig.Url("/m"),
                                        rig.Serve("/m", Pattern(200, 2))), &error)) << error;
    WriteFixedPhonebook(rig, Pattern(300, 3), false);
    const StoreContent before = rig.Content();
    rig.counting->Clear();
    EXPECT_FALSE(rig.Sync("", DefaultApp(rig.Url("/i"), rig.Serve("/i", Pattern(100, 4)), rig.Url("/m"),
                                         rig.Serve("/m", Pattern(200, 2))), &error));
    EXPECT_EQ(error, "Phonebook table of contents unreadable");
    EXPECT_EQ(rig.Writes(), 0u);
    EXPECT_TRUE(rig.Content() == before);
    // Syncing the phonebook itself replaces the unreadable table.
    ASSERT_TRUE(rig.Sync("phonebook", "<app/>", &error)) << error;
    EXPECT_NE(rig.Listing("phonebook").find("<AppTOCentries />"), std::string::npos) << rig.Listing("phonebook");
}

// Tracks named relative to the description: read from the package, or from
// the description's own folder.
TEST(AppSync, LocalTracksFromThePackageOrTheDescriptionsFolder)
{
    Scratch scratch;
    const Bytes a = SoxWav(scratch, "-r 16000 -c 1 -b 16", "a.wav");
    ASSERT_EQ(std::system(("mkdir -p '" + scratch.Path("desc/sounds") + "' && cp '" + scratch.Path("a.wav") + "' '" +
                           scratch.Path("desc/sounds/a.wav") + "'").c_str()), 0);
    const std::string xml = "<app><PhoneBookAudioEntry phoneNumber=\"1\">" + Track("file://PWD_REPLACE/sounds/a.wav", a) +
                            "</PhoneBookAudioEntry></app>";

    ZipFixture zip;
    zip.Write("pkg/CvzManifest.xml", "<CvzManifest version=\"1\"><device>d</device><dfu>f</dfu>"
                                     "<device-settings>s</device-settings></CvzManifest>");
    zip.Write("pkg/sounds/a.wav", std::string(a.begin(), a.end()));
    std::vector<unsigned char> archive = zip.Zip("-r", "pkg");
    CVPackage package;
    ASSERT_TRUE(package.Open(archive.data(), (unsigned int)archive.size()));

    for (bool fromPackage : {true, false}) {
        SCOPED_TRACE(fromPackage ? "package" : "folder");
        SyncRig rig;
        std::string error;
        ASSERT_TRUE(rig.Sync("phonebook", xml, &error, fromPackage ? "" : scratch.Path("desc"),
                             fromPackage ? &package : nullptr)) << error;
        const StoreContent c = rig.Content();
        ASSERT_TRUE(Find(c, 1025));
        EXPECT_EQ(Find(c, 1025)->data, a);
        EXPECT_EQ(rig.stub.RequestCount(), 0u);
    }
}

TEST(AppSync, ReadErrorsStopBeforeAnything)
{
    SyncRig rig;
    std::string error;
    const std::string apps = DefaultApp(rig.Url("/i"), rig.Serve("/i", Pattern(100, 1)), rig.Url("/m"),
                                        rig.Serve("/m", Pattern(200, 2)));
    ASSERT_TRUE(rig.Sync("", apps, &error)) << error;
    const StoreContent before = rig.Content();
    PowerCutFlash failing(rig.ram);
    failing.failReadsAt = 300; // inside the table
    rig.counting.reset(new CountingFlash(failing, 128));
    rig.stub.ClearRequests();
    EXPECT_FALSE(rig.Sync("", DefaultApp(rig.Url("/i"), rig.Serve("/i", Pattern(100, 5)), rig.Url("/m"),
                                         rig.Serve("/m", Pattern(200, 2))), &error));
    EXPECT_EQ(error, "Reading the container table failed");
    EXPECT_EQ(rig.Writes(), 0u);
    EXPECT_EQ(rig.stub.RequestCount(), 0u);
    {
        FlashContainers store(rig.counting.get());
        FlashContainersCommandElements front(&store);
        EXPECT_EQ(front.ReadContainerTable(true, true), nullptr);
        EXPECT_TRUE(front.IsIDvalNovel(1025)); // as the interface says: unreadable counts as novel
    }
    rig.counting.reset(new CountingFlash(rig.ram, 128));
    EXPECT_TRUE(rig.Content() == before);
}

// A phonebook listing is either what the flash holds or a problem: a read
// that fails, a store that is not valid or a table of contents that cannot
// be read never pass for an empty phonebook.
TEST(AppSync, PhonebookListingNeverPassesAFailureOffAsAnEmptyPhonebook)
{
    SyncRig rig;
    const Bytes a = SoxWav(rig.scratch, "-r 16000 -c 1 -b 16", "a.wav");
    rig.Serve("/a.wav", a);
    auto listing = [&](FlashIface& flash, std::string* problem) {
        FlashContainers store(&flash);
        FlashContainersCommandElements front(&store);
        wxString text = "stale";
        std::unique_ptr<TiXmlElement> app(front.GetAppListingXML("phonebook", &text));
        *problem = text.ToStdString();
        return app ? Print(*app) : "(null)";
    };
    std::string problem, error;

    // A valid store without a phonebook has an empty one.
    ASSERT_TRUE(rig.Sync("", DefaultApp(rig.Url("/a.wav"), rig.Serve("/a.wav", a), rig.Url("/a.wav"),
                                        rig.Serve("/a.wav", a)), &error)) << error;
    EXPECT_EQ(listing(rig.ram, &problem), "<PhoneBook />");
    EXPECT_EQ(problem, "");

    ASSERT_TRUE(rig.Sync("phonebook", "<app><PhoneBookAudioEntry phoneNumber=\"0123\">" + Track(rig.Url("/a.wav"), a) +
                                          "</PhoneBookAudioEntry><PhoneBookAudioEntry phoneNumber=\"0456\">" +
                                          Track(rig.Url("/a.wav"), a) + "</PhoneBookAudioEntry></app>",
                         &error)) << error;
    ASSERT_NE(listing(rig.ram, &problem).find("phoneNumber=\"0456\""), std::string::npos);
    EXPECT_EQ(problem, "");
    const StoreContent content = rig.Content();
    const StoreEntry* toc = Find(content, 1001);
    ASSERT_NE(toc, nullptr);

    struct Case {
        const char* what;
        long long failReadsAt;
        const char* problem;
    };
    const Case cases[] = {
        {"table", 300, "reading the container store from the serial flash failed"},
        {"phonebook table of contents", toc->start,
         "the table of contents of the phonebook (container 1001) cannot be read from the serial flash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PowerCutFlash failing(rig.ram);
        failing.failReadsAt = c.failReadsAt;
        EXPECT_EQ(listing(failing, &problem), "<PhoneBook />");
        EXPECT_GT(failing.readsFailed, 0u);
        EXPECT_EQ(problem, c.problem);
    }

    // A store left invalid.
    RamFlash erased;
    EXPECT_EQ(listing(erased, &problem), "<PhoneBook />");
    EXPECT_EQ(problem, "the serial flash holds no valid container store (a write to it was cut short?)");
}

TEST(AppSync, MissingArgumentsAndNoStore)
{
    FlashContainersCommandElements none(nullptr);
    EXPECT_EQ(none.ReadContainerTable(true, true), nullptr);
    EXPECT_EQ(none.GetListingXML(nullptr, ""), nullptr);
    EXPECT_TRUE(none.IsIDvalNovel(5));
    std::unique_ptr<TiXmlElement> empty(none.GetAppListingXML("phonebook"));
    EXPECT_EQ(Print(*empty), "<PhoneBook />");

    RamFlash ram;
    FlashContainers store(&ram);
    FlashContainersCommandElements front(&store);
    Backend backend("", nullptr, "1");
    TiXmlElement app("app");
    FlashContainersInsertInfoList insert(true);
    AppendContainerInfoList keep(true);
    wxString error;
    EXPECT_FALSE(front.PrepareSyncFromAppXML("", &app, nullptr, "", nullptr, &error, &insert, &keep, nullptr));
    EXPECT_FALSE(front.PrepareSyncFromAppXML("", nullptr, &backend, "", nullptr, &error, &insert, &keep, nullptr));
    EXPECT_FALSE(front.PrepareSyncFromAppXML("", &app, &backend, "", nullptr, nullptr, &insert, &keep, nullptr));
    EXPECT_FALSE(front.SyncFromAppXML("", &app, &error, nullptr, &keep, nullptr, nullptr));
    EXPECT_FALSE(front.SyncFromAppXML("", &app, &error, &insert, nullptr, nullptr, nullptr));
    EXPECT_EQ(error, "");
}

TEST(AppSyncHelpers, XmlValuesAndMd5)
{
    TiXmlDocument doc;
    doc.Parse("<e a=\"0x1F\"><c h=\"00ff7G\">017</c><n>-1</n><x>0a0B</x><AppTOCentries><Entry><friendlyName>A</friendlyName>"
              "</Entry><Entry><friendlyName>B</friendlyName></Entry></AppTOCentries></e>");
    const TiXmlElement* e = doc.RootElement();
    unsigned int v = 0;
    EXPECT_TRUE(FlashContainersCommandElements::GetUIntValueFromElem(e, nullptr, "a", &v));
    EXPECT_EQ(v, 31u);
    EXPECT_TRUE(FlashContainersCommandElements::GetUIntValueFromElem(e, "c", nullptr, &v));
    EXPECT_EQ(v, 15u);
    EXPECT_FALSE(FlashContainersCommandElements::GetUIntValueFromElem(e, "n", nullptr, &v));
    EXPECT_FALSE(FlashContainersCommandElements::GetUIntValueFromElem(e, "missing", nullptr, &v));
    unsigned char bytes[3] = {9, 9, 9};
    EXPECT_FALSE(FlashContainersCommandElements::GetHexBytesValueFromElem(e, "c", "h", bytes, 3));
    EXPECT_EQ(bytes[0], 0x00); // the pairs that read are stored
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 9);
    EXPECT_FALSE(FlashContainersCommandElements::GetHexBytesValueFromElem(e, "x", nullptr, bytes, 3)); // length
    EXPECT_TRUE(FlashContainersCommandElements::GetHexBytesValueFromElem(e, "x", nullptr, bytes, 2));
    EXPECT_EQ(bytes[1], 0x0B);
    char* text = nullptr;
    ASSERT_TRUE(FlashContainersCommandElements::GetStringValueFromElem(e, "c", nullptr, &text));
    EXPECT_STREQ(text, "017");
    delete[] text;
    EXPECT_FALSE(FlashContainersCommandElements::GetStringValueFromElem(e, "c", "none", &text));
    const char* name = nullptr;
    EXPECT_TRUE(FlashContainersCommandElements::GetFriendlyNameForAppTOCindex(e->FirstChildElement("AppTOCentries"), &name, 1));
    EXPECT_STREQ(name, "B");
    EXPECT_FALSE(FlashContainersCommandElements::GetFriendlyNameForAppTOCindex(e->FirstChildElement("AppTOCentries"), &name, 2));

    std::unique_ptr<TiXmlElement> u(FlashContainersCommandElements::CreateElemWithUIntValue("n", 3000000000u));
    EXPECT_EQ(Print(*u), "<n>3000000000</n>");
    const unsigned char raw[3] = {0xAB, 0x01, 0x00};
    std::unique_ptr<TiXmlElement> h(FlashContainersCommandElements::CreateElemWithHexBytesValue("h", raw, 3));
    FlashContainersCommandElements::SetElemAttributeAsHexBytesValue(h.get(), "a", raw, 2);
    EXPECT_EQ(Print(*h), "<h a=\"ab01\">ab0100</h>");

    // MD5 against the openssl tool, on a sox file and on nothing.
    Scratch scratch;
    const Bytes wav = SoxWav(scratch, "-r 8000 -c 1 -b 16", "t.wav");
    std::string tool = CommandOutput(OPENSSL_PROGRAM " dgst -md5 -r '" + scratch.Path("t.wav") + "'");
    EXPECT_EQ(Md5Hex(wav), tool.substr(0, 32));
    EXPECT_EQ(Md5Hex(Bytes()), "d41d8cd98f00b204e9800998ecf8427e");
    unsigned char digest[16];
    EXPECT_FALSE(FlashContainersCommandElements::md5sum(nullptr, 5, digest));
}

// Wherever a default-app sync loses power, a store that still validates
// still has the phonebook, table of contents and tracks.
TEST(AppSync, PowerCutDuringADefaultSyncNeverTakesThePhonebook)
{
    SyncRig rig;
    Scratch& s = rig.scratch;
    const Bytes a = SoxWav(s, "-r 16000 -c 1 -b 16", "a.wav");
    rig.Serve("/a.wav", a);
    const std::string menuAttrs = rig.Serve("/m", Pattern(5000, 2));
    std::string error;
    ASSERT_TRUE(rig.Sync("", DefaultApp(rig.Url("/i1"), rig.Serve("/i1", Pattern(3000, 1)), rig.Url("/m"), menuAttrs), &error));
    ASSERT_TRUE(rig.Sync("phonebook", "<app><PhoneBookAudioEntry phoneNumber=\"1\">" + Track(rig.Url("/a.wav"), a) +
                                          "</PhoneBookAudioEntry></app>", &error));
    // (The blob's size may differ between the two inserts.)
    auto phonebookContainers = [&rig]() {
        std::string listing = rig.Listing("phonebook");
        return listing.substr(0, listing.find("</Containers>"));
    };
    const std::string phonebook = phonebookContainers();
    const std::vector<unsigned char> image = rig.ram.Bytes();
    const std::string next = DefaultApp(rig.Url("/i2"), rig.Serve("/i2", Pattern(4000, 3)), rig.Url("/m"), menuAttrs);

    PowerCutFlash cut(rig.ram);
    rig.counting.reset(new CountingFlash(cut, 128));
    ASSERT_TRUE(rig.Sync("", next, &error)) << error;
    const unsigned long long changes = cut.changes;
    ASSERT_GT(changes, 0u);
    unsigned int valid = 0;
    for (unsigned long long k = 0; k < changes; ++k) {
        SCOPED_TRACE("power lost after " + std::to_string(k) + " of " + std::to_string(changes) + " erases and programs");
        rig.ram.Bytes() = image;
        cut.budget = (long long)k;
        cut.changes = 0;
        cut.cut = false;
        EXPECT_FALSE(rig.Sync("", next, &error));
        if (rig.Content().state != e_flashStoreValid)
            continue; // the next sync formats the store afresh
        ++valid;
        EXPECT_EQ(phonebookContainers(), phonebook);
    }
    EXPECT_GT(valid, 0u);
}
