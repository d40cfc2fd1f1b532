// Configuration of the CSR-based family: the PS-key layout of its logical
// keys, PS-key and bit-field access through the device's connection, the
// hardware, firmware and marketing versions, the product models, Bluetooth
// addresses and friendly names in PS-key form, the settings the settings
// document carries, and the paired-device records.
//
// Values of PS keys are byte arrays of big-endian 16-bit words; bit b of
// word n counts from 0 at the least significant bit.
#ifndef CSRCONFIG_H
#define CSRCONFIG_H

#include "config/CVDeviceConfig.h"
#include "usb/CVDeviceIds.h"
#include "usbapi.h"

#include <wx/string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <stdint.h>
#include <vector>

class CVDevicePSKeyRW;
class CVSerialConnection;
class CVPackage;
class Backend;
class CVDeviceProgressCallbackHandler;

class CSRConfig : public CVDeviceConfig {
public:
    enum eSpeedDialMode { e_speedDialNone = 0, e_speedDialVoiceDial = 1, e_speedDialStoredNumber = 2 };
    enum eHeadsetButtonMode {
        e_buttonVolumeAdjustment = 0,
        e_buttonNoiseShieldToggle = 1,
        e_buttonMuteToggle = 2
    };
    // Fixed underlying type: records and documents may carry values above 3.
    enum ePairedDeviceHfpProfileType : int {
        e_hfpNoProfile = 0,
        e_hfpHeadsetProfile = 1,
        e_hfpHandsfreeProfile = 2,
        e_hfpHandsfree15Profile = 3
    };
    static constexpr unsigned kMaxPairedDevices = 8;
    static constexpr unsigned kLinkKeyLength = 16;
    static constexpr unsigned kMaxStoredNumberDigits = 20;

    // Where a family keeps one logical key; size 0: the family has no such key.
    struct PsKeyLocation {
        unsigned address;
        unsigned size;
    };
    using PsKeyLayout = PsKeyLocation[e_psKey_Count];

    explicit CSRConfig(CVDevicePSKeyRW* connection);
    ~CSRConfig() override;

    // A serial link that carries the PS-key reads and writes and the name
    // changes in place of the connection; erasing keys and the product id
    // stay with the connection. Null (the default) routes everything to the
    // connection. Not owned: the owner clears it before the link goes;
    // clearing (or replacing) it waits until no call of this configuration
    // uses the old link any more.
    void SetSerialLink(CVSerialConnection* link);
    CVSerialConnection* GetSerialLink() const;

    // ---- the root's operations
    wxString GetFriendlyName() override;
    bool SetFriendlyName(const wxString& name) override;
    wxString GetHardwareVersion() override;
    wxString GetFirmwareVersion() override;
    wxString GetFirmwareMarketingVersion() override;
    bool GetFirmwareMarketingVersionValue(double& value) override;

    // ---- models and identity
    virtual bool IsHeadset();
    virtual bool IsSpeaker();
    virtual bool IsPointOfSaleFirmware();
    virtual wxString GetManufacturingSerialNumber();
    virtual wxString GetBTAddressForCorvane();
    virtual uint8_t* GetBTAddressBytesForCorvane();
    virtual wxString GetBTAddressForPSKey(CVDevice_ePsKey key);
    virtual uint8_t* GetBTAddressBytesForPSKey(CVDevice_ePsKey key);
    virtual wxString GetBTAddressForPSKeyBytes(const uint8_t* bytes, unsigned int len);
    virtual uint8_t* GetBTAddressBytesForPSKeyBytes(const uint8_t* bytes, unsigned int len);
    virtual uint8_t* GetPSKeyBytesForBTAddressBytes(const uint8_t* address);

    // ---- settings
    virtual bool GetA2dpEnabled();
    virtual bool SetA2dpEnabled(bool enabled);
    virtual eHeadsetButtonMode GetHeadsetButtonMode();
    virtual bool SetHeadsetButtonMode(eHeadsetButtonMode mode);
    virtual bool GetAACEnabled();
    virtual bool SetAACEnabled(bool enabled);
    virtual eSpeedDialMode GetSpeedDialMode();
    virtual bool SetSpeedDialMode(eSpeedDialMode mode);
    virtual wxString GetStoredNumber();
    virtual bool SetStoredNumber(wxString number);

