// Firmware package: a ".cvz" zip archive held in memory. All its files sit in
// one enclosing directory next to the manifest "CvzManifest.xml", which names
// the target device, the DFU image and the device-settings document.
#ifndef CVPACKAGE_H
#define CVPACKAGE_H

#include <wx/hashmap.h>
#include <wx/string.h>

#include <cstddef>
#include <memory>
#include <unordered_map>

class TiXmlDocument;
class wxMemoryInputStream;
class wxZipEntry;
class wxZipInputStream;

// Entries of the archive by internal name; a later entry of the same name
// replaces an earlier one.
typedef std::unordered_map<wxString, std::unique_ptr<wxZipEntry>, wxStringHash, wxStringEqual> ZipCatalog;

class CVPackage {
public:
    // No file of a package comes near this; a larger entry (a zip bomb, or a
    // damaged size) is refused instead of filling memory.
    static constexpr size_t kMaxEntryBytes = 64u << 20;

    CVPackage();
    ~CVPackage();
    CVPackage(const CVPackage&) = delete;
    CVPackage& operator=(const CVPackage&) = delete;

    // Copies the bytes and opens them as a package. Fails on a package that
    // is already open, on null data, a damaged archive, an entry whose name
    // climbs out of the archive (".."), a missing or ambiguous enclosing
    // directory, or a manifest that is missing, does not parse or whose root
    // lacks version="1". A failed Open leaves the package closed and says
    // why in GetOpenError().
    bool Open(const unsigned char* data, unsigned int numBytes);
    bool IsOpened() const;
    // Why the last Open failed, naming the entry or file concerned and the
    // cause (e.g. entry "../x" names a place outside the package); empty
    // when no Open failed or the last one succeeded.
    wxString GetOpenError() const { return m_openError; }

    // The text of the manifest's first "device" element, as it stands.
    wxString GetTarget();
    // The file named by the manifest's only "dfu" element, in a new array
    // that the caller deletes; null when there is none or it cannot be read.
    unsigned char* GetDFUdata(unsigned int* numBytes);
    // The parsed file named by the manifest's only "device-settings"
    // element; the caller deletes it.
    TiXmlDocument* GetDeviceSettingsDoc();
    // The whole file `name` of the enclosing directory, in a new array that
    // the caller deletes. Null when the package is not open, the file is
    // missing, a directory, larger than kMaxEntryBytes, or fails to read
    // whole (read or CRC error): partial contents are never returned.
    unsigned char* GetBuffer(unsigned int* numBytes, wxString name);
    // GetBuffer parsed as XML; null when either fails.
    TiXmlDocument* GetXmlDoc(wxString name);

private:
    unsigned char* GetBuffer(unsigned int* numBytes, const wxString& name, bool requireOpen);
    TiXmlDocument* GetXmlDoc(const wxString& name, bool requireOpen);
    // The file name one manifest element gives, for "dfu" and
    // "device-settings": present exactly once, not blank.
    bool GetManifestFileName(const char* element, wxString* name) const;
    // Open without the error bookkeeping: false with the reason in `error`.
    bool OpenPackage(const unsigned char* data, unsigned int numBytes, wxString& error);

    // Declared so that each part is destroyed before what it reads from.
    std::unique_ptr<unsigned char[]> m_data;
    std::unique_ptr<wxMemoryInputStream> m_memoryStream;
    std::unique_ptr<wxZipInputStream> m_zipStream;
    std::unique_ptr<ZipCatalog> m_catalog;
    std::unique_ptr<TiXmlDocument> m_manifest;
    wxString m_enclosingDir;
    wxString m_openError;
};

#endif
