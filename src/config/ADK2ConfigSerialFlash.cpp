// The ADK2 family's serial flash: partition writes and erases through the
// USB library's serial-flash update mode, the version and partition files,
// and the "SerialFlash" and "Logging" sections of the device settings.
#include "config/ADK2Config.h"

#include "base/CVLog.h"
#include "net/Backend.h"
#include "usb/CVDevicePSKeyRW.h"
#include "CVDeviceProgressCallbackHandler.h"
#include "config/SerialFlashFiles.h"
#include "config/SerialFlashPartitionLoader.h"
#include "config/XuvImage.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Files of the serial flash are read into buffers of this size; the files
// this family reads hold at most 29 bytes.
constexpr unsigned long kFileBufferBytes = 40;

// The partition priorities every write ends with, as the bytes they occupy
// in memory: the device key then holds the words 0x1000, 0x0000, 0x1001.
const unsigned char kPriorityBytes[6] = {0x10, 0x00, 0x00, 0x00, 0x10, 0x01};
// Must stay half the size of kPriorityBytes, since the copy in WriteSerialFlashPartitions takes
// its length from an array of this many words.
constexpr unsigned long kPriorityWords = 3;

// A partition entry the USB library can carry out as meant: slot 0 or 1,
// and either an erase (nothing at all) or a 140-byte header with data that
// matches the header's checksum. Anything else would leave the partitions
// unmounted (the library checks after unmounting), erase where a write was
// meant, or write an image the device is bound to reject.
bool CheckPartition(const ADK2Config::PartitionInfo& p, wxString& error)
{
    // Each refusal appends its reason to the caller's text and does not replace what is already
    // there.
    if (p.slot > kMaxPartitionSlot) {
        error += wxString::Format("Serial-flash partition slot %lu does not exist", p.slot);
        return false;
    }
    // All four fields must be empty for an erase. A half-filled entry, such as a header without
    // data, falls through to the next test and is refused.
    if (!p.data && p.dataLength == 0 && !p.header && p.headerLength == 0)
        return true;
    if (!p.data || p.dataLength == 0 || !p.header || p.headerLength != kXuvHeaderBytes) {
        error += wxString::Format("Serial-flash partition %lu has no data or no %lu-byte header", p.slot,
                                  kXuvHeaderBytes);
        return false;
    }
    // The expected checksum is taken from inside the header, at kXuvChecksumOffset, and compared
    // with the data alone.
    if (!XuvDataChecksumMatches(p.data, p.dataLength, p.header + kXuvChecksumOffset)) {
        error += wxString::Format("Serial-flash partition %lu data doesn't match its header checksum", p.slot);
        return false;
    }
    return true;
}

// Children "<prefix>N" of a new element with each 16-bit word N (high byte
// first) that is in use (not 0xFFFF); null when the key has no whole word.
TiXmlElement* WordsElement(const char* name, const char* prefix, const unsigned char* bytes, unsigned len)
{
    if (!bytes || len < 2)
        return nullptr;
    TiXmlElement* element = new TiXmlElement(name);
    // The condition tests the second byte of the word, so an odd last byte is dropped: five bytes
    // give words 0 and 1.
    for (unsigned k = 0; 2 * k + 1 < len; ++k) {
        const unsigned value = static_cast<unsigned>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
        // A skipped word still uses up its number, so the names keep matching positions in the
        // key. With the prefix "Counter", 00 05 FF FF 01 00 gives Counter0 = 5 and Counter2 = 256.
        // If all words are unused the element is returned without children.
        if (value == 0xFFFF)
            continue;
        TiXmlElement* child = new TiXmlElement(std::string(prefix) + std::to_string(k));
        // LinkEndChild hands ownership to the parent, so nothing here is deleted separately.
        child->LinkEndChild(new TiXmlText(std::to_string(value)));
        element->LinkEndChild(child);
    }
    return element;
}

TiXmlElement* HexElement(const char* name, const unsigned char* bytes, unsigned len)
{
    if (!bytes || len < 1)
        return nullptr;
    TiXmlElement* element = new TiXmlElement(name);
    element->LinkEndChild(new TiXmlText(BytesToAsciiHexString(bytes, len).ToStdString()));
    return element;
}

} // namespace

