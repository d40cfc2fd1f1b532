/*
 * Packs small folders into zip archives, hands their bytes to CVPackage and checks what comes
 * back: the files of a good package, or nulls, empty values and a reason for a bad one. A test
 * writes files into the scratch folder of a ZipFixture, zips chosen folders, and may then rename
 * an entry or damage the bytes before calling Open. The helpers turn the returned buffers and
 * documents into strings, so null, empty and filled results compare in the same way. A CVPackage
 * that has opened refuses a second Open, so tests that try several archives use a new object for
 * each.
 */
#include "net/CVPackage.h"
#include "ZipFixture.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Stands for a null result, which must differ from the "" that an existing but empty file gives.
const char kNull[] = "<null>";

// The file's contents, or kNull.
std::string Read(CVPackage& package, const std::string& name) {
    // Starts at a junk value so that the check below proves GetBuffer sets the count to 0 when it
    // returns null, rather than leaving it alone.
    unsigned int numBytes = 12345;
    // The returned array belongs to the caller, and the array form of unique_ptr releases it with
    // delete[].
    std::unique_ptr<unsigned char[]> bytes(package.GetBuffer(&numBytes, wxString::FromUTF8(name)));
    if (!bytes) {
        EXPECT_EQ(numBytes, 0u);
        return kNull;
    }
    return std::string(reinterpret_cast<const char*>(bytes.get()), numBytes);
}

std::string ReadDfu(CVPackage& package) {
    unsigned int numBytes = 12345;
    std::unique_ptr<unsigned char[]> bytes(package.GetDFUdata(&numBytes));
    if (!bytes) return kNull;
    return std::string(reinterpret_cast<const char*>(bytes.get()), numBytes);
}

// Gives the name of the root element, which is enough to tell that the right document was parsed.
// A missing document and one without a root both give kNull.
std::string SettingsRoot(CVPackage& package) {
    std::unique_ptr<TiXmlDocument> doc(package.GetDeviceSettingsDoc());
    if (!doc || !doc->RootElement()) return kNull;
    return doc->RootElement()->Value();
}

// The names fw.dfu and settings.xml match those in the default manifest of PackageFiles. A test
// that changes the manifest can point it at other names while these files stay where they are.
void WriteFiles(ZipFixture& zip, const PackageFiles& files, const std::string& dir = "pkg") {
    zip.Write(dir + "/CvzManifest.xml", files.manifest);
    zip.Write(dir + "/fw.dfu", files.dfu);
    zip.Write(dir + "/settings.xml", files.settings);
}

// Uses a throwaway package, so it can be called repeatedly in one test. Tests that look at the
// state after opening use the fixture's Open or their own object.
bool Opens(const std::vector<unsigned char>& archive) {
    CVPackage package;
    return package.Open(archive.data(), static_cast<unsigned int>(archive.size()));
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This is a static setting of TinyXML that holds for the whole process. With condensing
        // on, the parser would strip the blanks around text, and the " A " target expected in
        // ManifestRules would come back as "A".
        TiXmlBase::SetCondenseWhiteSpace(false);  // as the application runs
        // The random half hardly shrinks and the run of x shrinks to almost nothing, so one 300000
        // byte entry exercises both kinds of deflate data.
        files.dfu = RandomBytes(150000, 1) + std::string(150000, 'x');  // one part compresses
    }

    void WritePackage(const std::string& dir = "pkg") { WriteFiles(zip, files, dir); }

    // Opens the archive in `package`.
    bool Open(const std::vector<unsigned char>& archive) {
        return package.Open(archive.data(), static_cast<unsigned int>(archive.size()));
    }

    ZipFixture zip;
    PackageFiles files;
    CVPackage package;
};

