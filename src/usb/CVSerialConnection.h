// PS-key access and headset commands over a serial port by the VCI command
// protocol: the second way, besides USB, of reaching a headset's PS keys.
// Reads name a key by its address, writes by its user-key index; the link
// cannot erase keys and has no USB identity. It also carries the headset's
// own commands (LEDs, tones, calls, battery and volume queries).
//
// Connected once the headset answered the reset sent at construction; the
// link never reconnects (the owner builds a new one). It stops being
// connected when its port can no longer be read. Commands are serialised:
// one is outstanding at a time, and a response that never comes costs the
// response time-out. The port belongs to the owner, who deletes it after
// the connection.
#ifndef CVSERIALCONNECTION_H
#define CVSERIALCONNECTION_H

#include "usb/CVDeviceIds.h"
#include "usb/CVDevicePSKeyRW.h"
#include "usb/CVSerialConnectionThread.h"
#include "usb/VciFrames.h"

#include <atomic>
#include <mutex>
#include <stdint.h>

class CVEventHandler;
class SerialPort;

class CVSerialConnection : public CVDevicePSKeyRW {
public:
    // PS user keys 0 to 49 (the user-key base and the 49 keys after it):
    // the only keys a write over the link can name.
    static constexpr unsigned kUserKeyCount = 50;
    static constexpr unsigned kMaxFriendlyNameBytes = 31;
    // The tag before the first one used: the first command carries 0xFEEE.
    static constexpr uint16_t kInitialClientTag = 0xFEED;
    // Waits on the USB clock.
    static constexpr unsigned kPowerCycleWaitMs = 10000;
    static constexpr unsigned kLedPauseMs = 500;
    static constexpr unsigned kRawTextPauseMs = 50;

    enum eHeadsetInternalDataType {
        e_internalData_VolumeLevel = 1,
        e_internalData_HfpStates = 2,
        e_internalData_BatteryMillivolts = 3,
        e_internalData_BatteryTalkTimeMinutes = 4
    };

    // Without a port, or when the headset does not answer the reset, the
    // connection is built but not connected.
    CVSerialConnection(CVEventHandler* handler, SerialPort* port, bool registerNotifications,
                       unsigned responseTimeoutMs = CVSerialConnectionThread::kResponseTimeoutMs);
    ~CVSerialConnection() override;

    // ---- PS-key access
    bool IsConnected() override;
    // `index` is the user-key index (0 to 49); `base` serves the retry only.
    // With `retry`, a write the headset refuses with return code 9 power
    // cycles it and is tried once more.
    bool WritePSKeyBytes(unsigned index, unsigned base, const unsigned char* data, unsigned length,
                         bool retry) override;
    using CVDevicePSKeyRW::WritePSKeyBytes;
    // *length holds the expected length on entry and the length read on
    // return (0 on failure). An answer longer than asked for is refused.
    unsigned char* ReadPSKeyBytes(unsigned address, unsigned* length) override;
    CVPSKeyInfoList* ReadPSKeyList() override { return nullptr; }
    bool WritePSKeyList(const CVPSKeyInfoList*, const CVPSKeyInfoList*) override { return false; }
    bool ValidatePSKeyList(const CVPSKeyInfoList*, const CVPSKeyInfoList*) override { return false; }
    FlashIface* GetSerialFlashIface() override { return nullptr; }

    // ---- commands
    uint16_t GetNextClientTag();
    // Consumes the command; the caller deletes the response.
    bool SendCommandSerial(const VciCommand* command, VciResponse** response);
    bool SendRawBytesSerial(const unsigned char* data, unsigned len);
    bool HSNativeCommand(const unsigned char* data, unsigned len) { return SendRawBytesSerial(data, len); }
    bool ResetHeadsetVCI(bool a, bool b);
    bool ConfigureLED(unsigned short v1, unsigned short v2, unsigned short v3, unsigned short v4, unsigned short v5,
                      unsigned short v6);
    bool InitHeadsetRegistrations(bool registerNotifications);
    bool ReinitializeHeadsetRegistrations(bool registerNotifications);
    bool NotificationsRegistered() const { return m_registered.load(); }
    // A new array (delete[]) with the version bytes as they arrived, or null.
    unsigned char* GetHeadsetVersion(unsigned* len);
    bool PowerCycle();
    bool PostMessage(CVDevice_eHSEvent event, const unsigned char* data, unsigned len, unsigned char value);
    bool CancelMessage(CVDevice_eHSEvent event);
    bool RegisterNotification(unsigned short id, unsigned short mask, bool flag);
    bool CancelNotification(unsigned short id, unsigned short mask);
    bool ReadHeadsetInternalData(eHeadsetInternalDataType kind, unsigned short* value);
    // At most 31 bytes; a longer name fails without being sent.
    bool ChangeHeadsetFriendlyName(const char* name);

    // ---- headset operations
    bool AnswerCall();
    bool RejectCall();
    bool HangUpCall();
    bool HeadsetMuteOutput();
    bool HeadsetUnmuteOutput();
    bool SetNoiseShieldOn();
    bool SetNoiseShieldOff();
    bool EstablishConnection();
    bool DialPhoneNumber(const char* number, int flag);
    bool SelectDestination(int destination);
    bool GetVolumeLevel(unsigned short* level);
    bool GetHfpStates(unsigned char* first, unsigned char* second);
    bool GetBatteryMillivolts(unsigned short* millivolts);
    bool GetBatteryTalkTimeMinutes(unsigned short* minutes);
    bool IsHeadsetCallInProgress();
    bool SetLocateOn();
    bool SetLocateOff();
    bool PlayRingtone(int tone);
    bool PlaySIN(int a, int b);
    bool EnableDSP(bool on);
    bool RunTestLED();
    bool RunTestReadHSInternalData();
    bool RunTestPhoneCalls() { return true; }

    // Bytes the reader holds waiting for the rest of a frame.
    size_t PendingRxBytes();
    // How long a command waits for its response from now on.
    void SetResponseTimeoutMs(unsigned ms);

private:
    // Builds the command from a copy of the payload, sends it and answers
    // whether the headset said OK; the response goes to `kept` when asked for.
    bool Command(int type, const unsigned char* payload, unsigned length, VciResponse** kept = nullptr);
    bool SendText(const char* text);
    bool PostEvent(CVDevice_eHSEvent event) { return PostMessage(event, nullptr, 0, 0); }
    void StopReader();

    std::mutex m_commandLock;
    // Set once the reader runs, cleared (under the command lock) when it is stopped.
    std::atomic<CVSerialConnectionThread*> m_thread{nullptr};
    std::atomic<uint16_t> m_lastTag{kInitialClientTag};
    std::atomic<bool> m_registered{false};
};

#endif
