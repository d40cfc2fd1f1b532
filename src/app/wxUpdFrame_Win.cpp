// The main frame's message filter in the Windows build. The decisions are
// app/TrayBalloon_win.cpp's FrameMessageFilter, tested under wine.
#include "app/wxUpdFrame.h"

#include "app/TrayBalloon_win.h"

WXLRESULT wxUpdFrame::MSWWindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam)
{
    LRESULT result = 0;
    if (FrameMessageFilter(message, &result))
        return result;
    return wxFrame::MSWWindowProc(message, wParam, lParam);
}
