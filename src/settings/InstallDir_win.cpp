/*
 * Finds the install directory: an existing registry key decides it alone, and the program's own
 * directory is used just when the key is absent.
 */
#include "settings/InstallDir_win.h"

#include "base/WinRegistry_win.h"

#include <vector>

std::wstring WinExecutableDir()
{
    // Any length: the buffer grows until the whole path fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), (DWORD)buffer.size());
        if (n == 0)
            return std::wstring();
        // A result that fills the buffer means the path was cut off, so the size doubles from 260
        // until it fits; after a failed try at 33280 the search gives up.
        if (n < buffer.size())
            break;
        if (buffer.size() >= 32768)
            return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
    std::wstring exe(buffer.data());
    // With no buffer the call returns the needed size, terminator included.
    DWORD full = GetFullPathNameW(exe.c_str(), 0, nullptr, nullptr);
    if (full > 0) {
        std::vector<wchar_t> normal(full + 1);
        DWORD got = GetFullPathNameW(exe.c_str(), (DWORD)normal.size(), normal.data(), nullptr);
        if (got > 0 && got < normal.size())
            exe.assign(normal.data(), got);
    }
    size_t sep = exe.find_last_of(L"\\/");
    if (sep == std::wstring::npos)
        return std::wstring();
    return exe.substr(0, sep + 1);
}

std::wstring WinInstallDir(HKEY root, const std::wstring& key)
{
    std::wstring path;
    if (WinRegistry_KeyExists(root, key)) {
        WinRegistry_ReadString(root, key, L"Path", path);
        return path;
    }
    return WinExecutableDir();
}
