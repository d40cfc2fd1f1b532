/*
 * Turns one item URL into bytes in memory, or into false and a reason. FetchSyncItem first has
 * ClassifySyncItemUrl sort the URL by its text alone, then takes the matching path: a download
 * through the backend client, a buffer out of the package, or ReadConfinedFile below the base
 * folder. Local names are checked as text by IsPlainRelativePath, and names of files on disk once
 * more by comparing resolved paths. The output pointers are written only on success, and the array
 * then belongs to the caller.
 */
#include "sync/SyncItemFetch.h"

#include "net/Backend.h"
#include "net/CVPackage.h"
#include "base/CVUtils.h"

#include <wx/tokenzr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kFilePrefix[] = "file://";
const char kLocalPrefix[] = "file://PWD_REPLACE/";

// Percent escapes decoded, as a file URL reader does; false on a broken
// escape or an escaped NUL.
bool PercentDecode(const std::string& in, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        // Two characters must follow the sign: for "%41" index 0 + 2 is below the size 3, while a
        // trailing "%4" is refused.
        if (i + 2 >= in.size())
            return false;
        int hi = CVUtils_HexDigitValue(in[i + 1]), lo = CVUtils_HexDigitValue(in[i + 2]);
        // An escaped NUL is refused because the caller reads the result through c_str(), which
        // would cut the name there.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        *out += (char)(hi * 16 + lo);
        // For "%41" the digits 4 and 1 gave 65, an "A"; these two steps plus the loop's own land
        // behind the escape.
        i += 2;
    }
    return true;
}

