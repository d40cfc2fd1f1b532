// Fetching the bytes of one download item of an app description (app data
// or caller-id audio) during an app sync.
//
// App descriptions come from settings files, packages and backend replies,
// so their URLs are outside input. Remote items travel over http or https
// only. A local item must be named "file://PWD_REPLACE/<relative path>": with
// a package the path is a file of the package; otherwise it is a file inside
// the description's own folder, checked after links are resolved. Nothing
// else is read, and nothing larger than the caller's limit is kept.
#ifndef SYNCITEMFETCH_H
#define SYNCITEMFETCH_H

#include <wx/string.h>

#include <cstddef>

class Backend;
class CVPackage;

enum eSyncItemSource {
    e_syncItemRefused = 0,
    e_syncItemRemote,    // http(s) through the backend client
    e_syncItemPackage,   // a file of the package
    e_syncItemLocalFile, // a file inside the base folder
};

// Where the URL's bytes come from. `where` receives the URL (remote), the
// package file name, or the path below the base folder (percent escapes
// decoded); `reason` says why a URL is refused.
eSyncItemSource ClassifySyncItemUrl(const wxString& url, const wxString& baseDir, bool havePackage, wxString* where,
                                    wxString* reason);

// Reads `relative` below `baseDir` when the resolved file is a regular file
// inside the resolved folder and holds at most `maxBytes` bytes.
bool ReadConfinedFile(const wxString& baseDir, const wxString& relative, size_t maxBytes, unsigned char** bytes,
                      size_t* numBytes, wxString* reason);

// The item's bytes in a new array (delete[] by the caller); false with a
// reason when the URL is refused or the fetch fails.
bool FetchSyncItem(const wxString& url, Backend* backend, const wxString& baseDir, CVPackage* package,
                   size_t maxBytes, unsigned char** bytes, size_t* numBytes, wxString* reason);

#endif
