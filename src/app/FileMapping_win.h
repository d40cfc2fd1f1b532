// The read-only mapping of a whole file on Windows (what the Windows build's
// MemoryMappedFile holds). Failures throw a constant text
// after releasing what was opened: "Cannot determine size of file" (unknown
// size, or 4 GiB and more: the length is 32 bits), "Cannot create file",
// "Cannot create file mapping", "Cannot map view of file".
#ifndef FILEMAPPING_WIN_H
#define FILEMAPPING_WIN_H

#include <windows.h>

#include <string>

class Win32FileMapping {
public:
    explicit Win32FileMapping(const std::wstring& path);
    ~Win32FileMapping();
    Win32FileMapping(const Win32FileMapping&) = delete;
    Win32FileMapping& operator=(const Win32FileMapping&) = delete;

    const void* View() const { return m_view; }
    DWORD Length() const { return m_length; }

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
    HANDLE m_mapping = nullptr;
    void* m_view = nullptr;
    DWORD m_length = 0;
};

#endif
