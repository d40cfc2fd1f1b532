/*
 * Fills the shell's balloon request, and maps the shell's notifications and two frame messages to
 * plain results. It keeps no state, so the functions can be called in any order.
 */
#include "app/TrayBalloon_win.h"

#include <dbt.h>

namespace {

// Copies at most `chars` characters (fewer rather than half a surrogate
// pair) and a terminating zero.
void CopyCut(wchar_t* field, const std::wstring& text, size_t chars)
{
    size_t n = text.size() < chars ? text.size() : chars;
    // Applies only when text is cut: with a limit of 63 and a high surrogate at index 62 of a
    // longer text, 62 characters are kept.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    text.copy(field, n);
    field[n] = L'\0';
}

}  // namespace

NOTIFYICONDATAW BalloonRequest(HWND window, UINT iconId, const std::wstring& title, const std::wstring& text,
                               UINT timeoutMs, DWORD infoFlags)
{
    // CopyCut writes up to the limit plus a zero, so a limit that outgrew its field would overrun
    // it; this stops the build instead.
    static_assert(sizeof(NOTIFYICONDATAW{}.szInfo) / sizeof(wchar_t) == kBalloonTextChars + 1, "balloon text field");
    static_assert(sizeof(NOTIFYICONDATAW{}.szInfoTitle) / sizeof(wchar_t) == kBalloonTitleChars + 1,
                  "balloon title field");
    NOTIFYICONDATAW request;
    ZeroMemory(&request, sizeof(request));
    request.cbSize = NOTIFYICONDATAW_V3_SIZE;
    request.hWnd = window;
    request.uID = iconId;
    request.uFlags = NIF_INFO;
    CopyCut(request.szInfo, text, kBalloonTextChars);
    CopyCut(request.szInfoTitle, title, kBalloonTitleChars);
    request.uTimeout = timeoutMs;
    request.dwInfoFlags = infoFlags;
    return request;
}

int BalloonNotificationToTrayCommand(LPARAM lParam)
{
    switch (lParam) {
    case NIN_BALLOONUSERCLICK:
        return 1;
    case NIN_BALLOONTIMEOUT:
        return 2;
    default:
        return 0;
    }
}

// Writes *result only when it returns true.
bool FrameMessageFilter(UINT message, LRESULT* result)
{
    if (message == 0x3D1) {
        *result = 1;
        return true;
    }
    if (message == WM_DEVICECHANGE) {
        *result = 0;
        return true;
    }
    return false;
}
