// Stand-in (see ../README.md): timers.
#ifndef UPD_STANDIN_WX_TIMER_H
#define UPD_STANDIN_WX_TIMER_H

#include "wx/event.h"

// Declares a timer that is itself an event handler, built with or without an owner.
class wxTimerEvent : public wxEvent {};

class wxTimer : public wxEvtHandler {
public:
    explicit wxTimer(wxEvtHandler* owner, int id = -1);
    wxTimer();
    ~wxTimer() override;
};

#endif
