// The device's serial flash over a simulated flash file: containers saved
// to files in a chosen folder, whatever names the flash gives them, the app
// listing, and the ADK2-only operations on other devices.
#include "DeviceSimFixture.h"

#include "FlashContainers.h"
#include "SimFlash.h"

#include <tinyxml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

// 128 * 0x10000 is 8388608 bytes, the 8 MiB that the invalid-store test fills; writeStore gives
// SimFlash the same two figures, so change them together.
const FlashGeometry kGeometry(128, 0x10000);

// Binary mode keeps the bytes exact. A file that can't be opened reads as empty Bytes, so a
// missing file shows up as a mismatch against non-empty data.
Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Directory order is unspecified, hence the set. Only the top level is listed, with
// sub-directories and links under their own names.
std::set<std::string> entries(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

struct Container {
    unsigned id;
    std::string name;
    Bytes data;
};

} // namespace

// Gives each test its own temporary folder, with flash.bin as the device's flash and out as an
// empty target for saving. SetUp only names flash.bin; a test creates it, through writeStore or by
// hand, before asking the device to read it.
class DeviceSerialFlashTest : public DeviceSimTest {
protected:
    void SetUp() override
    {
        DeviceSimTest::SetUp();
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/devflash.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directory(root / "out");
        plug(profiles::byName("Brackley"));
        // The path ends in two spaces and a newline while writeStore opens it plain, so the tests
        // reach the same file only if the device trims the text.
        device->SetSimSerFlash(wxString::FromUTF8((root / "flash.bin").string().c_str()) + "  \n");
    }
    void TearDown() override
    {
        // remove_all deletes symbolic links without following them, which matters for the test
        // that links a folder back to root.
        fs::remove_all(root);
        DeviceSimTest::TearDown();
    }

    // A fresh store on the flash file holding these containers.
    void writeStore(const std::vector<Container>& containers)
    {
        SimFlash flash((root / "flash.bin").string().c_str(), true, 128, 0x10000);
        FlashContainers store(&flash);
        // A failed assertion leaves only this helper; the calling test records the failure and
        // runs on.
        ASSERT_TRUE(store.Reformat(kGeometry, 16));
        FlashContainersInsertInfoList insert(true);
        // The data and name pointers reach into the caller's containers, which outlive the Insert
        // call below.
        for (const Container& c : containers)
            insert.Append(new FlashContainersInsertInfo(static_cast<unsigned>(c.data.size()), c.data.data(), c.id, 1, 0,
                                                        c.name.c_str(), static_cast<const unsigned char*>(nullptr)));
        AppendContainerInfoList none;
        ASSERT_TRUE(store.Insert(kGeometry, insert, 0, 0, none, none, nullptr));
    }

    fs::path root;
};