    // ---- paired devices (records, attributes, connection history)
    virtual uint8_t* GetDeviceConnectionPrioritiesForPSKeyBytes(const uint8_t* bytes, unsigned int len,
                                                                bool format2010);
    virtual bool GetPairedDeviceIndexFromPriority(unsigned int position, unsigned int* index);
    virtual CVDevice_ePsKey GetPsKeyForPairedDevice(unsigned int index);
    virtual wxString GetPairedDeviceBTAddress(unsigned int index);
    virtual uint8_t* GetPairedDeviceBTAddressBytes(unsigned int index);
    virtual wxString GetPairedDeviceBTAddressForPSKeyBytes(const uint8_t* bytes, unsigned int len);
    virtual uint8_t* GetPairedDeviceBTAddressBytesForPSKeyBytes(const uint8_t* bytes, unsigned int len);
    virtual uint8_t* GetPSKeyBytesForPairedDeviceBTAddressBytes(const uint8_t* address);
    virtual uint8_t* GetPairedDeviceLinkKeyForPSKeyBytes(const uint8_t* bytes, unsigned int len);
    virtual uint8_t GetPairedDeviceTrustedRecordForPSKeyBytes(const uint8_t* bytes, unsigned int len);
    virtual uint8_t GetPairedDeviceLinkTypeForPSKeyBytes(const uint8_t* bytes, unsigned int len);
    virtual wxString GetPairedDeviceName(unsigned int index, const uint8_t* bytes, unsigned int len);
    virtual wxString GetPairedDeviceName(unsigned int index);
    virtual unsigned int GetPairedDeviceHfpVolumeForPSKeyBytes(bool a2dpLayout, unsigned int index,
                                                              const uint8_t* bytes, unsigned int len,
                                                              bool format2010);
    virtual ePairedDeviceHfpProfileType GetPairedDeviceHfpProfileTypeForPSKeyBytes(bool a2dpLayout,
                                                                                   unsigned int index,
                                                                                   const uint8_t* bytes,
                                                                                   unsigned int len,
                                                                                   bool format2010);
    virtual unsigned int GetPairedDeviceA2dpVolumeForPSKeyBytes(unsigned int index, const uint8_t* bytes,
                                                               unsigned int len, bool format2010);
    virtual bool GetPairedDeviceA2dpSelectedForPSKeyBytes(unsigned int index, const uint8_t* bytes,
                                                          unsigned int len, bool format2010);
    virtual uint8_t* CreatePairedDevicePSKeyBytes(unsigned int* len, const uint8_t* address, const uint8_t* linkKey,
                                                  uint8_t linkType, uint8_t trusted, wxString name);
    virtual bool WritePairedDevice(unsigned int index, const uint8_t* address, const uint8_t* linkKey,
                                   uint8_t linkType, uint8_t trusted, wxString name);
    virtual bool WritePairedDeviceConnectionHistory(unsigned int count);
    virtual bool WritePairedDevicesAttributes(const unsigned int* hfpVolumes,
                                              const ePairedDeviceHfpProfileType* profileTypes,
                                              const unsigned int* a2dpVolumes, const bool* a2dpSelected,
                                              const uint8_t* a2dpEndpointIds, const bool* a2dpPeers,
                                              const uint16_t* a2dpEqualisers, const bool* rebootDisconnected,
                                              bool a2dpLayout, bool format2010);
    virtual bool ErasePairedDevice(unsigned int index);

    // ---- dial app, serial flash, layout, names of keys
    virtual bool LoadDialAppSettingsXML(const TiXmlElement& settings, wxString& error);
    virtual bool HasSerialFlash(wxString hardwareVersion);
    virtual bool GetSerialFlashInfo(std::map<const char*, wxString>* info);
    virtual TiXmlElement* GetSerialFlashXML();
    virtual bool LoadSerialFlashXML(const TiXmlElement& serialFlash, CVPackage* package, Backend* backend,
                                    CVDeviceProgressCallbackHandler* progress, wxString& error);
    virtual bool GetPsKeyInfo(const char* name, CVDevice_ePsKey key, unsigned int* address, unsigned int* size);
    virtual wxString GetFriendlyName(CVDevice_ePsKey key);
    virtual bool SetFriendlyName(CVDevice_ePsKey key, const wxString& name);

    // ---- PS keys and bit fields. A logical key that the family's table
    // lacks is refused; it is never sent to the device as PS key 0.
    uint8_t* ReadPSKeyBytes(CVDevice_ePsKey key, unsigned int* len);
    bool WritePSKeyBytes(CVDevice_ePsKey key, const uint8_t* data, unsigned int len, UsbApiLock* lock);
    unsigned int GetNumBytesOfPsKey(CVDevice_ePsKey key);
    unsigned int GetAddressForPsKey(CVDevice_ePsKey key);
    bool ErasePSKey(CVDevice_ePsKey key);
    unsigned int ReadPSKeyBitfieldUInt(CVDevice_ePsKey key, unsigned int word, unsigned int highBit,
                                       unsigned int lowBit);
    // The value is masked to the field; the read, change and write of the key
    // run under this configuration's settings lock.
    bool WritePSKeyBitfieldUInt(CVDevice_ePsKey key, unsigned int word, unsigned int highBit, unsigned int lowBit,
                                unsigned int value);

