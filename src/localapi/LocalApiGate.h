// The pieces of the local API's request gate and reply frame that need no
// server: query parsing, who may call (origins, referers, Host header), the
// callback name of a script reply and the escaping of every value written
// into one. The replies are JavaScript that the dashboard page loads as a
// script: everything a caller or the computer supplies is escaped so that a
// reply always parses and never runs text it did not write.
#ifndef LOCALAPIGATE_H
#define LOCALAPIGATE_H

#include <wx/hashmap.h>
#include <wx/string.h>

#include <string>
#include <vector>

// The query parameters of one request.
typedef wxStringToStringHashMap QueryParams;

// Splits a raw query at every "&" (empty pieces count); in each piece the
// key is the text before the first "=", the value the text after it (empty
// without "="). A later key replaces an earlier one. No percent decoding.
// Bytes that are not UTF-8 are taken one character per byte.
void ParseQueryString(const std::string& query, QueryParams& params);

// Longest callback name a reply takes.
const size_t kMaxCallbackNameLength = 64;
// The callback of a reply that names none (or an unusable one).
extern const char kDefaultCallbackName[];

// True for one or more JavaScript identifiers of letters, digits, "_" and
// "$", each not starting with a digit, joined by single dots, at most
// kMaxCallbackNameLength characters in all.
bool IsValidCallbackName(const std::string& name);
// The parameter "jsonCB" when it is a valid callback name, else the default.
std::string CallbackNameFor(const QueryParams& params);

// A value as the inside of a quoted JavaScript string (single or double
// quotes): the result is printable ASCII; quotes, backslash, "<" and ">" and
// every control character are escaped, and every character beyond ASCII is
// written as \u escapes (so also U+2028 and U+2029, which end a line in
// older script engines).
std::string EscapeJsString(const wxString& value);

// A web origin: scheme, host and port (the scheme's default when omitted).
struct WebOrigin {
    std::string scheme; // "http" or "https", lower case
    std::string host;   // lower case
    int port = 0;

    bool operator==(const WebOrigin& other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
    std::string ToString() const; // "scheme://host[:port]", the port only when not the default
};

// Reads an Origin header value: exactly "scheme://host" or
// "scheme://host:port", nothing before or after, scheme http or https.
// False for anything else ("null" included).
bool ParseOrigin(const std::string& text, WebOrigin* origin);
// The origin of an absolute http or https URL (a Referer): its scheme and
// authority, which must end at "/", "?", "#" or the end. A URL carrying a
// user name or password has no usable origin.
bool OriginOfUrl(const std::string& url, WebOrigin* origin);

// The origins that may drive the API, compared exactly.
class OriginAllowList {
public:
    // Adds an origin given as "scheme://host[:port]"; false (and nothing
    // added) when the text is not such an origin.
    bool Add(const std::string& origin);
    bool Allows(const WebOrigin& origin) const;
    bool Empty() const { return m_origins.empty(); }

private:
    std::vector<WebOrigin> m_origins;
};

// True when a Host header names this server by its loopback address or the
// name localhost with the server's port: "127.0.0.1:<port>" or
// "localhost:<port>" (the name in any case). Another name, which a page
// whose name was rebound to this machine sends, is refused.
bool IsAllowedHostHeader(const std::string& host, int port);

// True for a value that may travel in a Cookie header or a request header
// of the backend: printable ASCII without blank, double quote, comma,
// semicolon and backslash (the cookie-octet set), at most 512 characters.
// The empty value is safe (the backend then sees none).
bool IsCookieSafe(const wxString& value);

// True for the address of firmware the page may name: an https URL (no user
// name or password in it) whose origin is that of the backend host or of the
// dashboard web-site host given, compared exactly (scheme, host, port), and
// nothing but printable ASCII without blanks. Every other scheme (file://,
// http://, ...) is refused.
bool IsAllowedFirmwareUrl(const wxString& url, const wxString& backendHost, const wxString& dashboardHost);

// True for the name of a file an update can start from: ".dfu", ".cvz",
// ".xuv" or ".xuvbin" at its end (any case).
bool HasUpdateFileSuffix(const wxString& path);

// The body of a script reply: the callback name, "(" and an object literal
// written line by line, ")" and a line feed.
class JsonpReply {
public:
    // `blank` writes "({ " (the usual opening); without it "({".
    explicit JsonpReply(const std::string& callback, bool blank = true);
    // Makes the opening "({" without the blank (before anything else is written).
    void OmitOpeningBlank();
    // A text written as it is (lines already escaped).
    void Raw(const std::string& text);
    // "'key':'value'" with the value escaped, "," when `comma`, and a line feed.
    void Line(const char* key, const wxString& value, bool comma);
    // The same in double quotes: "\"key\":\"value\"".
    void DoubleQuotedLine(const char* key, const wxString& value, bool comma);
    // "})" and a line feed; returns the whole body.
    std::string Finish();

private:
    std::string m_text;
};

#endif
