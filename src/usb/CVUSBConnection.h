// One attached device's door to the USB library: its identity on the bus,
// PS-key access through the byte cache, the per-product PS-key overlay
// banks, the USB serial-number rewrite, the HID/HCI mode switches, the state
// of a running firmware update, whole PS-key lists, and the serial-flash text
// commands of bulk-family devices.
#ifndef CVUSBCONNECTION_H
#define CVUSBCONNECTION_H

#include "usb/CVDevicePSKeyRW.h"
#include "usb/CVUpdateWorker.h"
#include "usb/FWUpdateStatus.h"
#include "usbapi.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CVDevicesManager;
class CVEventHandler;
class CVDFUEventHandler;
class SerialFlashThread;

class CVUSBConnection : public CVDevicePSKeyRW {
public:
    static constexpr int kHciProductId = USBAPI_PID_HCI_OR_DFU;
    static constexpr int kDongleHidProductId = USBAPI_PID_DONGLE;
    static constexpr unsigned kUsbSerialKey = 0x2C3;
    static constexpr unsigned kUsbProductIdKey = 0x2BF;
    static constexpr unsigned kOverlayDirectoryBase = 1200;
    static constexpr unsigned kOverlayCopyBase = 1208;
    static constexpr unsigned kOverlayBanks = 8;
    // Serial flash of the bulk-family devices.
    static constexpr unsigned kFlashSize = 0x800000;
    static constexpr unsigned kFlashBlockSize = 0x10000;
    static constexpr unsigned kFlashBlocks = kFlashSize / kFlashBlockSize;

    CVUSBConnection(CVDevicesManager* manager, CVEventHandler* handler, CVDFUEventHandler* dfuHandler, int vendorId,
                    int productId, wxString id, wxString osLocation);
    ~CVUSBConnection() override;

    // ---- identity and mode
    wxString GetLocation() const { return m_id; }
    wxString GetOSLocation() const { return m_osLocation; }
    const char* GetRequiredDeviceLocation() const { return m_requiredLocation.empty() ? nullptr : m_requiredLocation.c_str(); }
    int GetVID() const { return m_vendorId; }
    int GetPID(bool raw) override;
    int GetProductPID();
    static bool IsDFUPid(int pid) { return UsbApiProductHasFlags(pid, USBAPI_PRODUCT_DFU_ID) != 0; }
    void ResetVIDPID(int vid, int pid);
    bool IsConnected() override;
    bool IsConnected(bool* needsSwitch);
    bool IsConnected(bool* needsSwitch, UsbApiLock* lock);
    bool InDFUMode();
    bool InDFUMode(UsbApiLock* lock);
    // From HID to HCI mode; drops the caches and waits a bounded time
    // (kSwitchReturnWaitMs on the USB clock) until the device is seen again
    // with its new ids. False when the switch failed or the device stayed away.
    bool SwitchOutOfHID();
    // From HCI (or DFU) back to HID mode by a USB reset, after dropping the
    // caches; the ids become those the device came back with.
    bool SwitchBackToHID();
    static constexpr unsigned kSwitchReturnWaitMs = 5000;
    static constexpr unsigned kSwitchPollMs = 100;

    // A process-wide clock that ticks at the start and end of every switch
    // above. A bus walk that began at ModeSwitchClock() describes this
    // device in a form it may have left when SwitchedSince(that value).
    static uint64_t ModeSwitchClock();
    bool SwitchedSince(uint64_t mark) const;

    // ---- PS keys
    unsigned char* ReadPSKeyBytes(unsigned key, unsigned* length) override;
    unsigned char* ReadPSKeyBytes(unsigned key, unsigned* length, UsbApiLock* lock);
    bool WritePSKeyBytes(unsigned key, unsigned base, const unsigned char* data, unsigned length,
                         bool retryAfterPowerCycle) override;
    bool WritePSKeyBytes(unsigned key, unsigned base, const unsigned char* data, unsigned length,
                         bool retryAfterPowerCycle, UsbApiLock* lock) override;
    int ErasePSKey(unsigned key, UsbApiLock* lock) override;
    int GetPSKeyOverlayAddress(unsigned key, unsigned char bank);
    int GetPSKeyOverlayAddress(unsigned key, unsigned char bank, UsbApiLock* lock);
    bool WriteOverlayPSKey(const unsigned char* data, unsigned length, unsigned key, unsigned char bank,
                           UsbApiLock* lock);
    // Writes "Corvane_<address>" into every overlay bank that lists PS key
    // 0x2C3 and into the key itself, then resets the device so that it
    // enumerates with it. False when the key could not be written or when
    // the rewrite already failed too often at this bus location.
    bool FixUsbSerialId(const std::string& serial);
    bool WriteUsbSerialId(unsigned char bank, const std::string& serial);
    int EraseOverlayPSKey(unsigned char bank, unsigned key, UsbApiLock* lock);
    // Drops the cached settings documents of the device listed beside
    // this connection (through the device list's hooks).
    void UnacacheDeviceSettingsXML();
    // "00:1A:2B:3C:4D:5E" for the id "Corvane_001A2B3C4D5E", else empty.
    static wxString SerialToBtAddress(const wxString& id);
    FlashIface* GetSerialFlashIface() override;