// A relative path that stays below its starting point as written: not
// empty, not absolute, no "." or ".." component, no empty component.
bool IsPlainRelativePath(const wxString& path)
{
    if (path.empty() || path[0] == '/' || path.find('\\') != wxString::npos)
        return false;
    // Empty tokens are kept so that "a//b" and "a/" show up as an empty component; the default
    // mode would hide them.
    wxStringTokenizer parts(path, "/", wxTOKEN_RET_EMPTY_ALL);
    while (parts.HasMoreTokens()) {
        wxString part = parts.GetNextToken();
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    return true;
}

bool HasScheme(const wxString& url, const char* scheme)
{
    size_t n = strlen(scheme);
    return url.length() > n && url.Left(n).Lower() == scheme;
}

// An empty result means the path could not be resolved, for instance because it does not exist.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

eSyncItemSource ClassifySyncItemUrl(const wxString& url, const wxString& baseDir, bool havePackage, wxString* where,
                                    wxString* reason)
{
    wxString ignored;
    wxString& why = reason ? *reason : ignored;
    if (url.StartsWith(kFilePrefix)) {
        if (!havePackage && baseDir.empty()) {
            why = "a local file without a package or a folder of the description";
            return e_syncItemRefused;
        }
        if (!url.StartsWith(kLocalPrefix)) {
            why = "a local file not named relative to the package or the description's folder";
            return e_syncItemRefused;
        }
        wxString rest = url;
        rest.Replace(kLocalPrefix, "");
        // Only names of files on disk are decoded; a package file name is passed on as written.
        std::string decoded;
        if (!havePackage && !PercentDecode(std::string(rest.utf8_str()), &decoded)) {
            why = "a broken escape in a local file name";
            return e_syncItemRefused;
        }
        // Decoding comes before the path check, so "%2e%2e/x" is judged as "../x" and refused.
        // Bytes that are not valid UTF-8 convert to an empty string, which the check refuses too.
        wxString path = havePackage ? rest : wxString::FromUTF8(decoded.c_str());
        if (!IsPlainRelativePath(path)) {
            why = "a local file name that leaves its folder";
            return e_syncItemRefused;
        }
        if (where)
            *where = path;
        return havePackage ? e_syncItemPackage : e_syncItemLocalFile;
    }
    if (HasScheme(url, "http://") || HasScheme(url, "https://")) {
        if (where)
            *where = url;
        return e_syncItemRemote;
    }
    why = "not an http or https URL";
    return e_syncItemRefused;
}

bool ReadConfinedFile(const wxString& baseDir, const wxString& relative, size_t maxBytes, unsigned char** bytes,
                      size_t* numBytes, wxString* reason)
{
    wxString ignored;
    wxString& why = reason ? *reason : ignored;
    std::string base = RealPath(std::string(baseDir.utf8_str()));
    if (base.empty()) {
        why = "the description's folder does not exist";
        return false;
    }
    std::string path = RealPath(base + "/" + std::string(relative.utf8_str()));
    if (path.empty()) {
        why = "no such file";
        return false;
    }
    // The closing slash keeps siblings out: with base "/data/app", "/data/app2/x" does not start
    // with "/data/app/". The root already ends in a slash, and a second one would match no
    // resolved path.
    std::string inside = base == "/" ? base : base + "/";
    if (path.compare(0, inside.size(), inside) != 0) {
        why = "the file lies outside the description's folder";
        return false;
    }
    // The path is already resolved, so its last component should not be a link; if it has become
    // one since, the open fails.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = wxString::Format("cannot open the file (%s)", strerror(errno));
        return false;
    }
    struct stat st;
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = "not a regular file";
        return false;
    }
    if ((unsigned long long)st.st_size > maxBytes) {
        close(fd);
        why = "the file is larger than the flash";
        return false;
    }
    size_t size = (size_t)st.st_size;
    // At least one byte is allocated so that an empty file still yields an array. A failed
    // allocation gives null, which skips the loop and is reported after the close.
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[size ? size : 1]);
    size_t got = 0;
    // A single read may deliver less than asked, so reading goes on until the size is reached. A
    // file that shrank meanwhile ends the loop early and fails the length test.
    while (data && got < size) {
        ssize_t n = read(fd, data.get() + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (!data || got != size) {
        why = "reading the file failed";
        return false;
    }
    *bytes = data.release();
    *numBytes = size;
    return true;
}

bool FetchSyncItem(const wxString& url, Backend* backend, const wxString& baseDir, CVPackage* package,
                   size_t maxBytes, unsigned char** bytes, size_t* numBytes, wxString* reason)
{
    wxString ignored;
    wxString& why = reason ? *reason : ignored;
    if (!bytes || !numBytes)
        return false;
    wxString where;
    // A package takes precedence: when one is given, local names are looked up there and baseDir
    // is not used.
    switch (ClassifySyncItemUrl(url, baseDir, package != nullptr, &where, &why)) {
    case e_syncItemRemote: {
        if (!backend) {
            why = "no backend client";
            return false;
        }
        // Switched off, the client fails every transfer without a word.
        if (!Backend::IsEnabled()) {
            why = "the backend client is switched off";
            return false;
        }
        unsigned char* data = nullptr;
        size_t length = 0;
        wxString error;
        if (!backend->DownloadToBuffer(where, data, length, maxBytes, &error)) {
            if (error.empty())
                error = "the download failed";
            why = error;
            return false;
        }
        *bytes = data;
        *numBytes = length;
        return true;
    }
    case e_syncItemPackage: {
        unsigned int length = 0;
        unsigned char* data = package->GetBuffer(&length, where);
        if (!data) {
            why = "no such file in the package";
            return false;
        }
        // The package hands over the whole buffer before its length is known, so one that is too
        // large has to be freed here.
        if (length > maxBytes) {
            delete[] data;
            why = "the file is larger than the flash";
            return false;
        }
        *bytes = data;
        *numBytes = length;
        return true;
    }
    case e_syncItemLocalFile:
        return ReadConfinedFile(baseDir, where, maxBytes, bytes, numBytes, &why);
    // The classification has already stored the reason.
    case e_syncItemRefused:
        break;
    }
    return false;
}
