/*
 * Decides which local API requests and values are acceptable and builds the script text sent back.
 * Origins, referring URLs and firmware addresses all go through SplitScheme and ParseAuthority,
 * which turn them into a normalized WebOrigin, so later comparisons are plain field equality. For
 * a reply, CallbackNameFor picks a name from the parsed query, JsonpReply opens the call with it,
 * the line methods append in call order and Finish closes it. The functions share no mutable
 * state; only an OriginAllowList and a JsonpReply keep data between calls.
 */
#include "localapi/LocalApiGate.h"

#include <cstdio>
#include <cstring>

// The extern declaration in the included header gives this array external linkage; a const defined
// without it would be local to this source file. JsonpReply writes this name unchecked, so it must
// stay a valid callback name.
const char kDefaultCallbackName[] = "jsonCVResp";

namespace {

wxString TextFromBytes(const std::string& bytes)
{
    if (bytes.empty())
        return wxString();
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    // The input is not empty here, so an empty result means the bytes were not valid UTF-8. The
    // fallback then maps each byte to one character, for example 0xE9 to U+00E9.
    if (text.empty())
        text = wxString::From8BitData(bytes.data(), bytes.size());
    return text;
}

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiLower(const std::string& text)
{
    std::string lower(text);
    for (char& c : lower)
        c = AsciiLower(c);
    return lower;
}

int DefaultPort(const std::string& scheme)
{
    // The comparison is case-sensitive, so the scheme must already be lower case; "HTTPS" would
    // get 80.
    return scheme == "https" ? 443 : 80;
}

// "host" or "host:port" with a host of letters, digits, "-" and ".".
bool ParseAuthority(const std::string& authority, const std::string& scheme, WebOrigin* origin)
{
    // Without a colon, find returns npos and substr takes the whole text as host. A bracketed IPv6
    // address is refused, because its "[" fails the character check.
    size_t colon = authority.find(':');
    std::string host = authority.substr(0, colon);
    if (host.empty() || host.size() > 253)
        return false;
    for (char c : host) {
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '-' && c != '.')
            return false;
    }
    int port = DefaultPort(scheme);
    if (colon != std::string::npos) {
        std::string digits = authority.substr(colon + 1);
        // At most five digits keeps the sum below within int: the largest is 99999, which the
        // range check then refuses.
        if (digits.empty() || digits.size() > 5)
            return false;
        port = 0;
        for (char c : digits) {
            if (!IsAsciiDigit(c))
                return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535)
            return false;
    }
    // The result is written only after every check has passed, so a failed parse leaves the
    // caller's object unchanged.
    origin->scheme = scheme;
    origin->host = AsciiLower(host);
    origin->port = port;
    return true;
}

// Splits "scheme://rest" with scheme http or https (any case).
bool SplitScheme(const std::string& text, std::string* scheme, std::string* rest)
{
    size_t separator = text.find("://");
    if (separator == std::string::npos)
        return false;
    // Everything before "://" must be the scheme itself, so a leading blank is enough to refuse
    // the text.
    std::string lower = AsciiLower(text.substr(0, separator));
    if (lower != "http" && lower != "https")
        return false;
    *scheme = lower;
    *rest = text.substr(separator + 3);
    return true;
}

void AppendEscape(std::string& out, unsigned value)
{
    // An escape takes six characters plus the terminating null, and the mask keeps the number to
    // four hex digits, so eight bytes suffice.
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), "\\u%04x", value & 0xFFFFu);
    out += buffer;
}

} // namespace

void ParseQueryString(const std::string& query, QueryParams& params)
{
    size_t start = 0;
    for (;;) {
        size_t end = query.find('&', start);
        // For "a=1&&b" the pieces are "a=1", "" and "b"; the empty one is stored under the empty
        // key, as is an entirely empty query.
        std::string piece = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t equals = piece.find('=');
        std::string key = piece.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
        params[TextFromBytes(key)] = TextFromBytes(value);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

bool IsValidCallbackName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxCallbackNameLength)
        return false;
    // True while the next character would begin an identifier. In "a.b1" the dot sets it again,
    // "b" clears it and "1" is then accepted; "a.1" fails.
    bool identifierStart = true;
    for (char c : name) {
        if (c == '.') {
            if (identifierStart)
                return false; // leading dot or two in a row
            identifierStart = true;
            continue;
        }
        bool letter = IsAsciiLetter(c) || c == '_' || c == '$';
        if (!letter && !(IsAsciiDigit(c) && !identifierStart))
            return false;
        identifierStart = false;
    }
    return !identifierStart; // no trailing dot
}

std::string CallbackNameFor(const QueryParams& params)
{
    auto found = params.find(wxString("jsonCB"));
    if (found != params.end()) {
        std::string name(found->second.utf8_str().data());
        // The copy stops at an embedded null and grows with non-ASCII characters. Equal lengths
        // therefore rule out a name that was cut short and passes only by its first part.
        if (found->second.length() == name.size() && IsValidCallbackName(name))
            return name;
    }
    return kDefaultCallbackName;
}

std::string EscapeJsString(const wxString& value)
{
    std::string out;
    out.reserve(value.length() + 8);
    for (wxString::const_iterator it = value.begin(); it != value.end(); ++it) {
        unsigned c = static_cast<unsigned>((*it).GetValue());
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '"': out += "\\\""; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        // Escaping "<" keeps sequences such as "</script" out of the reply text.
        case '<': out += "\\x3c"; continue;
        case '>': out += "\\x3e"; continue;
        default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c > 0x10FFFF) {
            AppendEscape(out, 0xFFFD);
        } else if (c > 0xFFFF) {
            // Characters above U+FFFF become a surrogate pair. For U+1F600, v is 0xF600, the high
            // half is 0xD800 + 0x3D = 0xD83D and the low half is 0xDC00 + 0x200 = 0xDE00.
            unsigned v = c - 0x10000;
            AppendEscape(out, 0xD800 + (v >> 10));
            AppendEscape(out, 0xDC00 + (v & 0x3FF));
        } else {
            AppendEscape(out, c);
        }
    }
    return out;
}

