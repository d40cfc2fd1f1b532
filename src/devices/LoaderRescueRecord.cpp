#include "devices/LoaderRescueRecord.h"

#include "base/CVLog.h"
#include "settings/AppStorage.h"
#include "usbapi.h"

#include <wx/app.h>
#include <wx/stdpaths.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace LoaderRescueRecord {

namespace {

// The serial number in one spelling (the device search folds the case of its
// hex digits too); empty for a text that is no USB serial number.
wxString Canonical(const wxString& serial)
{
    const wxScopedCharBuffer text = serial.utf8_str();
    if (!isPotentiallySerialNumber(text.data()))
        return wxString();
    return serial.Left(8) + serial.Mid(8).Upper();
}

// The user data folder; made only for a write, since reads and removals of
// a record need none when it is missing.
wxString Folder(bool create)
{
    if (create)
        return AppStorage::GetStorageDir();
    return wxAppConsole::GetInstance() ? wxStandardPaths::Get().GetUserDataDir() : wxString();
}

} // namespace

wxString PathFor(const wxString& serial, bool create)
{
    const wxString name = Canonical(serial);
    if (name.empty())
        return wxString();
    const wxString dir = Folder(create);
    return dir.empty() ? wxString() : dir + "/UpdateInProgress-" + name + ".txt";
}

bool Write(const wxString& serial, int productId)
{
    const wxString path = PathFor(serial, true);
    if (path.empty()) {
        CV_LOG_WARNING("cannot record the model of the device %s being updated (product 0x%04X)",
                       static_cast<const char*>(serial.utf8_str()), productId);
        return false;
    }
    // Owner-only from the start, written whole under a temporary name. The
    // file names its headset, so that only that headset's loader takes it.
    const wxString temporary = path + ".tmp";
    const int fd = open(temporary.utf8_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        char text[64];
        const int length = snprintf(text, sizeof text, "0x%04X %s\n", productId,
                                    static_cast<const char*>(Canonical(serial).utf8_str()));
        const bool written = length > 0 && length < static_cast<int>(sizeof text) &&
                             write(fd, text, static_cast<size_t>(length)) == length;
        if (close(fd) == 0 && written && std::rename(temporary.utf8_str(), path.utf8_str()) == 0)
            return true;
        std::remove(temporary.utf8_str());
    }
    CV_LOG_WARNING("cannot record the model of the device being updated (product 0x%04X) in %s", productId,
                   static_cast<const char*>(path.utf8_str()));
    return false;
}

int Find(const wxString& serial)
{
    const wxString path = PathFor(serial);
    if (path.empty())
        return -1;
    FILE* in = fopen(path.utf8_str(), "r");
    if (!in)
        return -1;
    char line[64] = {};
    const bool read = fgets(line, sizeof line, in) != nullptr;
    fclose(in);
    if (!read)
        return -1;
    char* end = nullptr;
    const long id = strtol(line, &end, 0);
    if (end == line || id <= 0 || id >= 0x8000)
        return -1;
    // A record that does not name this very headset is none of its business.
    char owner[32] = {};
    if (sscanf(end, " %31s", owner) != 1 || Canonical(wxString::FromUTF8(owner)) != Canonical(serial))
        return -1;
    return static_cast<int>(id);
}

void Remove(const wxString& serial)
{
    const wxString path = PathFor(serial);
    if (!path.empty())
        std::remove(path.utf8_str());
}

} // namespace LoaderRescueRecord
