// The whole of a settings document checked before the reader writes any of
// it to a device: a document that does not have the form the writer gives
// it is refused as a whole, so that a bad value in its middle never leaves
// the device half rewritten.
//
// Checked everywhere: the shape (nesting depth and element count within
// what a settings document has, known elements only, each setting at most
// once and holding text only), the value of every setting of a known kind
// (booleans exactly "true" or "false", the named choices, numbers as plain
// decimals within their range, link keys as hexadecimal digits), the
// paired-device lists (at most eight devices, each described so that it
// can be restored, no address twice) and the preferred device's position.
// Checked where the device acts on them: the phone numbers of the dial
// settings and the dial app, the two application menus, and the addresses
// of serial-flash downloads (https only, plain http to this machine only;
// local files only inside the document's own folder, as the app sync reads
// them).
//
// Error texts never carry a link key or a document's value of one.
#ifndef SETTINGSDOCUMENTCHECK_H
#define SETTINGSDOCUMENTCHECK_H

#include <wx/string.h>

#include <cstddef>

class TiXmlElement;
struct SettingsDocumentTerms;

// Far deeper than any document the writer makes (the app sync's
// descriptions are the deepest part, at seven levels).
constexpr unsigned kMaxSettingsDocumentDepth = 32;
constexpr size_t kMaxSettingsDocumentElements = 100000;
// A device keeps at most eight paired devices.
constexpr unsigned kMaxSettingsPairedDevices = 8;

// True when the document may be applied to a device of these terms; else
// false with every problem (up to a handful) appended to `error`.
// `baseDir` and `havePackage` are what the reader will fetch files with.
bool CheckSettingsDocument(const TiXmlElement& root, const SettingsDocumentTerms& terms, const wxString& baseDir,
                           bool havePackage, wxString& error);

// Whether a serial-flash image may be downloaded from that address: https,
// or plain http to this machine (local stand-ins of the service).
bool IsAllowedSettingsDownload(const wxString& url);

// The dial app (an "orbitaApp" of type "dial") of an app registry's menu, or
// null when it has none; false with the refusal's text when it has two.
bool FindDialApp(const TiXmlElement& menu, const TiXmlElement** dial, wxString* error);

#endif
