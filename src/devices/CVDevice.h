// One attached headset, speaker or dongle as the rest of the program sees
// it: which product it is, the configuration of its product family (the
// family's PS-key layout and settings), its versions and identity, PS-key
// access by logical key, the single settings and the dial application menu
// by name, and its serial flash (flash interface, app listing, container
// dump, the ADK2 partitions), and the serial link that can be attached in
// place of USB for PS keys and the headset's own commands (locate tone,
// calls, battery).
//
// Threads: the discovery thread builds the device and re-identifies it at
// every scan, the firmware-update worker re-identifies it after an update,
// and the main thread, workers and request threads read it meanwhile. The
// configuration is therefore handed out as a counted reference: a caller
// keeps the configuration it took alive for as long as it uses it, and a
// re-identification that changes the family replaces it under the
// configuration lock without pulling it from under anyone.
#ifndef CVDEVICE_H
#define CVDEVICE_H

#include "base/CVObject.h"
#include "config/ADK2Config.h"
#include "config/CSRConfig.h"
#include "config/PairedDeviceList.h"
#include "usb/CVDeviceIds.h"
#include "usb/CVDevicePSKeyRW.h"

#include <wx/datetime.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

// A hands-free profile state as the headset reports it: one byte, where 0
// and 255 mean that no call is in progress.
enum CVDevice_eHSState : uint8_t { e_hsState_Idle = 0, e_hsState_NotAvailable = 255 };

// The debug printer of the serial command interface: prints nothing.
void VciLogDebugPrinter(const char* format, ...);

class Backend;
class CVDeviceProgressCallbackHandler;
class CVEventHandler;
class CVPackage;
class CVUSBConnection;
class CVSerialConnection;
class FlashIface;
class SerialPort;
class TiXmlDocument;
class TiXmlElement;

class CVDevice : public CVObject {
public:
    enum tProductType {
        e_productUnknown = 0,
        e_productDFURecovery = 1,
        e_productDobbin = 2,
        e_productVorn = 3,
        e_productVornHD = 4,
        e_productBrackley = 5,
        e_productTolvan = 6,
        e_productBigTolvan = 7,
        e_productMiniTolvan = 8,
        e_productOstrel = 9,
        e_productFennick = 10,
        e_productMarlet = 11,
    };
    enum tConfigType { e_configNone = 0, e_configCSR = 1, e_configADK2 = 2 };

    // Device modes as the USB library numbers them.
    enum { e_modeUnknown = 0, e_modeHID = 1, e_modeHCI = 2, e_modeDFU = 3, e_modeSerialFlashUpdate = 4 };

    // The firmware whose key 26 holds the application menu.
    static const char* const kBrackleyAppMenuFirmware;

    // Takes a counted reference to the connection, so that the device can be
    // used for as long as anyone holds it, also after the device list let go
    // of both.
    CVDevice(unsigned int vendorId, unsigned int productId, unsigned int mode, const std::string& serial,
             CVEventHandler* handler, CVDevicePSKeyRW* connection);
    ~CVDevice() override;

    // ---- product and configuration
    // Identifies the product and rebuilds the configuration when the family
    // changed. Calls may overlap: the identification that started last is
    // the one that stays. True when the product is known and there is a
    // configuration.
    bool SetDeviceConfig(unsigned int vendorId, unsigned int productId, unsigned int mode, const std::string& serial);
    bool SetProductType(unsigned int vendorId, unsigned int productId, unsigned int mode);
    tProductType DetermineProductType(unsigned int vendorId, unsigned int productId, unsigned int mode);
    tConfigType DetermineConfigType(tProductType type, unsigned int mode);
    // A new configuration of the type over this device's connection (the
    // caller owns it), null for any other type.
    CVDeviceConfig* CreateCVDeviceConfig(tConfigType type, const std::string& serial);
    tProductType GetProductType() const { return static_cast<tProductType>(m_productType.load()); }
    tConfigType GetConfigType() const;
    std::string GetProductString() const;
    static std::string GetProductString(tProductType type);

    // The configuration as it is now; null views when it is of another family.
    std::shared_ptr<CVDeviceConfig> GetDeviceConfig() const;
    std::shared_ptr<CSRConfig> GetCSRConfig() const;
    std::shared_ptr<ADK2Config> GetADK2Config() const;
    CVObjPtr<CVDevicePSKeyRW> GetConnection() const { return m_connection; }