// Stored, deflated and zip64 archives made by zip give back every file as
// it was written.
TEST_F(PackageTest, GoodPackagesOpenWithTheirFiles) {
    WritePackage();
    const std::string wav = RandomBytes(5000, 2);
    zip.Write("pkg/audio/intro.wav", wav);
    zip.Write("pkg/empty.bin", "");
    // A second top-level directory, which must not be taken for the enclosing one.
    zip.MakeDir("__MACOSX/pkg");

    for (const char* options : {"-r", "-r -0", "-r -9 -fz"}) {
        SCOPED_TRACE(options);
        CVPackage opened;
        std::vector<unsigned char> archive = zip.Zip(options, "pkg __MACOSX");
        ASSERT_TRUE(opened.Open(archive.data(), static_cast<unsigned int>(archive.size())));
        EXPECT_TRUE(opened.IsOpened());
        EXPECT_EQ(opened.GetTarget(), "Sorrelin");
        // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
        EXPECT_TRUE(ReadDfu(opened) == files.dfu);
        EXPECT_EQ(SettingsRoot(opened), "CVSettings");
        EXPECT_TRUE(Read(opened, "audio/intro.wav") == wav);
        EXPECT_EQ(Read(opened, "empty.bin"), "");
        EXPECT_EQ(Read(opened, "audio"), kNull);  // a directory
        EXPECT_EQ(Read(opened, "missing.bin"), kNull);
        // With the dots resolved from inside pkg this would be pkg/fw.dfu, which exists. The null
        // shows that names are not resolved that way.
        EXPECT_EQ(Read(opened, "../pkg/fw.dfu"), kNull);
        std::unique_ptr<TiXmlDocument> settings(opened.GetXmlDoc("settings.xml"));
        EXPECT_TRUE(settings);
        // The entry exists but is not XML, and that gives null just as a missing entry does.
        EXPECT_EQ(opened.GetXmlDoc("fw.dfu"), nullptr);
    }
}

// The enclosing directory comes from directory entries only; "__" folders
// do not count, and two candidates make the package ambiguous.
TEST_F(PackageTest, EnclosingDirectoryRules) {
    WritePackage();
    zip.MakeDir("__MACOSX");
    // All three folders exist on disk from here on. The inputs given to Zip decide which of them
    // get into each archive.
    zip.MakeDir("other");
    EXPECT_TRUE(Opens(zip.Zip("-r", "pkg __MACOSX")));
    EXPECT_FALSE(Opens(zip.Zip("-r", "pkg other")));
    EXPECT_FALSE(Opens(zip.Zip("-r -D", "pkg")));  // no directory entries at all
}

TEST_F(PackageTest, ManifestRules) {
    // The first row takes the first of two devices. In the second, ENCLOSINGDIRNAME stands for the
    // folder "fw", so the trimmed dfu text becomes "fw.dfu" and is found, while the settings path
    // becomes "fw/../fw/settings.xml" and is not; the device text keeps its blanks. Two dfu
    // elements give no DFU at all, even when they agree. A missing or unusable file does not stop
    // the package from opening, but the version must be exactly "1", so "1.0" fails.
    const struct {
        const char* manifest;
        bool opens;
        const char* target;
        bool hasDfu;
        bool hasSettings;
    } cases[] = {
        {"<m version=\"1\"><device>A</device><device>B</device><dfu>fw.dfu</dfu>"
         "<device-settings>settings.xml</device-settings></m>", true, "A", true, true},
        {"<m version=\"1\"><device> A </device><dfu>  ENCLOSINGDIRNAME.dfu </dfu>"
         "<device-settings>\n ENCLOSINGDIRNAME/../fw/settings.xml</device-settings></m>", true, " A ", true, false},
        {"<m version=\"1\"><dfu>fw.dfu</dfu><dfu>fw.dfu</dfu><device-settings>missing.xml</device-settings></m>",
         true, "", false, false},
        {"<m version=\"1\"><dfu>  </dfu><device-settings>fw.dfu</device-settings></m>", true, "", false, false},
        {"<m version=\"1\"/>", true, "", false, false},
        {"<m version=\"2\"><dfu>fw.dfu</dfu></m>", false, "", false, false},
        {"<m version=\"1.0\"><dfu>fw.dfu</dfu></m>", false, "", false, false},
        {"<m><dfu>fw.dfu</dfu></m>", false, "", false, false},
        {"<m version=\"1\"><dfu>fw.dfu</dfu>", false, "", false, false},
        {"", false, "", false, false},
        {"<!-- only a comment -->", false, "", false, false},
    };
    files.settings = "<CVSettings/>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        files.manifest = c.manifest;
        // The folder must be called "fw" for ENCLOSINGDIRNAME.dfu to name the file fw.dfu. Each
        // round overwrites the manifest of the round before.
        WritePackage("fw");
        CVPackage opened;
        std::vector<unsigned char> archive = zip.Zip("-r", "fw");
        ASSERT_EQ(opened.Open(archive.data(), static_cast<unsigned int>(archive.size())), c.opens);
        // Also checked when Open fails, where the target must be empty.
        EXPECT_EQ(opened.GetTarget(), wxString::FromUTF8(c.target));
        EXPECT_EQ(ReadDfu(opened) == files.dfu, c.hasDfu);
        EXPECT_EQ(SettingsRoot(opened) == "CVSettings", c.hasSettings);
    }
}