    // ---- PS-key lists
    CVPSKeyInfoList* ReadPSKeyList() override;
    bool WritePSKeyList(const CVPSKeyInfoList* list, const CVPSKeyInfoList* mask) override;
    bool ValidatePSKeyList(const CVPSKeyInfoList* list, const CVPSKeyInfoList* mask) override;

    // ---- update state
    efwUpdateStatus GetFwUpdateStatus() const { return m_updateStatus.load(); }
    void SetFwUpdateStatus(efwUpdateStatus status) { m_updateStatus.store(status); }
    efwUpdateAction GetFwUpdateAction() const { return m_updateAction.load(); }
    void SetFwUpdateAction(efwUpdateAction action) { m_updateAction.store(action); }
    int GetFwUpdateProgress() const { return m_progress.load(); }
    void SetFWUpdateProgress(int percent) { m_progress.store(percent); }
    wxString GetFwUpdateError();
    void SetFwUpdateError(const wxString& text);
    void ResetFwUpdateState();
    static bool IsFwUpdateInProgress(efwUpdateStatus status);
    static wxString GetUpdateStatusString(efwUpdateStatus status);
    static wxString GetUpdateActionString(efwUpdateAction action);
    // Starts a firmware update: waits until an earlier worker of this
    // connection has ended, makes the new worker with `make` (from the DFU
    // event handler, the manager and this connection), replaces the earlier
    // worker by it and starts it. Blocks while an earlier update runs, so it
    // must not be called under the device list's lock. False when no worker
    // was made or its thread did not start.
    bool Reflash(const CVUpdateWorkerMaker& make);
    // Asks a running update worker to end; it ends as cancelled.
    void StopFwUpdate();
    // Waits until the last update worker has ended.
    void WaitFwUpdate();
    // Joins and deletes the workers whose connection went while they were
    // ending (the worker itself let go of the last reference to its device).
    // Called from any thread but such a worker's own.
    static void ReapEndedWorkers();

    // ---- serial flash (bulk-family devices in HID mode); retries are the
    // further attempts after the first.
    bool SerialFlashEraseAll(UsbApiLock* lock, unsigned retries);
    bool SerialFlashEraseBlocks(UsbApiLock* lock, unsigned firstBlock, unsigned count, unsigned retries);
    bool SerialFlashWrite(UsbApiLock* lock, unsigned address, unsigned length, const unsigned char* data,
                          unsigned retries);
    bool SerialFlashRead(UsbApiLock* lock, unsigned address, unsigned length, unsigned char* buffer,
                         unsigned retries);
    // Starts the endless erase-write-read-compare test on its own thread.
    bool SerFlashLoopTest();
    // Asks a running loop test to end after its current iteration and waits for it.
    void StopSerFlashLoopTest();
    // Iterations the current loop test has begun; 0 when none was started.
    int SerFlashLoopTestIterationsStarted();

private:
    class SwitchMark;

    // The ids of the device that the lock holds open, when it holds one.
    void RememberIdsOfHeldDevice(UsbApiLock* lock);
    // Reports the device listed beside this connection as changed.
    void NotifyDeviceChanged();

    bool SerFlashSendCommand(UsbApiLock* lock, const std::string& command, bool requireAccept);
    bool SerFlashRequireCommandResponse(UsbApiLock* lock, const char* expected, int attempt);
    bool SerFlashRequireCommandCompletedOK(UsbApiLock* lock, unsigned initialDelay, unsigned maxWait,
                                           unsigned interval);
    void SerFlashDiscardResponseBytes(UsbApiLock* lock);
    void SerFlashDiscardDataBytes(UsbApiLock* lock);
    bool SerialFlashWriteSingleCommand(UsbApiLock* lock, unsigned address, unsigned n, const unsigned char* data);
    bool SerialFlashReadSingleCommand(UsbApiLock* lock, unsigned address, unsigned n, unsigned char* buffer);
    bool SerialFlashRetry(UsbApiLock* lock, unsigned retries);

    CVDevicesManager* m_manager;
    CVEventHandler* m_eventHandler;
    CVDFUEventHandler* m_dfuEventHandler;
    wxString m_id;
    wxString m_osLocation;
    std::string m_requiredLocation;

    std::atomic<efwUpdateStatus> m_updateStatus{e_none};
    std::atomic<efwUpdateAction> m_updateAction{e_action_none};
    std::mutex m_errorLock;
    wxString m_errorText;
    std::atomic<int> m_progress{0};

    std::mutex m_updateThreadLock; // guards the pointer, never held while waiting
    std::mutex m_reflashLock;      // one Reflash at a time
    CVUpdateWorker* m_updateThread = nullptr;

    std::mutex m_loopTestLock;
    SerialFlashThread* m_loopTest = nullptr;

    std::atomic<int> m_vendorId;
    std::atomic<int> m_rawProductId;
    std::atomic<int> m_productId;

    std::atomic<int> m_switchesRunning{0};
    std::atomic<uint64_t> m_lastSwitchEnd{0};
};

#endif