bool ADK2Config::CreateXuvBin(const unsigned char* xuv, unsigned long length, unsigned char*& image,
                              unsigned long& imageLength)
{
    // The leading :: selects the free function; without it the name would resolve to this member
    // and call itself.
    return ::CreateXuvBin(xuv, length, image, imageLength);
}

void ADK2Config::Debug_DumpPartitionPriorities(unsigned short* priorities, unsigned long count)
{
    if (!priorities)
        return;
    for (unsigned long i = 0; i < count; ++i) {
        // The bytes are printed in memory order, which is the order the device key holds. On a
        // little-endian host the first priority shows as 0x1000 although its numeric value is
        // 0x0010.
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&priorities[i]);
        CV_LOG_DEBUG("partitionPriorities[%ld] = 0x%02x%02x", static_cast<long>(i), b[0], b[1]);
    }
}

// ---------------------------------------------------------------- partition writes

bool ADK2Config::WriteSerialFlashPartitions(const std::vector<PartitionInfo>& partitions,
                                            CVDeviceProgressCallbackHandler* progress, wxString& error)
{
    // An empty list is an error here, so a caller for whom "nothing to do" is a success has to
    // test for that first, as LoadSerialFlashXML does.
    if (partitions.empty()) {
        error += "No serial-flash partitions to write";
        return false;
    }
    // Every entry is checked before the first USB call, so one bad entry leaves the device
    // untouched.
    for (const PartitionInfo& p : partitions)
        if (!CheckPartition(p, error))
            return false;

    std::vector<SerialFlashPartition*> records;
    for (const PartitionInfo& p : partitions)
        records.push_back(UsbApiCreateStructSerialFlashPartition(p.slot, p.data, p.dataLength, p.header,
                                                                 p.headerLength));
    bool ok = true;
    // Checked after the loop that creates them, so the list is complete and the shared clean-up
    // below covers the records that were created.
    for (SerialFlashPartition* r : records)
        ok = ok && r != nullptr;
    if (!ok) {
        error += "Out of memory for the serial-flash partition records";
    } else {
        uint16_t priorities[kPriorityWords];
        // Copied as raw bytes, not assigned as numbers, so that their order in memory is the same
        // on any host.
        std::memcpy(priorities, kPriorityBytes, sizeof priorities);
        // Both attempts go through this one call and so use the same records and priorities.
        auto write = [&] {
            return UsbApiWriteSerialFlashPartitions(m_deviceId.c_str(), records.data(), records.size(), priorities,
                                                    kPriorityWords, progress,
                                                    s_CVDeviceProgressCallbackHandler_ReportProgress, nullptr);
        };
        eUsbApiStatus status = write();
        if (status != e_usbapi_ok) {
            const wxString first =
                wxString::Format("UsbApiWriteSerialFlashPartitions failed, %s", UsbApiStatusString(status));
            // This text stays in the caller's error even when the second attempt succeeds. Success
            // must be judged by the return value, not by an empty error.
            error += first;
            CV_LOG_ERROR("%s", (const char*)first.utf8_str());
            // A failed session leaves the partitions unmounted; a new one
            // starts from whatever mode the device was left in.
            status = write();
            if (status != e_usbapi_ok) {
                const wxString second =
                    wxString::Format("UsbApiWriteSerialFlashPartitions failed 2x, %s", UsbApiStatusString(status));
                error += second;
                CV_LOG_ERROR("%s", (const char*)second.utf8_str());
                ok = false;
            }
        }
    }
    for (SerialFlashPartition* r : records)
        UsbApiFreeStructSerialFlashPartition(r);
    // The library wrote the priority key behind the connection's back.
    if (m_connection) {
        // This also runs after a failure, since a session may have changed the key before it
        // stopped. Without it, a later read through the connection could return the old cached
        // priorities.
        unsigned address = 0;
        if (GetPsKeyInfo(nullptr, e_psKey_PartitionPriorities, &address, nullptr))
            m_connection->uncachePskeyBytes(static_cast<unsigned short>(address));
    }
    return ok;
}

