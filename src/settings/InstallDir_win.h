// The install directory on Windows: the registry value "Path" of
// HKEY_LOCAL_MACHINE\Software\Corvane Updater as stored, else the directory
// of the running program with a trailing separator.
#ifndef INSTALLDIR_WIN_H
#define INSTALLDIR_WIN_H

#include <windows.h>

#include <string>

std::wstring WinInstallDir(HKEY root = HKEY_LOCAL_MACHINE, const std::wstring& key = L"Software\\Corvane Updater");

// The running program's directory, made absolute, ending with '\'; empty
// when the program's path cannot be read.
std::wstring WinExecutableDir();

#endif