    // ---- identity on the bus
    // The product's own USB product id (also in HCI mode); 0 when the
    // connection has no USB identity.
    unsigned int GetPID() const;
    wxString GetLocation() const;
    const char* GetRequiredDeviceLocation() const;
    // True while a serial link is attached, else as IsConnectedUSB.
    bool IsConnected(bool* needsSwitch);
    bool IsConnectedUSB(bool* needsSwitch);
    void OnConnect() {}

    // ---- serial link (nothing in the program attaches one)
    // Takes the port (also when the result is false) and replaces any link
    // held by a link over it. True when the headset on the port answered:
    // the link then carries the PS-key reads and writes and the name
    // changes in place of the USB connection, and the event handler is
    // told. A link is dropped only once no call of the device or of its
    // configuration uses it any more.
    bool ConnectSerialPort(SerialPort* port, bool registerNotifications);
    // Drops the link and its port (the event handler is told); true.
    bool DisconnectSerialPort();
    // A serial port is held.
    bool IsConnectedBluetooth() const;
    // The locate tone: the flag says it was started and not stopped.
    // Without a link, false and the flag stays as it was.
    bool IsLocateRunning() const { return m_locateRunning.load(); }
    bool SetLocateOn();
    bool SetLocateOff();
    // The headset's operations of the same name over the link; false
    // without one.
    bool GetBatteryTalkTimeMinutes(unsigned int* minutes);
    bool ReinitializeHeadsetRegistrations(bool registerNotifications);
    bool SetNoiseShieldOn();
    bool SetNoiseShieldOff();
    bool PlaySIN(unsigned int a, int b);
    bool EnableDSP(bool on);
    bool AnswerCall();
    bool EstablishConnection();
    bool EndCall();
    bool RejectCall();
    bool IsHeadsetCallInProgress();
    bool GetHfpStates(CVDevice_eHSState* first, CVDevice_eHSState* second);
    // Sends the number, then the flagged form of it; the second argument
    // is not used.
    bool DialPhoneNumber(const wxString& number, const uint8_t* unused);
    // The headset's version text over the link; empty without one.
    wxString GetHeadsetVersion();

    // ---- development routines (nothing in the program calls them)
    // Switches the speed-dial mode between voice dial and stored number
    // (one value for the whole process) and keeps what the device reads
    // back; true when the write and the read-back agree.
    bool RunTestPSKeyRW();
    wxString RunTestPSKeyRW_Long();
    void RunTestPSKeyReadEmpty() {}
    void RunTestCallControl() {}
    // The link's LED test 10 times, its internal-data read 9 times, then
    // RunTestPSKeyRW over and over until the link is detached. Returns at
    // once without a link.
    void RunTesting();
    static int TestSpeedDialMode();

    // ---- models
    wxString GetHWModel();
    bool IsPellow();
    bool IsPellowHD();
    bool IsDobbinHW();
    bool IsDobbinInHID();
    bool IsBrackley();
    bool IsTrisk();
    bool IsTriskPlus();
    bool IsQuennel();
    bool IsSorrelin();
    bool IsOstrel();
    bool IsFennick();
    bool IsMarlet();
    bool IsSpeaker();
    bool HasCallerID();
    static bool IsPellow(const wxString& hardwareVersion);
    static bool IsPellowHD(const wxString& hardwareVersion);
    static bool IsDobbin(const wxString& hardwareVersion);
    static bool IsBrackley(const wxString& hardwareVersion);
    static bool IsTrisk(const wxString& hardwareVersion);
    static bool IsTriskPlus(const wxString& hardwareVersion);
    static bool IsQuennel(const wxString& hardwareVersion);
    static bool IsSorrelin(const wxString& hardwareVersion);
    static bool IsOstrel(const wxString& hardwareVersion);
    static bool IsFennick(const wxString& hardwareVersion);
    static bool IsMarlet(const wxString& hardwareVersion);
    static bool HasMotionControl(const wxString& hardwareVersion);
    static bool IsDongle(const wxString& hardwareVersion);
    static bool HasBrackleyAppMenu(const wxString& firmwareVersion);
    static bool IsSpecialPellowFWVersion(const wxString& firmwareVersion);

    // ---- firmware platform and format (the firmware-version key)
    bool IsFirmwarePlatformVersionSupported();
    bool Is2009OrEarlierSDK();
    bool Is2010SDK();
    bool IsADK1();
    bool IsADK2();
    unsigned int GetFirmwarePlatformVersion();
    bool UsesVersion2Format();

