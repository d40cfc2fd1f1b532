#include "usb/CVUSBConnection.h"
#include "base/CVLog.h"

#include "usb/CVDeviceIds.h"
#include "usb/CVUSBFlash.h"
#include "usb/CVUSBConnectionOwner.h"
#include "usb/SerialFlashThread.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Each of these owns the USB mutex for one call when the caller gave no lock.
class OwnLock {
public:
    OwnLock(UsbApiLock* callers, const char* name) : m_lock(callers)
    {
        if (!m_lock)
            m_lock = m_own = UsbApiCreateLock(name);
    }
    ~OwnLock()
    {
        if (m_own)
            UsbApiFreeLock(m_own);
    }
    UsbApiLock* get() const { return m_lock; }

private:
    UsbApiLock* m_lock = nullptr;
    UsbApiLock* m_own = nullptr;
};

// Failed serial-number rewrites per bus location in this session. Discovery
// asks for a rewrite at every scan of a device without a valid serial, so a
// device that refuses it would otherwise be rewritten every scan for ever.
std::mutex g_serialFixLock;
std::map<std::string, int> g_serialFixFailures;
constexpr int kMaxSerialFixAttempts = 3;

std::vector<unsigned char> EncodeSerial(const std::string& serial)
{
    std::vector<unsigned char> bytes;
    for (unsigned char c : serial) {
        bytes.push_back(0);
        bytes.push_back(c);
    }
    return bytes;
}

} // namespace

CVUSBConnection::CVUSBConnection(CVDevicesManager* manager, CVEventHandler* handler, CVDFUEventHandler* dfuHandler,
                                 int vendorId, int productId, wxString id, wxString osLocation)
    : m_manager(manager),
      m_eventHandler(handler),
      m_dfuEventHandler(dfuHandler),
      m_id(id.wc_str()),
      m_osLocation(osLocation.wc_str()),
      m_requiredLocation(id.utf8_str().data()),
      m_vendorId(vendorId),
      m_rawProductId(productId),
      m_productId(productId == kHciProductId ? -1 : productId)
{
}

namespace {
// Workers whose connection went on their own thread, still ending.
std::mutex g_endedWorkersLock;
std::vector<CVUpdateWorker*> g_endedWorkers;
} // namespace

CVUSBConnection::~CVUSBConnection()
{
    if (m_updateThread && m_updateThread->IsWorkerThread()) {
        // The worker let go of the last reference to its device and so
        // destroys this connection on its way out: it cannot wait for (or
        // join) itself. Another thread joins it once it has ended.
        std::lock_guard<std::mutex> guard(g_endedWorkersLock);
        g_endedWorkers.push_back(m_updateThread);
    } else {
        WaitFwUpdate();
        delete m_updateThread;
        ReapEndedWorkers();
    }
    m_updateThread = nullptr;
    StopSerFlashLoopTest();
    uncachePskeyBytes();
}

// ---------------------------------------------------------------- update worker

bool CVUSBConnection::Reflash(const CVUpdateWorkerMaker& make)
{
    CVUpdateWorker* old = nullptr;
    bool started = false;
    {
        std::lock_guard<std::mutex> one(m_reflashLock);
        WaitFwUpdate();
        CVUpdateWorker* worker = make ? make(m_dfuEventHandler, m_manager, this) : nullptr;
        if (!worker)
            return false;
        {
            std::lock_guard<std::mutex> guard(m_updateThreadLock);
            old = m_updateThread;
            m_updateThread = worker;
        }
        started = worker->StartWorker();
    }
    // The earlier worker has ended; joining its thread takes no lock of ours.
    delete old;
    ReapEndedWorkers();
    return started;
}

void CVUSBConnection::ReapEndedWorkers()
{
    std::vector<CVUpdateWorker*> ended;
    {
        std::lock_guard<std::mutex> guard(g_endedWorkersLock);
        ended.swap(g_endedWorkers);
    }
    for (CVUpdateWorker* worker : ended)
        delete worker; // waits for its end and joins it
}

void CVUSBConnection::StopFwUpdate()
{
    std::lock_guard<std::mutex> guard(m_updateThreadLock);
    if (m_updateThread)
        m_updateThread->RequestStop();
}

