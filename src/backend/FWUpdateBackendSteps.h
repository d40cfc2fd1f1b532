// The firmware-update worker's backend steps over the backend requests: the
// reachability probe, the settings backup and report, the reset of the
// device's backend settings with its caller-ID state, the phone-book sync of
// a Brackley device after a reset (through the device's backend state on the
// device list) and the firmware confirmation. Stateless; one instance serves
// every worker of the process.
#ifndef FWUPDATEBACKENDSTEPS_H
#define FWUPDATEBACKENDSTEPS_H

#include "devices/CVUpdateBackendHandler.h"

class FWUpdateBackendSteps : public CVUpdateBackendHandler {
public:
    // Makes these the backend steps of every update worker started from now
    // on (the device list does it when it is made).
    static void Install();

    bool IsReachable(Backend& client) override;
    bool SendSettings(Backend& client, const CVUpdateBackendContext& context, const TiXmlDocument& settings,
                      const CVUpdateDeviceFacts& facts) override;
    void ResetSettings(Backend& client, const CVUpdateBackendContext& context, CVDevice* device) override;
    bool SyncPhoneBookAfterReset(const CVUpdateBackendContext& context, CVDevice* device, wxString* error) override;
    TiXmlElement* GetDeviceSettings(Backend& client, const CVUpdateBackendContext& context, CVDevice* device,
                                    wxString* error) override;
    Confirmation ConfirmFirmware(Backend& client, const CVUpdateBackendContext& context,
                                 const TiXmlDocument* settings, const CVUpdateDeviceFacts& facts) override;
};

#endif
