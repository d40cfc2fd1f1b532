// The Win32 parts of the tray balloons and of the main frame's message
// filter, free of the toolkit: filling the shell's balloon request (text
// and title cut to what its fields hold), the tray command a balloon
// notification stands for, and the frame's own answers to two messages.
#ifndef TRAYBALLOON_WIN_H
#define TRAYBALLOON_WIN_H

#include <windows.h>

#include <shellapi.h>

#include <string>

// Characters kept of a balloon's text and title (each field also holds a
// terminating zero). A surrogate pair is never split.
const size_t kBalloonTextChars = 255;
const size_t kBalloonTitleChars = 63;

// A request that changes only the balloon (NIF_INFO) of the tray icon
// (window, id); its size is the version-3 request's.
NOTIFYICONDATAW BalloonRequest(HWND window, UINT iconId, const std::wstring& title, const std::wstring& text,
                               UINT timeoutMs, DWORD infoFlags);

// 1 for a click on the balloon (NIN_BALLOONUSERCLICK), 2 when it timed out
// or was closed (NIN_BALLOONTIMEOUT), else 0 (not a balloon notification).
int BalloonNotificationToTrayCommand(LPARAM lParam);

// The frame's own handling: message 0x3D1 is answered with 1 and
// WM_DEVICECHANGE with 0 (devices are found by polling); true then, with the
// answer in *result. False: the toolkit's handler takes the message.
bool FrameMessageFilter(UINT message, LRESULT* result);

#endif
