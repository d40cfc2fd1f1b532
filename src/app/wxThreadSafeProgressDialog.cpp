#include "app/wxThreadSafeProgressDialog.h"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

namespace {
const int kTimerId = 0;
const int kTickMs = 100;
} // namespace

wxIMPLEMENT_DYNAMIC_CLASS(wxThreadSafeProgressDialog, wxProgressDialog);

wxBEGIN_EVENT_TABLE(wxThreadSafeProgressDialog, wxProgressDialog)
    EVT_TIMER(kTimerId, wxThreadSafeProgressDialog::OnTimerEvent)
wxEND_EVENT_TABLE()

wxThreadSafeProgressDialog::wxThreadSafeProgressDialog(const wxString& title, const wxString& message, int maximum,
                                                       wxWindow* parent, int style, wxString imageFile)
    : wxProgressDialog(title, message, maximum, parent, style), m_timer(this, kTimerId)
{
    AddImage(imageFile);
    Init();
}

wxThreadSafeProgressDialog::wxThreadSafeProgressDialog()
    : wxProgressDialog(wxEmptyString, wxEmptyString, 100, NULL, wxPD_APP_MODAL | wxPD_AUTO_HIDE),
      m_timer(this, kTimerId)
{
    Init();
}

wxThreadSafeProgressDialog::~wxThreadSafeProgressDialog()
{
    m_timer.Stop();
}

void wxThreadSafeProgressDialog::Init()
{
    m_timer.Start(kTickMs, wxTIMER_CONTINUOUS);
}

void wxThreadSafeProgressDialog::AddImage(const wxString& imageFile)
{
    if (imageFile.empty() || !wxFileExists(imageFile))
        return;
    wxLogNull quiet; // an unreadable image simply shows nothing
    wxImage image;
    if (!image.LoadFile(imageFile) || !image.IsOk())
        return;
    wxSizer* texts = GetSizer();
    if (!texts)
        return;
    SetSizer(NULL, false);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    m_image = new wxStaticBitmap(this, wxID_ANY, wxBitmap(image));
    row->Add(m_image, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxTOP | wxBOTTOM, 10);
    row->Add(texts, 1, wxEXPAND);
    SetSizerAndFit(row);
}

bool wxThreadSafeProgressDialog::StoreRequest(bool pulse, int value, const wxString& message, bool* skip)
{
    bool cancelled;
    {
        wxMutexLocker lock(m_mutex);
        m_pulseRequested = pulse;
        if (!pulse)
            m_requestedValue = value;
        m_requestedMessage = message.Clone();
        if (skip)
            *skip = m_skipped;
        cancelled = m_cancelled;
        m_requestPending = true;
    }
    // On the main thread (a download run there) the timer needs the event loop.
    if (wxThread::IsMain() && wxTheApp)
        wxTheApp->Yield(true);
    return !cancelled;
}

bool wxThreadSafeProgressDialog::Update(int value, const wxString& newmsg, bool* skip)
{
    return StoreRequest(false, value, newmsg, skip);
}

bool wxThreadSafeProgressDialog::Pulse(const wxString& newmsg, bool* skip)
{
    return StoreRequest(true, 0, newmsg, skip);
}

void wxThreadSafeProgressDialog::OnTimerEvent(wxTimerEvent&)
{
    // A tick that arrives while the base dialog runs the event loop for the
    // previous one is dropped; the next tick applies the latest request.
    if (m_inTick)
        return;
    bool pending, pulse;
    int value;
    wxString message;
    {
        // Take the request and let go of the lock before touching the window,
        // so that a worker never waits on the toolkit; a request stored while
        // the window updates stays pending for the next tick.
        wxMutexLocker lock(m_mutex);
        pending = m_requestPending;
        pulse = m_pulseRequested;
        value = m_requestedValue;
        message = m_requestedMessage.Clone();
        m_requestPending = false;
    }
    if (!pending)
        return;
    m_inTick = true;
    bool skip = false;
    bool keepGoing = pulse ? wxProgressDialog::Pulse(message, &skip)
                           : wxProgressDialog::Update(wxMin(wxMax(value, 0), GetRange()), message, &skip);
    m_inTick = false;
    wxMutexLocker lock(m_mutex);
    if (!keepGoing)
        m_cancelled = true;
    if (skip)
        m_skipped = true;
}
