/*
 * Copies a zip archive into memory, checks it, and then hands out its files whole, as bytes or as
 * parsed XML. Opening builds the parts in a local package and moves them into the members only
 * after the last check, so a failure leaves the members alone apart from the error text. Later
 * reads meet in the private GetBuffer, which finds the entry in the catalog and unpacks it. They
 * share one pair of streams whose position and error state change with a read, so two reads of the
 * same package must not overlap.
 */
#include "net/CVPackage.h"

#include "base/XmlParse.h"

#include <tinyxml.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/tokenzr.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const char kManifestName[] = "CvzManifest.xml";

// True when a path has a ".." component. Nothing of a package may name a
// place outside it, even though entries never reach the disk here.
bool ClimbsOut(const wxString& path) {
    // Both separators count whatever the platform, and only a whole component matches: "a\..\b"
    // climbs out, "a..b" does not.
    wxStringTokenizer parts(path, "/\\", wxTOKEN_RET_EMPTY_ALL);
    while (parts.HasMoreTokens())
        if (parts.GetNextToken() == "..") return true;
    return false;
}

}  // namespace

// Constructor and destructor are defined here because the header only declares the stream, entry
// and XML classes, and unique_ptr needs the full types to delete them.
CVPackage::CVPackage() = default;

CVPackage::~CVPackage() = default;

// The manifest is set last, so a package still being built by OpenPackage does not count as
// opened.
bool CVPackage::IsOpened() const { return m_zipStream && m_catalog && m_manifest; }

bool CVPackage::Open(const unsigned char* data, unsigned int numBytes) {
    wxString error;
    const bool opened = OpenPackage(data, numBytes, error);
    m_openError = opened ? wxString() : error;
    return opened;
}

