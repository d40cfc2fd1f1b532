// The backend steps of a firmware update as the update worker sees them:
// the reachability probe, the settings backup before the update and the
// report after it, the reset of the device's backend settings (with its
// caller-ID state), the phone book fetched again after a reset, the settings
// the backend keeps for the device, and the firmware confirmation. The
// backend layer implements it over its requests and installs it once for the
// process (FWUpdateThread::SetBackendHandler); without one an update runs as
// with the backend switched off.
//
// Every call runs on the update worker's thread, holding neither the device
// list's lock nor the USB lock. The requests go through the worker's own
// backend client.
#ifndef CVUPDATEBACKENDHANDLER_H
#define CVUPDATEBACKENDHANDLER_H

#include <wx/string.h>

class AppStorage;
class Backend;
class CVDevice;
class CVDevicesManager;
class TiXmlDocument;
class TiXmlElement;

// The values an update was started with that the backend requests carry.
struct CVUpdateBackendContext {
    wxString appId, appVersion, releaseDate;
    wxString resourcesDir; // certificates and the caller-ID service's token
    AppStorage* storage = nullptr;
    wxString session, serverId, sessionId, dashboardId;
    CVDevicesManager* manager = nullptr; // the list the device is on; may be null
};

// What the device says about itself, read by the worker.
struct CVUpdateDeviceFacts {
    wxString address, firmware, hardware, serialNumber, mfgDate;
};

class CVUpdateBackendHandler {
public:
    enum Confirmation {
        e_confirmation_ok = 0,
        e_confirmation_failed = 1,      // no answer or not OK: ignored by the update
        e_confirmation_bad_session = 2, // the backend refused the session
    };

    virtual ~CVUpdateBackendHandler() = default;

    // Whether the backend answers; false at once while it is switched off.
    virtual bool IsReachable(Backend& client) = 0;
    // Sends a settings document of the device (the backup before the
    // update, the report after it); true when the backend answered OK with
    // a valid session.
    virtual bool SendSettings(Backend& client, const CVUpdateBackendContext& context, const TiXmlDocument& settings,
                              const CVUpdateDeviceFacts& facts) = 0;
    // Drops the settings the backend keeps for the device and, for a device
    // with a caller-ID partition (not a Brackley), its caller-ID state. The
    // outcome is only logged.
    virtual void ResetSettings(Backend& client, const CVUpdateBackendContext& context, CVDevice* device) = 0;
    // A Brackley device after a reset: its phone book synced again from the
    // backend and waited for. False with the sync's error text when it did
    // not end committed.
    virtual bool SyncPhoneBookAfterReset(const CVUpdateBackendContext& context, CVDevice* device,
                                         wxString* error) = 0;
    // A new copy (the caller deletes it) of the settings element the backend
    // keeps for the device, or null with a text in *error.
    virtual TiXmlElement* GetDeviceSettings(Backend& client, const CVUpdateBackendContext& context,
                                            CVDevice* device, wxString* error) = 0;
    // Confirms the firmware now on the device, with its settings document
    // after the update (may be null).
    virtual Confirmation ConfirmFirmware(Backend& client, const CVUpdateBackendContext& context,
                                         const TiXmlDocument* settings, const CVUpdateDeviceFacts& facts) = 0;
};

#endif