    wxString GetHWModel();
    bool IsDobbinInHID();
    bool IsDobbinHW();
    bool IsPellow();
    bool IsPellowHD();
    bool IsBrackley();
    bool IsTrisk();
    bool IsTriskPlus();
    bool IsQuennel();
    static bool IsPellow(const wxString& hardwareVersion);
    static bool IsPellowHD(const wxString& hardwareVersion);
    static bool IsBrackley(const wxString& hardwareVersion);
    static bool IsTrisk(const wxString& hardwareVersion);
    static bool IsTriskPlus(const wxString& hardwareVersion);
    static bool IsQuennel(const wxString& hardwareVersion);

    bool UsesVersion2Format();
    bool Is2009OrEarlierSDK();
    bool IsFirmwarePlatformVersionSupported();
    bool Is2010SDK();
    uint8_t GetFirmwarePlatformVersion();

    static bool IsSpecialPellowFWVersion(wxString firmwareVersion);
    static bool CleanUpPhoneNumber(wxString number, wxString** cleaned);

    uint8_t* GetPSKeyBytesForDeviceConnectionPriorities(const uint8_t* entries, bool format2010);
    uint8_t* GetPSKeyBytesForDeviceNonA2DPVolumesProfileTypes(const unsigned int* hfpVolumes,
                                                              const ePairedDeviceHfpProfileType* profileTypes);
    uint8_t* GetPSKeyBytesForDeviceA2DPVolumesProfileTypes(const unsigned int* hfpVolumes,
                                                           const ePairedDeviceHfpProfileType* profileTypes,
                                                           const unsigned int* a2dpVolumes, const bool* a2dpSelected,
                                                           const uint8_t* a2dpEndpointIds, bool format2010);

    // The indices of the stored paired devices, most preferred first: those
    // the connection history ranks, each once, then any other stored record
    // in index order, so that a gap or a repeated entry in the history loses
    // no pairing.
    std::vector<unsigned int> GetPairedDevicesByPriority();

protected:
    // Whether the connection history uses the 16-byte form of the 2010 SDK.
    bool UsesHistoryFormat2010();
    // The family's connection history, decoded: for each of the eight
    // positions the device index it ranks, or kNoPairedDevice for an empty
    // position or an entry that names no record. False when the history key
    // cannot be read. The ranking built on it is the same for both families.
    static constexpr unsigned kNoPairedDevice = 0xFF;
    virtual bool ReadConnectionHistory(unsigned int indices[kMaxPairedDevices]);
    // A stored paired-device record has at least this many bytes.
    virtual unsigned int MinPairedDeviceRecordLength() const { return 44; }
    // A logical key's address and size in a family's layout table.
    static bool LookUpPsKey(const PsKeyLayout& layout, CVDevice_ePsKey key, unsigned int* address,
                            unsigned int* size);
    // The USB product id (raw: as enumerated), -1 without a USB connection.
    int ConnectionPID(bool raw);
    bool IsModel(const char* model);
    wxString DecodeRecordName(const uint8_t* bytes, unsigned int len, unsigned int first, unsigned int available);
    // Whether an attribute getter was given one of the eight devices and a
    // key of at least `minLen` bytes; if not, says on standard error which
    // value could not be had (the hfp values in their own wording).
    static bool AttributeArgsOk(const char* what, bool hfpValue, unsigned int index, const uint8_t* bytes,
                                unsigned int len, unsigned int minLen);
    // "XX:XX:XX:XX:XX:XX" of a new[] six-byte address, which it deletes;
    // empty for null.
    static wxString BTAddressText(uint8_t* address);
    // The UTF-8 form of a name, characters dropped from the end until it has
    // at most `limit` bytes: a name is never cut inside a character.
    static std::string Utf8Within(wxString name, size_t limit);

    CVDevicePSKeyRW* m_connection;
    // Held shared while a call uses the link, exclusively to change it.
    mutable std::shared_mutex m_linkLock;
    CVSerialConnection* m_serialLink = nullptr;
    // Serialises read-modify-write of one key's bit fields between the
    // threads that change settings of this device.
    std::mutex m_settingsLock;
};

#endif