    // ---- versions and identity
    wxString GetHardwareVersion();
    bool HardwareSettingsSupported();
    wxString GetFirmwareVersion();
    wxString GetFirmwareMarketingVersion();
    wxString GetBundledMSPVersion();
    wxString GetInstalledMSPVersion();
    wxString GetManufacturingSerialNumber();
    wxString GetManufacturingDate();
    // Invalid dates when the text holds no such date.
    wxDateTime GetFirmwareDate();
    wxDateTime GetDSPDate();
    wxString GetFriendlyName();
    bool SetFriendlyName(const wxString& name);
    wxString GetBTAddressForCorvane();
    uint8_t* GetBTAddressBytesForCorvane();
    bool IsPointOfSaleFirmware();
    bool HasSerialFlash(const wxString& hardwareVersion);
    // The address of a paired device; empty for an index above 7.
    virtual wxString GetPairedDeviceBTAddress(unsigned int index);

    // ---- PS keys by logical key. A key the family lacks is refused: it is
    // never sent to the device as PS key 0.
    uint8_t* ReadPSKeyBytes(CVDevice_ePsKey key, unsigned int* len);
    bool WritePSKeyBytes(CVDevice_ePsKey key, const uint8_t* data, unsigned int len);
    bool ErasePSKey(CVDevice_ePsKey key);
    unsigned int GetNumBytesOfPsKey(CVDevice_ePsKey key);
    unsigned int GetAddressForPsKey(CVDevice_ePsKey key);
    unsigned int ReadPSKeyBitfieldUInt(CVDevice_ePsKey key, unsigned int word, unsigned int highBit,
                                       unsigned int lowBit);
    // A value wider than the field is refused and nothing is written. The
    // read, change and write of the key run under the device's settings
    // lock (and the configuration's), so setters on other threads do not
    // lose each other's changes, also while the configuration is replaced.
    bool WritePSKeyBitfieldUInt(CVDevice_ePsKey key, unsigned int word, unsigned int highBit, unsigned int lowBit,
                                unsigned int value);
    bool ResetUSR21ForDobbin();

    // ---- settings document ("CVSettings")
    // A new document of the device's settings for the caller to delete, or
    // null (no family configuration, device in DFU mode, no hardware
    // version). `withSerialFlash` adds the serial-flash part where the
    // device has one. Answered from the cache of the same kind while it
    // lives.
    TiXmlDocument* GetSettingsXML(bool withSerialFlash);
    // Writes a settings document to the device. The first child element of
    // the document is the root. `baseDir` is the folder the document came
    // from (local files it names must lie inside it), `backend` and
    // `package` may be null. Failures append their text to `error` (never
    // cleared here); true when every step that ran succeeded. A document
    // that is not well formed as a whole (unknown values, too many paired
    // devices, bad link keys, nesting deeper than a settings document has)
    // is refused before anything is written.
    bool LoadSettingsXML(const TiXmlDocument& document, Backend* backend, wxString baseDir, CVPackage* package,
                         CVDeviceProgressCallbackHandler* progress, wxString& error);
    bool LoadSettingsXMLfromRootElem(const TiXmlElement* root, Backend* backend, wxString baseDir, CVPackage* package,
                                     CVDeviceProgressCallbackHandler* progress, wxString& error);
    // The cache holds one document per kind (with and without the
    // serial-flash part), so that a document built without it never answers
    // a request for a full one. A cached document is handed out only while
    // none of the device's PS keys changed since it was built; it is also
    // dropped by the reader and after an update.
    void UncacheSettingsXML();
    void CacheSettingsXML(const TiXmlDocument* document, bool withSerialFlash);
    // A new copy of the cached document of that kind for the caller to
    // delete, or null.
    TiXmlDocument* CopyCachedSettingsXML(bool withSerialFlash);

    // Settings files. Reading refuses a file larger than
    // kMaxSettingsDocumentBytes, nested deeper than XML from outside may be,
    // or not parsing; the result is a new document for the caller to delete,
    // or null with the reason in `error`. Writing replaces the file whole
    // and leaves it readable by its owner only (it holds link keys).
    static const size_t kMaxSettingsDocumentBytes;
    static TiXmlDocument* ReadSettingsDocumentFile(const wxString& path, wxString& error);
    static bool WriteSettingsDocumentFile(const TiXmlDocument& document, const wxString& path, wxString& error);
    bool LoadDialAppSettingsXML(const TiXmlElement& settings, wxString& error);

