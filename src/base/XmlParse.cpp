#include "base/XmlParse.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Mirrors TinyXML's character classes: bytes above 126 count as letters.
bool IsNameStart(unsigned char c) { return c > 126 || std::isalpha(c) || c == '_'; }
bool IsNameChar(unsigned char c) {
    return c > 126 || std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
}
bool IsSpace(unsigned char c) { return c < 127 && (std::isspace(c) || c == '\n' || c == '\r'); }

// Bytes TinyXML takes as one character when it reads text and quoted values of a UTF-8 document: a lead byte swallows the bytes after
// it, whatever they are (a '<' or a quote included).
size_t Utf8Step(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// Walks the text the way TinyXML's parser does, counting open elements. A
// step returns false where TinyXML would stop with a parse error: nothing
// after that point is parsed.
//
// TinyXML reads single bytes until the first top-level declaration and then
// UTF-8 characters or single bytes as that declaration's encoding says (a
// document that starts with the UTF-8 byte-order mark is UTF-8 throughout).
// The scanner is run for either reading of the declaration.
class NestingScanner {
public:
    NestingScanner(const char* text, size_t length, bool utf8AfterDeclaration)
        : p_(text), end_(text + length), utf8AfterDeclaration_(utf8AfterDeclaration) {
        utf8_ = StartsWith("\xEF\xBB\xBF");
        encodingKnown_ = utf8_;
    }

    size_t Run() {
        while (p_ < end_) {
            bool ok;
            if (*p_ != '<')
                ok = ReadText("<", false);
            else if (StartsWithNoCase("<?xml"))
                ok = Declaration();
            else if (StartsWith("<!--")) {
                p_ += 4;  // comments and CDATA are read byte by byte in any encoding
                ok = SkipPast("-->");
            } else if (StartsWith("<![CDATA[")) {
                p_ += 9;
                ok = SkipPast("]]>");
            } else if (StartsWith("</")) {
                if (depth_ > 0) --depth_;
                ok = SkipPast(">");
            } else if (p_ + 1 < end_ && IsNameStart(static_cast<unsigned char>(p_[1])))
                ok = StartTag();
            else  // "<!DOCTYPE", "<?pi" and other unknown tags run to the next '>'
                ok = SkipPast(">");
            if (!ok) break;
        }
        return maxDepth_;
    }

private:
    bool StartsWith(const char* s) const {
        size_t n = std::strlen(s);
        return static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
    }
    bool StartsWithNoCase(const char* s) const {
        size_t n = std::strlen(s);
        if (static_cast<size_t>(end_ - p_) < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(p_[i])) != s[i]) return false;
        return true;
    }
    // Byte by byte up to and past `s`.
    bool SkipPast(const char* s) {
        size_t n = std::strlen(s);
        for (; p_ < end_; ++p_) {
            if (StartsWith(s)) {
                p_ += n;
                return true;
            }
        }
        return false;
    }
    // Character by character (in the current encoding) up to `s`, past it
    // when `consume`. Entities never contain a delimiter, so they need no
    // special step.
    bool ReadText(const char* s, bool consume) {
        while (p_ < end_ && !StartsWith(s)) {
            size_t step = utf8_ ? Utf8Step(static_cast<unsigned char>(*p_)) : 1;
            if (static_cast<size_t>(end_ - p_) < step) return false;
            p_ += step;
        }
        if (p_ >= end_) return false;
        if (consume) p_ += std::strlen(s);
        return true;
    }
    // In a UTF-8 document TinyXML also skips byte-order marks (and the two
    // non-characters next to it) wherever it skips white space.
    void SkipSpace() {
        while (p_ < end_) {
            if (utf8_ && (StartsWith("\xEF\xBB\xBF") || StartsWith("\xEF\xBF\xBE") ||
                          StartsWith("\xEF\xBF\xBF")))
                p_ += 3;
            else if (IsSpace(static_cast<unsigned char>(*p_)))
                ++p_;
            else
                break;
        }
    }
    void SkipName() {
        while (p_ < end_ && IsNameChar(static_cast<unsigned char>(*p_))) ++p_;
    }

    // name = "value", name = 'value' or name = value (unquoted, which
    // TinyXML tolerates up to white space, '/' or '>').
    bool Attribute() {
        if (p_ >= end_ || !IsNameStart(static_cast<unsigned char>(*p_))) return false;
        SkipName();
        SkipSpace();
        if (p_ >= end_ || *p_ != '=') return false;
        ++p_;
        SkipSpace();
        if (p_ >= end_) return false;
        if (*p_ == '"' || *p_ == '\'') {
            const char quote[2] = {*p_, '\0'};
            ++p_;
            return ReadText(quote, true);
        }
        while (p_ < end_ && !IsSpace(static_cast<unsigned char>(*p_)) && *p_ != '/' && *p_ != '>') {
            if (*p_ == '"' || *p_ == '\'') return false;
            ++p_;
        }
        return true;
    }

    // TinyXML has entered the element (and holds a stack frame for it) once
    // it sees its name, whether or not the tag turns out well.
    bool StartTag() {
        if (depth_ + 1 > maxDepth_) maxDepth_ = depth_ + 1;
        ++p_;
        SkipSpace();  // TinyXML skips white space (and byte-order marks) between '<' and the name
        SkipName();
        for (;;) {
            SkipSpace();
            if (p_ >= end_) return false;
            if (*p_ == '/') {
                if (p_ + 1 >= end_ || p_[1] != '>') return false;
                p_ += 2;
                return true;
            }
            if (*p_ == '>') {
                ++p_;
                ++depth_;
                return true;
            }
            if (!Attribute()) return false;
        }
    }

    // TinyXML reads quoted values only for the three attributes it knows in
    // a declaration and skips any other word. The first declaration at the
    // top level fixes the encoding of the rest.
    bool Declaration() {
        const bool topLevel = depth_ == 0;
        p_ += 5;
        bool ok = false;
        while (p_ < end_) {
            if (*p_ == '>') {
                ++p_;
                ok = true;
                break;
            }
            SkipSpace();
            if (StartsWithNoCase("version") || StartsWithNoCase("encoding") ||
                StartsWithNoCase("standalone")) {
                if (!Attribute()) break;
            } else {
                while (p_ < end_ && *p_ != '>' && !IsSpace(static_cast<unsigned char>(*p_))) ++p_;
            }
        }
        if (topLevel && !encodingKnown_) {
            encodingKnown_ = true;
            utf8_ = utf8AfterDeclaration_;
        }
        return ok;
    }

    const char* p_;
    const char* end_;
    const bool utf8AfterDeclaration_;
    bool utf8_ = false;
    bool encodingKnown_ = false;
    size_t depth_ = 0;
    size_t maxDepth_ = 0;
};

}  // namespace

