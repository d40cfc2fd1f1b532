// The toolkit's progress dialog made safe to drive from a worker thread:
// Update and Pulse only store the latest request and return the cancel state
// seen so far; a timer on the main thread applies the request to the window
// every 100 ms and records Cancel and Skip.
#ifndef WXTHREADSAFEPROGRESSDIALOG_H
#define WXTHREADSAFEPROGRESSDIALOG_H

#include <wx/progdlg.h>
#include <wx/thread.h>
#include <wx/timer.h>

class wxStaticBitmap;

class wxThreadSafeProgressDialog : public wxProgressDialog {
public:
    // Main thread only. `imageFile`, when it names an image the toolkit can
    // read, is shown at the left of the texts.
    wxThreadSafeProgressDialog(const wxString& title, const wxString& message, int maximum = 100,
                               wxWindow* parent = NULL, int style = wxPD_APP_MODAL | wxPD_AUTO_HIDE,
                               wxString imageFile = wxEmptyString);
    // For creation by class name: no texts, maximum 100, no parent, no image.
    wxThreadSafeProgressDialog();
    virtual ~wxThreadSafeProgressDialog();

    // Any thread. False once the user has cancelled; `skip` (when given)
    // receives whether the user has pressed Skip.
    virtual bool Update(int value, const wxString& newmsg = wxEmptyString, bool* skip = NULL) wxOVERRIDE;
    virtual bool Pulse(const wxString& newmsg = wxEmptyString, bool* skip = NULL) wxOVERRIDE;
    // The window's own repaint.
    virtual void Update() wxOVERRIDE { wxProgressDialog::Update(); }

    // The image control, or null when the dialog shows no image.
    wxStaticBitmap* GetImageControl() const { return m_image; }

private:
    void Init();
    void AddImage(const wxString& imageFile);
    bool StoreRequest(bool pulse, int value, const wxString& message, bool* skip);
    void OnTimerEvent(wxTimerEvent& event);

    wxTimer m_timer;
    wxMutex m_mutex;
    // Guarded by m_mutex:
    bool m_cancelled = false;
    bool m_skipped = false;
    bool m_requestPending = false;
    bool m_pulseRequested = false;
    int m_requestedValue = 0;
    wxString m_requestedMessage;
    // Main thread only: a tick is applying a request (the base dialog's
    // update may run the event loop, and the mutex is not recursive).
    bool m_inTick = false;
    wxStaticBitmap* m_image = NULL;

    wxDECLARE_DYNAMIC_CLASS_NO_COPY(wxThreadSafeProgressDialog);
    wxDECLARE_EVENT_TABLE();
};

#endif
