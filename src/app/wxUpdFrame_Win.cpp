// The main frame's message filter in the Windows build (wxMSW only; the
// Windows build declares MSWWindowProc in wxUpdFrame under __WXMSW__). The
// decisions are app/TrayBalloon_win.cpp's FrameMessageFilter, tested under
// wine.
#include "app/TrayBalloon_win.h"
#include "app/wxUpdFrame.h"

WXLRESULT wxUpdFrame::MSWWindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam)
{
    LRESULT result = 0;
    if (FrameMessageFilter(message, &result))
        return result;
    return wxFrame::MSWWindowProc(message, wParam, lParam);
}
