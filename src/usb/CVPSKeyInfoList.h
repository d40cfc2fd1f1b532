// An ordered list of PS keys and its PSR text form (the chip maker's plain
// text dump of PS keys), with key names taken from a PSQ key list.
#ifndef CVPSKEYINFOLIST_H
#define CVPSKEYINFOLIST_H

#include "usb/CVPSKeyInfo.h"

#include <wx/string.h>

#include <memory>
#include <vector>

class CVPSKeyInfoList {
public:
    // A "&" line of PSR text that did not hold a valid key and was left out.
    struct IgnoredLine {
        unsigned int lineNumber;  // 1-based, counting every line of the text
        wxString reason;
        wxString Describe() const;  // "line 12: no \"=\" after the key number"
    };

    CVPSKeyInfoList();
    // Parses PSR text. Lines that break its rules are left out; the "&" lines
    // among them are kept in GetIgnoredLines() so callers can report them.
    explicit CVPSKeyInfoList(const wxString& psr);
    ~CVPSKeyInfoList();

    CVPSKeyInfoList(const CVPSKeyInfoList&) = delete;
    CVPSKeyInfoList& operator=(const CVPSKeyInfoList&) = delete;

    // Takes ownership; null is ignored. Duplicate key numbers are allowed.
    void Append(CVPSKeyInfo* record);

    unsigned int GetListSize() const;
    CVPSKeyInfo* GetElement(unsigned int index);
    const CVPSKeyInfo* GetElement(unsigned int index) const;
    // The first record with that key number, or null.
    CVPSKeyInfo* GetElementForAddress(unsigned int address);

    // PSR text of the list, each key preceded by a comment line with its name
    // from the PSQ text. *anyError (when given) tells whether some record is
    // an error record; error records are written commented out.
    wxString GetPSRFormat(const wxString* psq, bool* anyError) const;

    // The name a PSQ text gives a key: the last comment line before the key's
    // "?" line. Empty when psq is null or does not list the key.
    wxString GetKeyNameFromAddress(unsigned int address, const wxString* psq) const;

    const std::vector<IgnoredLine>& GetIgnoredLines() const { return m_ignored; }

private:
    void ParseLine(const wxString& rawLine, unsigned int lineNumber);

    std::vector<std::unique_ptr<CVPSKeyInfo>> m_records;
    std::vector<IgnoredLine> m_ignored;
};

#endif
