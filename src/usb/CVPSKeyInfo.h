// One PS key: its number and value bytes (high byte of each 16-bit word
// first, as in PSR text), or the error text that took its place when reading
// the key failed.
#ifndef CVPSKEYINFO_H
#define CVPSKEYINFO_H

#include <memory>
#include <string>

class CVPSKeyInfo {
public:
    // Copies numBytes bytes; a null data gives a record without bytes.
    CVPSKeyInfo(unsigned int address, unsigned int numBytes, const unsigned char* data);
    // An error record: no bytes, a copy of the text.
    CVPSKeyInfo(unsigned int address, const char* error);

    CVPSKeyInfo(const CVPSKeyInfo&) = delete;
    CVPSKeyInfo& operator=(const CVPSKeyInfo&) = delete;

    unsigned int GetAddress() const { return m_address; }
    unsigned int GetNumBytes() const { return m_numBytes; }
    const unsigned char* GetData() const { return m_data.get(); }
    // Null for a good record.
    const char* GetError() const { return m_hasError ? m_error.c_str() : nullptr; }
    // The 1-based line of the PSR text the record was read from, so that a
    // problem with it can name the line; 0 for a record not read from text.
    unsigned int GetLine() const { return m_line; }
    void SetLine(unsigned int line) { m_line = line; }

private:
    unsigned int m_address;
    unsigned int m_numBytes = 0;
    std::unique_ptr<unsigned char[]> m_data;
    bool m_hasError = false;
    std::string m_error;
    unsigned int m_line = 0;
};

#endif
