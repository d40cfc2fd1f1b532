/*
 * Turns each bus scan into a list of device, connection and utils records and serves that list to
 * other code through locking views. updateUSBDevices works under m_lock to mark ambiguous ids,
 * take out vanished records, refresh known ones and collect new ones; it then drops the lock while
 * prepareDevice builds, switches or renames each new device, and takes it again to list the
 * result. CVDevicesInfo holds m_lock until Release, so an index it gives is good only during that
 * hold. Beside m_list stands g_lookup, a copy of the device and connection pairs under its own
 * lock, which the connection hooks read; publishLookup_locked refreshes it after scans change the
 * list. Teardown stops the thread, withdraws the manager from g_lookup and then empties the list.
 */
#include "backend/CVDevicesManager.h"

#include "backend/CVDeviceManagerThread.h"
#include "backend/FWUpdateBackendSteps.h"
#include "base/CVLog.h"
#include "devices/CVEventHandler.h"
#include "devices/LoaderRescueRecord.h"
#include "usb/CVUSBConnectionOwner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

// ---------------------------------------------------------------- connection hooks

// The connections call these with the USB mutex possibly held, so they never
// take a manager's lock: each manager publishes which device sits beside
// which connection under this one leaf lock, which also tells live managers
// from gone ones (a device may outlive the list that made it).
namespace {
std::mutex g_lookupLock;
// A key is present from a manager's constructor until its destructor erases it, even while its
// vector is empty, so a missing key means the manager is gone. The entries hold references to the
// devices but plain pointers to the connections, which serve for comparison.
std::map<const CVDevicesManager*, std::vector<std::pair<const CVUSBConnection*, CVObjPtr<CVDevice>>>> g_lookup;

// Uses the manager pointer as a map key and does not dereference it, so a connection that outlived
// its manager gets an empty pointer back. The result is a counted reference taken under the lock,
// which keeps the device alive after the lock is released.
CVObjPtr<CVDevice> deviceBeside(CVDevicesManager* manager, CVUSBConnection* connection)
{
    std::lock_guard<std::mutex> guard(g_lookupLock);
    auto it = g_lookup.find(manager);
    if (it == g_lookup.end())
        return CVObjPtr<CVDevice>();
    for (const auto& entry : it->second)
        if (entry.first == connection)
            return entry.second;
    return CVObjPtr<CVDevice>();
}
} // namespace

// A named struct rather than free functions because CVDevicesManager declares it a friend, which
// deviceChanged needs to read m_eventHandler.
struct CVDevicesManagerHooks {
    static void settingsChanged(CVDevicesManager* manager, CVUSBConnection* connection)
    {
        CVObjPtr<CVDevice> device = deviceBeside(manager, connection);
        if (device)
            device->UncacheSettingsXML();
        else
            CV_LOG_DEBUG("Can't find offset of usb connection in device info manager");
    }
    static void deviceChanged(CVDevicesManager* manager, CVUSBConnection* connection)
    {
        CVObjPtr<CVDevice> device = deviceBeside(manager, connection);
        // The device test must come first: without an entry in g_lookup the manager may no longer
        // exist, and its handler must not be read.
        if (device && manager->m_eventHandler)
            manager->m_eventHandler->OnConnectionStateChange(device.get());
    }
};

namespace {
// Static storage keeps the address given to CVUSBConnection_SetOwnerHooks valid whichever manager
// is destroyed first.
const CVUSBConnectionOwnerHooks kHooks = {&CVDevicesManagerHooks::settingsChanged,
                                          &CVDevicesManagerHooks::deviceChanged};

// Prints without padding or prefix: 0x0a12 becomes "a12". The cast makes a negative value print as
// its unsigned pattern, at most eight digits for a 32-bit int, which fits the buffer.
std::string hex(int value)
{
    char text[16];
    snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

std::string describe(const std::vector<USBDeviceInfo>& scan)
{
    std::string out = "[";
    for (size_t i = 0; i < scan.size(); ++i) {
        if (i)
            out += ", ";
        out += scan[i].id + "@" + scan[i].location + "(" + hex(scan[i].vendorId) + ":" + hex(scan[i].productId) + ")";
    }
    return out + "]";
}

// Needs a connection in each record, which prepareDevice sets before it reports success. For
// m_list the caller holds m_lock, since the list is walked here.
std::string describe(const std::vector<USBDevice>& list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ", ";
        const CVObjPtr<CVUSBConnection>& c = list[i].connection;
        out += std::string(c->GetLocation().utf8_str().data()) + "@" + c->GetOSLocation().utf8_str().data() + "(" +
               hex(c->GetVID()) + ":" + hex(c->GetPID(true)) + ")";
    }
    return out + "]";
}

// Compares exactly six bytes, the length of a Bluetooth address. A null on either side never
// matches, so a device whose address could not be read is not taken for the one asked for.
bool sameBytes(const uint8_t* a, const unsigned char* b) { return a && b && memcmp(a, b, 6) == 0; }
} // namespace