// Names from the flash stay plain names of the chosen folder; names with
// nothing usable left fall back to the container id.
TEST(DeviceContainerFileName, NamesFromTheFlashBecomePlainFileNames)
{
    const std::string sixtyFour(64, 'n');
    struct Case {
        std::string name;
        // Null stands for the 64-character string, which is built at run time.
        const char* file;
    };
    // Separators and reserved characters each become one underscore, control characters vanish,
    // and trailing dots and spaces are dropped. The 72-character name is cut to 64. The "bell"
    // literal is split because b and e are hex digits and would extend the \x1F escape.
    const Case cases[] = {
        {"x", "x"},
        {"Intro Track", "Intro Track"},
        {"../escape", ".._escape"},
        {"/etc/passwd", "_etc_passwd"},
        {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
        {"\x01\x1F" "bell\x7F", "bell"},
        {"tail. ", "tail"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"..", "container_7"},
        {".", "container_7"},
        {"", "container_7"},
        {"   ", "container_7"},
        {"\x02\x03", "container_7"},
        {"\xFF\xFE", "container_7"}, // not UTF-8
        {sixtyFour + "overflow", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = c.file ? c.file : sixtyFour;
        // Comparing UTF-8 bytes keeps the accented name independent of the current locale.
        EXPECT_EQ(std::string(CVDevice::ContainerFileName(c.name.c_str(), 7).utf8_str()), expected);
    }
}

TEST_F(DeviceSerialFlashTest, EveryContainerIsSavedToItsOwnFileInsideTheFolder)
{
    // Two containers share the name "x", and "sub" meets a directory made below; each clash is
    // settled by an appended underscore. The 70000-byte container is longer than 0x10000 (65536),
    // so its data can't fit in one unit of that size.
    const std::vector<Container> containers = {
        {3001, "x", Bytes(1000, 0x11)},        {3002, "x", Bytes(70000, 0x22)},
        {3003, "../escape", Bytes{1, 2, 3}},   {3004, "", Bytes{4, 5}},
        {3005, "sub", Bytes{6}},               {3006, "/tmp/abs", Bytes{7, 8, 9}},
    };
    writeStore(containers);
    fs::create_directory(root / "out" / "sub"); // sub-directories are allowed

    ASSERT_TRUE(device->SaveSerialFlashContents(wxString::FromUTF8((root / "out").string().c_str())));
    EXPECT_EQ(entries(root / "out"),
              (std::set<std::string>{"x", "x_", ".._escape", "container_3004", "sub", "sub_", "_tmp_abs"}));
    EXPECT_EQ(entries(root / "out" / "sub"), std::set<std::string>{});
    // Had "../escape" been followed as a path, an "escape" file would appear here beside out.
    EXPECT_EQ(entries(root), (std::set<std::string>{"flash.bin", "out"}));
    EXPECT_EQ(readFile(root / "out" / "x"), containers[0].data);
    EXPECT_EQ(readFile(root / "out" / "x_"), containers[1].data);
    EXPECT_EQ(readFile(root / "out" / ".._escape"), containers[2].data);
    EXPECT_EQ(readFile(root / "out" / "container_3004"), containers[3].data);
    EXPECT_EQ(readFile(root / "out" / "sub_"), containers[4].data);
    EXPECT_EQ(readFile(root / "out" / "_tmp_abs"), containers[5].data);
}

// A folder that is missing or already holds a file or a link is refused
// and nothing is written into it.
TEST_F(DeviceSerialFlashTest, FoldersWithFilesOrLinksAreRefused)
{
    writeStore({{3001, "x", Bytes{1}}});
    const fs::path out = root / "out";
    auto save = [&](const fs::path& dir) { return device->SaveSerialFlashContents(wxString::FromUTF8(dir.string().c_str())); };

    EXPECT_FALSE(save(root / "missing"));
    EXPECT_FALSE(save(root / "flash.bin"));

    { std::ofstream(out / "notes.txt") << "mine"; }
    EXPECT_FALSE(save(out));
    EXPECT_EQ(entries(out), std::set<std::string>{"notes.txt"});
    fs::remove(out / "notes.txt");

    // The target doesn't exist, so a check that follows links would see nothing here; the link
    // itself has to be noticed.
    fs::create_symlink(root / "elsewhere" / "x", out / "x"); // dangling
    EXPECT_FALSE(save(out));
    fs::remove(out / "x");

    // This link leads to root, which holds flash.bin, so the folder is refusable for its contents
    // too.
    fs::create_directory_symlink(root, root / "linked");
    EXPECT_FALSE(save(root / "linked"));
    EXPECT_EQ(entries(out), std::set<std::string>{});

    // The same folder is accepted once emptied, so the earlier refusals came from what it held.
    ASSERT_TRUE(save(out));
    EXPECT_EQ(entries(out), std::set<std::string>{"x"});
}

TEST_F(DeviceSerialFlashTest, AppListingNeedsASerialFlash)
{
    writeStore({{3001, "x", Bytes{1}}});
    // The caller owns the returned document.
    std::unique_ptr<TiXmlDocument> listing(device->GetAppXML("phonebook"));
    ASSERT_NE(listing, nullptr);
    ASSERT_NE(listing->FirstChild(), nullptr);
    EXPECT_NE(listing->FirstChild()->ToDeclaration(), nullptr);
    EXPECT_NE(listing->RootElement(), nullptr);

    plug(profiles::byName("Vorn")); // no serial flash
    // The path is set again after plugging, so the null results below come from the profile and
    // not from a missing path.
    device->SetSimSerFlash(wxString::FromUTF8((root / "flash.bin").string().c_str()));
    EXPECT_EQ(device->GetSerialFlashIface(""), nullptr);
    EXPECT_EQ(std::unique_ptr<TiXmlDocument>(device->GetAppXML("phonebook")), nullptr);
    EXPECT_FALSE(device->SaveSerialFlashContents(wxString::FromUTF8((root / "out").string().c_str())));
    // Nothing to bring in line on a device without a serial flash.
    TiXmlElement app("App");
    wxString error;
    EXPECT_TRUE(device->LoadAppXMLfromRootElem("phonebook", &app, nullptr, "", nullptr, nullptr, error));
    EXPECT_EQ(error, "");
}

// A flash without a valid store gives no phonebook listing but the reason;
// only a write about to replace the store may see it as holding nothing.
TEST_F(DeviceSerialFlashTest, AnInvalidStoreGivesNoListingUnlessAWriteAsks)
{
    { std::ofstream(root / "flash.bin", std::ios::binary) << std::string(8 * 1024 * 1024, '\x5A'); }
    // The old text shows that a failing call replaces the message and a successful one clears it.
    wxString problem = "stale";
    EXPECT_EQ(std::unique_ptr<TiXmlDocument>(device->GetAppXML("phonebook", &problem)), nullptr);
    EXPECT_EQ(problem, "the serial flash holds no valid container store (a write to it was cut short?)");
    // With the last argument true, the invalid store reads as empty: a PhoneBook root without
    // children.
    std::unique_ptr<TiXmlDocument> before(device->GetAppXML("phonebook", &problem, true));
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(problem, "");
    ASSERT_NE(before->RootElement(), nullptr);
    EXPECT_EQ(before->RootElement()->ValueStr(), "PhoneBook");
    EXPECT_EQ(before->RootElement()->FirstChild(), nullptr);
}

// The partition operations belong to the ADK2 family; other devices say so.
TEST_F(DeviceSerialFlashTest, Adk2OperationsOnOtherDevicesSayWhyTheyFail)
{
    // The operations append to the error text. EndsWith checks the newest message after each call,
    // and the StartsWith check after the third shows that the earlier text survived.
    wxString error = "before: ";
    const char* md5 = nullptr;
    EXPECT_FALSE(device->ReadCallerIDMD5Sum(&md5, error));
    EXPECT_TRUE(error.EndsWith("Non-ADK2 device does not support reading Caller ID partition"));
    EXPECT_FALSE(device->EraseSerialFlashPartition(0, nullptr, error));
    EXPECT_TRUE(error.EndsWith("Non-ADK2 device does not support erasing serial flash partition"));
    uint8_t image[200] = {0};
    EXPECT_FALSE(device->LoadXuvBin(0, image, sizeof image, nullptr, error));
    EXPECT_TRUE(error.StartsWith("before: "));
    EXPECT_TRUE(error.EndsWith("Non-ADK2 device does not support XUV file"));
    EXPECT_FALSE(device->HasLogging());
    EXPECT_EQ(device->GetLoggingXML(), nullptr);
    EXPECT_FALSE(device->ResetLogging());
}
