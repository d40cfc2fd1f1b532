// A whole file, read-only, as one block of bytes. Errors are thrown as
// constant texts (const char*), nothing else is thrown.
//
// Linux (MemoryMappedFile_linux.cpp): the file is read into memory rather
// than mapped, so that a file cut short or rewritten while it is being used
// cannot take the program down. Windows (MemoryMappedFile_Win.cpp): a
// read-only mapping (app/FileMapping_win.h); the system keeps others from
// writing to the file while it is mapped.
#ifndef MEMORYMAPPEDFILE_H
#define MEMORYMAPPEDFILE_H

#include <wx/string.h>

#include <memory>
#include <vector>

class Win32FileMapping;

class MemoryMappedFile {
public:
    // Throws "Cannot determine size of file" (also for 4 GiB or more), and
    // on Linux "Cannot open file", "Cannot read file" or "Cannot mmap file"
    // (an empty file), on Windows "Cannot create file", "Cannot create file
    // mapping" or "Cannot map view of file".
    explicit MemoryMappedFile(const wxString& path);
    ~MemoryMappedFile();
    MemoryMappedFile(const MemoryMappedFile&) = delete;
    MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

    const unsigned char* GetView() const;
    unsigned int GetLength() const;

private:
#ifdef __WXMSW__
    std::unique_ptr<Win32FileMapping> m_mapping;
#else
    std::vector<unsigned char> m_data;
#endif
};

#endif
