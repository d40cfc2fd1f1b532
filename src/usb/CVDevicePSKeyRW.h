// PS-key access of one device, whatever carries it (USB or a serial link),
// with a byte cache of the keys read and written and the firmware and MSP
// version texts derived from them. The cache mutex guards the map and the
// texts only and is never held across device traffic.
#ifndef CVDEVICEPSKEYRW_H
#define CVDEVICEPSKEYRW_H

#include "base/CVObject.h"
#include "usbapi.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class CVPSKeyInfoList;
class FlashIface;

class CVDevicePSKeyRW : public CVObject {
public:
    CVDevicePSKeyRW() = default;
    ~CVDevicePSKeyRW() override;

    virtual bool IsConnected() = 0;
    // key + base (16 bits) is the PS key written; see the implementations
    // for what retryAfterPowerCycle means to them.
    virtual bool WritePSKeyBytes(unsigned key, unsigned base, const unsigned char* data, unsigned length,
                                 bool retryAfterPowerCycle) = 0;
    // A new array (delete[]) of *length bytes, or null.
    virtual unsigned char* ReadPSKeyBytes(unsigned key, unsigned* length) = 0;
    virtual CVPSKeyInfoList* ReadPSKeyList() = 0;
    virtual bool WritePSKeyList(const CVPSKeyInfoList* list, const CVPSKeyInfoList* mask) = 0;
    virtual bool ValidatePSKeyList(const CVPSKeyInfoList* list, const CVPSKeyInfoList* mask) = 0;
    virtual FlashIface* GetSerialFlashIface() = 0;

    // What a device configuration needs besides plain reads and writes.
    // These belong to the USB connection; a link that has no such thing
    // answers as the defaults do.
    //
    // A write under the caller's USB lock (null: the link locks for itself).
    // Default: the write above, without the lock.
    virtual bool WritePSKeyBytes(unsigned key, unsigned base, const unsigned char* data, unsigned length,
                                 bool retryAfterPowerCycle, UsbApiLock* lock);
    // 0 when the key was erased, another status when not. Default: -1, the
    // link cannot erase.
    virtual int ErasePSKey(unsigned key, UsbApiLock* lock);
    // The USB product id, as enumerated (raw) or with the boot id resolved.
    // Default: -1, the link has no USB identity.
    virtual int GetPID(bool raw);

    // True, a pointer into the cache and the length when the key is cached;
    // otherwise false, null and 0. The pointer stays valid until the key is
    // cached again or dropped.
    bool cachedPskeyBytes(unsigned short key, const unsigned char** data, unsigned long* length);
    void cachePskeyBytes(unsigned short key, const unsigned char* data, unsigned long length);
    void uncachePskeyBytes(unsigned short key);
    // Drops every key and the three version texts.
    void uncachePskeyBytes();
    // Drops the firmware version and firmware MSP texts (not the installed MSP text).
    void uncacheFirmwareVersion();
    // Counts every change of the cache (a key cached, replaced or dropped):
    // what was built from the keys while it stood still is still what the
    // device holds.
    uint64_t cacheGeneration() const { return m_cacheGeneration.load(); }

    wxString cachedFirmwareVersion();
    // Also sets the firmware MSP text: characters 10 to 13 and 15 to 16.
    void cacheFirmwareVersion(const wxString& text);
    wxString cachedFirmwareMspVersion();
    wxString cachedMspVersion();
    void cacheMspVersion(const wxString& text);

protected:
    // A new array (delete[]) with a copy of the cached bytes, or null.
    unsigned char* copyCachedPskeyBytes(unsigned short key, unsigned long* length);
    // Whether the key is cached with exactly these bytes.
    bool cachedPskeyEquals(unsigned short key, const unsigned char* data, unsigned long length);

private:
    struct Buffer {
        std::unique_ptr<unsigned char[]> bytes;
        unsigned long length = 0;
    };

    std::mutex m_cacheLock;
    std::map<unsigned short, Buffer> m_cache;
    std::atomic<uint64_t> m_cacheGeneration{0};
    wxString m_firmwareVersion;
    wxString m_firmwareMspVersion;
    wxString m_mspVersion;
};

#endif
