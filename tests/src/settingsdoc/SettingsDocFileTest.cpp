// Settings files: read within a size limit and a nesting limit, refused
// with a reason when they are not a settings document, and written whole
// for their owner only (they hold link keys).
#include "SettingsDocFixture.h"

#include <sys/stat.h>

using namespace settingsdoc;

namespace {

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string readError(const fs::path& path)
{
    wxString error;
    std::unique_ptr<TiXmlDocument> document(CVDevice::ReadSettingsDocumentFile(wxString::FromUTF8(path.c_str()), error));
    EXPECT_EQ(nullptr, document) << path;
    return std::string(error.utf8_str());
}

} // namespace

class SettingsDocFileTest : public SettingsDocTest {};

TEST_F(SettingsDocFileTest, FilesThatAreNoSettingsDocumentAreRefusedWithTheirReason)
{
    const std::string deep = "<CVSettings>" + std::string(300 * 3, ' ');
    std::string nested = "<CVSettings>";
    for (int i = 0; i < 300; ++i)
        nested += "<a>";
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"too-large.xml", "<CVSettings><Name>" + std::string(CVDevice::kMaxSettingsDocumentBytes, 'x') +
                              "</Name></CVSettings>",
         "is too large"},
        {"nested.xml", nested, "is nested too deeply"},
        {"not-xml.xml", "Name=Kitchen\n", "is not a valid XML document"},
        {"broken.xml", "<CVSettings><Name>Kitchen</CVSettings>", "is not a valid XML document"},
        {"no-root.xml", "<?xml version=\"1.0\" ?><!-- nothing -->", "holds no root element"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir / c.name, c.text);
        EXPECT_NE(std::string::npos, readError(dir / c.name).find(c.reason));
    }
    EXPECT_NE(std::string::npos, readError(dir).find("is not a regular file"));
    EXPECT_NE(std::string::npos, readError(dir / "missing.xml").find("Cannot open the settings file"));
}

// A document saved by the program and read back is the same document, and
// the file is its owner's alone, also when it replaces a readable file.
TEST_F(SettingsDocFileTest, SavedDocumentsReadBackAndAreTheOwnersAlone)
{
    Headset& h = plug(profiles::byName("Vorn"));
    std::unique_ptr<TiXmlDocument> document(h.device->GetSettingsXML(true));
    const fs::path path = dir / "settings.xml";
    writeText(path, "old");
    chmod(path.c_str(), 0644);
    const mode_t mask = umask(0);
    wxString error;
    const bool saved = CVDevice::WriteSettingsDocumentFile(*document, wxString::FromUTF8(path.c_str()), error);
    umask(mask);
    ASSERT_TRUE(saved) << error.utf8_str().data();
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(path).permissions() & fs::perms::all);

    std::unique_ptr<TiXmlDocument> read(CVDevice::ReadSettingsDocumentFile(wxString::FromUTF8(path.c_str()), error));
    ASSERT_NE(nullptr, read) << error.utf8_str().data();
    // (Parsed text keeps no empty text node: the same document.)
    EXPECT_EQ(print(parse(print(document.get())).get()), print(read.get()));

    // A folder that cannot be written to keeps nothing and says so.
    EXPECT_FALSE(CVDevice::WriteSettingsDocumentFile(*document, wxString::FromUTF8((dir / "no" / "x.xml").c_str()),
                                                     error));
    EXPECT_NE(std::string::npos, std::string(error.utf8_str()).find("Cannot write the settings file"));
}