bool CVPackage::OpenPackage(const unsigned char* data, unsigned int numBytes, wxString& error) {
    // A second Open is refused before anything is touched, so the package opened first stays
    // usable.
    if (IsOpened()) {
        error = "the package is already open";
        return false;
    }
    if (data == nullptr) {
        error = "no package data";
        return false;
    }

    // Build everything aside; only a package that opened replaces the members.
    CVPackage opened;
    // The memory stream reads from this copy without owning it, so the copy must live as long as
    // the streams, while the caller may free its own data after the call.
    opened.m_data.reset(new unsigned char[numBytes ? numBytes : 1]);
    std::memcpy(opened.m_data.get(), data, numBytes);
    opened.m_memoryStream.reset(new wxMemoryInputStream(opened.m_data.get(), numBytes));
    opened.m_zipStream.reset(new wxZipInputStream(*opened.m_memoryStream, wxConvLocal));
    opened.m_catalog.reset(new ZipCatalog);

    {
        wxLogNull quiet;
        wxString lastName;
        // GetNextEntry gives a new entry that the caller owns. The catalog takes it over, and a
        // refused one is deleted by hand.
        while (wxZipEntry* entry = opened.m_zipStream->GetNextEntry()) {
            wxString name = entry->GetInternalName();
            if (ClimbsOut(name)) {
                delete entry;
                error = wxString::Format("entry \"%s\" names a place outside the package", name);
                return false;
            }
            lastName = name;
            (*opened.m_catalog)[name].reset(entry);
        }
        // The toolkit ends the walk with end-of-stream; anything else means
        // the archive is damaged or cut short.
        if (opened.m_zipStream->GetLastError() != wxSTREAM_EOF) {
            error = lastName.empty()
                        ? wxString("not a zip archive, or one damaged or cut short")
                        : wxString::Format("the zip archive is damaged or cut short after entry \"%s\"", lastName);
            return false;
        }
    }

    // The first component of the directory entries must be the same throughout. "fw" and "fw/img"
    // both give "fw", "__MACOSX" is skipped, and a further "docs" makes the open fail. File
    // entries do not count, so an archive holding just "fw/a.bin" has no enclosing directory.
    for (const auto& item : *opened.m_catalog) {
        if (!item.second->IsDir()) continue;
        wxString first = item.first.BeforeFirst('/');
        if (first.empty() || first.StartsWith("__")) continue;
        if (opened.m_enclosingDir.empty()) {
            opened.m_enclosingDir = first;
        } else if (opened.m_enclosingDir != first) {
            error = wxString::Format("two enclosing directories, \"%s\" and \"%s\"", opened.m_enclosingDir, first);
            return false;
        }
    }
    if (opened.m_enclosingDir.empty()) {
        error = "no enclosing directory: the archive has no directory entry outside \"__\" folders";
        return false;
    }

    const wxString manifestPath = opened.m_enclosingDir + "/" + kManifestName;
    // The static GetInternalName brings the path to the form of the catalog's keys, with forward
    // slashes, so that the lookup can match.
    if (opened.m_catalog->find(wxZipEntry::GetInternalName(manifestPath)) == opened.m_catalog->end()) {
        error = wxString::Format("entry \"%s\" is missing", manifestPath);
        return false;
    }
    unsigned int manifestBytes = 0;
    // The last argument is false because the manifest is not set yet, and GetBuffer would
    // otherwise refuse to read from a package that is not open.
    std::unique_ptr<unsigned char[]> manifestText(opened.GetBuffer(&manifestBytes, kManifestName, false));
    if (!manifestText) {
        error = wxString::Format("entry \"%s\" cannot be read", manifestPath);
        return false;
    }
    std::unique_ptr<TiXmlDocument> manifest(
        XmlParseDocument(reinterpret_cast<const char*>(manifestText.get()), manifestBytes));
    if (!manifest) {
        error = wxString::Format("entry \"%s\" is not an XML document", manifestPath);
        return false;
    }
    const TiXmlElement* root = manifest->RootElement();
    if (root == nullptr) {
        error = wxString::Format("entry \"%s\" has no root element", manifestPath);
        return false;
    }
    const char* version = root->Attribute("version");
    // The version is compared as text, so "1.0" or "01" is refused too.
    if (version == nullptr || std::strcmp(version, "1") != 0) {
        error = version == nullptr ? wxString::Format("entry \"%s\" has no version", manifestPath)
                                   : wxString::Format("entry \"%s\" has version \"%s\", not \"1\"", manifestPath,
                                                      wxString::FromUTF8(version));
        return false;
    }

    // Moving the pointers leaves the objects where they are on the heap, so the zip stream's link
    // to the memory stream, and that stream's link to the bytes, outlive the local package.
    m_data = std::move(opened.m_data);
    m_memoryStream = std::move(opened.m_memoryStream);
    m_zipStream = std::move(opened.m_zipStream);
    m_catalog = std::move(opened.m_catalog);
    m_manifest = std::move(manifest);
    m_enclosingDir = opened.m_enclosingDir;
    return true;
}

// Unlike the file name elements, a repeated "device" is accepted and its text is not trimmed. The
// root needs no check because OpenPackage refuses a manifest without one.
wxString CVPackage::GetTarget() {
    if (!IsOpened()) return wxString();
    const TiXmlElement* device = m_manifest->RootElement()->FirstChildElement("device");
    if (device == nullptr || device->GetText() == nullptr) return wxString();
    return wxString::FromUTF8(device->GetText());
}

// Callers must check IsOpened first, since the manifest is used unchecked. On failure the output
// name is left as it was.
bool CVPackage::GetManifestFileName(const char* element, wxString* name) const {
    const TiXmlElement* root = m_manifest->RootElement();
    const TiXmlElement* found = root->FirstChildElement(element);
    // A repeated element is refused because it would leave open which file is meant.
    if (found == nullptr || found->NextSiblingElement(element) != nullptr) return false;
    if (found->GetText() == nullptr) return false;
    wxString text = wxString::FromUTF8(found->GetText());
    text.Trim(true).Trim(false);
    // With the enclosing directory "fw-2", the text " ENCLOSINGDIRNAME.dfu " becomes "fw-2.dfu",
    // and GetBuffer then looks for "fw-2/fw-2.dfu".
    text.Replace("ENCLOSINGDIRNAME", m_enclosingDir);
    if (text.empty()) return false;
    *name = text;
    return true;
}

