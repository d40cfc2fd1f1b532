/*
 * Ties the C streams to the parent's console, attaching first because CONOUT$ and CONIN$ open the
 * console the process holds.
 */
#include "app/ConsoleStreams_win.h"

#include <windows.h>

#include <cstdio>

bool AttachParentConsoleStreams(bool reopenStdout, bool reopenStderr)
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return false;
    if (reopenStdout)
        std::freopen("CONOUT$", "w", stdout);
    if (reopenStderr)
        std::freopen("CONOUT$", "w", stderr);
    std::freopen("CONIN$", "r", stdin);
    return true;
}
