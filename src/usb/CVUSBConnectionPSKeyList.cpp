// Whole PS-key lists of a device: dump every key, load a list (bit by bit
// under a mask list) and validate the device against a list. Each runs under
// one USB lock and talks to the device directly, past the byte cache.
#include "usb/CVUSBConnection.h"

#include "base/CVLog.h"
#include "usb/CVPSKeyInfoList.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kPsStores = 4;

// Byte i of a mask record, 0 beyond its end (or without a record).
unsigned char MaskByte(const CVPSKeyInfo* mask, unsigned i)
{
    if (!mask || !mask->GetData() || i >= mask->GetNumBytes())
        return 0;
    return mask->GetData()[i];
}

const CVPSKeyInfo* MaskFor(const CVPSKeyInfoList* masks, unsigned key)
{
    return masks ? const_cast<CVPSKeyInfoList*>(masks)->GetElementForAddress(key) : nullptr;
}

// Where a record of a list came from, for messages: its PSR line, or its
// place in the list when it was not read from text.
std::string RecordPlace(const CVPSKeyInfo* record, unsigned index)
{
    char text[40];
    if (record->GetLine() != 0)
        snprintf(text, sizeof text, "line %u", record->GetLine());
    else
        snprintf(text, sizeof text, "list record %u", index);
    return text;
}

// Whether every record of a list can be written as it stands: false, with
// each offending record reported, when one holds no value (an error record
// or no PS key number), a value that is not a whole number of 16-bit words
// (the device would receive it without its last byte) or one longer than a
// write can carry (its length would wrap).
bool ListIsWritable(const CVPSKeyInfoList* list)
{
    bool writable = true;
    for (unsigned r = 0; r < list->GetListSize(); ++r) {
        const CVPSKeyInfo* record = list->GetElement(r);
        const unsigned key = record->GetAddress();
        if (record->GetError() || key == 0 || key > 0xFFFF) {
            CV_LOG_ERROR("PS-key list record %u (key %04x, %s) holds no value to write", r, key,
                         RecordPlace(record, r).c_str());
            writable = false;
        } else if (record->GetNumBytes() % 2 != 0) {
            CV_LOG_ERROR("PS key %04x (%s) has %u bytes, not a whole number of 16-bit words: refused", key,
                         RecordPlace(record, r).c_str(), record->GetNumBytes());
            writable = false;
        } else if (record->GetNumBytes() > 0xFFFF) {
            CV_LOG_ERROR("PS key %04x (%s) has %u bytes, more than one write carries: refused", key,
                         RecordPlace(record, r).c_str(), record->GetNumBytes());
            writable = false;
        }
    }
    return writable;
}

struct LibraryBuffer {
    unsigned char* bytes = nullptr;
    ~LibraryBuffer() { UsbApiFreeMem(bytes); }
};

} // namespace

CVPSKeyInfoList* CVUSBConnection::ReadPSKeyList()
{
    std::unique_ptr<CVPSKeyInfoList> list(new CVPSKeyInfoList());
    UsbApiLock* lock = UsbApiCreateLock("virtual CVPSKeyInfoList *CVUSBConnection::ReadPSKeyList()");
    const char* location = GetRequiredDeviceLocation();
    for (int store = 0; store < kPsStores; ++store) {
        uint16_t key = 0;
        for (;;) {
            if (key != 0 && !list->GetElementForAddress(key)) {
                LibraryBuffer data;
                uint16_t count = 0;
                if (UsbApiReadPSKeyBytes(location, lock, key, &data.bytes, &count) == e_usbapi_ok) {
                    list->Append(new CVPSKeyInfo(key, count, data.bytes));
                } else {
                    list->Append(new CVPSKeyInfo(key, "Failed to get data"));
                    CV_LOG_WARNING("Failed to get data for pskey %04x", key);
                }
            }
            uint16_t next = 0;
            if (UsbApiGetPSKeyNextAddress(location, lock, store, key, &next) != e_usbapi_ok) {
                char text[64];
                snprintf(text, sizeof text, "Failed to get next address after %04x", key);
                list->Append(new CVPSKeyInfo(key, text));
                CV_LOG_WARNING("%s", text);
                break;
            }
            if (next == 0)
                break;
            if (next <= key) {
                // The walk must move up, or a device that repeats a key
                // would be walked for ever.
                char text[80];
                snprintf(text, sizeof text, "Next address %04x after %04x does not move on", next, key);
                list->Append(new CVPSKeyInfo(key, text));
                CV_LOG_WARNING("%s (store %d)", text, store);
                break;
            }
            key = next;
        }
    }
    UsbApiFreeLock(lock);
    return list.release();
}

