#include "net/CVPackage.h"
#include "config/SerialFlashPartitionLoader.h"
#include "ZipFixture.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

std::string XuvBin(const std::string& data) {
    std::string image(kXuvHeaderBytes, '\x11');
    image += data;
    XuvChecksumBytes(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     reinterpret_cast<unsigned char*>(&image[kXuvChecksumOffset]));
    return image;
}

std::string Crc32Sum(const std::string& data) {
    unsigned char checksum[4];
    XuvChecksumBytes(reinterpret_cast<const unsigned char*>(data.data()), data.size(), checksum);
    return BytesToAsciiHexString(checksum, 4).ToStdString();
}

std::unique_ptr<TiXmlElement> Parse(const std::string& xml) {
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    EXPECT_FALSE(doc.Error()) << xml;
    return std::unique_ptr<TiXmlElement>(doc.RootElement() ? doc.RootElement()->Clone()->ToElement() : nullptr);
}

std::string SerialFlash(const std::string& partitions) {
    return "<SerialFlash><majorVersion>1</majorVersion><minorVersion>0</minorVersion><Partitions>" + partitions +
           "</Partitions></SerialFlash>";
}

std::string Partition(const std::string& slot, const std::string& url, const std::string& attributes) {
    return "<Partition slot=\"" + slot + "\"><Type>DefaultAudio</Type><URL " + attributes + ">" + url +
           "</URL></Partition>";
}

std::string Bytes(const std::string& s) { return "bytes=\"" + std::to_string(s.size()) + "\""; }

std::string DataOf(const XuvPartitionImage& image) {
    return std::string(reinterpret_cast<const char*>(image.Data()), image.DataLength());
}
std::string HeaderOf(const XuvPartitionImage& image) {
    return std::string(reinterpret_cast<const char*>(image.Header()), kXuvHeaderBytes);
}

class PartitionLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        zip.Write("pkg/CvzManifest.xml", "<m version=\"1\"><dfu>fw.dfu</dfu></m>");
        zip.Write("pkg/fw.dfu", "dfu");
        zip.Write("pkg/audio.xuvbin", binFile);
        zip.Write("pkg/audio.xuvdata", dataFile);
        zip.Write("pkg/short.xuvbin", "too short");
        zip.Write("pkg/empty.xuvbin", XuvBin(""));
        zip.Write("pkg/empty.xuvdata", "");
        std::string damaged = binFile;
        damaged[kXuvHeaderBytes + 3] ^= 1;
        zip.Write("pkg/damaged.xuvbin", damaged);
        std::vector<unsigned char> archive = zip.Zip("-r", "pkg");
        ASSERT_TRUE(package.Open(archive.data(), static_cast<unsigned int>(archive.size())));
    }

    bool Collect(const std::string& xml, CVPackage* from, const XuvDownloadFunction& download = nullptr) {
        std::unique_ptr<TiXmlElement> element = Parse(xml);
        return CollectSerialFlashPartitions(*element, from, download, images, error);
    }

    // A download function serving `served` by URL, one answer per call.
    XuvDownloadFunction Server(std::map<std::string, std::vector<std::string>>& served) {
        return [&served, this](const wxString& url, size_t maxBytes, unsigned char** bytes, size_t* numBytes,
                               wxString* errorText) {
            ++downloads;
            limits.push_back(maxBytes);
            std::vector<std::string>& answers = served[url.ToStdString()];
            if (answers.empty() || answers.front() == "FAIL") {
                if (!answers.empty()) answers.erase(answers.begin());
                *errorText = "HTTP 404";
                return false;
            }
            std::string body = answers.front();
            answers.erase(answers.begin());
            *bytes = new unsigned char[body.size()];
            std::memcpy(*bytes, body.data(), body.size());
            *numBytes = body.size();
            return true;
        };
    }

    const std::string binData = std::string(3000, 'a') + "audio";
    const std::string binFile = XuvBin(binData);
    const std::string dataFile = std::string(999, 'd');
    ZipFixture zip;
    CVPackage package;
    std::vector<XuvPartitionImage> images;
    wxString error;
    int downloads = 0;
    std::vector<size_t> limits;
};

}  // namespace

