#include "usb/CVPSKeyInfoList.h"

#include <cstdint>
#include <map>

namespace {

int HexDigitValue(wxUniChar c)
{
    wxUniChar::value_type v = c.GetValue();
    if (v >= '0' && v <= '9')
        return int(v - '0');
    if (v >= 'a' && v <= 'f')
        return int(v - 'a' + 10);
    if (v >= 'A' && v <= 'F')
        return int(v - 'A' + 10);
    return -1;
}

enum class FieldRead { ok, notANumber, outOfRange };

// Reads the whole field text[pos, pos + length) as one hexadecimal number. A
// leading sign and a "0x" prefix belong to the number, as with strtol, but
// nothing else may be in the field. The value must lie in [0, maximum]: a
// negative number never turns into a large key or byte.
FieldRead ReadHexField(const wxString& text, size_t pos, size_t length, uint32_t maximum, uint32_t* value)
{
    if (pos + length > text.length())
        return FieldRead::notANumber;
    size_t i = pos, end = pos + length;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i + 2 < end && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        HexDigitValue(text[i + 2]) >= 0)
        i += 2;
    if (i == end)
        return FieldRead::notANumber;
    uint64_t magnitude = 0;
    for (; i < end; ++i) {
        int digit = HexDigitValue(text[i]);
        if (digit < 0)
            return FieldRead::notANumber;
        magnitude = magnitude * 16 + uint64_t(digit);  // at most four digits: no overflow
    }
    if ((negative && magnitude != 0) || magnitude > maximum)
        return FieldRead::outOfRange;
    *value = uint32_t(magnitude);
    return FieldRead::ok;
}

// PSR lines lose white space at both ends and every blank inside; tabs and
// other white space inside the line stay (and so make the line invalid).
wxString NormalisePSRLine(const wxString& rawLine)
{
    wxString line(rawLine);
    line.Trim(true).Trim(false);
    line.Replace(wxS(" "), wxEmptyString);
    return line;
}

// Error texts sit in a "// " comment; a line break inside one would turn the
// rest of the text into a live key line, so breaks become blanks and anything
// outside printable ASCII a question mark.
wxString ErrorAsCommentText(const char* error)
{
    wxString text;
    for (const char* p = error; p && *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n')
            text += ' ';
        else if (c < 0x20 || c >= 0x7F)
            text += '?';
        else
            text += wxUniChar(c);
    }
    return text;
}

// Walks the "?" key lines of PSQ text, each with the last comment line seen
// before it, until visit returns false.
template <class Visit>
void ForEachPSQKey(const wxString& psq, Visit visit)
{
    wxString lastComment;
    size_t start = 0;
    while (start < psq.length()) {
        size_t end = psq.find('\n', start);
        if (end == wxString::npos)
            end = psq.length();
        wxString line = psq.substr(start, end - start);
        line.Trim(true).Trim(false);
        if (line.StartsWith(wxS("//"))) {
            lastComment = line.Mid(2);
            lastComment.Trim(false);
        } else if (line.StartsWith(wxS("?"))) {
            uint32_t key = 0;
            if (ReadHexField(line, 1, 4, 0xFFFF, &key) == FieldRead::ok && !visit(key, lastComment))
                return;
        }
        start = end + 1;
    }
}

}  // namespace

wxString CVPSKeyInfoList::IgnoredLine::Describe() const
{
    return wxString::Format(wxS("line %u: "), lineNumber) + reason;
}

CVPSKeyInfoList::CVPSKeyInfoList() = default;

CVPSKeyInfoList::CVPSKeyInfoList(const wxString& psr)
{
    unsigned int lineNumber = 0;
    size_t start = 0;
    while (start <= psr.length()) {
        size_t end = psr.find('\n', start);
        if (end == wxString::npos)
            end = psr.length();
        ++lineNumber;
        if (end > start)
            ParseLine(psr.substr(start, end - start), lineNumber);
        start = end + 1;
    }
}

CVPSKeyInfoList::~CVPSKeyInfoList() = default;

