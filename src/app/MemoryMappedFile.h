// A whole file, read-only, as one block of bytes. The file is read into
// memory rather than mapped, so that a file cut short or rewritten while it
// is being used cannot take the program down. Errors are thrown as constant
// texts (const char*), nothing else is thrown.
#ifndef MEMORYMAPPEDFILE_H
#define MEMORYMAPPEDFILE_H

#include <wx/string.h>

#include <vector>

class MemoryMappedFile {
public:
    // Throws "Cannot determine size of file" (also for 4 GiB or more),
    // "Cannot open file" or "Cannot read file".
    explicit MemoryMappedFile(const wxString& path);
    ~MemoryMappedFile() = default;
    MemoryMappedFile(const MemoryMappedFile&) = delete;
    MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

    const unsigned char* GetView() const { return m_data.empty() ? nullptr : m_data.data(); }
    unsigned int GetLength() const { return (unsigned int)m_data.size(); }

private:
    std::vector<unsigned char> m_data;
};

#endif
