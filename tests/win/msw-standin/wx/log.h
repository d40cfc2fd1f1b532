// Stand-in (see ../README.md): logging.
#ifndef UPD_STANDIN_WX_LOG_H
#define UPD_STANDIN_WX_LOG_H

#include "wx/string.h"

typedef unsigned long wxLogLevel;

class wxLog {
public:
    static void SetLogLevel(wxLogLevel level);
};

// Logs the text with the system's message for the last error code.
void wxLogSysError(const char* format, ...);

#endif
