/*
 * Opens a file, checks that its length fits in 32 bits and maps it whole for reading; the object
 * then owns the file handle, the mapping and the view until it is destroyed. A constructor that
 * throws gets no destructor call, so each failure after the open closes by hand what exists so
 * far.
 */
#include "app/FileMapping_win.h"

Win32FileMapping::Win32FileMapping(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes) ||
        (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || attributes.nFileSizeHigh != 0)
        throw "Cannot determine size of file";
    m_length = attributes.nFileSizeLow;

    m_file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (m_file == INVALID_HANDLE_VALUE)
        throw "Cannot create file";
    // The size may have changed since it was read: map what the open file
    // holds, refusing it when it grew past 32 bits.
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_file, &size) || size.HighPart != 0) {
        CloseHandle(m_file);
        throw "Cannot determine size of file";
    }
    m_length = size.LowPart;

    // Zero sizes mean the file's current size. An empty file fails here, as Windows cannot map
    // zero bytes.
    m_mapping = CreateFileMappingW(m_file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m_mapping) {
        CloseHandle(m_file);
        throw "Cannot create file mapping";
    }
    m_view = MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0);
    if (!m_view) {
        CloseHandle(m_mapping);
        CloseHandle(m_file);
        throw "Cannot map view of file";
    }
}

Win32FileMapping::~Win32FileMapping()
{
    // The view keeps the mapping alive by itself, so both handles may be closed before it is
    // unmapped.
    CloseHandle(m_mapping);
    CloseHandle(m_file);
    UnmapViewOfFile(m_view);
}
