// Launch at login. Linux (LaunchAtLogin_linux.cpp): an XDG autostart entry
// for the installed program in $XDG_CONFIG_HOME/autostart (default
// ~/.config/autostart). Windows (LaunchAtLogin_win.cpp): the Startup folder's
// link to the installer's shortcut.
#ifndef LAUNCHATLOGIN_H
#define LAUNCHATLOGIN_H

#include <string>

// Path of our entry: "corvane-updater.desktop" in the autostart directory
// (Linux), the Startup folder's link (Windows).
std::string LaunchAtLogin_EntryPath();

// True when our entry exists (Linux: and starts the installed program and is
// not hidden).
bool LaunchAtLogin_IsEnabled();

// Writes the entry (atomically) or removes it. True when the wanted state holds afterwards.
bool LaunchAtLogin_SetEnabled(bool enabled);

#endif