// ---------------------------------------------------------------- manager

CVDevicesManager::CVDevicesManager(CVEventHandler* handler, CVDFUEventHandler* dfuHandler,
                                   CVDeviceBackendUtilsEventHandler* utilsHandler, CVSyncEventHandler* syncHandler,
                                   bool startDiscovery)
    : m_eventHandler(handler), m_dfuEventHandler(dfuHandler), m_utilsHandler(utilsHandler), m_syncHandler(syncHandler)
{
    CVUSBConnection_SetOwnerHooks(&kHooks);
    // The update workers of the listed devices reach the backend through these.
    FWUpdateBackendSteps::Install();
    {
        // The entry is made before discovery can start, so the hooks can tell this manager is live
        // even before its first scan is published.
        std::lock_guard<std::mutex> guard(g_lookupLock);
        g_lookup[this];
    }
    if (startDiscovery)
        StartDiscovery();
}

void CVDevicesManager::StartDiscovery()
{
    if (m_thread)
        return;
    m_thread = new CVDeviceManagerThread(this);
    m_thread->Start();
}

// The order matters. The thread goes first, because a scan still running could list devices or
// recreate the g_lookup entry through publishLookup_locked. The entry is erased while m_list still
// refers to the same devices, so no device is destroyed under the leaf lock. The records are then
// moved to a local vector, so that waiting for their workers happens without m_lock.
CVDevicesManager::~CVDevicesManager()
{
    if (m_thread) {
        CV_LOG_INFO("Notifying device manager thread device manager is dying");
        m_thread->invalidateManager(); // waits for a scan in progress
        CV_LOG_INFO("Deleting device manager thread");
        delete m_thread; // joins it
        m_thread = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(g_lookupLock);
        g_lookup.erase(this);
    }
    std::vector<USBDevice> records;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        records.swap(m_list);
    }
    releaseRecords(records);
    // Workers that ended holding the last reference to their device.
    CVUSBConnection::ReapEndedWorkers();
    CV_LOG_INFO("CVDevicesManager destroyed");
}

void CVDevicesManager::releaseRecords(std::vector<USBDevice>& records)
{
    // Workers are joined here, without the list's lock: a worker may need it.
    for (USBDevice& record : records)
        if (record.utils)
            record.utils->WaitForWorkers();
    records.clear();
}

CVDevicesInfo CVDevicesManager::Info() { return CVDevicesInfo(this); }

// The first non-empty name wins and later calls change nothing. It is handed to devices as
// updateUSBDevices lists them, so a device already in the list does not receive it.
void CVDevicesManager::SetSimSerFlash(const wxString& name)
{
    if (name.empty())
        return;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_simSerFlash.empty())
        m_simSerFlash = name;
}

// The first non-empty text stays for the life of the manager. It is tested when a new device is
// about to be listed; records already in the list are not removed by it.
void CVDevicesManager::filterDevices(const wxString& text)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_filter.empty())
        m_filter = text;
}

bool CVDevicesManager::IsFiltering()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return !m_filter.empty();
}

// Accepts exactly 20 characters: the 8-character prefix, matched with its case, and 12 hex digits
// in either case. "Corvane_A1B2C3d4e5f6" passes; one digit fewer fails on length. The 'X' marks in
// the template are unambiguous because the prefix contains none.
bool CVDevicesManager::isValidSerial(const std::string& serial)
{
    static const char kTemplate[] = "Corvane_XXXXXXXXXXXX";
    if (serial.size() != sizeof kTemplate - 1)
        return false;
    for (size_t i = 0; i < serial.size(); ++i) {
        const char c = serial[i];
        if (kTemplate[i] == 'X') {
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
                return false;
        } else if (c != kTemplate[i]) {
            return false;
        }
    }
    return true;
}