std::string WebOrigin::ToString() const
{
    std::string text = scheme + "://" + host;
    if (port != DefaultPort(scheme))
        text += ":" + std::to_string(port);
    return text;
}

bool ParseOrigin(const std::string& text, WebOrigin* origin)
{
    std::string scheme, rest;
    if (!SplitScheme(text, &scheme, &rest))
        return false;
    // The whole remainder must be an authority, so even a trailing "/" makes this fail, unlike in
    // OriginOfUrl.
    return ParseAuthority(rest, scheme, origin);
}

bool OriginOfUrl(const std::string& url, WebOrigin* origin)
{
    std::string scheme, rest;
    if (!SplitScheme(url, &scheme, &rest))
        return false;
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // "@" (credentials) and "\" (read as "/" by browsers) are refused by
    // the authority's character check.
    return ParseAuthority(authority, scheme, origin);
}

bool OriginAllowList::Add(const std::string& text)
{
    WebOrigin origin;
    if (!ParseOrigin(text, &origin))
        return false;
    m_origins.push_back(origin);
    return true;
}

// An empty list allows nothing.
bool OriginAllowList::Allows(const WebOrigin& origin) const
{
    for (const WebOrigin& allowed : m_origins) {
        if (allowed == origin)
            return true;
    }
    return false;
}

bool IsAllowedHostHeader(const std::string& host, int port)
{
    const std::string suffix = ":" + std::to_string(port);
    // The size test comes first because the subtraction after it is unsigned and would wrap for a
    // short header. It also refuses an empty name such as ":8080". The port is required even when
    // it is 80.
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || AsciiLower(name) == "localhost";
}

JsonpReply::JsonpReply(const std::string& callback, bool blank)
{
    // The name goes into the script unescaped, so it is checked here whatever the caller did
    // before.
    m_text = IsValidCallbackName(callback) ? callback : std::string(kDefaultCallbackName);
    m_text += blank ? "({ \n" : "({\n";
}

void JsonpReply::OmitOpeningBlank()
{
    // A valid callback name has no "(", so the first match is the opening. It must also end the
    // text: for "cb({ \n" the match is at 2, 2 + 4 equals the size, and the blank at 4 is erased.
    // Otherwise nothing changes.
    const size_t opening = m_text.find("({ \n");
    if (opening != std::string::npos && opening + 4 == m_text.size())
        m_text.erase(opening + 2, 1);
}

void JsonpReply::Raw(const std::string& text)
{
    m_text += text;
}

// Only the value is escaped; the key must already be fit for single quotes. Pass false for comma
// on the last line of the object.
void JsonpReply::Line(const char* key, const wxString& value, bool comma)
{
    m_text += "'";
    m_text += key;
    m_text += "':'";
    m_text += EscapeJsString(value);
    m_text += comma ? "',\n" : "'\n";
}

void JsonpReply::DoubleQuotedLine(const char* key, const wxString& value, bool comma)
{
    m_text += "\"";
    m_text += key;
    m_text += "\":\"";
    m_text += EscapeJsString(value);
    m_text += comma ? "\",\n" : "\"\n";
}

std::string JsonpReply::Finish()
{
    // Each call appends the closing again, so call this once, after the last line.
    m_text += "})\n";
    return m_text;
}

bool IsCookieSafe(const wxString& value)
{
    if (value.length() > 512)
        return false;
    for (wxString::const_iterator it = value.begin(); it != value.end(); ++it) {
        const unsigned c = static_cast<unsigned>((*it).GetValue());
        // The lower bound also shuts out carriage return and line feed, which would end a header
        // line; a semicolon would end the cookie's value.
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == ',' || c == ';' || c == '\\')
            return false;
    }
    return true;
}

bool IsAllowedFirmwareUrl(const wxString& url, const wxString& backendHost, const wxString& dashboardHost)
{
    if (url.empty() || url.length() > 2048)
        return false;
    for (wxString::const_iterator it = url.begin(); it != url.end(); ++it) {
        const unsigned c = static_cast<unsigned>((*it).GetValue());
        if (c <= 0x20 || c >= 0x7F || c == '\\')
            return false;
    }
    // The loop above has left only printable ASCII, so this conversion loses nothing.
    const std::string text(url.ToAscii().data());
    WebOrigin origin;
    // OriginOfUrl also takes http, hence the separate test of the first eight characters.
    if (AsciiLower(text.substr(0, 8)) != "https://" || !OriginOfUrl(text, &origin))
        return false;
    // Both hosts must be given as https URLs: a bare host name has no origin here and matches
    // nothing, and an empty one is skipped. Only the origin is compared, so any path on a matching
    // host passes.
    for (const wxString& host : {backendHost, dashboardHost}) {
        WebOrigin allowed;
        if (!host.empty() && host.IsAscii() && OriginOfUrl(std::string(host.ToAscii().data()), &allowed) &&
            allowed.scheme == "https" && allowed == origin)
            return true;
    }
    return false;
}

bool HasUpdateFileSuffix(const wxString& path)
{
    const wxString lower = path.Lower();
    for (const char* suffix : {".dfu", ".cvz", ".xuv", ".xuvbin"}) {
        // The length test refuses a name that is nothing but the suffix, such as ".dfu".
        if (lower.EndsWith(suffix) && lower.length() > strlen(suffix))
            return true;
    }
    return false;
}