// A manifest nested deep enough to overflow the XML parser's stack is
// refused before it is parsed.
TEST_F(PackageTest, DeeplyNestedManifestIsRefused) {
    std::string deep = "<m version=\"1\">";
    // TinyXML parses nested elements by recursion, so half a million levels would crash the test
    // process instead of failing an expectation. The tags stay unclosed, which makes the document
    // invalid in any case; what matters is that the refusal comes without a crash.
    for (int i = 0; i < 500000; ++i) deep += "<a>";
    files.manifest = deep;
    WritePackage();
    EXPECT_FALSE(Opens(zip.Zip("-r", "pkg")));
}

// A damaged or unreadable entry gives no bytes at all, never the part read.
TEST_F(PackageTest, DamagedArchivesFailCleanly) {
    WritePackage();
    zip.Write("pkg/big.txt", std::string(200000, 'b'));
    std::vector<unsigned char> good = zip.Zip("-r", "pkg");
    // Shows that the undamaged archive opens, so the failures below come from the damage.
    ASSERT_TRUE(Opens(good));

    // Takes the archive by value, so the caller's copy stays intact for the next case. Here
    // content is the entry's name, which must occur in the archive.
    auto flipInside = [](std::vector<unsigned char> archive, const std::string& content, size_t offset) {
        // The stored or deflated data of an entry follows its local header;
        // find the entry's name there and damage a byte well after it.
        std::string bytes(archive.begin(), archive.end());
        // Local headers come before the central directory, so the first match is the one next to
        // the entry's data. The offset has to reach past the header's extra field and still fall
        // within that data.
        size_t at = bytes.find(content);
        archive[at + content.size() + offset] ^= 0x55;
        return archive;
    };

    {  // deflated data damaged: inflate fails or the CRC does not match
        std::vector<unsigned char> archive = flipInside(good, "pkg/big.txt", 60);
        CVPackage opened;
        // Opening still succeeds, because the directory is intact and the damage only shows when
        // this entry is read.
        ASSERT_TRUE(opened.Open(archive.data(), static_cast<unsigned int>(archive.size())));
        EXPECT_EQ(Read(opened, "big.txt"), kNull);
        EXPECT_TRUE(ReadDfu(opened) == files.dfu);  // other entries still read
    }
    {  // stored data damaged: only the CRC tells
        std::vector<unsigned char> stored = zip.Zip("-r -0", "pkg");
        std::vector<unsigned char> archive = flipInside(stored, "pkg/fw.dfu", 1000);
        CVPackage opened;
        ASSERT_TRUE(opened.Open(archive.data(), static_cast<unsigned int>(archive.size())));
        EXPECT_EQ(ReadDfu(opened), kNull);
        EXPECT_EQ(SettingsRoot(opened), "CVSettings");
    }
    {  // a compression method the toolkit cannot read
        // A long run of one letter shrinks well, so zip really uses bzip2 for it; data that does
        // not shrink would be stored instead.
        zip.Write("pkg/fw.dfu", std::string(100000, 'z'));
        std::vector<unsigned char> archive = zip.Zip("-r -Z bzip2", "pkg");
        CVPackage opened;
        // Refusing the package and opening it without the DFU are both accepted. Only handing out
        // bytes would be wrong.
        if (opened.Open(archive.data(), static_cast<unsigned int>(archive.size()))) {
            EXPECT_EQ(ReadDfu(opened), kNull);
        }
    }
    // A zip's directory and end record sit at its tail, so even the loss of the last byte must
    // make Open fail.
    for (size_t keep : {size_t(0), size_t(22), good.size() / 2, good.size() - 30, good.size() - 1}) {
        SCOPED_TRACE(keep);
        std::vector<unsigned char> cut(good.begin(), good.begin() + keep);
        EXPECT_FALSE(Opens(cut));
    }
    std::string noise = RandomBytes(4096, 3);
    std::vector<unsigned char> garbage(noise.begin(), noise.end());
    EXPECT_FALSE(Opens(garbage));
    EXPECT_FALSE(package.Open(nullptr, 10));
}

// An entry whose name climbs out of the archive makes the package invalid.
TEST_F(PackageTest, EntryNamedOutsideThePackageIsRefused) {
    WritePackage();
    zip.Write("pkg/x", "secret");
    // Establishes that the package is valid before the rename, so the name alone causes the
    // refusal.
    ASSERT_TRUE(Opens(zip.Zip("-r", "pkg")));
    EXPECT_FALSE(Opens(zip.Rename("pkg/x", "../x")));
    // Rename edits the last archive in place, and after the first one it has no pkg/x left to
    // rename. Zipping again brings the entry back.
    zip.Zip("-r", "pkg");
    // This name begins inside the enclosing directory: the first ".." leads back to the archive's
    // root and the second leads above it. A check of the first path component alone would miss it.
    EXPECT_FALSE(Opens(zip.Rename("pkg/x", "pkg/../../x")));
}