bool CVDevicesManager::isValidSerial(const wxString& serial)
{
    return isValidSerial(std::string(serial.utf8_str().data()));
}

// Drops the 8-character prefix and puts a colon between the digit pairs: "Corvane_A1B2C3D4E5F6"
// gives "A1:B2:C3:D4:E5:F6". The case of the digits is kept, and an invalid serial gives an empty
// string.
wxString CVDevicesManager::serialToBtAddr(const wxString& serial)
{
    if (!isValidSerial(serial))
        return wxString();
    const wxString hexDigits = serial.Mid(8);
    wxString out;
    for (size_t i = 0; i < 12; i += 2) {
        if (i)
            out += ':';
        out += hexDigits.Mid(i, 2);
    }
    return out;
}

// The caller holds m_lock and must keep holding it while it uses the index, since a later scan may
// remove records and shift the rest.
int CVDevicesManager::findUSBDevice_locked(const std::string& id) const
{
    for (size_t i = 0; i < m_list.size(); ++i)
        if (usbDeviceLocation_locked(i) == id)
            return static_cast<int>(i);
    return -1;
}

std::string CVDevicesManager::usbDeviceLocation_locked(size_t index) const
{
    const char* location = m_list[index].connection->GetRequiredDeviceLocation();
    return location ? location : "";
}

// An empty filter lets everything through; otherwise the text must equal the whole id or the whole
// bus location, with no partial match.
bool CVDevicesManager::passesFilter_locked(const USBDeviceInfo& info) const
{
    return m_filter.empty() || m_filter == wxString::FromUTF8(info.id.c_str()) ||
           m_filter == wxString::FromUTF8(info.location.c_str());
}

// Rebuilds this manager's entry from m_list. Call it with m_lock held after the list changes, and
// not after the destructor has erased the entry, since operator[] would create it again. The
// copies are made before the leaf lock is taken, which leaves just a swap under it.
void CVDevicesManager::publishLookup_locked()
{
    std::vector<std::pair<const CVUSBConnection*, CVObjPtr<CVDevice>>> entries;
    for (const USBDevice& record : m_list)
        entries.emplace_back(record.connection.get(), record.device);
    std::lock_guard<std::mutex> guard(g_lookupLock);
    g_lookup[this].swap(entries);
    // The old entries go with `entries` after the leaf lock is released.
}

// Fills *record and returns true when the device can be listed now. On false *record is untouched
// and the device waits for a later scan, whether the switch or rename worked or not. The caller
// has already noted the location as tried, so a failed attempt is not repeated at the next scan:
// needsSerialFix is then false and the device is listed under its location.
bool CVDevicesManager::prepareDevice(const USBDeviceInfo& info, bool needsSerialFix, USBDevice* record)
{
    CVObjPtr<CVUSBConnection> connection(new CVUSBConnection(this, m_eventHandler, m_dfuEventHandler, info.vendorId,
                                                             info.productId, wxString::FromUTF8(info.id.c_str()),
                                                             wxString::FromUTF8(info.location.c_str())));
    if (needsSerialFix && info.mode == 1) {
        // Only the HCI form tells the device's own address. The switch waits
        // a bounded time for the device to come back; it is listed at a
        // later scan.
        if (!connection->SwitchOutOfHID())
            CV_LOG_WARNING("could not switch the device at %s out of HID mode to give it a serial number",
                           info.location.c_str());
        return false;
    }
    CVObjPtr<CVDevice> device(new CVDevice(info.vendorId, info.productId, info.mode, info.serial, m_eventHandler,
                                           connection.get()));
    if (needsSerialFix && info.mode == 2) {
        // The address arrives as a new[] array, and the unique_ptr frees it on each return below.
        std::unique_ptr<uint8_t[]> address(device->GetBTAddressBytesForCorvane());
        if (!address) {
            CV_LOG_WARNING("the device at %s has no readable Bluetooth address for its serial number",
                           info.location.c_str());
            return false;
        }
        // The text takes 8 prefix characters, 12 digits and the terminator, 21 bytes in all. Each
        // byte prints as exactly two digits, so address bytes A1 B2 C3 D4 E5 F6 give
        // "Corvane_A1B2C3D4E5F6", a form isValidSerial accepts.
        char serial[24];
        snprintf(serial, sizeof serial, "Corvane_%02X%02X%02X%02X%02X%02X", address[0], address[1], address[2],
                 address[3], address[4], address[5]);
        if (!connection->FixUsbSerialId(serial))
            CV_LOG_WARNING("could not give the device at %s the serial number %s", info.location.c_str(), serial);
        // The device resets and comes back under its new serial number.
        return false;
    }
    // Reached with the flag set for mode 3, where neither branch above applies: the device is
    // listed without a valid serial number and the flag leads just to this warning.
    if (needsSerialFix)
        CV_LOG_WARNING("Adding bad device '%s'", info.id.c_str());
    record->connection = connection;
    record->device = device;
    record->utils = CVObjPtr<CVDeviceBackendUtils>(
        new CVDeviceBackendUtils(m_utilsHandler, m_syncHandler, device.get()));
    return true;
}

