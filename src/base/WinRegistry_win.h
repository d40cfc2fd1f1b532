// Reading text values from the Windows registry, sized by what the value
// holds (no fixed buffers).
#ifndef WINREGISTRY_WIN_H
#define WINREGISTRY_WIN_H

#include <windows.h>

#include <string>

// True when the key exists (read access).
bool WinRegistry_KeyExists(HKEY root, const std::wstring& subkey);

// The text of a REG_SZ or REG_EXPAND_SZ value (as stored, not expanded),
// without its terminating zero. False, out untouched, when the key or value
// is missing or of another type.
bool WinRegistry_ReadString(HKEY root, const std::wstring& subkey, const std::wstring& value, std::wstring& out);

#endif