bool ADK2Config::LoadXuvBin(unsigned long slot, unsigned char* image, unsigned long length,
                            CVDeviceProgressCallbackHandler* progress, wxString& error)
{
    if (!image) {
        error += "ipXuvBin is NULL!";
        return false;
    }
    // Without this test the unsigned subtraction below would wrap to a huge data length. An image
    // of exactly 140 bytes passes here but is refused by CheckPartition for having no data.
    if (length < kXuvHeaderBytes) {
        error += wxString::Format("xuvbin image of %lu bytes is shorter than its %lu-byte header", length,
                                  kXuvHeaderBytes);
        return false;
    }
    // Header and data are pointers into the caller's image, not copies. An image of 200 bytes
    // gives the first 140 as header and the remaining 60 as data.
    const PartitionInfo partition = {slot, image + kXuvHeaderBytes, length - kXuvHeaderBytes, image,
                                     kXuvHeaderBytes};
    return WriteSerialFlashPartitions({partition}, progress, error);
}

bool ADK2Config::EraseSerialFlashPartition(unsigned long slot, CVDeviceProgressCallbackHandler* progress,
                                           wxString& error)
{
    // An entry with nothing in it is what CheckPartition accepts as an erase. It takes the same
    // route as a write, including the second attempt and the final mounting with priorities.
    const PartitionInfo erase = {slot, nullptr, 0, nullptr, 0};
    return WriteSerialFlashPartitions({erase}, progress, error);
}

// ---------------------------------------------------------------- files of the serial flash

bool ADK2Config::ReadSerialFlashFile(const char* name, unsigned char* buffer, unsigned long capacity,
                                     unsigned long* length)
{
    *length = capacity;
    // The length works both ways: it goes in as the buffer's capacity and comes back as the number
    // of bytes read. Callers see 0 after a failure.
    const eUsbApiStatus status = UsbApiReadFileFromSerialFlash(m_deviceId.c_str(), name, buffer, length, nullptr);
    if (status != e_usbapi_ok) {
        CV_LOG_ERROR("reading %s from the serial flash failed, %s", name, UsbApiStatusString(status));
        *length = 0;
        return false;
    }
    return true;
}

bool ADK2Config::GetSerialFlashInfo(std::map<const char*, wxString>* info)
{
    // The map's keys are pointers and compare by address, so callers must look entries up with the
    // same SerialFlashv10 constants, not with equal text of their own.
    if (!info)
        return false;
    unsigned char version[kFileBufferBytes] = {};
    unsigned char partition[kFileBufferBytes] = {};
    unsigned long versionLength = sizeof version, partitionLength = sizeof partition;
    // Names and items are matched by position, so both arrays must keep the same order.
    const char* const names[2] = {SerialFlashv10::kVersionDatFile, SerialFlashv10::kPartition0ConfigFile};
    const SerialFlashFileItem items[2] = {{version, &versionLength}, {partition, &partitionLength}};
    (*info)[SerialFlashv10::kVersionDatFile] = wxString();
    (*info)[SerialFlashv10::kPartition0ConfigFile] = wxString();

    // Both files are read in one call and share one status. On failure the two entries remain
    // present but empty, replacing whatever the map held for them.
    const eUsbApiStatus status = UsbApiReadFilesFromSerialFlash(m_deviceId.c_str(), names, items, 2, nullptr);
    if (status != e_usbapi_ok) {
        CV_LOG_ERROR("reading the serial-flash version and partition files failed, %s", UsbApiStatusString(status));
        return false;
    }
    (*info)[SerialFlashv10::kVersionDatFile] = SerialFlashVersionText(version, versionLength);
    wxString asset;
    // A partition file that yields no asset makes the result false, yet the version text stored
    // just before stays in the map.
    const bool ok = PartitionAssetText(partition, partitionLength, &asset);
    (*info)[SerialFlashv10::kPartition0ConfigFile] = asset;
    return ok;
}

bool ADK2Config::ReadCallerIDMD5Sum(const char** md5)
{
    if (!md5)
        return false;
    unsigned char file[kFileBufferBytes];
    unsigned long length = 0;
    // The digest is extracted only after a successful read, and only the first length bytes of the
    // buffer count, so the buffer needs no initial value.
    return ReadSerialFlashFile(SerialFlashv10::kPartition1ConfigFile, file, sizeof file, &length) &&
           PartitionMD5Text(file, length, md5);
}

