// Stand-in (see ../README.md): the toolkit's string, as far as our code uses it.
#ifndef UPD_STANDIN_WX_STRING_H
#define UPD_STANDIN_WX_STRING_H

#include "wx/defs.h"

#include <string>

class wxString {
public:
    wxString();
    wxString(const char* text);
    wxString(const wchar_t* text);
    wxString(const std::wstring& text);

    bool empty() const;
    std::wstring ToStdWstring() const;

private:
    std::wstring m_text;
};

#endif
