// Stand-in (see ../README.md): windows of the Windows port.
#ifndef UPD_STANDIN_WX_WINDOW_H
#define UPD_STANDIN_WX_WINDOW_H

#include "wx/event.h"

class wxPoint {};
class wxSize {};

class wxWindow : public wxEvtHandler {
public:
    WXHWND GetHWND() const;
    virtual void Raise();
    virtual bool Show(bool show = true);
    // The window procedure of the port; a subclass takes messages first.
    virtual WXLRESULT MSWWindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam);
};

#endif