void CVUSBConnection::WaitFwUpdate()
{
    CVUpdateWorker* worker;
    {
        std::lock_guard<std::mutex> guard(m_updateThreadLock);
        worker = m_updateThread;
    }
    // Only Reflash and the destructor replace or delete the worker, and
    // Reflash waits here itself before it does.
    if (worker)
        worker->WaitWorker();
}

// ---------------------------------------------------------------- identity

wxString CVUSBConnection::SerialToBtAddress(const wxString& id)
{
    const std::string text(id.utf8_str().data());
    if (!isPotentiallySerialNumber(text.c_str()))
        return wxString();
    const std::string hex = text.substr(8, 12);
    std::string address;
    for (int i = 0; i < 6; ++i) {
        if (i)
            address += ':';
        address += hex.substr(2 * i, 2);
    }
    return wxString::FromUTF8(address.c_str());
}

int CVUSBConnection::GetProductPID()
{
    const int product = m_productId.load();
    if (product != -1)
        return product;
    const int raw = m_rawProductId.load();
    if (raw == kHciProductId)
        return -1;
    m_productId.store(raw);
    return raw;
}

void CVUSBConnection::ResetVIDPID(int vid, int pid)
{
    m_vendorId.store(vid);
    m_rawProductId.store(pid);
    if (pid != kHciProductId)
        m_productId.store(pid);
}

int CVUSBConnection::GetPID(bool raw)
{
    const int rawPid = m_rawProductId.load();
    if (raw)
        return rawPid;
    if (rawPid != kHciProductId || m_productId.load() != -1)
        return m_productId.load() != -1 ? m_productId.load() : rawPid;

    unsigned hardwareKey = 0, firmwareKey = 0;
    CVDevice_GetPsKeyInfo(nullptr, e_psKey_HardwareVersion, &hardwareKey, nullptr);
    CVDevice_GetPsKeyInfo(nullptr, e_psKey_FirmwareVersion, &firmwareKey, nullptr);

    unsigned length = 0;
    std::unique_ptr<unsigned char[]> hardware(ReadPSKeyBytes(hardwareKey, &length));
    if (!hardware || length < 8) {
        CV_LOG_WARNING("Failed to read hardware version");
        return rawPid;
    }
    unsigned char bank;
    if (hardware[0] == 8) {
        bank = 1;
    } else if (hardware[0] == 9) {
        bank = 6;
    } else {
        std::unique_ptr<unsigned char[]> firmware(ReadPSKeyBytes(firmwareKey, &length));
        if (!firmware || length < 12) {
            CV_LOG_WARNING("Failed to read firmware version");
            return rawPid;
        }
        bank = firmware[2] == 0x80 && firmware[3] == 0x00 ? 5 : 6;
    }

    const int copy = GetPSKeyOverlayAddress(kUsbProductIdKey, bank);
    if (copy < 0) {
        CV_LOG_WARNING("Failed to find overlay for usb pid");
    } else {
        std::unique_ptr<unsigned char[]> value(ReadPSKeyBytes(static_cast<unsigned>(copy), &length));
        if (value && length == 2) {
            const int product = value[0] << 8 | value[1];
            m_productId.store(product);
            return product;
        }
        CV_LOG_WARNING("Failed to read usb pid @ overlay %d (%x)", bank, copy);
    }
    std::unique_ptr<unsigned char[]> value(ReadPSKeyBytes(kUsbProductIdKey, &length));
    if (value && length == 2) {
        const int product = value[0] << 8 | value[1];
        m_productId.store(product);
        return product;
    }
    CV_LOG_WARNING("Failed to read USB product ID");
    return rawPid;
}

bool CVUSBConnection::IsConnected() { return IsConnected(nullptr, nullptr); }

bool CVUSBConnection::IsConnected(bool* needsSwitch) { return IsConnected(needsSwitch, nullptr); }

bool CVUSBConnection::IsConnected(bool* needsSwitch, UsbApiLock* lock)
{
    if (needsSwitch)
        *needsSwitch = false;
    // The device leaves the bus and comes back during an update.
    if (IsFwUpdateInProgress(GetFwUpdateStatus()))
        return true;
    int manual = 0;
    const bool present = UsbApiIsHeadsetAttached(GetRequiredDeviceLocation(), lock, &manual) == e_usbapi_headset_found;
    if (needsSwitch)
        *needsSwitch = manual != 0;
    return present;
}