TiXmlElement* ADK2Config::GetSerialFlashXML()
{
    unsigned char file[kFileBufferBytes];
    unsigned long length = 0;
    // The description must have exactly the expected size; a shorter or longer file gives null, as
    // does a failed read.
    if (!ReadSerialFlashFile(SerialFlashv10::kPartition0ConfigFile, file, sizeof file, &length) ||
        length != kPartitionDescriptionBytes)
        return nullptr;
    // The last argument tells the builder whether speed dial is set to the stored number. That
    // setting is separate from the flash file and is asked for only once the file is accepted.
    return BuildSerialFlashElement(file, length, GetSpeedDialMode() == e_speedDialStoredNumber);
}

// ---------------------------------------------------------------- settings sections

bool ADK2Config::LoadSerialFlashXML(const TiXmlElement& serialFlash, CVPackage* package, Backend* backend,
                                    CVDeviceProgressCallbackHandler* progress, wxString& error)
{
    // Done first, so unsuitable versions stop the load before anything is downloaded or written.
    if (!CheckSerialFlashVersions(serialFlash, error))
        return false;

    // Stays empty when there is no backend.
    XuvDownloadFunction download;
    if (backend)
        download = [backend](const wxString& url, size_t maxBytes, unsigned char** bytes, size_t* numBytes,
                             wxString* errorText) {
            // The backend fills references while the download function hands out pointers, so
            // locals bridge the two. They are passed on even when the download fails.
            unsigned char* data = nullptr;
            size_t length = 0;
            const bool ok = backend->DownloadToBuffer(url, data, length, maxBytes, errorText);
            *bytes = data;
            *numBytes = length;
            return ok;
        };

    wxString collected;
    std::vector<XuvPartitionImage> images;
    // All images are gathered before the device is touched, so one that cannot be obtained means
    // no partition is written.
    bool ok = CollectSerialFlashPartitions(serialFlash, package, download, images, collected);
    // Settings that name no partition count as success, without opening a USB session.
    if (ok && images.empty()) {
        CV_LOG_INFO("LoadSerialFlashXML: No partitions to load.");
    } else if (ok) {
        std::vector<PartitionInfo> partitions;
        // These entries only point into the images, so the images vector must stay alive and
        // unchanged until the write below has returned.
        for (const XuvPartitionImage& image : images)
            partitions.push_back({image.slot, image.Data(), image.DataLength(), image.Header(), kXuvHeaderBytes});
        ok = WriteSerialFlashPartitions(partitions, progress, collected);
    }
    // Text can be present although the load succeeded, for instance when only the second write
    // session worked. It is gathered separately so that the prefix appears once in front of it.
    if (!collected.empty())
        error += "LoadSerialFlashXML: " + collected;
    return ok;
}

TiXmlElement* ADK2Config::GetLoggingXML()
{
    // The element is returned even if no key can be read, then without children. The caller takes
    // ownership.
    TiXmlElement* logging = new TiXmlElement("Logging");
    struct Section {
        CVDevice_ePsKey key;
        const char* name;
        const char* prefix; // null: the bytes as hex text
    };
    const Section sections[] = {
        {e_psKey_UsageCounters, "Counters", "Counter"},
        {e_psKey_UsageTimers, "Timers", "Timer"},
        {e_psKey_FailureRecord1, "Failure1", nullptr},
        {e_psKey_FailureRecord2, "Failure2", nullptr},
    };
    for (const Section& s : sections) {
        unsigned len = 0;
        // Freed at the end of each round. A key that could not be read arrives as null, which both
        // helpers turn into a null child, so its section is simply left out.
        std::unique_ptr<unsigned char[]> bytes(ReadPSKeyBytes(s.key, &len));
        TiXmlElement* child =
            s.prefix ? WordsElement(s.name, s.prefix, bytes.get(), len) : HexElement(s.name, bytes.get(), len);
        if (child)
            logging->LinkEndChild(child);
    }
    return logging;
}
