// The attached devices: one locked list of {device, USB connection, backend
// state} records, kept up to date by the discovery thread, and the view
// through which every other part of the program reads it.
//
// Lock order: the discovery thread's lock, the list's lock, the USB mutex,
// a connection's or device's cache lock. Work that may wait long (the switch
// out of HID mode, the USB serial-number rewrite with its device reset) and
// joins of worker threads run outside the list's lock.
#ifndef CVDEVICESMANAGER_H
#define CVDEVICESMANAGER_H

#include "base/CVObject.h"
#include "backend/CVDeviceBackendUtils.h"
#include "devices/CVDevice.h"
#include "usb/CVUSBConnection.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class CVEventHandler;
class CVDFUEventHandler;
class CVDeviceBackendUtilsEventHandler;
class CVSyncEventHandler;
class CVDeviceManagerThread;

// One device seen on the bus by a scan.
struct USBDeviceInfo {
    std::string serial;   // as read, possibly empty
    std::string id;       // the serial when valid, else the location
    std::string location; // bus location
    int vendorId = 0;
    int productId = 0;
    int mode = 0;         // 1 HID, 2 HCI, 3 DFU
};

// One listed device. Members go in reverse order: utils, connection, device.
struct USBDevice {
    CVObjPtr<CVDevice> device;
    CVObjPtr<CVUSBConnection> connection;
    CVObjPtr<CVDeviceBackendUtils> utils;
};

class CVDevicesInfo;

class CVDevicesManager {
public:
    // Starts discovery unless startDiscovery is false (StartDiscovery later,
    // or tests drive scans themselves through updateUSBDevices).
    CVDevicesManager(CVEventHandler* handler, CVDFUEventHandler* dfuHandler,
                     CVDeviceBackendUtilsEventHandler* utilsHandler, CVSyncEventHandler* syncHandler,
                     bool startDiscovery = true);
    // Stops discovery (a scan in progress ends first), then drops the list;
    // workers are joined without the list's lock.
    ~CVDevicesManager();
    CVDevicesManager(const CVDevicesManager&) = delete;
    CVDevicesManager& operator=(const CVDevicesManager&) = delete;

    CVDevicesInfo Info();

    void SetSimSerFlash(const wxString& name);
    // Starts the discovery thread once; a filter set before it applies
    // from the first scan on.
    void StartDiscovery();
    void filterDevices(const wxString& text);
    bool IsFiltering();

    static bool isValidSerial(const std::string& serial);
    static bool isValidSerial(const wxString& serial);
    static wxString serialToBtAddr(const wxString& serial);

    // Applies one scan: removes vanished devices, adds new ones, refreshes
    // known ones, rewrites missing serial numbers. `walkStartedAt` is the
    // mode-switch clock when the bus walk began (CVUSBConnection): a known
    // device switched since then keeps its record as it is until the next
    // scan, so that identifying it in a form it has left cannot switch it
    // again. The mark has no default: every caller takes it before its walk.
    void updateUSBDevices(const std::vector<USBDeviceInfo>& scan, uint64_t walkStartedAt);
    // Whether discovery has applied a scan whole and that scan left no
    // device it switched out of HID mode or renamed to come back later.
    bool IsSettled() const { return m_comingBack.load() == 0; }

    void lockManager() { m_lock.lock(); }
    void unlockManager() { m_lock.unlock(); }

private:
    friend class CVDevicesInfo;
    friend struct CVDevicesManagerHooks;

    // A new device made ready outside the list's lock.
    struct Candidate {
        USBDeviceInfo info;
        USBDevice record;
    };

    int findUSBDevice_locked(const std::string& id) const;
    std::string usbDeviceLocation_locked(size_t index) const;
    bool passesFilter_locked(const USBDeviceInfo& info) const;
    // Builds the objects of a new device, or rewrites its serial number /
    // switches it out of HID mode and gives none (it comes back later).
    // Runs without the list's lock.
    bool prepareDevice(const USBDeviceInfo& info, bool needsSerialFix, USBDevice* record);
    void releaseRecords(std::vector<USBDevice>& records);
    void publishLookup_locked();