// Runs in two stages. The first compares the scan with m_list under m_lock and leaves its outcome
// in three local vectors: removed, fresh, and fixes, which runs parallel to fresh. The second
// handles those vectors without the lock and takes it again briefly for each new device.
void CVDevicesManager::updateUSBDevices(const std::vector<USBDeviceInfo>& scan, uint64_t walkStartedAt)
{
    std::vector<USBDevice> removed;
    std::vector<USBDeviceInfo> fresh;
    std::vector<bool> fixes;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        CV_LOG_DEBUG("USB refresh list = %s, current = %s", describe(scan).c_str(), describe(m_list).c_str());

        // The same id at two locations: two units with one serial number.
        std::map<std::string, std::set<std::string>> locationsById;
        std::set<std::string> locations;
        for (const USBDeviceInfo& info : scan) {
            // Sets make a repeated entry harmless: the same id reported twice at one location
            // counts once, while one id at locations 1-2 and 1-3 has size 2 and becomes ambiguous.
            locationsById[info.id].insert(info.location);
            locations.insert(info.location);
        }
        // Counted before the filter, so GetWriterOffset also knows of devices that are attached
        // but not listed.
        m_devicesOnBus = locations.size();
        std::set<std::string> ambiguous;
        for (const auto& entry : locationsById)
            if (entry.second.size() > 1) {
                ambiguous.insert(entry.first);
                // m_ambiguousIds still holds the previous scan's result here, so the warning
                // appears when an id becomes ambiguous and not again at each scan while it stays
                // so.
                if (!m_ambiguousIds.count(entry.first))
                    CV_LOG_WARNING("%zu devices report the serial number %s: none of them is acted on by it",
                                   entry.second.size(), entry.first.c_str());
            }
        m_ambiguousIds.swap(ambiguous);

        // Removal of the records whose id the scan no longer shows; a device
        // in the middle of an update or sync keeps its record.
        std::vector<USBDevice> kept;
        for (USBDevice& record : m_list) {
            const char* location = record.connection->GetRequiredDeviceLocation();
            if (locationsById.count(location ? location : "") ||
                CVUSBConnection::IsFwUpdateInProgress(record.connection->GetFwUpdateStatus()) ||
                (record.utils && record.utils->IsSyncBusy())) {
                kept.push_back(record);
                continue;
            }
            // The handler is told while the record is still in m_list and m_lock is held. The lock
            // is recursive, so a handler may open a view on this same thread.
            if (m_eventHandler)
                m_eventHandler->OnConnectionStateChange(record.device.get());
            removed.push_back(record);
        }
        // With nothing removed, kept is merely a copy and the list stays as it is. After a swap
        // kept holds the old list, and clearing it leaves removed with the references to the
        // vanished records, so their objects are let go later in releaseRecords, outside the lock.
        if (!removed.empty())
            m_list.swap(kept);
        kept.clear();
        for (const USBDevice& record : removed)
            CV_LOG_INFO("Device '%s' disconnected.  List = %s", record.connection->GetLocation().utf8_str().data(),
                        describe(m_list).c_str());

        // Refresh the known ones; collect the new ones.
        std::set<std::string> seen;
        for (const USBDeviceInfo& info : scan) {
            // The first entry for an id wins. Two units sharing one serial number therefore get a
            // single record between them, and its id is in m_ambiguousIds.
            if (!seen.insert(info.id).second)
                continue;
            const int index = findUSBDevice_locked(info.id);
            if (index >= 0) {
                if (m_list[index].connection->SwitchedSince(walkStartedAt))
                    continue;
                // The id is what ties a record to a device, so a unit that returns in another mode
                // with other vendor or product ids keeps its objects and has them updated here.
                m_list[index].connection->ResetVIDPID(info.vendorId, info.productId);
                m_list[index].device->SetDeviceConfig(info.vendorId, info.productId, info.mode, info.serial);
                continue;
            }
            if (!passesFilter_locked(info))
                continue;
            // A device without a valid serial number gets one once per
            // location and session; after that it is listed under its
            // location.
            bool fix = !isValidSerial(info.serial) && info.mode != 3;
            // insert().second is true only the first time, which gives each location one try per
            // set. The sets are separate because one device may need both steps: seen in mode 1 it
            // is switched, and seen next in mode 2 at the same location it is given a serial
            // number. With a single set the switch would use up the try for the rewrite.
            if (fix && info.mode == 1)
                fix = m_hidSwitchTried.insert(info.location).second;
            else if (fix)
                fix = m_serialFixTried.insert(info.location).second;
            // A valid serial number clears both marks, so a different unit plugged into this
            // location later gets its own tries.
            if (isValidSerial(info.serial))
                m_serialFixTried.erase(info.location), m_hidSwitchTried.erase(info.location);
            fresh.push_back(info);
            // Mode 3 sets the flag without marking a try, since prepareDevice attempts no repair
            // there and just logs the device.
            fixes.push_back(fix || (!isValidSerial(info.serial) && info.mode == 3));
        }
        // Published while removed still refers to the vanished devices, so dropping the old lookup
        // entries does not destroy them under m_lock.
        publishLookup_locked();
    }
    releaseRecords(removed);

    // New devices are identified, switched or given a serial number without
    // the list's lock: this may wait for a device to come back.
    long comingBack = 0;
    for (size_t i = 0; i < fresh.size(); ++i) {
        USBDevice record;
        if (!prepareDevice(fresh[i], fixes[i], &record)) {
            ++comingBack; // switched or renamed: a later scan lists it
            continue;
        }
        std::vector<USBDevice> dropped;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            // The lock was free during prepareDevice, so the list and the filter may have changed
            // since the first stage and both are tested again. A record refused here goes to
            // dropped and is released after the lock.
            if (findUSBDevice_locked(fresh[i].id) >= 0 || !passesFilter_locked(fresh[i])) {
                dropped.push_back(record);
            } else {
                m_list.push_back(record);
                // Published before the handler is called, so a hook fired from within the handler
                // already finds the device.
                publishLookup_locked();
                // A headset seen running its firmware needs no record of the
                // model it was for a rescue from its loader any more.
                if (fresh[i].mode != 3 && isValidSerial(fresh[i].serial))
                    LoaderRescueRecord::Remove(wxString::FromUTF8(fresh[i].serial.c_str()));
                if (m_eventHandler)
                    m_eventHandler->OnConnectionStateChange(record.device.get());
                if (!m_simSerFlash.empty())
                    record.device->SetSimSerFlash(m_simSerFlash);
            }
        }
        // Lets go of the local references first, so that for a refused record dropped holds the
        // ones that releaseRecords gives up after its workers have ended. For a listed record,
        // m_list keeps the objects alive.
        record = USBDevice();
        releaseRecords(dropped);
    }
    // Stored last, so IsSettled cannot turn true after the first scan until its new devices have
    // been dealt with. Failed attempts count too, because those devices are still to be listed.
    m_comingBack = comingBack;
}

