// Stand-in (see ../README.md): the top-level frame.
#ifndef UPD_STANDIN_WX_FRAME_H
#define UPD_STANDIN_WX_FRAME_H

#include "wx/window.h"

class wxFrame : public wxWindow {
public:
    void SetIcon(const wxIcon& icon);
};

#endif