void CVPSKeyInfoList::ParseLine(const wxString& rawLine, unsigned int lineNumber)
{
    wxString line = NormalisePSRLine(rawLine);
    if (line.empty() || line[0] != '&')
        return;  // comments, headers and anything else are not key lines

    auto ignore = [&](const wxString& reason) { m_ignored.push_back(IgnoredLine{lineNumber, reason}); };

    uint32_t key = 0;
    switch (ReadHexField(line, 1, 4, 0xFFFF, &key)) {
    case FieldRead::notANumber:
        return ignore(wxS("key number is not four hexadecimal digits"));
    case FieldRead::outOfRange:
        return ignore(wxS("key number does not fit 16 bits"));
    case FieldRead::ok:
        break;
    }
    if (line.length() < 6 || line[5] != '=')
        return ignore(wxS("no \"=\" after the key number"));

    size_t valueStart = 6;
    size_t digits = line.length() - valueStart;
    if (digits % 2 != 0)
        return ignore(wxS("odd number of characters in the value"));

    std::vector<unsigned char> bytes;
    bytes.reserve(digits / 2);
    for (size_t i = valueStart; i < line.length(); i += 2) {
        uint32_t byte = 0;
        switch (ReadHexField(line, i, 2, 0xFF, &byte)) {
        case FieldRead::notANumber:
            return ignore(wxS("value is not pairs of hexadecimal digits"));
        case FieldRead::outOfRange:
            return ignore(wxS("value holds a byte outside 00 to ff"));
        case FieldRead::ok:
            bytes.push_back(static_cast<unsigned char>(byte));
            break;
        }
    }
    CVPSKeyInfo* record = new CVPSKeyInfo(key, static_cast<unsigned int>(bytes.size()), bytes.data());
    record->SetLine(lineNumber);
    Append(record);
}

void CVPSKeyInfoList::Append(CVPSKeyInfo* record)
{
    if (record)
        m_records.emplace_back(record);
}

unsigned int CVPSKeyInfoList::GetListSize() const
{
    return static_cast<unsigned int>(m_records.size());
}

CVPSKeyInfo* CVPSKeyInfoList::GetElement(unsigned int index)
{
    return index < m_records.size() ? m_records[index].get() : nullptr;
}

const CVPSKeyInfo* CVPSKeyInfoList::GetElement(unsigned int index) const
{
    return index < m_records.size() ? m_records[index].get() : nullptr;
}

CVPSKeyInfo* CVPSKeyInfoList::GetElementForAddress(unsigned int address)
{
    for (auto& record : m_records)
        if (record->GetAddress() == address)
            return record.get();
    return nullptr;
}

wxString CVPSKeyInfoList::GetPSRFormat(const wxString* psq, bool* anyError) const
{
    if (anyError)
        *anyError = false;
    // One pass over the PSQ text names every key (the first "?" line of a
    // key wins, as in GetKeyNameFromAddress), however long the dump.
    std::map<uint32_t, wxString> names;
    if (psq)
        ForEachPSQKey(*psq, [&](uint32_t key, const wxString& comment) {
            names.emplace(key, comment);
            return true;
        });
    wxString psr;
    for (const auto& record : m_records) {
        auto name = names.find(record->GetAddress());
        psr += wxS("// ") + (name != names.end() ? name->second : wxString()) + wxS("\n");
        if (record->GetError()) {
            if (anyError)
                *anyError = true;
            psr += wxS("// ") + ErrorAsCommentText(record->GetError()) + wxS("\n// ");
        }
        psr += wxString::Format(wxS("&%04x ="), record->GetAddress());
        const unsigned char* data = record->GetData();
        for (unsigned int i = 0; i < record->GetNumBytes(); ++i) {
            if (i % 2 == 0)
                psr += ' ';
            psr += wxString::Format(wxS("%02x"), data[i]);
        }
        psr += wxS("\n");
    }
    return psr;
}

wxString CVPSKeyInfoList::GetKeyNameFromAddress(unsigned int address, const wxString* psq) const
{
    wxString name;
    if (psq)
        ForEachPSQKey(*psq, [&](uint32_t key, const wxString& comment) {
            if (key != address)
                return true;
            name = comment;
            return false;
        });
    return name;
}