// ---------------------------------------------------------------- view

CVDevicesInfo::CVDevicesInfo(CVDevicesManager* manager) : m_manager(manager)
{
    // Blocks until the list is free. The same thread may hold several views at once, as the lock
    // is recursive, and each one must be released.
    if (m_manager) {
        m_manager->m_lock.lock();
        m_owner = std::this_thread::get_id();
    }
}

// The hold passes to the new view without touching the lock, and the emptied source will not
// unlock it again. The owner is copied rather than set anew, because a mutex belongs to the thread
// that locked it and moving the view does not change that.
CVDevicesInfo::CVDevicesInfo(CVDevicesInfo&& other) noexcept : m_manager(other.m_manager), m_owner(other.m_owner)
{
    other.m_manager = nullptr;
}

CVDevicesInfo& CVDevicesInfo::operator=(CVDevicesInfo&& other) noexcept
{
    if (this != &other) {
        // The view's own hold must be given up before it is overwritten, or its lock would never
        // be released.
        Release();
        m_manager = other.m_manager;
        m_owner = other.m_owner;
        other.m_manager = nullptr;
    }
    return *this;
}

bool CVDevicesInfo::ownedHere() const { return m_owner == std::this_thread::get_id(); }

void CVDevicesInfo::Release()
{
    // A view that was released, moved from or built without a manager has nothing to unlock, so
    // Release can be called repeatedly and again by the destructor.
    if (!m_manager)
        return;
    if (!ownedHere()) {
        // Unlocking another thread's hold would break the lock for both.
        CV_LOG_ERROR("a view of the device list was released on a thread that does not hold it");
        m_manager = nullptr;
        return;
    }
    m_manager->m_lock.unlock();
    m_manager = nullptr;
}