    // ---- single settings by name (word 0 of their keys)
    bool GetVoiceCallerIDMode();
    bool SetVoiceCallerIDMode(bool on);
    bool GetVoiceAnnouncementMode();
    bool SetVoiceAnnouncementMode(bool on);
    bool GetMultipointSetting();
    bool SetMultipointSetting(bool on);
    bool GetTapTapMode();
    bool SetTapTapMode(bool on);
    bool GetShakeShakeMode();
    bool SetShakeShakeMode(bool on);
    bool GetMultiShakeMode();
    bool SetMultiShakeMode(bool on);
    unsigned int GetSPPMode();
    // Modes 0 to 3; any other value is refused and nothing is written.
    bool SetSPPMode(unsigned int mode);
    bool GetAutoEnumerationMode();
    bool SetAutoEnumerationMode(bool on);
    bool GetAVRCPVolumeSync();
    bool SetAVRCPVolumeSync(bool on);
    bool Is3DCapable();
    bool Get3DEnabled();
    bool Set3DEnabled(bool on);
    bool IsCompressorConfigurable();
    bool GetCompressorEnabled();
    bool SetCompressorEnabled(bool on);

    // ---- dial application menu (key 26 of the app-menu firmware)
    // A new "applicationMenu" element, or null.
    TiXmlElement* GetApplicationMenu(const wxString& hardwareVersion);
    // All or nothing; a null menu clears the key.
    bool SetApplicationMenu(const wxString& hardwareVersion, const TiXmlElement* menu, unsigned int maxClip);
    static bool IsValidPhoneNumberFormat(const wxString& number);
    static wxString CleanNumber(const wxString& number);

    // ---- paired devices (indices 0 to 7) and the dongle's audio gateways.
    // Without a configuration: 0, -1, false, empty. Writers run under the
    // settings lock.
    using AGDevice = PairedDeviceList::AGDevice;
    unsigned int GetNumPairedDevices();
    wxString GetPairedDeviceName(unsigned int index);
    // Version-2 firmware with the platform flag clear only; -1 or an empty
    // address clears the choice.
    wxString GetA2dpPreferredDeviceBTAddress();
    int GetA2dpPreferredDeviceIndex();
    bool SetA2dpPreferredDeviceIndex(int index);
    bool SetA2dpPreferredDeviceBTAddress(wxString address);
    std::vector<AGDevice> GetAGDeviceList();
    // Sorted by order and renumbered 1, 2, ...; a bad entry writes nothing.
    bool SetAGDeviceList(std::vector<AGDevice> list);
    int GetAGPincodeOffset(const wxString& pincode);
    wxString GetPincodeFromBytes(const uint8_t* table, unsigned int len, int index);
    static bool AGDeviceListOrdering(const AGDevice& a, const AGDevice& b);
    bool ForgetPairedDevice(unsigned int index);
    // The CSR connection-history form (new[] arrays) and the stream-endpoint
    // id of the attributes key.
    static uint8_t* GetDeviceConnectionPrioritiesForPSKeyBytes(const uint8_t* bytes, unsigned int len,
                                                               bool format2010);
    static uint8_t* GetPSKeyBytesForDeviceConnectionPriorities(const uint8_t* entries, bool format2010);
    static uint8_t GetPairedDeviceA2dpSeidForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len);

    // ---- serial flash
    // The file that stands in for the serial flash (trailing white space
    // dropped); empty: the device's own flash.
    void SetSimSerFlash(const wxString& name);
    wxString GetSimSerFlash() const;
    // Null when the device has no serial flash. An empty hardware version is
    // read from the device.
    std::unique_ptr<FlashIface> GetSerialFlashIface(wxString hardwareVersion);
    // The app's listing from the serial flash. Null also when the listing
    // might not show what the flash holds (a failed read, an invalid store,
    // an unreadable table of contents); *problem (when given) then says why,
    // and is empty otherwise. With `invalidStoreIsEmpty` a store that is not
    // valid (never formatted, or left invalid) lists as holding nothing, as
    // a write that is about to replace it sees it.
    TiXmlDocument* GetAppXML(const wxString& appId, wxString* problem = nullptr, bool invalidStoreIsEmpty = false);
    bool LoadAppXMLfromRootElem(const wxString& appId, const TiXmlElement* app, Backend* backend,
                                const wxString& baseDir, CVPackage* package, CVDeviceProgressCallbackHandler* progress,
                                wxString& error);
    // Every container to its own file in `directory`, which must exist and
    // hold nothing but sub-directories; an existing name gets "_" appended.
    bool SaveSerialFlashContents(const wxString& directory);
    // The file name a container of that name and id is saved under: the
    // name made a plain file name of the folder (no separators, control
    // characters or reserved characters, never "." or ".."), or
    // "container_<id>" when nothing of it is left.
    static wxString ContainerFileName(const char* name, unsigned int id);
    TiXmlElement* GetSerialFlashXML();
    bool LoadSerialFlashXML(const TiXmlElement& serialFlash, CVPackage* package, Backend* backend,
                            CVDeviceProgressCallbackHandler* progress, wxString& error);
    bool GetSerialFlashInfo(std::map<const char*, wxString>* info);
    bool ReadCallerIDMD5Sum(const char** checksum, wxString& error);
    bool EraseSerialFlashPartition(unsigned long slot, CVDeviceProgressCallbackHandler* progress, wxString& error);
    bool LoadXuvBin(unsigned long slot, uint8_t* data, unsigned long length, CVDeviceProgressCallbackHandler* progress,
                    wxString& error);
    bool HasLogging();
    TiXmlElement* GetLoggingXML();
    bool ResetLogging();

