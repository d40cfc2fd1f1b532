// The event bridge: turns every worker report into a toolkit command event
// posted to the main frame's pending-event queue, so the frame handles it
// later on the main thread.
//
// Every event carries the device in its client data; the device is a key to
// look up in the device list, not a reference. Status events carry the status
// in the event id, progress events the value in hundredths
// (EncodeHundredths). The check result's address travels whole in the
// event's extra long (GetEventPointer), never in the 32-bit id: the id of
// that event is 0.
//
// The check result is delivered once and freed once: the posted event owns
// it until a receiver takes it (TakeEventCheckResponse, which hands over
// ownership; the receiver deletes it). Whatever is not taken is deleted with
// the last copy of the event: when the handler ignores it, when the target
// is destroyed with the event still queued, when there is no application to
// queue it. With no target the bridge deletes it at once.
#ifndef WXCVEVENTHANDLER_H
#define WXCVEVENTHANDLER_H

#include "devices/CVDFUEventHandler.h"
#include "devices/CVDeviceBackendUtilsEventHandler.h"
#include "devices/CVEventHandler.h"
#include "devices/CVSyncEventHandler.h"

#include <wx/event.h>

wxDECLARE_EVENT(wxEVT_CVConnectionStateChange_EVENT, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_CVReflashingProgress_EVENT, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_CVSyncProcess_EVENT, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_CVSyncProgress_EVENT, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_CVCheckFWUpdate_EVENT, wxCommandEvent);
wxDECLARE_EVENT(wxEVT_CVFWUpdateProcess_EVENT, wxCommandEvent);

class wxCVEventHandler : public CVEventHandler,
                         public CVDeviceBackendUtilsEventHandler,
                         public CVDFUEventHandler,
                         public CVSyncEventHandler {
public:
    // target: the main frame; not owned. With no target nothing is posted.
    explicit wxCVEventHandler(wxEvtHandler* target);
    ~wxCVEventHandler() override;

    void OnConnectionStateChange(CVDevice* device) override;
    void OnReflashingProgress(CVDevice* device, float percent) override;
    void OnCheckFWUpdate(CVDevice* device, CheckFWUpdateResponse* response) override;
    void OnFirmwareUpdateProcess(CVDevice* device, int status) override;
    void OnSyncProcess(CVDevice* device, int status) override;
    void OnSyncProgress(CVDevice* device, float value) override;

    // value × 100 + 0.5 in single precision, truncated: 37.456 -> 3746.
    static int EncodeHundredths(float value);

    // A pointer carried whole by a command event (the 32-bit id would cut it).
    static void SetEventPointer(wxCommandEvent& event, void* pointer);
    static void* GetEventPointer(const wxCommandEvent& event);

    // What the receivers read back.
    static CVDevice* GetEventDevice(const wxCommandEvent& event);
    // The check result of a wxEVT_CVCheckFWUpdate_EVENT for the caller to
    // delete; null when it carried none, when it was taken already, or for
    // any other event. Never delete the address read with GetEventPointer.
    static CheckFWUpdateResponse* TakeEventCheckResponse(wxCommandEvent& event);

private:
    void Post(wxCommandEvent& event, int id, CVDevice* device, void* pointer = nullptr);
    void Post(wxEventType type, int id, CVDevice* device);

    wxEvtHandler* m_target;
};

#endif
