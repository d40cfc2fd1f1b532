// Settings documents as files: read within a size limit and through the
// nesting check of XML from outside, written whole and readable by the
// owner only (the documents carry Bluetooth link keys).
#include "devices/CVDevice.h"

#include "base/AtomicFile.h"
#include "base/CVLog.h"
#include "base/XmlParse.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A full document with the container listing of a well-filled flash is a
// few hundred kilobytes at most.
const size_t CVDevice::kMaxSettingsDocumentBytes = 4u << 20;

TiXmlDocument* CVDevice::ReadSettingsDocumentFile(const wxString& path, wxString& error)
{
    const std::string name(path.utf8_str());
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error += wxString::Format("Cannot open the settings file %s: %s", path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error += wxString::Format("The settings file %s is not a regular file", path);
        return nullptr;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxSettingsDocumentBytes) {
        close(fd);
        error += wxString::Format("The settings file %s is too large (%llu bytes, at most %zu)", path,
                                  static_cast<unsigned long long>(st.st_size), kMaxSettingsDocumentBytes);
        return nullptr;
    }
    // Read at most one byte past the limit, so a file that grows meanwhile
    // is still caught.
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            error += wxString::Format("Cannot read the settings file %s: %s", path, strerror(err));
            return nullptr;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxSettingsDocumentBytes) {
            close(fd);
            error += wxString::Format("The settings file %s is too large (more than %zu bytes)", path,
                                      kMaxSettingsDocumentBytes);
            return nullptr;
        }
    }
    close(fd);
    if (XmlNestingDepth(text.data(), text.size()) > kXmlMaxNestingDepth) {
        error += wxString::Format("The settings file %s is nested too deeply", path);
        return nullptr;
    }
    TiXmlDocument* document = XmlParseDocument(text.data(), text.size());
    if (!document) {
        error += wxString::Format("The settings file %s is not a valid XML document", path);
        return nullptr;
    }
    if (!document->RootElement()) {
        delete document;
        error += wxString::Format("The settings file %s holds no root element", path);
        return nullptr;
    }
    return document;
}

bool CVDevice::WriteSettingsDocumentFile(const TiXmlDocument& document, const wxString& path, wxString& error)
{
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    document.Accept(&printer);
    if (!AtomicFile_Write(std::string(path.utf8_str()), printer.Str(), 0600)) {
        error += wxString::Format("Cannot write the settings file %s", path);
        CV_LOG_ERROR("Cannot write the settings file %s", static_cast<const char*>(path.utf8_str()));
        return false;
    }
    return true;
}