bool CVUSBConnection::InDFUMode() { return InDFUMode(nullptr); }

bool CVUSBConnection::InDFUMode(UsbApiLock* lock) { return UsbApiIsDFU(GetRequiredDeviceLocation(), lock) != 0; }

void CVUSBConnection::RememberIdsOfHeldDevice(UsbApiLock* lock)
{
    if (lock && lock->device)
        ResetVIDPID(::GetVID(lock->device), ::GetPID(lock->device));
}

namespace {
std::atomic<uint64_t> g_modeSwitchClock{0};
}

uint64_t CVUSBConnection::ModeSwitchClock() { return g_modeSwitchClock.load(); }

bool CVUSBConnection::SwitchedSince(uint64_t mark) const
{
    return m_switchesRunning.load() > 0 || m_lastSwitchEnd.load() > mark;
}

// Marks one switch of this connection's device from its start to its end.
class CVUSBConnection::SwitchMark {
public:
    explicit SwitchMark(CVUSBConnection& connection) : m_connection(connection)
    {
        ++m_connection.m_switchesRunning;
        ++g_modeSwitchClock;
    }
    ~SwitchMark()
    {
        m_connection.m_lastSwitchEnd.store(++g_modeSwitchClock);
        --m_connection.m_switchesRunning;
    }
    SwitchMark(const SwitchMark&) = delete;
    SwitchMark& operator=(const SwitchMark&) = delete;

private:
    CVUSBConnection& m_connection;
};

bool CVUSBConnection::SwitchOutOfHID()
{
    const SwitchMark mark(*this);
    const eUsbApiStatus status = UsbApiSwitchOutOfHID(GetRequiredDeviceLocation(), nullptr);
    if (status != e_usbapi_ok) {
        CV_LOG_ERROR("switching %s out of HID failed: %s (%d)", m_requiredLocation.c_str(),
                     UsbApiStatusString(status), status);
        return false;
    }
    UnacacheDeviceSettingsXML();
    uncachePskeyBytes();

    // The library saw the device in HCI form; wait until it can be opened
    // under its location and learn its ids. The wait is bounded and paced:
    // discovery switches devices while it holds the device list, so a
    // device that drops off again must not hold up every other thread.
    const uint64_t start = UsbClockNowMs();
    for (;;) {
        if (m_rawProductId.load() == kHciProductId)
            return true; // someone else saw it come back
        int pid = 0, vid = 0, mode = USBAPI_MODE_NONE;
        if (UsbApiGetVIDPid(GetRequiredDeviceLocation(), &pid, &vid, &mode)) {
            // The product id stays: it names the product in every mode.
            m_rawProductId.store(pid);
            m_vendorId.store(vid);
            NotifyDeviceChanged();
            return true;
        }
        if (UsbClockNowMs() - start >= kSwitchReturnWaitMs) {
            CV_LOG_ERROR("%s was not seen again within %u ms after its switch out of HID",
                         m_requiredLocation.c_str(), kSwitchReturnWaitMs);
            return false;
        }
        UsbClockSleepMs(kSwitchPollMs);
    }
}

bool CVUSBConnection::SwitchBackToHID()
{
    const SwitchMark mark(*this);
    UnacacheDeviceSettingsXML();
    uncachePskeyBytes();
    // Under a lock of our own, so that the ids come from the device the
    // library found in HID form: opening it again could switch a device
    // that leaves HID mode by itself straight back out.
    UsbApiLock* lock = UsbApiCreateLock("bool CVUSBConnection::SwitchBackToHID()");
    const eUsbApiStatus status = UsbApiSwitchBackToHID(GetRequiredDeviceLocation(), lock);
    if (status == e_usbapi_ok)
        RememberIdsOfHeldDevice(lock);
    if (lock)
        UsbApiFreeLock(lock);
    if (status != e_usbapi_ok)
        CV_LOG_ERROR("switching %s back to HID failed: %s (%d)", m_requiredLocation.c_str(),
                     UsbApiStatusString(status), status);
    return status == e_usbapi_ok;
}