unsigned char* CVPackage::GetDFUdata(unsigned int* numBytes) {
    // Cleared first, so the count is defined on the early return too.
    if (numBytes) *numBytes = 0;
    wxString name;
    if (!IsOpened() || !GetManifestFileName("dfu", &name)) return nullptr;
    return GetBuffer(numBytes, name, true);
}

TiXmlDocument* CVPackage::GetDeviceSettingsDoc() {
    wxString name;
    if (!IsOpened() || !GetManifestFileName("device-settings", &name)) return nullptr;
    return GetXmlDoc(name, true);
}

unsigned char* CVPackage::GetBuffer(unsigned int* numBytes, wxString name) {
    return GetBuffer(numBytes, name, true);
}

TiXmlDocument* CVPackage::GetXmlDoc(wxString name) { return GetXmlDoc(name, true); }

unsigned char* CVPackage::GetBuffer(unsigned int* numBytes, const wxString& name, bool requireOpen) {
    if (numBytes) *numBytes = 0;
    if (requireOpen && !IsOpened()) return nullptr;
    // The name may come from the manifest, so it gets the same check as the archive's entries.
    if (!m_zipStream || !m_catalog || ClimbsOut(name)) return nullptr;

    wxString key = wxZipEntry::GetInternalName(m_enclosingDir + "/" + name);
    auto found = m_catalog->find(key);
    if (found == m_catalog->end()) return nullptr;
    wxZipEntry& entry = *found->second;
    if (entry.IsDir()) return nullptr;
    // This refuses a large entry before unpacking it. The recorded size may be wrong, so the loop
    // below counts the real bytes again.
    if (entry.GetSize() > static_cast<wxFileOffset>(kMaxEntryBytes)) return nullptr;

    // The toolkit reports damage through its log; here it is a null result.
    wxLogNull quiet;
    // A damaged entry read before leaves the streams in error; that must not
    // spoil this one.
    m_memoryStream->Reset();
    m_zipStream->Reset();
    // OpenEntry moves the stream to the entry's data, so entries can be read in any order and more
    // than once.
    if (!m_zipStream->OpenEntry(entry)) return nullptr;

    // Pieces of 1024 bytes, twice as large after each read that fills its
    // piece, until a short read; never more than the cap plus one byte, so
    // that an entry over the cap shows itself.
    std::vector<unsigned char> bytes;
    size_t piece = 1024;
    bool tooLarge = false;
    for (;;) {
        // After 16 full pieces 67107840 bytes are held, and the next read asks for 1025 instead of
        // 67108864. An entry of exactly the cap then yields 1024, a short read, and passes; one
        // byte more fills the request and is refused.
        size_t want = std::min(piece, kMaxEntryBytes + 1 - bytes.size());
        size_t before = bytes.size();
        bytes.resize(before + want);
        m_zipStream->Read(bytes.data() + before, want);
        size_t got = m_zipStream->LastRead();
        bytes.resize(before + got);
        if (bytes.size() > kMaxEntryBytes) {
            tooLarge = true;
            break;
        }
        // An entry of exactly 1024 bytes fills the first piece, so a second read that gets nothing
        // is needed to reach its end.
        if (got < want) break;
        piece *= 2;
    }
    // A short read that is not the end of the entry is a read error; the
    // toolkit also checks the entry's length and CRC when it reaches the end.
    bool whole = !tooLarge && m_zipStream->GetLastError() == wxSTREAM_EOF;
    m_zipStream->CloseEntry();
    if (!whole) return nullptr;

    // An empty file gives a non-null array of length zero, which keeps it apart from a failure.
    unsigned char* result = new unsigned char[bytes.size()];
    if (!bytes.empty()) std::memcpy(result, bytes.data(), bytes.size());
    if (numBytes) *numBytes = static_cast<unsigned int>(bytes.size());
    return result;
}

// The unpacked bytes are freed on return; the caller owns just the document.
TiXmlDocument* CVPackage::GetXmlDoc(const wxString& name, bool requireOpen) {
    unsigned int numBytes = 0;
    std::unique_ptr<unsigned char[]> bytes(GetBuffer(&numBytes, name, requireOpen));
    if (!bytes) return nullptr;
    return XmlParseDocument(reinterpret_cast<const char*>(bytes.get()), numBytes);
}
