// The discovery thread: walks the bus every 500 ms (Linux has no hot-plug
// notifications that reach the USB library) and hands each scan to the
// device list.
#ifndef CVDEVICEMANAGERTHREAD_H
#define CVDEVICEMANAGERTHREAD_H

#include "backend/CVDevicesManager.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct usb_device;

class CVDeviceManagerThread {
public:
    static constexpr unsigned kPollMs = 500;

    explicit CVDeviceManagerThread(CVDevicesManager* manager);
    // Joins the thread; call invalidateManager first.
    ~CVDeviceManagerThread();

    void Start();
    // One scan handed to the manager; false when the thread must stop.
    bool updateDeviceTree();
    long NumDevices();
    // Forgets the manager after a scan in progress ended and asks the
    // thread to stop.
    void invalidateManager();
    // Joins the thread (never call it under the device list's lock).
    void Join();

    static void walker(struct usb_device* device, const char* location, void* thread);

private:
    void Entry();

    std::mutex m_lock;
    CVDevicesManager* m_manager;
    std::atomic<bool> m_stop{false};
    std::vector<USBDeviceInfo> m_scan;
    std::thread m_thread;
};

#endif
