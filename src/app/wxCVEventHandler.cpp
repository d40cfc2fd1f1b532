#include "app/wxCVEventHandler.h"

#include <cmath>
#include <climits>

// Created in this order at static initialisation, before the toolkit runs.
wxDEFINE_EVENT(wxEVT_CVConnectionStateChange_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVReflashingProgress_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVSyncProcess_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVSyncProgress_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVCheckFWUpdate_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CVFWUpdateProcess_EVENT, wxCommandEvent);

// The extra long must hold a whole address on every build we make.
static_assert(sizeof(long) >= sizeof(void*), "wxCommandEvent's extra long cannot carry a pointer here");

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

CheckFWUpdateResponse* wxCVEventHandler::GetEventCheckResponse(const wxCommandEvent& event)
{
    return static_cast<CheckFWUpdateResponse*>(GetEventPointer(event));
}

void wxCVEventHandler::Post(wxEventType type, int id, CVDevice* device, void* pointer)
{
    if (!m_target)
        return;
    wxCommandEvent event(type, id);
    event.SetClientData(device);
    SetEventPointer(event, pointer);
    // Thread-safe: the toolkit queues a copy under its own lock and wakes the
    // main thread.
    m_target->AddPendingEvent(event);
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
    Post(wxEVT_CVCheckFWUpdate_EVENT, 0, device, response);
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
