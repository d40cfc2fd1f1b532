// The partitions a settings document's "SerialFlash" element asks to load:
// each "Partition" names a ".xuvbin" or ".xuvdata" image by URL, taken from
// the firmware package when there is one and downloaded otherwise. Collecting
// them checks everything before anything is written: an element with one
// bad partition loads none.
#ifndef SERIALFLASHPARTITIONLOADER_H
#define SERIALFLASHPARTITIONLOADER_H

#include "config/XuvImage.h"

#include <wx/string.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

class CVPackage;
class TiXmlElement;

// One partition image, ready to write: the 140-byte header and the data.
struct XuvPartitionImage {
    unsigned long slot = 0;
    std::unique_ptr<unsigned char[]> file;  // the file as fetched
    unsigned long fileLength = 0;
    bool isXuvData = false;  // then the header is built, not part of the file
    unsigned char builtHeader[kXuvHeaderBytes] = {};

    const unsigned char* Header() const { return isXuvData ? builtHeader : file.get(); }
    const unsigned char* Data() const { return isXuvData ? file.get() : file.get() + kXuvHeaderBytes; }
    unsigned long DataLength() const { return isXuvData ? fileLength : fileLength - kXuvHeaderBytes; }
};

// Fetches a URL into a new array that the caller deletes with delete[]:
// true on success, else false with an error text. A body longer than
// `maxBytes` must fail without being held whole.
typedef std::function<bool(const wxString& url, size_t maxBytes, unsigned char** bytes, size_t* numBytes,
                           wxString* errorText)>
    XuvDownloadFunction;

// Partitions of the serial flash that images may be written to.
constexpr unsigned long kMaxPartitionSlot = 1;
// No partition image comes near this; a larger "bytes" value is refused
// before anything is fetched.
constexpr unsigned long kMaxPartitionImageBytes = 64ul << 20;

// The element's "majorVersion" and "minorVersion": false with a message
// appended to `error` when either is missing or empty; any version other
// than 1.0 is reported on standard error and accepted.
bool CheckSerialFlashVersions(const TiXmlElement& serialFlash, wxString& error);

// Collects the image of every "Partition" with a "URL" child, in document
// order (none without a "Partitions" child). The slot must be 0 or 1. With a
// package the image is the package file named by the URL's last path
// component; otherwise it is downloaded (http and https only, never more
// than the "bytes" attribute names), at most twice. Every image must match
// its checksum (".xuvbin": its header; ".xuvdata": the "crc32sum"
// attribute) and its "bytes" attribute, and carry data: an empty partition
// write would erase the partition. False at the first problem, with the
// messages appended to `error` and `images` left empty. URLs in the messages
// never carry their user name and password.
bool CollectSerialFlashPartitions(const TiXmlElement& serialFlash, CVPackage* package,
                                  const XuvDownloadFunction& download, std::vector<XuvPartitionImage>& images,
                                  wxString& error);

#endif
