// The Windows body of MemoryMappedFile: the file mapped read-only
// (app/FileMapping_win.cpp, tested under wine).
#include "app/MemoryMappedFile.h"

#include "app/FileMapping_win.h"

MemoryMappedFile::MemoryMappedFile(const wxString& path) : m_mapping(new Win32FileMapping(path.ToStdWstring())) {}

MemoryMappedFile::~MemoryMappedFile() = default;

const unsigned char* MemoryMappedFile::GetView() const
{
    return static_cast<const unsigned char*>(m_mapping->View());
}

unsigned int MemoryMappedFile::GetLength() const
{
    return (unsigned int)m_mapping->Length();
}