TEST_F(PartitionLoaderTest, Versions) {
    const struct {
        const char* xml;
        bool ok;
        const char* error;
        bool warns;
    } cases[] = {
        {"<SerialFlash><majorVersion>1</majorVersion><minorVersion>0</minorVersion></SerialFlash>", true, "", false},
        {"<SerialFlash><majorVersion>2</majorVersion><minorVersion>1</minorVersion></SerialFlash>", true, "", true},
        {"<SerialFlash><majorVersion>1</majorVersion></SerialFlash>", false,
         "SerialFlash XML is missing majorVersion or minorVersion", false},
        {"<SerialFlash><majorVersion>1</majorVersion><minorVersion/></SerialFlash>", false,
         "SerialFlash XML has empty majorVersion or minorVersion", false},
    };
    for (const auto& c : cases) {
        wxString text;
        testing::internal::CaptureStderr();
        EXPECT_EQ(CheckSerialFlashVersions(*Parse(c.xml), text), c.ok) << c.xml;
        std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, c.error);
        EXPECT_EQ(diagnostics.find("warning: Unexpected Serial Flash version") != std::string::npos, c.warns);
    }
}

TEST_F(PartitionLoaderTest, CollectsImagesFromThePackage) {
    std::string xml = SerialFlash(Partition("0", "https://cdn.example/x/audio.xuvbin", Bytes(binFile)) +
                                  "<Partition slot=\"5\"><Type>none</Type></Partition>" +
                                  Partition("1", "file://PWD_REPLACE/audio.xuvdata",
                                            Bytes(dataFile) + " crc32sum=\"" + Crc32Sum(dataFile) + "\""));
    ASSERT_TRUE(Collect(xml, &package)) << error;
    EXPECT_EQ(error, "");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].slot, 0u);
    EXPECT_EQ(HeaderOf(images[0]), binFile.substr(0, kXuvHeaderBytes));
    EXPECT_EQ(DataOf(images[0]), binData);
    EXPECT_EQ(images[1].slot, 1u);
    EXPECT_EQ(DataOf(images[1]), dataFile);
    std::string header = HeaderOf(images[1]);
    EXPECT_EQ(header.substr(0, 8), "sf_rfd1u");
    EXPECT_EQ(header.substr(8, 128), std::string(128, '\0'));
    EXPECT_EQ(BytesToAsciiHexString(images[1].Header() + kXuvChecksumOffset, 4), Crc32Sum(dataFile));

    EXPECT_TRUE(Collect("<SerialFlash/>", &package));
    EXPECT_TRUE(images.empty());
}