// Every refusal says why, naming the entry concerned, so that a caller can
// show more than "not a valid package".
TEST_F(PackageTest, RefusalsSayWhy) {
    using Build = std::vector<unsigned char> (*)(ZipFixture&, PackageFiles&);
    // The builders capture nothing, so they convert to plain function pointers. Each gets its
    // fixture and files as arguments and returns the finished archive.
    const struct {
        const char* name;
        Build build;
        std::vector<std::string> said;  // each must appear in the reason
    } cases[] = {
        {"entry above the package",
         [](ZipFixture& z, PackageFiles& f) {
             WriteFiles(z, f);
             z.Write("pkg/x", "secret");
             z.Zip("-r", "pkg");
             return z.Rename("pkg/x", "../x");
         },
         {"entry \"../x\"", "outside the package"}},
        {"entry climbing through the package",
         [](ZipFixture& z, PackageFiles& f) {
             WriteFiles(z, f);
             z.Write("pkg/x", "secret");
             z.Zip("-r", "pkg");
             return z.Rename("pkg/x", "pkg/../../x");
         },
         {"entry \"pkg/../../x\"", "outside the package"}},
        {"no manifest",
         [](ZipFixture& z, PackageFiles&) {
             z.Write("pkg/fw.dfu", "dfu");
             return z.Zip("-r", "pkg");
         },
         {"\"pkg/CvzManifest.xml\" is missing"}},
        {"manifest is not XML",
         [](ZipFixture& z, PackageFiles& f) {
             f.manifest = "<m version=\"1\"><dfu>fw.dfu</dfu>";
             WriteFiles(z, f);
             return z.Zip("-r", "pkg");
         },
         {"\"pkg/CvzManifest.xml\" is not an XML document"}},
        {"manifest of another version",
         [](ZipFixture& z, PackageFiles& f) {
             f.manifest = "<m version=\"2\"/>";
             WriteFiles(z, f);
             return z.Zip("-r", "pkg");
         },
         {"\"pkg/CvzManifest.xml\" has version \"2\", not \"1\""}},
        {"manifest without version",
         [](ZipFixture& z, PackageFiles& f) {
             f.manifest = "<m/>";
             WriteFiles(z, f);
             return z.Zip("-r", "pkg");
         },
         {"\"pkg/CvzManifest.xml\" has no version"}},
        {"two enclosing directories",
         [](ZipFixture& z, PackageFiles& f) {
             WriteFiles(z, f);
             z.MakeDir("other");
             return z.Zip("-r", "pkg other");
         },
         {"two enclosing directories", "\"pkg\"", "\"other\""}},
        {"no directory entries",
         [](ZipFixture& z, PackageFiles& f) {
             WriteFiles(z, f);
             return z.Zip("-r -D", "pkg");
         },
         {"no enclosing directory"}},
        {"archive cut short",
         [](ZipFixture& z, PackageFiles& f) {
             WriteFiles(z, f);
             std::vector<unsigned char> archive = z.Zip("-r -0", "pkg");
             // The remaining half still begins like a zip archive, so the reason must differ from
             // the one given for random bytes below.
             archive.resize(archive.size() / 2);
             return archive;
         },
         {"damaged or cut short"}},
        {"not an archive",
         [](ZipFixture&, PackageFiles&) {
             std::string noise = RandomBytes(4096, 3);
             return std::vector<unsigned char>(noise.begin(), noise.end());
         },
         {"not a zip archive"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scratch folder for each case keeps files such as pkg/x or other from reaching a
        // later archive.
        ZipFixture scratch;
        PackageFiles packageFiles;
        packageFiles.dfu = "dfu";
        std::vector<unsigned char> archive = c.build(scratch, packageFiles);
        CVPackage refused;
        ASSERT_FALSE(refused.Open(archive.data(), static_cast<unsigned int>(archive.size())));
        EXPECT_FALSE(refused.IsOpened());
        const std::string reason = refused.GetOpenError().ToStdString();
        // Looks for fragments only, so the wording around them may change. The entry names and the
        // quotes around them may not.
        for (const std::string& part : c.said) EXPECT_NE(reason.find(part), std::string::npos) << reason;
    }

    CVPackage none;
    EXPECT_FALSE(none.Open(nullptr, 10));
    EXPECT_EQ(none.GetOpenError(), "no package data");

    // A good package has no reason; a second Open says it is open already.
    files.dfu = "dfu";
    WritePackage();
    std::vector<unsigned char> good = zip.Zip("-r", "pkg");
    ASSERT_TRUE(Open(good));
    EXPECT_EQ(package.GetOpenError(), "");
    // The failed second call replaces the empty reason although the package stays open, so a
    // reason that is not empty does not mean the package is closed.
    EXPECT_FALSE(Open(good));
    EXPECT_EQ(package.GetOpenError(), "the package is already open");
}

// Of two entries with one name the later one counts.
TEST_F(PackageTest, LastOfLikeNamedEntriesWins) {
    WritePackage();
    zip.Write("pkg/a.bin", "first");
    zip.Write("pkg/b.bin", "second");
    // Without -r, "pkg/" adds just the directory entry, which Open needs to find the enclosing
    // directory. The listed order puts a.bin before b.bin. The DFU and settings files named by the
    // manifest are left out, and the package must open all the same.
    zip.Zip("", "pkg/ pkg/CvzManifest.xml pkg/a.bin pkg/b.bin");
    // The rename leaves two entries called pkg/b.bin, holding "first" and then "second". Zip
    // cannot make such an archive directly from files on disk.
    ASSERT_TRUE(Open(zip.Rename("pkg/a.bin", "pkg/b.bin")));
    EXPECT_EQ(Read(package, "b.bin"), "second");
}

// A small entry that inflates past the cap gives null and stops reading at
// the cap, whether its size is declared honestly or not.
TEST_F(PackageTest, ZipBombIsRefused) {
    WritePackage();
    // The two files sit on either side of the limit: one byte over it must give null, and exactly
    // kMaxEntryBytes must be read in full.
    zip.Write("pkg/bomb.bin", std::string(CVPackage::kMaxEntryBytes + 1, '\0'));
    zip.Write("pkg/full.bin", std::string(CVPackage::kMaxEntryBytes, '\0'));
    std::vector<unsigned char> archive = zip.Zip("-r -9", "pkg");
    // Confirms that the zeros really shrank. The random half of the DFU takes up about 150000 of
    // these bytes.
    EXPECT_LT(archive.size(), 400000u);
    // An oversized entry does not make the package invalid; it is refused only when read, and the
    // others stay readable.
    ASSERT_TRUE(Open(archive));
    EXPECT_EQ(Read(package, "bomb.bin"), kNull);
    EXPECT_EQ(Read(package, "full.bin").size(), CVPackage::kMaxEntryBytes);
    EXPECT_TRUE(ReadDfu(package) == files.dfu);
}

// Open is for a closed package only; getters of a closed package give
// nothing.
TEST_F(PackageTest, OpensOnceAndOnlyWhenValid) {
    EXPECT_FALSE(package.IsOpened());
    EXPECT_EQ(package.GetTarget(), "");
    EXPECT_EQ(ReadDfu(package), kNull);
    EXPECT_EQ(SettingsRoot(package), kNull);
    EXPECT_EQ(Read(package, "fw.dfu"), kNull);
    EXPECT_EQ(package.GetXmlDoc("settings.xml"), nullptr);

    files.manifest = "<m version=\"2\"/>";
    WritePackage();
    // A failed Open leaves the package closed and fit for another try, which the valid archive
    // below then makes on the same object.
    EXPECT_FALSE(Open(zip.Zip("-r", "pkg")));
    EXPECT_FALSE(package.IsOpened());
    EXPECT_EQ(Read(package, "fw.dfu"), kNull);

    files = PackageFiles();
    files.dfu = "first";
    WritePackage();
    // The archive is a temporary that is gone after this statement, so the reads further down need
    // a package that works without the caller's buffer.
    ASSERT_TRUE(Open(zip.Zip("-r", "pkg")));

    files.dfu = "second";
    files.manifest = "<m version=\"1\"><device>Other</device><dfu>fw.dfu</dfu></m>";
    WritePackage();
    // This archive is valid in itself and is refused only because the package is open. Its
    // different device and DFU would show if any of it had replaced the first one.
    EXPECT_FALSE(Open(zip.Zip("-r", "pkg")));
    EXPECT_EQ(package.GetTarget(), "Sorrelin");
    EXPECT_EQ(ReadDfu(package), "first");
}

}  // namespace
