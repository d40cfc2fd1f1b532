#include "app/wxUpdFrame.h"

#include "devices/CVDevice.h"
#include "usb/CVUSBConnection.h"

#include <wx/icon.h>

wxIMPLEMENT_DYNAMIC_CLASS(wxUpdFrame, wxFrame);

wxBEGIN_EVENT_TABLE(wxUpdFrame, wxFrame)
wxEND_EVENT_TABLE()

wxUpdFrame::wxUpdFrame() { Init(); }

wxUpdFrame::wxUpdFrame(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                       long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

wxUpdFrame::~wxUpdFrame() = default;

bool wxUpdFrame::Create(wxWindow* parent, int id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                        long style)
{
    wxFrame::Create(parent, id, caption, pos, size, style);
    Centre(wxBOTH);
    return true;
}

wxBitmap wxUpdFrame::GetBitmapResource(const wxString&) { return wxNullBitmap; }
wxIcon wxUpdFrame::GetIconResource(const wxString&) { return wxNullIcon; }

void wxUpdFrame::Init()
{
    m_devicePresent = m_dongleOnly = false;
    m_app = nullptr;
    m_eventHandler = nullptr;
    m_devicesManager = nullptr;
    m_checkTimer = m_pendingUpdateTimer = m_listTimer = m_closeRetryTimer = nullptr;
    m_taskBarIcon = nullptr;
    m_pendingDfuOnly = false;
    m_pendingPartition = 0;
    m_autoHciQuit = m_listDevices = false;
    m_balloonState = e_balloonPlain;
    m_commandLineDone = m_updateStarted = m_closeForced = false;
    m_exitCode = 0;
}

bool wxUpdFrame::Close(bool force) { return wxFrame::Close(force); }
void wxUpdFrame::ShowNotificationBalloon(wxString, wxString, eNotificationBalloonState) {}
void wxUpdFrame::HideNotificationBalloon() {}
void wxUpdFrame::OnTaskBarEventRaised(int) {}
void wxUpdFrame::OnKeyDown(wxKeyEvent& event) { event.Skip(); }
void wxUpdFrame::OnNotificationFWUpdate() {}
bool wxUpdFrame::ShowLocalFileSelector(const wxString&) { return false; }
void wxUpdFrame::SetParamsAndAppReference(wxUpdApp* app, wxString, bool, bool) { m_app = app; }
void wxUpdFrame::StartFwAppUpdateCheckingTimer() {}
bool wxUpdFrame::DeviceIsMidUpdate(unsigned*) { return false; }
unsigned wxUpdFrame::GetFWUpdateProgressPercent() { return 0; }
int wxUpdFrame::NumDevices() { return 0; }
void wxUpdFrame::SetTaskbarIconStateFromDevice() {}
void wxUpdFrame::SetTaskbarIconState(eTaskbarIconState, unsigned) {}
void wxUpdFrame::OnCheckForAppUpdate(bool, bool) {}
void wxUpdFrame::CheckForFWUpdate(bool, bool) {}
void wxUpdFrame::StartForceVerySilentAppSelfUpdate() {}
bool wxUpdFrame::BackendGetIdOrConfirm() { return false; }
void wxUpdFrame::AssignAppReferenceForTaskbar(wxUpdApp*) {}
void wxUpdFrame::StartUpdate(wxString, bool, unsigned long) {}
void wxUpdFrame::StartUpdate(const wxString& path) { StartUpdate(path, true, 0); }
void wxUpdFrame::SetListDevices(bool list) { m_listDevices = list; }
void wxUpdFrame::ListDevices() {}
bool wxUpdFrame::HasCommandLineAction() const { return false; }
