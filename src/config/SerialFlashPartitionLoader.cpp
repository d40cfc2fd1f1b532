/*
 * Turns the Partition entries of a settings document into verified images held in memory.
 * CollectSerialFlashPartitions walks the entries and hands each to CollectPartition, which
 * validates the attributes, gets the file from the package or through Download, and then tests
 * checksum, size and data in that order. A failure appends to the shared error text and ends the
 * walk. CheckSerialFlashVersions stands apart and looks at the version elements alone.
 */
#include "config/SerialFlashPartitionLoader.h"

#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "net/Backend.h"
#include "net/CVPackage.h"

#include <tinyxml.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool EndsWith(const wxString& text, const char* suffix) { return text.EndsWith(suffix); }

bool IsRemoteUrl(const wxString& url) {
    wxString lower = url.Lower();
    return lower.StartsWith("http://") || lower.StartsWith("https://");
}

// AfterLast returns the whole text when there is no slash, so a bare file name also works for a
// package.
wxString LastPathComponent(const wxString& url) { return url.AfterLast('/'); }

// The checksum the image must match, from its header (".xuvbin") or the
// settings entry (".xuvdata").
bool ChecksumMatches(const XuvPartitionImage& image, const unsigned char expected[4]) {
    // `expected` matters for ".xuvdata" alone; a ".xuvbin" is compared with bytes 136 to 139 of
    // its own header.
    if (image.isXuvData) return XuvDataChecksumMatches(image.file.get(), image.fileLength, expected);
    return XuvBinChecksumMatches(image.file.get(), image.fileLength);
}

// Downloads up to two times until an image matches its checksum.
bool Download(const wxString& url, unsigned long maxBytes, const XuvDownloadFunction& download,
              XuvPartitionImage& image, const unsigned char expected[4], wxString& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned char* bytes = nullptr;
        size_t numBytes = 0;
        wxString downloadError;
        bool fetched = download(url, maxBytes, &bytes, &numBytes, &downloadError);
        // Tested here as well, so that the limit holds even if the download function did not stop
        // at it.
        if (fetched && numBytes > maxBytes) {
            fetched = false;
            downloadError = wxString::Format("more than %lu bytes", maxBytes);
        }
        if (!fetched) {
            // `image` does not own the array yet, so it is freed by hand; delete[] on null does
            // nothing.
            delete[] bytes;
            error += wxString::Format("DownloadToBuffer failed, %s, ", Backend::RedactUrl(downloadError));
            continue;
        }
        image.file.reset(bytes);
        image.fileLength = numBytes;
        // When the first attempt failed, `error` already holds its text although the second
        // succeeds, so callers must go by the return value.
        if (ChecksumMatches(image, expected)) return true;
        image.file.reset();
        image.fileLength = 0;
        error += "Downloaded xuvbin or xuvdata doesn't match crcSum, ";
    }
    error += wxString::Format("URL = %s", Backend::ShownUrl(url));
    return false;
}