// One bad partition anywhere fails the whole element and collects nothing.
TEST_F(PartitionLoaderTest, BadPartitionsFailTheWholeElement) {
    const std::string good = Partition("0", "audio.xuvbin", Bytes(binFile));
    const std::string crc = " crc32sum=\"" + Crc32Sum(dataFile) + "\"";
    const struct {
        std::string partition;
        const char* error;
    } cases[] = {
        {Partition("", "audio.xuvbin", Bytes(binFile)), "Partition XML has missing or invalid slot"},
        {Partition("-1", "audio.xuvbin", Bytes(binFile)), "Partition XML has missing or invalid slot"},
        {Partition("1x", "audio.xuvbin", Bytes(binFile)), "Partition XML has missing or invalid slot"},
        {Partition("99999999999999999999999", "audio.xuvbin", Bytes(binFile)),
         "Partition XML has missing or invalid slot"},
        {Partition("1", "audio.xuvbin", ""), "Partition XML slot 1 is missing URL or bytes attribute"},
        {Partition("1", "", Bytes(binFile)), "Partition XML slot 1 is missing URL or bytes attribute"},
        {Partition("1", "audio.bin", Bytes(binFile)), "Unsupported xuv file format (only .xuvbin and .xuvdata)"},
        {Partition("1", "audio.xuvdata", Bytes(dataFile)), "Partition XML slot 1 is missing crc32sum attribute"},
        {Partition("1", "audio.xuvdata", Bytes(dataFile) + " crc32sum=\"1234\""),
         "Partition XML slot 1 has a crc32sum shorter than 8 digits"},
        {Partition("1", "audio.xuvdata", Bytes(dataFile) + " crc32sum=\"00000000\""),
         "Package file audio.xuvdata doesn't match crcSum"},
        {Partition("1", "damaged.xuvbin", Bytes(binFile)), "Package file damaged.xuvbin doesn't match crcSum"},
        {Partition("1", "short.xuvbin", "bytes=\"9\""), "Package file short.xuvbin is shorter than its image header"},
        {Partition("1", "missing.xuvbin", Bytes(binFile)), "pDataBuf is NULL!"},
        {Partition("2", "audio.xuvbin", Bytes(binFile)), "Partition XML has missing or invalid slot"},
        // A write without data would be an erase.
        {Partition("1", "empty.xuvbin", "bytes=\"140\""), "Partition XML slot 1 names an image without data"},
        {Partition("1", "empty.xuvdata", "bytes=\"0\" crc32sum=\"" + Crc32Sum("") + "\""),
         "Partition XML slot 1 names an image without data"},
        {Partition("1", "audio.xuvbin", "bytes=\"1\""), "Partition XML has invalid or incorrect bytes size"},
        {Partition("1", "audio.xuvbin", "bytes=\"+3145\""), "Partition XML has invalid or incorrect bytes size"},
        {Partition("1", "audio.xuvdata", "bytes=\"998\"" + crc), "Partition XML has invalid or incorrect bytes size"},
    };
    for (const auto& c : cases) {
        for (bool first : {true, false}) {
            error.clear();
            std::string xml = SerialFlash(first ? c.partition + good : good + c.partition);
            EXPECT_FALSE(Collect(xml, &package)) << xml;
            EXPECT_EQ(error, c.error) << xml;
            EXPECT_TRUE(images.empty());
        }
    }
    error.clear();
    EXPECT_FALSE(Collect(SerialFlash(good), nullptr));  // neither package nor download
    EXPECT_EQ(error, "pDataBuf is NULL!");
}

// Downloads are retried once; what counts is an image matching its
// checksum. Only http and https URLs are fetched.
TEST_F(PartitionLoaderTest, DownloadsTwiceAtMostAndOnlyOverHttp) {
    const std::string url = "https://cdn.example/audio.xuvdata";
    const std::string partition =
        Partition("1", url, Bytes(dataFile) + " crc32sum=\"" + Crc32Sum(dataFile) + "\"");
    std::map<std::string, std::vector<std::string>> served;

    served[url] = {"FAIL", dataFile};
    ASSERT_TRUE(Collect(SerialFlash(partition), nullptr, Server(served))) << error;
    EXPECT_EQ(limits, (std::vector<size_t>{dataFile.size(), dataFile.size()})) << "downloads stop at \"bytes\"";
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(DataOf(images[0]), dataFile);
    EXPECT_EQ(error, "DownloadToBuffer failed, HTTP 404, ");

    error.clear();
    served[url] = {std::string(dataFile.size(), 'e'), "FAIL", dataFile};
    EXPECT_FALSE(Collect(SerialFlash(partition), nullptr, Server(served)));
    EXPECT_EQ(error, "Downloaded xuvbin or xuvdata doesn't match crcSum, DownloadToBuffer failed, HTTP 404, URL = " + url);
    EXPECT_TRUE(images.empty());

    // A body longer than announced is a failed download, whoever fetched it.
    error.clear();
    served[url] = {dataFile + "x", dataFile};
    ASSERT_TRUE(Collect(SerialFlash(partition), nullptr, Server(served)));
    EXPECT_EQ(error, "DownloadToBuffer failed, more than 999 bytes, ");

    error.clear();
    served["https://cdn.example/a.xuvbin"] = {"short", binFile};
    ASSERT_TRUE(Collect(SerialFlash(Partition("0", "https://cdn.example/a.xuvbin", Bytes(binFile))), nullptr,
                        Server(served)));
    EXPECT_EQ(DataOf(images[0]), binData);
    EXPECT_EQ(error, "Downloaded xuvbin or xuvdata doesn't match crcSum, ");

    // Without a usable size nothing is fetched.
    for (const char* bytes : {"bytes=\"x\"", "bytes=\"67108865\""}) {
        error.clear();
        downloads = 0;
        EXPECT_FALSE(Collect(SerialFlash(Partition("0", "https://cdn.example/a.xuvbin", bytes)), nullptr,
                             Server(served)));
        EXPECT_EQ(downloads, 0);
        EXPECT_EQ(error, "Partition XML has invalid or incorrect bytes size");
    }

    for (const char* local : {"file:///etc/passwd.xuvbin", "file://PWD_REPLACE/../x.xuvbin", "ftp://h/x.xuvbin",
                              "audio.xuvbin"}) {
        error.clear();
        downloads = 0;
        EXPECT_FALSE(Collect(SerialFlash(Partition("0", local, Bytes(binFile))), nullptr, Server(served)));
        EXPECT_EQ(downloads, 0) << local;
        EXPECT_EQ(error, wxString("Partition XML slot 0 URL must be http or https: ") + local);
    }
}