void CVUSBConnection::NotifyDeviceChanged()
{
    // The device list reports the device it keeps beside this connection;
    // a connection outside any list reports nothing.
    const CVUSBConnectionOwnerHooks* hooks = CVUSBConnection_GetOwnerHooks();
    if (m_manager && hooks && hooks->deviceChanged)
        hooks->deviceChanged(m_manager, this);
}

// ---------------------------------------------------------------- PS keys

unsigned char* CVUSBConnection::ReadPSKeyBytes(unsigned key, unsigned* length)
{
    return ReadPSKeyBytes(key, length, nullptr);
}

unsigned char* CVUSBConnection::ReadPSKeyBytes(unsigned key, unsigned* length, UsbApiLock* lock)
{
    // The Bluetooth address is part of a valid serial number.
    if (key == 1) {
        const wxString address = SerialToBtAddress(m_id);
        if (!address.empty()) {
            const std::string text(address.utf8_str().data());
            unsigned char a[6];
            for (int i = 0; i < 6; ++i)
                a[i] = static_cast<unsigned char>(strtoul(text.substr(3 * i, 2).c_str(), nullptr, 16));
            unsigned char* bytes = new unsigned char[8]{0, a[3], a[4], a[5], 0, a[2], a[0], a[1]};
            *length = 8;
            return bytes;
        }
    }
    if (key == 0) {
        // Key 0 is no PS key: an address computed from a missing table entry.
        CV_LOG_ERROR("refusing to read PS key 0");
        *length = 0;
        return nullptr;
    }
    unsigned long cachedLength = 0;
    if (unsigned char* cached = copyCachedPskeyBytes(static_cast<unsigned short>(key), &cachedLength)) {
        *length = static_cast<unsigned>(cachedLength);
        return cached;
    }
    if (m_rawProductId.load() == kDongleHidProductId) {
        // The dongle answers no PS-key reads in HID mode.
        *length = 0;
        return nullptr;
    }
    OwnLock own(lock, "unsigned char *CVUSBConnection::ReadPSKeyBytes(unsigned int, unsigned int *, struct UsbApiLock *)");
    if (!own.get())
        return nullptr;
    if (UsbApiIsDFU(GetRequiredDeviceLocation(), own.get())) {
        *length = 0;
        return nullptr;
    }
    unsigned char* bytes = nullptr;
    uint16_t count = 0;
    eUsbApiStatus status =
        UsbApiReadPSKeyBytes(GetRequiredDeviceLocation(), own.get(), static_cast<uint16_t>(key), &bytes, &count);
    *length = count;
    if (status != e_usbapi_ok) {
        UsbApiFreeMem(bytes);
        return nullptr;
    }
    cachePskeyBytes(static_cast<unsigned short>(key), bytes, count);
    unsigned char* copy = new unsigned char[count ? count : 1];
    if (count)
        memcpy(copy, bytes, count);
    UsbApiFreeMem(bytes);
    return copy;
}

bool CVUSBConnection::WritePSKeyBytes(unsigned key, unsigned base, const unsigned char* data, unsigned length,
                                      bool retryAfterPowerCycle)
{
    return WritePSKeyBytes(key, base, data, length, retryAfterPowerCycle, nullptr);
}

bool CVUSBConnection::WritePSKeyBytes(unsigned key, unsigned base, const unsigned char* data, unsigned length,
                                      bool /*retryAfterPowerCycle*/, UsbApiLock* lock)
{
    const unsigned short k = static_cast<unsigned short>((key + base) & 0xFFFF);
    if (k == 0) {
        // Key 0 is no PS key: an address computed from a missing table entry.
        CV_LOG_ERROR("refusing to write PS key 0 (key %u, base %u)", key, base);
        return false;
    }
    if (length > 0xFFFF || (!data && length))
        return false;
    if (cachedPskeyEquals(k, data, length))
        return true;
    eUsbApiStatus status =
        UsbApiWritePSKeyBytes(GetRequiredDeviceLocation(), lock, k, data, static_cast<uint16_t>(length));
    if (status != e_usbapi_ok) {
        uncachePskeyBytes(k);
        return false;
    }
    UnacacheDeviceSettingsXML();
    cachePskeyBytes(k, data, length);
    return true;
}

