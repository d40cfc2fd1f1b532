// Stand-in (see ../README.md): the application object.
#ifndef UPD_STANDIN_WX_APP_H
#define UPD_STANDIN_WX_APP_H

#include "wx/event.h"

// Declares an application's overridable startup, run, exit and command-line hooks; the parser
// passes only by reference, so this forward declaration is enough.
class wxCmdLineParser;

class wxApp : public wxEvtHandler {
public:
    virtual bool OnInit();
    virtual int OnRun();
    virtual int OnExit();
    virtual void CleanUp();
    virtual void OnInitCmdLine(wxCmdLineParser& parser);
    virtual bool OnCmdLineParsed(wxCmdLineParser& parser);
};

#endif
