#include "config/SerialFlashFiles.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Version 1.2, asset 0x0107, digest 00 11 22 ... ff.
Bytes Description() {
    Bytes file = {1, 2, 0x01, 0x07};
    for (int i = 0; i < 16; ++i) file.push_back(static_cast<unsigned char>(i * 0x11));
    return file;
}

std::string Print(const TiXmlElement& element) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.Str();
}

}  // namespace

TEST(SerialFlashFiles, VersionText) {
    const std::string withZero("ADK2 SF 1.0\0junk", 16);
    EXPECT_EQ(SerialFlashVersionText(U(withZero), withZero.size()), "ADK2 SF 1.0");
    const std::string full(40, 'v');
    EXPECT_EQ(SerialFlashVersionText(U(full), full.size()), wxString(29, 'v'));
    const std::string cut = std::string(28, 'v') + "\xC3\xA9";  // the 29th byte starts a character
    EXPECT_EQ(SerialFlashVersionText(U(cut), cut.size()), wxString(28, 'v'));
    const std::string accented = "Version \xC3\xA9t\xC3\xA9";
    EXPECT_EQ(SerialFlashVersionText(U(accented), accented.size()), wxString::FromUTF8("Version \xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(SerialFlashVersionText(nullptr, 10), "");
    EXPECT_EQ(SerialFlashVersionText(U(full), 0), "");
}

// A description has exactly 20 bytes; shorter or longer files (a damaged
// file, or one that filled the read buffer) give nothing.
TEST(SerialFlashFiles, PartitionDescription) {
    Bytes file = Description();
    wxString asset = "stale";
    ASSERT_TRUE(PartitionAssetText(file.data(), file.size(), &asset));
    EXPECT_EQ(asset, "07 001122");

    const char* md5 = nullptr;
    ASSERT_TRUE(PartitionMD5Text(file.data(), file.size(), &md5));
    std::unique_ptr<const char[]> owned(md5);
    EXPECT_STREQ(md5, "00112233445566778899aabbccddeeff");

    for (size_t length : {size_t(0), size_t(19), size_t(21), size_t(40)}) {
        Bytes other(length, 0x42);
        asset = "stale";
        EXPECT_FALSE(PartitionAssetText(other.data(), other.size(), &asset)) << length;
        EXPECT_EQ(asset, "");
        const char* none = nullptr;
        EXPECT_FALSE(PartitionMD5Text(other.data(), other.size(), &none));
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(BuildSerialFlashElement(other.data(), other.size(), false), nullptr);
    }
    EXPECT_FALSE(PartitionAssetText(nullptr, 20, &asset));
}

TEST(SerialFlashFiles, SerialFlashElement) {
    Bytes file = Description();
    std::unique_ptr<TiXmlElement> voice(BuildSerialFlashElement(file.data(), file.size(), false));
    ASSERT_TRUE(voice);
    EXPECT_EQ(Print(*voice),
              "<SerialFlash><majorVersion>1</majorVersion><minorVersion>2</minorVersion>"
              "<MyCorvaneApps><MyCorvaneApp id=\"107\" type=\"audio\" /><MyCorvaneApp id=\"E\" type=\"dial\" />"
              "</MyCorvaneApps><Partitions><Partition slot=\"0\"><Type>DefaultAudio</Type><AssetID>107</AssetID>"
              "<AssetMD5Sum>00112233445566778899aabbccddeeff</AssetMD5Sum></Partition></Partitions></SerialFlash>");

    file[2] = 0;
    file[3] = 0x0A;
    std::unique_ptr<TiXmlElement> stored(BuildSerialFlashElement(file.data(), file.size(), true));
    const TiXmlElement* apps = stored->FirstChildElement("MyCorvaneApps");
    EXPECT_STREQ(apps->FirstChildElement()->Attribute("id"), "0A");
    EXPECT_STREQ(apps->FirstChildElement()->NextSiblingElement()->Attribute("id"), "7");
}