// -1 means the view has no manager, which differs from 0 for an empty list.
long CVDevicesInfo::NumDevices() const { return m_manager ? static_cast<long>(m_manager->m_list.size()) : -1; }

CVObjPtr<CVDevice> CVDevicesInfo::GetDevice(unsigned long index) const
{
    if (!m_manager || index >= m_manager->m_list.size())
        return CVObjPtr<CVDevice>();
    return m_manager->m_list[index].device;
}

// The vector is cleared even without a manager, so the caller never keeps devices from an earlier
// call.
void CVDevicesInfo::GetDevices(std::vector<CVObjPtr<CVDevice>>& devices) const
{
    devices.clear();
    if (m_manager)
        for (const USBDevice& record : m_manager->m_list)
            devices.push_back(record.device);
}

CVObjPtr<CVUSBConnection> CVDevicesInfo::GetUSBConnection(unsigned long index) const
{
    if (!m_manager || index >= m_manager->m_list.size())
        return CVObjPtr<CVUSBConnection>();
    return m_manager->m_list[index].connection;
}

CVObjPtr<CVDeviceBackendUtils> CVDevicesInfo::GetDeviceUtils(unsigned long index) const
{
    if (!m_manager || index >= m_manager->m_list.size())
        return CVObjPtr<CVDeviceBackendUtils>();
    return m_manager->m_list[index].utils;
}

CVObjPtr<CVUSBConnection> CVDevicesInfo::GetUSBConnection(const CVObjPtr<CVDevice>& device) const
{
    const long index = GetOffset(device.get());
    return index < 0 ? CVObjPtr<CVUSBConnection>() : GetUSBConnection(static_cast<unsigned long>(index));
}

CVObjPtr<CVDeviceBackendUtils> CVDevicesInfo::GetDeviceUtils(const CVObjPtr<CVDevice>& device) const
{
    const long index = GetOffset(device.get());
    return index < 0 ? CVObjPtr<CVDeviceBackendUtils>() : GetDeviceUtils(static_cast<unsigned long>(index));
}

long CVDevicesInfo::GetOffset(const CVUSBConnection* connection) const
{
    if (!m_manager || !connection)
        return -1;
    for (size_t i = 0; i < m_manager->m_list.size(); ++i)
        if (m_manager->m_list[i].connection.get() == connection)
            return static_cast<long>(i);
    return -1;
}

// Compares object identity, not serial number: a device that vanished and was listed again is a
// new object, and the old pointer gives -1.
long CVDevicesInfo::GetOffset(const CVDevice* device) const
{
    if (!m_manager || !device)
        return -1;
    for (size_t i = 0; i < m_manager->m_list.size(); ++i)
        if (m_manager->m_list[i].device.get() == device)
            return static_cast<long>(i);
    return -1;
}

bool CVDevicesInfo::IsAmbiguousId(const wxString& id) const
{
    return m_manager && m_manager->m_ambiguousIds.count(std::string(id.utf8_str().data())) != 0;
}

// An ambiguous id is refused before the search, since the loop would otherwise pick the one record
// that happens to carry it.
long CVDevicesInfo::GetLocationOffset(const wxString& text) const
{
    if (!m_manager || IsAmbiguousId(text))
        return -1;
    for (size_t i = 0; i < m_manager->m_list.size(); ++i) {
        const CVObjPtr<CVUSBConnection>& c = m_manager->m_list[i].connection;
        if (c->GetLocation() == text || c->GetOSLocation() == text)
            return static_cast<long>(i);
    }
    return -1;
}

CVObjPtr<CVDevice> CVDevicesInfo::GetDeviceForLocation(const wxString& text) const
{
    const long index = GetLocationOffset(text);
    return index < 0 ? CVObjPtr<CVDevice>() : GetDevice(static_cast<unsigned long>(index));
}