// A URL's user name and password never reach the error text, whichever
// message names the URL.
TEST_F(PartitionLoaderTest, ErrorTextsNeverCarryUrlCredentials) {
    const std::string secretUrl = "https://alice:s3cret@cdn.example/audio.xuvdata";
    const std::string shownUrl = "https://cdn.example/audio.xuvdata";
    const std::string signedUrl = "https://cdn.example/a?sig=s3cret#audio.xuvdata";
    const std::string crc = " crc32sum=\"" + Crc32Sum(dataFile) + "\"";
    std::map<std::string, std::vector<std::string>> served;
    // A fetcher whose own error text names the URL it was given.
    const XuvDownloadFunction echoing = [](const wxString& url, size_t, unsigned char**, size_t*,
                                           wxString* errorText) {
        *errorText = "cannot fetch " + url;
        return false;
    };
    const struct {
        const char* name;
        std::string xml;
        XuvDownloadFunction download;
        std::string expected;
    } cases[] = {
        {"damaged twice", SerialFlash(Partition("1", secretUrl, Bytes(dataFile) + crc)), Server(served),
         "Downloaded xuvbin or xuvdata doesn't match crcSum, Downloaded xuvbin or xuvdata doesn't match crcSum, "
         "URL = " + shownUrl},
        {"fetcher names the URL", SerialFlash(Partition("1", secretUrl, Bytes(dataFile) + crc)), echoing,
         "DownloadToBuffer failed, cannot fetch " + shownUrl + ", DownloadToBuffer failed, cannot fetch " + shownUrl +
             ", URL = " + shownUrl},
        {"not http", SerialFlash(Partition("0", "ftp://alice:s3cret@h/x.xuvbin", Bytes(binFile))), Server(served),
         "Partition XML slot 0 URL must be http or https: ftp://h/x.xuvbin"},
        {"signed address", SerialFlash(Partition("1", signedUrl, Bytes(dataFile) + crc)), Server(served),
         "Downloaded xuvbin or xuvdata doesn't match crcSum, Downloaded xuvbin or xuvdata doesn't match crcSum, "
         "URL = https://cdn.example/a?[redacted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        served[secretUrl] = {std::string(dataFile.size(), 'e'), std::string(dataFile.size(), 'e')};
        served[signedUrl] = served[secretUrl];
        error.clear();
        EXPECT_FALSE(Collect(c.xml, nullptr, c.download));
        EXPECT_EQ(std::string(error.utf8_str()), c.expected);
        EXPECT_EQ(error.Find("s3cret"), wxNOT_FOUND);
        EXPECT_EQ(error.Find("alice"), wxNOT_FOUND);
    }
}