size_t XmlNestingDepth(const char* text, size_t length) {
    if (text == nullptr) return 0;
    const void* nul = std::memchr(text, '\0', length);
    if (nul != nullptr) length = static_cast<const char*>(nul) - text;
    size_t asUtf8 = NestingScanner(text, length, true).Run();
    size_t asSingleBytes = NestingScanner(text, length, false).Run();
    return asUtf8 > asSingleBytes ? asUtf8 : asSingleBytes;
}

TiXmlDocument* XmlParseDocument(const char* text, size_t length) {
    if (text == nullptr) return nullptr;
    if (XmlNestingDepth(text, length) > kXmlMaxNestingDepth) return nullptr;
    // TinyXML reads up to a NUL, but steps over one that follows a UTF-8
    // lead byte: give it the text up to its first NUL and enough NULs after
    // that any step ends on one.
    const void* nul = std::memchr(text, '\0', length);
    if (nul != nullptr) length = static_cast<const char*>(nul) - text;
    std::string terminated(text, length);
    terminated.append(4, '\0');
    TiXmlDocument* doc = new TiXmlDocument();
    doc->Parse(terminated.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (doc->Error()) {
        delete doc;
        return nullptr;
    }
    return doc;
}

const char* XmlChildText(const TiXmlElement& parent, const char* name)
{
    const TiXmlElement* child = parent.FirstChildElement(name);
    if (!child)
        return nullptr;
    const char* text = child->GetText();
    return text ? text : "";
}
