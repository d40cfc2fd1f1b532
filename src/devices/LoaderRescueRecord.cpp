#include "devices/LoaderRescueRecord.h"

#include "base/CVLog.h"
#include "settings/AppStorage.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace LoaderRescueRecord {

wxString PathFor(const wxString& key)
{
    const wxString dir = AppStorage::GetStorageDir();
    if (dir.empty() || key.empty())
        return wxString();
    wxString name;
    for (wxUniChar c : key)
        name += (c.IsAscii() && (isalnum(static_cast<int>(c.GetValue())) || c == '_' || c == '-')) ? c : wxUniChar('_');
    return dir + "/UpdateInProgress-" + name + ".txt";
}

bool Write(const std::vector<wxString>& keys, int productId)
{
    bool kept = false;
    for (const wxString& key : keys) {
        const wxString path = PathFor(key);
        if (path.empty())
            continue;
        // Owner-only from the start, written whole under a temporary name.
        const wxString temporary = path + ".tmp";
        const int fd = open(temporary.utf8_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            continue;
        char text[16];
        const int length = snprintf(text, sizeof text, "0x%04X\n", productId);
        const bool written = length > 0 && write(fd, text, static_cast<size_t>(length)) == length;
        if (close(fd) == 0 && written && std::rename(temporary.utf8_str(), path.utf8_str()) == 0)
            kept = true;
        else
            std::remove(temporary.utf8_str());
    }
    if (!kept)
        CV_LOG_WARNING("cannot record the model of the device being updated (product 0x%04X)", productId);
    return kept;
}

int Find(const std::vector<wxString>& keys)
{
    for (const wxString& key : keys) {
        const wxString path = PathFor(key);
        if (path.empty())
            continue;
        FILE* in = fopen(path.utf8_str(), "r");
        if (!in)
            continue;
        char line[32] = {};
        const bool read = fgets(line, sizeof line, in) != nullptr;
        fclose(in);
        char* end = nullptr;
        const long id = read ? strtol(line, &end, 0) : -1;
        if (read && end != line && id > 0 && id < 0x8000)
            return static_cast<int>(id);
    }
    return -1;
}

void Remove(const std::vector<wxString>& keys)
{
    for (const wxString& key : keys) {
        const wxString path = PathFor(key);
        if (!path.empty())
            std::remove(path.utf8_str());
    }
}

} // namespace LoaderRescueRecord
