// The Linux body of MemoryMappedFile: the whole file read into memory.
#include "app/MemoryMappedFile.h"

#include <wx/filename.h>

#include <cstdio>

MemoryMappedFile::MemoryMappedFile(const wxString& path)
{
    const wxULongLong size = wxFileName::GetSize(path);
    if (size == wxInvalidSize || size.GetHi() != 0)
        throw "Cannot determine size of file";
    FILE* file = fopen(path.utf8_str(), "rb");
    if (!file)
        throw "Cannot open file";
    // Read what is there now: the size taken above may be stale already.
    std::vector<unsigned char> data;
    data.reserve(size.GetLo());
    unsigned char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        if (data.size() + got >= (1ull << 32)) {
            fclose(file);
            throw "Cannot determine size of file";
        }
        data.insert(data.end(), buffer, buffer + got);
    }
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed)
        throw "Cannot read file";
    if (data.empty())
        throw "Cannot mmap file"; // an empty file has nothing to map
    m_data.swap(data);
}

MemoryMappedFile::~MemoryMappedFile() = default;

const unsigned char* MemoryMappedFile::GetView() const
{
    return m_data.empty() ? nullptr : m_data.data();
}

unsigned int MemoryMappedFile::GetLength() const
{
    return (unsigned int)m_data.size();
}