// One "Partition" element. False with a message when it is bad; true with
// `collected` false for a partition without a URL.
bool CollectPartition(const TiXmlElement& partition, CVPackage* package, const XuvDownloadFunction& download,
                      XuvPartitionImage& image, bool& collected, wxString& error) {
    collected = false;
    // The range is not tested yet: slot 5 without a URL is passed over, slot 5 with one is refused
    // below.
    if (!CVUtils_ParseDecimal(partition.Attribute("slot"), ULONG_MAX, &image.slot)) {
        error += "Partition XML has missing or invalid slot";
        return false;
    }
    const TiXmlElement* urlElement = partition.FirstChildElement("URL");
    if (urlElement == nullptr) return true;
    // Only slots that exist may be written: the device would refuse any
    // other only after its partitions were unmounted.
    if (image.slot > kMaxPartitionSlot) {
        error += "Partition XML has missing or invalid slot";
        return false;
    }

    const char* urlText = urlElement->GetText();
    const char* bytesText = urlElement->Attribute("bytes");
    if (urlText == nullptr || *urlText == '\0' || bytesText == nullptr) {
        error += wxString::Format("Partition XML slot %lu is missing URL or bytes attribute", image.slot);
        return false;
    }
    wxString url = wxString::FromUTF8(urlText);
    if (EndsWith(url, ".xuvdata"))
        image.isXuvData = true;
    else if (!EndsWith(url, ".xuvbin")) {
        error += "Unsupported xuv file format (only .xuvbin and .xuvdata)";
        return false;
    }

    unsigned char expected[4] = {};
    if (image.isXuvData) {
        const char* crc = urlElement->Attribute("crc32sum");
        if (crc == nullptr) {
            error += wxString::Format("Partition XML slot %lu is missing crc32sum attribute", image.slot);
            return false;
        }
        if (!ParseXuvCrc32Sum(crc, expected)) {
            error += wxString::Format("Partition XML slot %lu has a crc32sum shorter than 8 digits", image.slot);
            return false;
        }
    }

    // Known before fetching, so that a download can stop at it.
    unsigned long declared = 0;
    // The largest accepted value is 64 * 1,048,576 = 67,108,864. The outcome is only noted here,
    // because a package file is first tested against its checksum.
    const bool declaredValid = CVUtils_ParseDecimal(bytesText, ULONG_MAX, &declared) && declared <= kMaxPartitionImageBytes;

    // A package, when given, is the sole source: if it yields no buffer, nothing is downloaded and
    // the null test below reports it.
    if (package != nullptr) {
        unsigned int numBytes = 0;
        image.file.reset(package->GetBuffer(&numBytes, LastPathComponent(url)));
        image.fileLength = numBytes;
        // Tested ahead of the checksum, which would refuse a short file too, so that the message
        // names the real cause.
        if (image.file && !image.isXuvData && image.fileLength < kXuvHeaderBytes) {
            error += wxString::Format("Package file %s is shorter than its image header", LastPathComponent(url));
            return false;
        }
        if (image.file && !ChecksumMatches(image, expected)) {
            error += wxString::Format("Package file %s doesn't match crcSum", LastPathComponent(url));
            return false;
        }
    } else if (download) {
        if (!IsRemoteUrl(url)) {
            error += wxString::Format("Partition XML slot %lu URL must be http or https: %s", image.slot,
                                      Backend::ShownUrl(url));
            return false;
        }
        if (!declaredValid) {
            error += "Partition XML has invalid or incorrect bytes size";
            return false;
        }
        if (!Download(url, declared, download, image, expected, error)) return false;
    }
    if (!image.file) {
        error += "pDataBuf is NULL!";
        return false;
    }

    // The attribute counts the whole file, header included: a ".xuvbin" with 1000 bytes of data
    // must declare 1140.
    if (!declaredValid || declared != image.fileLength) {
        error += "Partition XML has invalid or incorrect bytes size";
        return false;
    }
    // DataLength subtracts 140 for a ".xuvbin". This cannot wrap, since the checksum test has
    // already refused a shorter file; one of exactly 140 bytes can get this far and is stopped
    // here.
    if (image.DataLength() == 0) {
        error += wxString::Format("Partition XML slot %lu names an image without data", image.slot);
        return false;
    }
    // Built from the sum the data has just matched; Header() returns this block instead of the
    // start of the file.
    if (image.isXuvData) BuildXuvDataHeader(expected, image.builtHeader);
    collected = true;
    return true;
}

}  // namespace

bool CheckSerialFlashVersions(const TiXmlElement& serialFlash, wxString& error) {
    const TiXmlElement* major = serialFlash.FirstChildElement("majorVersion");
    const TiXmlElement* minor = serialFlash.FirstChildElement("minorVersion");
    if (major == nullptr || minor == nullptr) {
        error += "SerialFlash XML is missing majorVersion or minorVersion";
        return false;
    }
    const char* majorText = major->GetText();
    const char* minorText = minor->GetText();
    if (majorText == nullptr || *majorText == '\0' || minorText == nullptr || *minorText == '\0') {
        error += "SerialFlash XML has empty majorVersion or minorVersion";
        return false;
    }
    // The texts are compared exactly, so "01" is reported like any other unexpected version.
    if (std::strcmp(majorText, "1") != 0 || std::strcmp(minorText, "0") != 0)
        CV_LOG_WARNING("Unexpected Serial Flash version %s.%s", majorText, minorText);
    return true;
}

bool CollectSerialFlashPartitions(const TiXmlElement& serialFlash, CVPackage* package,
                                  const XuvDownloadFunction& download, std::vector<XuvPartitionImage>& images,
                                  wxString& error) {
    images.clear();
    const TiXmlElement* partitions = serialFlash.FirstChildElement("Partitions");
    if (partitions == nullptr) return true;
    for (const TiXmlElement* partition = partitions->FirstChildElement("Partition"); partition != nullptr;
         partition = partition->NextSiblingElement("Partition")) {
        XuvPartitionImage image;
        bool collected = false;
        // Images collected so far are released on failure, so the caller never sees a partial
        // list. Entries that name the same slot are all kept, in document order.
        if (!CollectPartition(*partition, package, download, image, collected, error)) {
            images.clear();
            return false;
        }
        if (collected) images.push_back(std::move(image));
    }
    return true;
}
