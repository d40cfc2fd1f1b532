// Stand-in (see ../README.md): the command-line parser.
#ifndef UPD_STANDIN_WX_CMDLINE_H
#define UPD_STANDIN_WX_CMDLINE_H

#include "wx/string.h"

// Declares a parser that takes switches by name and long name and reports whether one was found.
struct wxCmdLineEntryDesc;

class wxCmdLineParser {
public:
    void AddSwitch(const wxString& name, const wxString& longName, const wxString& description);
    bool Found(const wxString& name) const;
};

#endif
