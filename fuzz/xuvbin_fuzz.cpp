// ".xuvbin" and ".xuvdata" images arrive from download servers and packages
// and end up in a device's serial flash. Whatever the bytes, the settings
// section naming them must either be refused or give exactly one partition
// with data whose checksum matches the header that goes with it.
//
// Input: byte 0 picks the form (bit 0: ".xuvdata"), whether the announced
// size is the real one (bit 1 clear) and whether "crc32sum" is the image's
// true checksum (bit 2 clear) or the next eight input bytes as text; the
// rest is the file.
#include "config/SerialFlashPartitionLoader.h"
#include "config/XuvImage.h"

#include <tinyxml.h>
#include <wx/init.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static wxInitializer init;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const bool isData = flags & 1, wrongSize = flags & 2, rawCrc = flags & 4;
    const uint8_t* file = data + 1;
    const size_t fileLength = size - 1;

    std::string crc32sum;
    if (isData) {
        if (rawCrc) {
            const size_t n = fileLength < 8 ? fileLength : 8;
            for (size_t i = 0; i < n; ++i)
                crc32sum += static_cast<char>(file[i] ? file[i] : ' ');
        } else {
            unsigned char checksum[4];
            if (!XuvChecksumBytes(file, fileLength, checksum))
                return 0;
            crc32sum = BytesToAsciiHexString(checksum, 4).ToStdString();
        }
    }
    const std::string url = std::string("https://h/a.") + (isData ? "xuvdata" : "xuvbin");
    TiXmlElement urlElement("URL");
    urlElement.SetAttribute("bytes", std::to_string(fileLength + (wrongSize ? 1 : 0)));
    if (isData)
        urlElement.SetAttribute("crc32sum", crc32sum);
    urlElement.LinkEndChild(new TiXmlText(url));
    TiXmlElement partition("Partition");
    partition.SetAttribute("slot", flags >> 7);
    partition.InsertEndChild(urlElement);
    TiXmlElement partitions("Partitions");
    partitions.InsertEndChild(partition);
    TiXmlElement serialFlash("SerialFlash");
    serialFlash.InsertEndChild(partitions);

    XuvDownloadFunction download = [&](const wxString&, size_t maxBytes, unsigned char** bytes, size_t* numBytes,
                                       wxString* errorText) {
        // A server that ignores the limit.
        *bytes = new unsigned char[fileLength + 1];
        if (fileLength)
            std::memcpy(*bytes, file, fileLength);
        *numBytes = fileLength;
        return true;
    };
    std::vector<XuvPartitionImage> images;
    wxString error;
    const bool ok = CollectSerialFlashPartitions(serialFlash, nullptr, download, images, error);
    if (!ok) {
        if (!images.empty() || error.empty())
            std::abort();
        return 0;
    }
    if (images.size() != 1 || wrongSize)
        std::abort();
    const XuvPartitionImage& image = images[0];
    if (image.DataLength() == 0 || image.DataLength() > fileLength ||
        !XuvDataChecksumMatches(image.Data(), image.DataLength(), image.Header() + kXuvChecksumOffset))
        std::abort();
    return 0;
}