private:
    // The serial-flash part of a settings document on a Brackley device:
    // the app sync, the dial app and the application menu.
    bool LoadBrackleySerialFlashXML(const TiXmlElement& root, const wxString& hardwareVersion, bool appMenuFirmware,
                                    Backend* backend, const wxString& baseDir, CVPackage* package,
                                    CVDeviceProgressCallbackHandler* progress, wxString& error);
    CVUSBConnection* UsbConnection() const;
    int RawPID() const;
    // The firmware-version key, read through the device's own routing; an
    // unreadable key gives an empty vector.
    std::vector<uint8_t> FirmwareKey();
    // One bit of word 0 of a key as a setting.
    bool GetFlag(CVDevice_ePsKey key, unsigned int bit);
    bool SetFlag(CVDevice_ePsKey key, unsigned int bit, bool on);
    // Runs `op` on the attached link under the link lock; false without one.
    template <typename Op> bool WithLink(Op op);
    // One switch of the speed-dial mode (RunTestPSKeyRW without the lock).
    bool SpeedDialRound();
    // A link and its port, deleted in that order (the link's reader uses
    // the port until the link is gone).
    struct SerialLinkParts {
        std::unique_ptr<SerialPort> port;
        std::unique_ptr<CVSerialConnection> link;
    };
    // Takes the link off the device and its configuration; the caller holds
    // the link lock, and lets go of it before it deletes the parts (which
    // waits for the link's reader thread).
    SerialLinkParts TakeLinkLocked();

    const unsigned int m_vendorId;
    const unsigned int m_productId;
    const unsigned int m_mode;
    CVEventHandler* m_eventHandler;
    CVObjPtr<CVDevicePSKeyRW> m_connection;

    // Guards the configuration, its type and the identification order.
    mutable std::mutex m_configLock;
    std::shared_ptr<CVDeviceConfig> m_config;
    tConfigType m_configType = e_configNone;
    uint64_t m_appliedIdentification = 0;
    std::atomic<uint64_t> m_identifications{0};
    std::atomic<int> m_productType{e_productUnknown};

    // Order: this lock, then the configuration's settings lock, then the
    // USB lock.
    std::mutex m_settingsLock;

    mutable std::mutex m_simFlashLock;
    wxString m_simFlashFile;

    // Writers: attach and detach. Readers: every use of the link through
    // the device, so that a link is not deleted while it is used.
    mutable std::shared_mutex m_linkLock;
    std::unique_ptr<CVSerialConnection> m_serialLink;
    std::unique_ptr<SerialPort> m_serialPort;
    // The link as the configurations are given it (set and cleared under
    // the link lock, read when a configuration is built).
    std::atomic<CVSerialConnection*> m_linkForConfig{nullptr};
    std::atomic<bool> m_locateRunning{false};

    // Guards the cached settings documents only; never held across USB
    // traffic (the connection drops the cache from inside PS-key writes).
    std::mutex m_cacheLock;
    std::unique_ptr<TiXmlDocument> m_cachedSettings[2];
    // The connection's key-cache generation each document was built at: a
    // document is handed out only while no key changed since.
    uint64_t m_cachedGeneration[2] = {0, 0};
};

#endif