int CVUSBConnection::ErasePSKey(unsigned key, UsbApiLock* lock)
{
    UnacacheDeviceSettingsXML();
    uncachePskeyBytes(static_cast<unsigned short>(key));
    return UsbApiErasePSKey(GetRequiredDeviceLocation(), lock, static_cast<uint16_t>(key));
}

int CVUSBConnection::GetPSKeyOverlayAddress(unsigned key, unsigned char bank)
{
    return GetPSKeyOverlayAddress(key, bank, nullptr);
}

int CVUSBConnection::GetPSKeyOverlayAddress(unsigned key, unsigned char bank, UsbApiLock* lock)
{
    if (bank >= kOverlayBanks)
        return -1;
    unsigned length = 0;
    std::unique_ptr<unsigned char[]> directory(ReadPSKeyBytes(kOverlayDirectoryBase + bank, &length, lock));
    if (!directory)
        return -1;
    for (unsigned i = 0; 2 * i + 1 < length; ++i)
        if ((unsigned)(directory[2 * i] << 8 | directory[2 * i + 1]) == key)
            return static_cast<int>(kOverlayCopyBase + 64 * bank + i);
    return -1;
}

bool CVUSBConnection::WriteOverlayPSKey(const unsigned char* data, unsigned length, unsigned key, unsigned char bank,
                                        UsbApiLock* lock)
{
    const int copy = GetPSKeyOverlayAddress(key, bank, lock);
    if (copy < 0)
        return false;
    return WritePSKeyBytes(static_cast<unsigned>(copy), 0, data, length, false, lock);
}

bool CVUSBConnection::FixUsbSerialId(const std::string& serial)
{
    const std::string where(m_osLocation.utf8_str().data());
    {
        std::lock_guard<std::mutex> guard(g_serialFixLock);
        int& failures = g_serialFixFailures[where];
        if (failures >= kMaxSerialFixAttempts) {
            if (failures++ == kMaxSerialFixAttempts)
                CV_LOG_WARNING("giving up rewriting the serial number of the device at %s after %d failed attempts",
                               where.c_str(), kMaxSerialFixAttempts);
            return false;
        }
    }
    UsbApiLock* lock = UsbApiCreateLock("void CVUSBConnection::FixUsbSerialId(const std::string &)");
    const std::vector<unsigned char> bytes = EncodeSerial(serial);
    static const unsigned char kBankOrder[] = {1, 2, 3, 4, 6, 7, 5, 0};
    for (unsigned char bank : kBankOrder)
        WriteOverlayPSKey(bytes.data(), static_cast<unsigned>(bytes.size()), kUsbSerialKey, bank, lock);
    const bool written =
        WritePSKeyBytes(kUsbSerialKey, 0, bytes.data(), static_cast<unsigned>(bytes.size()), false, lock);
    bool back = false;
    if (written) {
        // The firmware reads its serial number at boot: reset it so that it
        // enumerates with the new one, and wait for it in the form it boots
        // in. No mode is asked of it: a model that the device search
        // switches on its own would never be found in HID form.
        uncachePskeyBytes();
        back = UsbApiSwitchBackToHID(GetRequiredDeviceLocation(), lock) == e_usbapi_ok;
    }
    UsbApiFreeLock(lock);
    std::lock_guard<std::mutex> guard(g_serialFixLock);
    if (written) {
        g_serialFixFailures.erase(where);
    } else {
        const int failures = ++g_serialFixFailures[where];
        CV_LOG_WARNING("could not write serial number %s to the device at %s (attempt %d of %d)", serial.c_str(),
                       where.c_str(), failures, kMaxSerialFixAttempts);
    }
    if (written && !back)
        CV_LOG_WARNING("device at %s did not come back after its serial-number rewrite", where.c_str());
    return written;
}

bool CVUSBConnection::WriteUsbSerialId(unsigned char bank, const std::string& serial)
{
    UsbApiLock* lock = UsbApiCreateLock("bool CVUSBConnection::WriteUsbSerialId(unsigned char, const std::string &)");
    const std::vector<unsigned char> bytes = EncodeSerial(serial);
    const bool ok = WriteOverlayPSKey(bytes.data(), static_cast<unsigned>(bytes.size()), kUsbSerialKey, bank, lock);
    UsbApiFreeLock(lock);
    return ok;
}

