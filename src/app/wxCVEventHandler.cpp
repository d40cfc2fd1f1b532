#include "app/wxCVEventHandler.h"

#include "backend/CheckFWUpdateResponse.h"

#include <atomic>
#include <cmath>
#include <climits>
#include <memory>

// Created in this order at static initialisation, before the toolkit runs.
wxDEFINE_EVENT(wxEVT_CVConnectionStateChange_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVReflashingProgress_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVSyncProcess_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVSyncProgress_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVCheckFWUpdate_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVFWUpdateProcess_EVENT, wxCommandEvent);

// The extra long must hold a whole address on every build we make.
static_assert(sizeof(long) >= sizeof(void*), "wxCommandEvent's extra long cannot carry a pointer here");

namespace {

// The check result while it travels: shared by the posted event and the
// copy the toolkit queues, taken by one receiver, deleted with the last
// copy when nobody took it.
class CheckResponseSlot {
public:
    explicit CheckResponseSlot(CheckFWUpdateResponse* response) : m_response(response) {}
    ~CheckResponseSlot() { delete m_response.load(); }
    CheckResponseSlot(const CheckResponseSlot&) = delete;
    CheckResponseSlot& operator=(const CheckResponseSlot&) = delete;
    CheckFWUpdateResponse* Take() { return m_response.exchange(nullptr); }

private:
    std::atomic<CheckFWUpdateResponse*> m_response;
};

// A wxEVT_CVCheckFWUpdate_EVENT: a command event that owns its result.
class CheckFWUpdateEvent : public wxCommandEvent {
public:
    explicit CheckFWUpdateEvent(CheckFWUpdateResponse* response)
        : wxCommandEvent(wxEVT_CVCheckFWUpdate_EVENT, 0), m_slot(std::make_shared<CheckResponseSlot>(response))
    {
    }
    wxEvent* Clone() const override { return new CheckFWUpdateEvent(*this); }
    CheckFWUpdateResponse* Take() { return m_slot->Take(); }

private:
    std::shared_ptr<CheckResponseSlot> m_slot;
};

} // namespace

wxCVEventHandler::wxCVEventHandler(wxEvtHandler* target) : m_target(target)
{
}

wxCVEventHandler::~wxCVEventHandler() = default;

int wxCVEventHandler::EncodeHundredths(float value)
{
    float scaled = value * 100.0f + 0.5f;
    // Keep the conversion defined for values no reporter sends.
    if (std::isnan(scaled))
        return 0;
    if (scaled >= float(INT_MAX))
        return INT_MAX;
    if (scaled <= float(INT_MIN))
        return INT_MIN;
    return static_cast<int>(scaled);
}

void wxCVEventHandler::SetEventPointer(wxCommandEvent& event, void* pointer)
{
    event.SetExtraLong(reinterpret_cast<long>(pointer));
}

void* wxCVEventHandler::GetEventPointer(const wxCommandEvent& event)
{
    return reinterpret_cast<void*>(event.GetExtraLong());
}

CVDevice* wxCVEventHandler::GetEventDevice(const wxCommandEvent& event)
{
    return static_cast<CVDevice*>(event.GetClientData());
}

CheckFWUpdateResponse* wxCVEventHandler::TakeEventCheckResponse(wxCommandEvent& event)
{
    auto* check = dynamic_cast<CheckFWUpdateEvent*>(&event);
    return check ? check->Take() : nullptr;
}

void wxCVEventHandler::Post(wxCommandEvent& event, int id, CVDevice* device, void* pointer)
{
    event.SetId(id);
    event.SetClientData(device);
    SetEventPointer(event, pointer);
    // Thread-safe: the toolkit queues a copy under its own lock and wakes the
    // main thread.
    m_target->AddPendingEvent(event);
}

void wxCVEventHandler::Post(wxEventType type, int id, CVDevice* device)
{
    if (!m_target)
        return;
    wxCommandEvent event(type, id);
    Post(event, id, device);
}

void wxCVEventHandler::OnConnectionStateChange(CVDevice* device)
{
    Post(wxEVT_CVConnectionStateChange_EVENT, 0, device);
}

void wxCVEventHandler::OnReflashingProgress(CVDevice* device, float percent)
{
    Post(wxEVT_CVReflashingProgress_EVENT, EncodeHundredths(percent), device);
}

void wxCVEventHandler::OnCheckFWUpdate(CVDevice* device, CheckFWUpdateResponse* response)
{
    if (!m_target) {
        delete response; // nobody to hand it to
        return;
    }
    // From here the event owns the result, also if it is never handled.
    CheckFWUpdateEvent event(response);
    Post(event, 0, device, response);
}

void wxCVEventHandler::OnFirmwareUpdateProcess(CVDevice* device, int status)
{
    Post(wxEVT_CVFWUpdateProcess_EVENT, status, device);
}

void wxCVEventHandler::OnSyncProcess(CVDevice* device, int status)
{
    Post(wxEVT_CVSyncProcess_EVENT, status, device);
}

void wxCVEventHandler::OnSyncProgress(CVDevice* device, float value)
{
    Post(wxEVT_CVSyncProgress_EVENT, EncodeHundredths(value), device);
}
