// Stand-in (see ../README.md): events and event handlers.
#ifndef UPD_STANDIN_WX_EVENT_H
#define UPD_STANDIN_WX_EVENT_H

#include "wx/string.h"

// Declares event classes, their handler base, and macros that add event declarations to other
// code.
typedef int wxEventType;

class wxEvent {
public:
    virtual ~wxEvent();
};
class wxCommandEvent : public wxEvent {};
class wxThreadEvent : public wxCommandEvent {};
class wxKeyEvent : public wxEvent {};
class wxCloseEvent : public wxEvent {};

template <class Event>
class wxEventTypeTag {
public:
    operator wxEventType() const;
};

class wxEvtHandler {
public:
    wxEvtHandler();
    virtual ~wxEvtHandler();
};

#define wxDECLARE_EVENT(name, type) extern const wxEventTypeTag<type> name
// Leaves the class in private access, so members after it need their own label; the use supplies
// the semicolon.
#define wxDECLARE_EVENT_TABLE() \
private:                         \
    static const int sm_eventTable
// Leaves the class in public access, unlike the table macro.
#define wxDECLARE_DYNAMIC_CLASS(name) \
public:                                \
    static void* wxCreateObject()

#endif