int CVUSBConnection::EraseOverlayPSKey(unsigned char bank, unsigned key, UsbApiLock* lock)
{
    if (bank >= kOverlayBanks)
        return e_usbapi_general_error;
    const unsigned directoryKey = kOverlayDirectoryBase + bank;
    unsigned length = 0;
    std::unique_ptr<unsigned char[]> directory(ReadPSKeyBytes(directoryKey, &length, lock));
    if (!directory)
        return e_usbapi_general_error;
    int index = -1;
    for (unsigned i = 0; 2 * i + 1 < length; ++i)
        if ((unsigned)(directory[2 * i] << 8 | directory[2 * i + 1]) == key) {
            index = static_cast<int>(i);
            break;
        }
    if (index < 0)
        return e_usbapi_not_found;
    directory[2 * index] = 0;
    directory[2 * index + 1] = 0;
    if (!WritePSKeyBytes(directoryKey, 0, directory.get(), length, false, lock))
        return e_usbapi_general_error;
    return ErasePSKey(kOverlayCopyBase + 64 * bank + static_cast<unsigned>(index), lock);
}

void CVUSBConnection::UnacacheDeviceSettingsXML()
{
    // Called with or without the USB mutex held: the device list drops the
    // cached documents of the device beside this connection without taking
    // its own lock.
    const CVUSBConnectionOwnerHooks* hooks = CVUSBConnection_GetOwnerHooks();
    if (m_manager && hooks && hooks->settingsChanged)
        hooks->settingsChanged(m_manager, this);
}

FlashIface* CVUSBConnection::GetSerialFlashIface() { return new CVUSBFlash(this); }

// ---------------------------------------------------------------- update state

wxString CVUSBConnection::GetFwUpdateError()
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    return wxString(m_errorText.wc_str());
}

void CVUSBConnection::SetFwUpdateError(const wxString& text)
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    m_errorText = wxString(text.wc_str());
}

void CVUSBConnection::ResetFwUpdateState()
{
    m_updateStatus.store(e_none);
    m_updateAction.store(e_action_none);
    m_progress.store(0);
    std::lock_guard<std::mutex> guard(m_errorLock);
    m_errorText.clear();
}

bool CVUSBConnection::IsFwUpdateInProgress(efwUpdateStatus status)
{
    return status == e_fw_backup_in_progress || status == e_fw_backup_complete || status == e_fw_update_in_progress;
}

wxString CVUSBConnection::GetUpdateStatusString(efwUpdateStatus status)
{
    switch (status) {
    case e_none: return "e_none";
    case e_fw_backup_in_progress: return "e_fw_backup_in_progress";
    case e_fw_backup_failed: return "e_fw_backup_failed";
    case e_fw_backup_complete: return "e_fw_backup_complete";
    case e_fw_update_failed: return "e_fw_update_failed";
    case e_fw_update_complete: return "e_fw_update_complete";
    case e_fw_internet_connection_error: return "e_fw_internet_connection_error";
    case e_fw_server_download_error: return "e_fw_server_download_error";
    case e_fw_device_failed_to_start_before_update: return "e_fw_device_failed_to_start_before_update";
    case e_no_session: return "e_no_session";
    default: return "e_fw_update_in_progress";
    }
}

wxString CVUSBConnection::GetUpdateActionString(efwUpdateAction action)
{
    static const char* const kNames[] = {
        "e_action_none", "e_check_if_headset_attached", "e_download_firmware_from_backend", "e_read_device_settings",
        "e_write_backend_device_settings", "e_reset_backend_device_settings", "e_read_backend_device_settings",
        "e_sync_callerIDsettings_from_backend", "e_write_dfu_firmware", "e_post_dfu_mode_switch",
        "e_write_device_settings_from_package", "e_write_device_settings_from_backend",
        "e_write_device_settings_from_localbackup", "e_confirm_device_settings_to_backend", "e_psr_validation",
        "e_confirm_device_firmware_to_backend"};
    const int index = static_cast<int>(action);
    if (index < 0 || index >= static_cast<int>(sizeof kNames / sizeof kNames[0]))
        return "efwUpdateAction unknown";
    return kNames[index];
}