    CVEventHandler* m_eventHandler;
    CVDFUEventHandler* m_dfuEventHandler;
    CVDeviceBackendUtilsEventHandler* m_utilsHandler;
    CVSyncEventHandler* m_syncHandler;

    mutable std::recursive_mutex m_lock; // declared before the list: it outlives it
    std::vector<USBDevice> m_list;
    wxString m_filter;
    wxString m_simSerFlash;
    // Ids that more than one device on the bus reported (same serial at
    // two locations): nothing acts on a device by such an id.
    std::set<std::string> m_ambiguousIds;
    // Distinct bus locations of the maker's devices in the last scan.
    size_t m_devicesOnBus = 0;
    // Locations whose serial rewrite or switch out of HID was tried in this
    // session: tried once, then the device is listed under its location.
    std::set<std::string> m_serialFixTried;
    std::set<std::string> m_hidSwitchTried;

    CVDeviceManagerThread* m_thread = nullptr;
    // Devices the latest scan applied whole switched or renamed; -1 before
    // the first one.
    std::atomic<long> m_comingBack{-1};
};

// A view of the list that holds the manager's lock while it lives. Views
// are not copied and belong to the thread that made them: each thread
// takes its own.
class CVDevicesInfo {
public:
    CVDevicesInfo() = default;
    explicit CVDevicesInfo(CVDevicesManager* manager);
    CVDevicesInfo(const CVDevicesInfo&) = delete;
    CVDevicesInfo& operator=(const CVDevicesInfo&) = delete;
    CVDevicesInfo(CVDevicesInfo&& other) noexcept;
    CVDevicesInfo& operator=(CVDevicesInfo&& other) noexcept;
    ~CVDevicesInfo() { Release(); }
    void Release();

    long NumDevices() const;
    CVObjPtr<CVDevice> GetDevice(unsigned long index) const;
    void GetDevices(std::vector<CVObjPtr<CVDevice>>& devices) const;
    CVObjPtr<CVUSBConnection> GetUSBConnection(unsigned long index) const;
    CVObjPtr<CVDeviceBackendUtils> GetDeviceUtils(unsigned long index) const;
    CVObjPtr<CVUSBConnection> GetUSBConnection(const CVObjPtr<CVDevice>& device) const;
    CVObjPtr<CVDeviceBackendUtils> GetDeviceUtils(const CVObjPtr<CVDevice>& device) const;
    long GetOffset(const CVUSBConnection* connection) const;
    long GetOffset(const CVObjPtr<CVUSBConnection>& connection) const { return GetOffset(connection.get()); }
    long GetOffset(const CVDevice* device) const;
    long GetOffset(const CVObjPtr<CVDevice>& device) const { return GetOffset(device.get()); }
    // First record whose id or bus location equals the text; −1 also when
    // the text is an id that several devices on the bus share.
    long GetLocationOffset(const wxString& text) const;
    CVObjPtr<CVDevice> GetDeviceForLocation(const wxString& text) const;
    // True when several devices on the bus reported this id.
    bool IsAmbiguousId(const wxString& id) const;
    // The record a writer acts on. With an empty location: the only device,
    // refused when more than one of the maker's devices is attached. With a
    // location: as GetLocationOffset. −1 and a text in *error when refused.
    long GetWriterOffset(const wxString& location, wxString* error) const;
    long GetBTAddressOffset(const wxString& address) const;
    long GetBTAddressOffset(const unsigned char* address) const;
    CVObjPtr<CVDevice> GetDeviceForBTAddress(const wxString& address) const;
    CVObjPtr<CVDevice> GetDeviceForBTAddress(const unsigned char* address) const;
    bool IsFwUpdateInProgress() const;
    int GetFwUpdateProgress() const;
    bool IsSyncInProgress() const;
    bool IsSyncBusy() const;

private:
    bool ownedHere() const;

    CVDevicesManager* m_manager = nullptr;
    std::thread::id m_owner;
};

#endif
