// Configuration of the ADK2-based family: its own PS-key layout, the ADK2
// forms of the friendly name and of the paired-device records, the settings
// only this family has, and the usage counters.
#ifndef ADK2CONFIG_H
#define ADK2CONFIG_H

#include "config/CSRConfig.h"

#include <map>
#include <string>
#include <vector>

class ADK2Config : public CSRConfig {
public:
    enum eMFBDoubleTripleMode { e_mfbNextPrevTrack = 1, e_mfbRedial = 2 };

    // One partition to write: the 140-byte image header and the data after
    // it, or no header and no data to erase the partition. Owns nothing.
    struct PartitionInfo {
        unsigned long slot;
        const unsigned char* data;
        unsigned long dataLength;
        const unsigned char* header;
        unsigned long headerLength;
    };

    ADK2Config(const std::string& deviceId, CVDevicePSKeyRW* connection);
    ~ADK2Config() override;

    const std::string& GetDeviceId() const { return m_deviceId; }

    // ---- overrides
    wxString GetFriendlyName() override;
    bool SetFriendlyName(const wxString& name) override;
    wxString GetFirmwareMarketingVersion() override;
    bool HasLogging() override;
    bool ResetLogging() override;
    bool IsHeadset() override;
    bool IsSpeaker() override;
    bool IsPointOfSaleFirmware() override;
    bool GetA2dpEnabled() override;
    bool SetA2dpEnabled(bool enabled) override;
    eHeadsetButtonMode GetHeadsetButtonMode() override;
    bool SetHeadsetButtonMode(eHeadsetButtonMode mode) override;
    bool GetAACEnabled() override;
    bool SetAACEnabled(bool enabled) override;
    eSpeedDialMode GetSpeedDialMode() override;
    bool SetSpeedDialMode(eSpeedDialMode mode) override;
    CVDevice_ePsKey GetPsKeyForPairedDevice(unsigned int index) override;
    uint8_t* GetPairedDeviceBTAddressBytesForPSKeyBytes(const uint8_t* bytes, unsigned int len) override;
    uint8_t* GetPSKeyBytesForPairedDeviceBTAddressBytes(const uint8_t* address) override;
    uint8_t* GetPairedDeviceLinkKeyForPSKeyBytes(const uint8_t* bytes, unsigned int len) override;
    uint8_t GetPairedDeviceTrustedRecordForPSKeyBytes(const uint8_t* bytes, unsigned int len) override;
    uint8_t GetPairedDeviceLinkTypeForPSKeyBytes(const uint8_t* bytes, unsigned int len) override;
    wxString GetPairedDeviceName(unsigned int index, const uint8_t* bytes, unsigned int len) override;
    wxString GetPairedDeviceName(unsigned int index) override;
    unsigned int GetPairedDeviceHfpVolumeForPSKeyBytes(bool a2dpLayout, unsigned int index, const uint8_t* bytes,
                                                      unsigned int len, bool format2010) override;
    ePairedDeviceHfpProfileType GetPairedDeviceHfpProfileTypeForPSKeyBytes(bool a2dpLayout, unsigned int index,
                                                                           const uint8_t* bytes, unsigned int len,
                                                                           bool format2010) override;
    unsigned int GetPairedDeviceA2dpVolumeForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len,
                                                       bool format2010) override;
    bool GetPairedDeviceA2dpSelectedForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len,
                                                  bool format2010) override;
    bool WritePairedDevice(unsigned int index, const uint8_t* address, const uint8_t* linkKey, uint8_t linkType,
                           uint8_t trusted, wxString name) override;
    bool WritePairedDeviceConnectionHistory(unsigned int count) override;
    bool WritePairedDevicesAttributes(const unsigned int* hfpVolumes, const ePairedDeviceHfpProfileType* profileTypes,
                                      const unsigned int* a2dpVolumes, const bool* a2dpSelected,
                                      const uint8_t* a2dpEndpointIds, const bool* a2dpPeers,
                                      const uint16_t* a2dpEqualisers, const bool* rebootDisconnected,
                                      bool a2dpLayout, bool format2010) override;
    bool ErasePairedDevice(unsigned int index) override;
    bool HasSerialFlash(wxString hardwareVersion) override;
    // The serial-flash version text and the default audio partition's asset,
    // keyed by SerialFlashv10::kVersionDatFile and kPartition0ConfigFile.
    bool GetSerialFlashInfo(std::map<const char*, wxString>* info) override;
    TiXmlElement* GetSerialFlashXML() override;
    // Writes the partitions a "SerialFlash" element names, all or none.
    bool LoadSerialFlashXML(const TiXmlElement& serialFlash, CVPackage* package, Backend* backend,
                            CVDeviceProgressCallbackHandler* progress, wxString& error) override;
    TiXmlElement* GetLoggingXML() override;
    bool GetPsKeyInfo(const char* name, CVDevice_ePsKey key, unsigned int* address, unsigned int* size) override;
    wxString GetFriendlyName(CVDevice_ePsKey key) override;
    bool SetFriendlyName(CVDevice_ePsKey key, const wxString& name) override;

    // ---- settings only this family has
    virtual eMFBDoubleTripleMode GetMFBDoubleTripleMode();
    virtual bool SetMFBDoubleTripleMode(eMFBDoubleTripleMode mode);
    virtual bool GetSilentMode();
    virtual bool SetSilentMode(bool silent);
    virtual bool GetWidebandSpeechEnabled();
    virtual bool SetWidebandSpeechEnabled(bool enabled);
    virtual bool GetTuskEnabled();
    virtual bool SetTuskEnabled(bool enabled);
    virtual wxString GetCustomEQ();
    virtual bool SetCustomEQ(const wxString& value);
    virtual bool GetEnhancedLocatorEnabled();
    virtual bool SetEnhancedLocatorEnabled(bool enabled);
    virtual wxString GetBLELinkKey();
    virtual bool SetBLELinkKey(const wxString& key);

    // ---- paired-device additions
    virtual uint8_t* GetDeviceConnectionPrioritiesForPSKeyBytes(const uint8_t* bytes, unsigned int len);
    virtual CVDevice_ePsKey GetPsKeyForPairedDeviceName(unsigned int index);
    virtual bool GetPairedDeviceA2dpPeerForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len);
    virtual bool GetPairedDeviceRebootDisconnectedForPSKeyBytes(unsigned int index, const uint8_t* bytes,
                                                                unsigned int len);
    virtual uint16_t GetPairedDeviceA2dpEQForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len);
    virtual uint8_t* CreatePairedDevicePSKeyBytes(unsigned int* len, const uint8_t* address, const uint8_t* linkKey,
                                                  uint8_t linkType, uint8_t trusted);
    using CSRConfig::CreatePairedDevicePSKeyBytes;
    using CSRConfig::GetDeviceConnectionPrioritiesForPSKeyBytes;

    // ---- serial-flash partitions
    // The caller-ID partition's MD5 digest: a new 33-byte text (delete[]).
    virtual bool ReadCallerIDMD5Sum(const char** md5);
    virtual bool EraseSerialFlashPartition(unsigned long slot, CVDeviceProgressCallbackHandler* progress,
                                           wxString& error);
    // Writes a whole image (140-byte header, then data) to a partition.
    virtual bool LoadXuvBin(unsigned long slot, unsigned char* image, unsigned long length,
                            CVDeviceProgressCallbackHandler* progress, wxString& error);

    // ---- usage counters
    virtual bool ClearEnabledCounters(CVDevice_ePsKey key);
    virtual unsigned int GetPromptAndToneVolume();
    virtual bool SetPromptAndToneVolume(unsigned int volume);
    // Writes the partitions in one session (a failed session is tried once
    // more), then mounts them with the partition priorities.
    virtual bool WriteSerialFlashPartitions(const std::vector<PartitionInfo>& partitions,
                                            CVDeviceProgressCallbackHandler* progress, wxString& error);

    // ".xuv" text to its byte image; `image` is a new array (delete[]).
    static bool CreateXuvBin(const unsigned char* xuv, unsigned long length, unsigned char*& image,
                             unsigned long& imageLength);
    static void Debug_DumpPartitionPriorities(unsigned short* priorities, unsigned long count);

    bool IsSorrelin();
    bool IsFennick();
    bool IsOstrel();
    bool IsMarlet();
    static bool IsSorrelin(const wxString& hardwareVersion);
    static bool IsFennick(const wxString& hardwareVersion);
    static bool IsOstrel(const wxString& hardwareVersion);
    static bool IsMarlet(const wxString& hardwareVersion);

    uint8_t* GetPSKeyBytesForDeviceConnectionPriorities(const uint8_t* entries);
    uint8_t* GetPSKeyBytesForPairedDeviceAttributes(const unsigned int* hfpVolumes,
                                                    const ePairedDeviceHfpProfileType* profileTypes,
                                                    const unsigned int* a2dpVolumes, const bool* a2dpSelected,
                                                    const bool* a2dpPeers, const uint16_t* a2dpEqualisers,
                                                    const bool* rebootDisconnected);

protected:
    unsigned int MinPairedDeviceRecordLength() const override { return 26; }
    bool ReadConnectionHistory(unsigned int indices[kMaxPairedDevices]) override;

private:
    // Whether silence is the prompt and tone volume on this device; false
    // when the marketing version cannot be had.
    bool SilenceIsPromptVolume(bool* usesVolume);
    // Reads one small file of the serial flash; false unless it fits `capacity`.
    bool ReadSerialFlashFile(const char* name, unsigned char* buffer, unsigned long capacity,
                             unsigned long* length);

    std::string m_deviceId;
};

#endif
