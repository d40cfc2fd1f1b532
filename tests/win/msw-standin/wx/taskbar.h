// Stand-in (see ../README.md): the Windows port's tray icon.
#ifndef UPD_STANDIN_WX_TASKBAR_H
#define UPD_STANDIN_WX_TASKBAR_H

#include "wx/frame.h"

class wxTaskBarIconEvent : public wxEvent {};

// The hidden window the tray icon's messages arrive at.
class wxTaskBarIconWindow : public wxFrame {};

class wxTaskBarIcon : public wxEvtHandler {
public:
    wxTaskBarIcon();
    ~wxTaskBarIcon() override;
    bool IsIconInstalled() const;

protected:
    virtual wxMenu* CreatePopupMenu();
    // The messages of the icon's window that belong to the tray icon.
    virtual WXLRESULT WindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam);

    wxTaskBarIconWindow* m_win;
};

#endif
