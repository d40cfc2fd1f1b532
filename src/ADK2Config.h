// Configuration of the ADK2-based family: its own PS-key layout, the ADK2
// forms of the friendly name and of the paired-device records, the settings
// only this family has, and the usage counters.
#ifndef ADK2CONFIG_H
#define ADK2CONFIG_H

#include "CSRConfig.h"

#include <string>

// Derives from CSRConfig and replaces the parts that depend on where and how this family stores
// its settings, so callers holding a CSRConfig reach this layout through virtual calls.
class ADK2Config : public CSRConfig {
public:
    // Values start at 1, so a zero-initialised variable matches neither mode.
    enum eMFBDoubleTripleMode { e_mfbNextPrevTrack = 1, e_mfbRedial = 2 };

    // The id is kept as the object's own string. The connection is handed over as a plain pointer,
    // so its lifetime is not managed by the type.
    ADK2Config(const std::string& deviceId, CVDevicePSKeyRW* connection);
    ~ADK2Config() override;

    // Returns a reference to the member, valid only while this object lives; copy it to keep it
    // longer.
    const std::string& GetDeviceId() const { return m_deviceId; }

    // ---- overrides
    wxString GetFriendlyName() override;
    // The overload taking a key is declared further down. Both have to be declared in this class,
    // because a name declared here hides every base overload of the same name.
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
    // The result comes back through index, so check the return value before using it. Position is
    // a rank in the priority order, which need not equal the index that the other paired-device
    // methods take.
    bool GetPairedDeviceIndexFromPriority(unsigned int position, unsigned int* index) override;
    CVDevice_ePsKey GetPsKeyForPairedDevice(unsigned int index) override;
    // The ForPSKeyBytes methods interpret bytes the caller has already read, so one read of a key
    // can serve several of them.
    uint8_t* GetPairedDeviceBTAddressBytesForPSKeyBytes(const uint8_t* bytes, unsigned int len) override;
    uint8_t* GetPSKeyBytesForPairedDeviceBTAddressBytes(const uint8_t* address) override;
    uint8_t* GetPairedDeviceLinkKeyForPSKeyBytes(const uint8_t* bytes, unsigned int len) override;
    uint8_t GetPairedDeviceTrustedRecordForPSKeyBytes(const uint8_t* bytes, unsigned int len) override;
    uint8_t GetPairedDeviceLinkTypeForPSKeyBytes(const uint8_t* bytes, unsigned int len) override;
    wxString GetPairedDeviceName(unsigned int index, const uint8_t* bytes, unsigned int len) override;
    // Needs no bytes from the caller, unlike the overload above.
    wxString GetPairedDeviceName(unsigned int index) override;
    unsigned int GetPairedDeviceHfpVolumeForPSKeyBytes(bool a2dpLayout, unsigned int index, const uint8_t* bytes,
                                                      unsigned int len, bool format2010) override;
    ePairedDeviceHfpProfileType GetPairedDeviceHfpProfileTypeForPSKeyBytes(bool a2dpLayout, unsigned int index,
                                                                           const uint8_t* bytes, unsigned int len,
                                                                           bool format2010) override;
    // Unlike the two HFP getters above, this takes no a2dpLayout flag, so the caller has no way to
    // tell it which layout the bytes follow.
    unsigned int GetPairedDeviceA2dpVolumeForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len,
                                                       bool format2010) override;
    bool GetPairedDeviceA2dpSelectedForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len,
                                                  bool format2010) override;
    bool WritePairedDevice(unsigned int index, const uint8_t* address, const uint8_t* linkKey, uint8_t linkType,
                           uint8_t trusted, wxString name) override;
    bool WritePairedDeviceConnectionHistory(unsigned int count) override;
    // The arrays run in parallel, one entry per paired device. No count is passed, so caller and
    // implementation must agree on their length.
    bool WritePairedDevicesAttributes(const unsigned int* hfpVolumes, const ePairedDeviceHfpProfileType* profileTypes,
                                      const unsigned int* a2dpVolumes, const bool* a2dpSelected,
                                      const uint8_t* a2dpEndpointIds, const bool* a2dpPeers,
                                      const uint16_t* a2dpEqualisers, const bool* rebootDisconnected,
                                      bool a2dpLayout, bool format2010) override;
    bool ErasePairedDevice(unsigned int index) override;
    bool HasSerialFlash(wxString hardwareVersion) override;
    // Address and size are outputs passed by pointer; the return value tells whether to use them.
    bool GetPsKeyInfo(const char* name, CVDevice_ePsKey key, unsigned int* address, unsigned int* size) override;
    wxString GetFriendlyName(CVDevice_ePsKey key) override;
    bool SetFriendlyName(CVDevice_ePsKey key, const wxString& name) override;

    // ---- settings only this family has
    virtual eMFBDoubleTripleMode GetMFBDoubleTripleMode();
    // Declared virtual without override, so callers need an ADK2Config rather than a CSRConfig to
    // reach this group.
    virtual bool SetMFBDoubleTripleMode(eMFBDoubleTripleMode mode);
    virtual bool GetSilentMode();
    // Where SilenceIsPromptVolume() reports that silence is the prompt and tone volume, this
    // setting and SetPromptAndToneVolume() concern the same value, so changing one has to be
    // weighed against the other.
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
    // Gives a key for the name alone, separate from the one GetPsKeyForPairedDevice() gives for
    // the same index.
    virtual CVDevice_ePsKey GetPsKeyForPairedDeviceName(unsigned int index);
    // Takes an index along with the bytes because one attributes block covers several devices, as
    // the arrays given to GetPSKeyBytesForPairedDeviceAttributes() show.
    virtual bool GetPairedDeviceA2dpPeerForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len);
    virtual bool GetPairedDeviceRebootDisconnectedForPSKeyBytes(unsigned int index, const uint8_t* bytes,
                                                                unsigned int len);
    virtual uint16_t GetPairedDeviceA2dpEQForPSKeyBytes(unsigned int index, const uint8_t* bytes, unsigned int len);
    // The length is returned through len. The using lines below keep the base class overloads
    // visible, which this declaration and the priorities getter would otherwise hide.
    virtual uint8_t* CreatePairedDevicePSKeyBytes(unsigned int* len, const uint8_t* address, const uint8_t* linkKey,
                                                  uint8_t linkType, uint8_t trusted);
    using CSRConfig::CreatePairedDevicePSKeyBytes;
    using CSRConfig::GetDeviceConnectionPrioritiesForPSKeyBytes;

    // ---- usage counters
    virtual bool ClearEnabledCounters(CVDevice_ePsKey key);
    virtual unsigned int GetPromptAndToneVolume();
    virtual bool SetPromptAndToneVolume(unsigned int volume);

    bool IsSorrelin();
    bool IsFennick();
    bool IsOstrel();
    bool IsMarlet();
    // The static forms decide from a hardware version string alone, so they can be used before a
    // configuration object exists.
    static bool IsSorrelin(const wxString& hardwareVersion);
    static bool IsFennick(const wxString& hardwareVersion);
    static bool IsOstrel(const wxString& hardwareVersion);
    static bool IsMarlet(const wxString& hardwareVersion);

    // Returns only a pointer, with no length output as CreatePairedDevicePSKeyBytes() has, so the
    // caller must know the size of the block.
    uint8_t* GetPSKeyBytesForDeviceConnectionPriorities(const uint8_t* entries);
    uint8_t* GetPSKeyBytesForPairedDeviceAttributes(const unsigned int* hfpVolumes,
                                                    const ePairedDeviceHfpProfileType* profileTypes,
                                                    const unsigned int* a2dpVolumes, const bool* a2dpSelected,
                                                    const bool* a2dpPeers, const uint16_t* a2dpEqualisers,
                                                    const bool* rebootDisconnected);

protected:
    // Lower bound for a paired-device record in this family: one of 25 bytes falls short. It has
    // to change together with the methods here that read and build those records.
    unsigned int MinPairedDeviceRecordLength() const override { return 26; }

private:
    // Whether silence is the prompt and tone volume on this device; false
    // when the marketing version cannot be had.
    bool SilenceIsPromptVolume(bool* usesVolume);

    std::string m_deviceId;
};

#endif