// The text is appended to *error, so whatever the caller already had there stays; error may be
// null.
long CVDevicesInfo::GetWriterOffset(const wxString& location, wxString* error) const
{
    wxString text;
    long index = -1;
    if (!m_manager) {
        text = "No device list";
    } else if (location.empty()) {
        // The two counts can differ either way. One listed device and a second on the bus kept out
        // by the filter give max(1, 2) = 2, which is refused. A device that left the bus in
        // mid-update keeps its record, so max(1, 0) = 1 and that record is chosen.
        const size_t attached = std::max(m_manager->m_list.size(), m_manager->m_devicesOnBus);
        if (attached > 1)
            text = "More than one device is attached: name the device to use by its serial number or location";
        else if (m_manager->m_list.empty())
            text = "No device is attached";
        else
            index = 0;
    } else if (IsAmbiguousId(location)) {
        text = "More than one attached device has the serial number " + location +
               ": name the device to use by its location";
    } else {
        index = GetLocationOffset(location);
        if (index < 0)
            text = "No attached device has the serial number or location " + location;
    }
    if (index < 0 && error)
        *error += text;
    return index;
}

// An exact text comparison, so case and separators must match what GetBTAddressForCorvane returns.
// The overload below compares raw bytes instead.
long CVDevicesInfo::GetBTAddressOffset(const wxString& address) const
{
    if (!m_manager || address.empty())
        return -1;
    for (size_t i = 0; i < m_manager->m_list.size(); ++i)
        if (m_manager->m_list[i].device->GetBTAddressForCorvane() == address)
            return static_cast<long>(i);
    return -1;
}

long CVDevicesInfo::GetBTAddressOffset(const unsigned char* address) const
{
    if (!m_manager || !address)
        return -1;
    for (size_t i = 0; i < m_manager->m_list.size(); ++i) {
        // Each call hands over a new array, freed at the end of the pass. It may be null, which
        // sameBytes treats as no match.
        std::unique_ptr<uint8_t[]> bytes(m_manager->m_list[i].device->GetBTAddressBytesForCorvane());
        if (sameBytes(bytes.get(), address))
            return static_cast<long>(i);
    }
    return -1;
}

CVObjPtr<CVDevice> CVDevicesInfo::GetDeviceForBTAddress(const wxString& address) const
{
    const long index = GetBTAddressOffset(address);
    return index < 0 ? CVObjPtr<CVDevice>() : GetDevice(static_cast<unsigned long>(index));
}

CVObjPtr<CVDevice> CVDevicesInfo::GetDeviceForBTAddress(const unsigned char* address) const
{
    const long index = GetBTAddressOffset(address);
    return index < 0 ? CVObjPtr<CVDevice>() : GetDevice(static_cast<unsigned long>(index));
}

bool CVDevicesInfo::IsFwUpdateInProgress() const
{
    if (!m_manager)
        return false;
    for (const USBDevice& record : m_manager->m_list)
        if (CVUSBConnection::IsFwUpdateInProgress(record.connection->GetFwUpdateStatus()))
            return true;
    return false;
}

// The mean over the devices being updated, rounded down: 40 and 75 give 115 / 2 = 57. Idle devices
// do not count. 0 also means that nothing is being updated, so use IsFwUpdateInProgress to tell
// the cases apart.
int CVDevicesInfo::GetFwUpdateProgress() const
{
    if (!m_manager)
        return 0;
    int sum = 0, count = 0;
    for (const USBDevice& record : m_manager->m_list)
        if (CVUSBConnection::IsFwUpdateInProgress(record.connection->GetFwUpdateStatus())) {
            sum += record.connection->GetFwUpdateProgress();
            ++count;
        }
    return count ? sum / count : 0;
}

bool CVDevicesInfo::IsSyncInProgress() const
{
    if (!m_manager)
        return false;
    for (const USBDevice& record : m_manager->m_list)
        if (record.utils && record.utils->IsSyncInProgress())
            return true;
    return false;
}

// Asks the same question per record that updateUSBDevices uses to keep a vanished device listed;
// IsSyncInProgress above relies on a separate state of the utils object.
bool CVDevicesInfo::IsSyncBusy() const
{
    if (!m_manager)
        return false;
    for (const USBDevice& record : m_manager->m_list)
        if (record.utils && record.utils->IsSyncBusy())
            return true;
    return false;
}