bool CVUSBConnection::WritePSKeyList(const CVPSKeyInfoList* list, const CVPSKeyInfoList* mask)
{
    if (!list)
        return true;
    // A list with a record that cannot be written whole is refused before
    // any key is written.
    if (!ListIsWritable(list))
        return false;
    UsbApiLock* lock =
        UsbApiCreateLock("virtual bool CVUSBConnection::WritePSKeyList(const CVPSKeyInfoList *, const CVPSKeyInfoList *)");
    UnacacheDeviceSettingsXML();
    uncachePskeyBytes();
    const char* location = GetRequiredDeviceLocation();
    bool ok = true;
    for (unsigned r = 0; ok && r < list->GetListSize(); ++r) {
        const CVPSKeyInfo* record = list->GetElement(r);
        const unsigned key = record->GetAddress();
        const unsigned length = record->GetNumBytes();
        std::vector<unsigned char> bytes(record->GetData() ? record->GetData() : nullptr,
                                         record->GetData() ? record->GetData() + length : nullptr);
        bytes.resize(length, 0);
        if (const CVPSKeyInfo* maskRecord = MaskFor(mask, key)) {
            LibraryBuffer current;
            uint16_t count = 0;
            if (UsbApiReadPSKeyBytes(location, lock, static_cast<uint16_t>(key), &current.bytes, &count) != e_usbapi_ok) {
                CV_LOG_ERROR("cannot read PS key %04x to merge it under its mask", key);
                ok = false;
                break;
            }
            for (unsigned j = 0; j < length; ++j) {
                const unsigned char now = j < count && current.bytes ? current.bytes[j] : 0;
                const unsigned char m = MaskByte(maskRecord, j);
                bytes[j] = static_cast<unsigned char>((now & ~m) | (bytes[j] & m));
            }
        }
        if (UsbApiWritePSKeyBytes(location, lock, static_cast<uint16_t>(key), bytes.data(),
                                  static_cast<uint16_t>(length)) != e_usbapi_ok) {
            CV_LOG_ERROR("cannot write PS key %04x", key);
            ok = false;
        }
    }
    UsbApiFreeLock(lock);
    return ok;
}

bool CVUSBConnection::ValidatePSKeyList(const CVPSKeyInfoList* list, const CVPSKeyInfoList* mask)
{
    if (!list)
        return true;
    UsbApiLock* lock = UsbApiCreateLock(
        "virtual bool CVUSBConnection::ValidatePSKeyList(const CVPSKeyInfoList *, const CVPSKeyInfoList *)");
    const char* location = GetRequiredDeviceLocation();
    bool ok = true;
    for (unsigned r = 0; ok && r < list->GetListSize(); ++r) {
        const CVPSKeyInfo* record = list->GetElement(r);
        const unsigned key = record->GetAddress();
        LibraryBuffer current;
        uint16_t count = 0;
        if (key == 0 || key > 0xFFFF ||
            UsbApiReadPSKeyBytes(location, lock, static_cast<uint16_t>(key), &current.bytes, &count) != e_usbapi_ok) {
            CV_LOG_ERROR("PS key %04x: cannot read it", key);
            ok = false;
            break;
        }
        if (count != record->GetNumBytes()) {
            CV_LOG_ERROR("PS key %04x: %u bytes on the device, %u in the list", key, count, record->GetNumBytes());
            ok = false;
            break;
        }
        if (count == 0)
            continue;
        if (!current.bytes || !record->GetData()) {
            ok = false;
            break;
        }
        const CVPSKeyInfo* maskRecord = MaskFor(mask, key);
        for (unsigned j = 0; j < count; ++j) {
            const unsigned char m = maskRecord ? MaskByte(maskRecord, j) : 0xFF;
            if ((current.bytes[j] & m) != (record->GetData()[j] & m)) {
                CV_LOG_ERROR("PS key %04x differs at byte %u", key, j);
                ok = false;
                break;
            }
        }
    }
    UsbApiFreeLock(lock);
    return ok;
}
