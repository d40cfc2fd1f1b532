/*
 * Polls the USB bus on its own thread and passes each scan to the device manager. A round runs
 * under m_lock, which NumDevices and invalidateManager also take, so the manager pointer cannot be
 * cleared in the middle of a round.
 */
#include "backend/CVDeviceManagerThread.h"

#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "usbapi.h"
#include "usbclock.h"

#include <usb.h>

#include <cstdlib>

CVDeviceManagerThread::CVDeviceManagerThread(CVDevicesManager* manager) : m_manager(manager) {}

CVDeviceManagerThread::~CVDeviceManagerThread()
{
    // Set before Join, or the loop would not end. The wait can last for the rest of a round plus
    // one sleep of kPollMs.
    m_stop.store(true);
    Join();
}

void CVDeviceManagerThread::Start() { m_thread = std::thread([this] { Entry(); }); }

void CVDeviceManagerThread::Join()
{
    // A thread cannot join itself, hence the id test; joinable is false when Start was never
    // called.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void CVDeviceManagerThread::Entry()
{
    CVUtils_ChangeCurrentThreadName("Device poll thread");
    while (!m_stop.load()) {
        if (!updateDeviceTree())
            break;
        UsbClockSleepMs(kPollMs);
    }
}

bool CVDeviceManagerThread::updateDeviceTree()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop.load() || !m_manager) {
        CV_LOG_INFO("Cannot update device tree - device manager already shutdown.");
        return false;
    }
    m_scan.clear();
    // The walk holds the USB mutex only while it runs; the list's lock is
    // taken afterwards.
    const uint64_t walkStartedAt = CVUSBConnection::ModeSwitchClock();
    UsbApiWalk(UsbCorvaneDeviceFilter, walker, nullptr, this);
    // The clock was read before the walk; read afterwards, it would make a mode switch during the
    // walk look older than the scan.
    m_manager->updateUSBDevices(m_scan, walkStartedAt);
    return true;
}

long CVDeviceManagerThread::NumDevices()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_manager) {
        CV_LOG_WARNING("Device manager has already been destroyed - cannot access");
        return -1;
    }
    return m_manager->Info().NumDevices();
}

void CVDeviceManagerThread::invalidateManager()
{
    // Waits for a running round to finish; once this returns, the poll thread no longer uses the
    // manager.
    std::lock_guard<std::mutex> guard(m_lock);
    m_manager = nullptr;
    m_stop.store(true);
    CV_LOG_INFO("Notifying device tree thread to shut down");
}

void CVDeviceManagerThread::walker(struct usb_device* device, const char* location, void* thread)
{
    // The location is the fallback id, so a device without one is skipped.
    if (!device || !location || !*location)
        return;
    auto* self = static_cast<CVDeviceManagerThread*>(thread);
    USBDeviceInfo info;
    if (char* serial = read_device_serial_id(device)) {
        info.serial = serial;
        free(serial);
    } else {
        CV_LOG_DEBUG("%s", "Malformed serial number or failed to read it"); // at every scan
    }
    // The DFU test comes first: a device that passed both tests would get 3, and one that passes
    // neither gets 1.
    info.mode = device_is_dfu_raw(device) ? 3 : device_is_hci_raw(device) ? 2 : 1;
    info.vendorId = device->descriptor.idVendor;
    info.productId = device->descriptor.idProduct;
    info.location = location;
    // A valid serial identifies the device at whatever port it is plugged in; otherwise the id is
    // the location and changes with the port.
    info.id = CVDevicesManager::isValidSerial(info.serial) ? info.serial : info.location;
    self->m_scan.push_back(info);
}
