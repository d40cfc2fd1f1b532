// Thread naming on Linux: pthread_setname_np takes at most 15 bytes (plus the
// terminator) and refuses longer names with ERANGE, so long names are
// shortened by a fixed rule that keeps them recognisable.
#include "base/CVUtils.h"

#include "base/CVLog.h"

#include <pthread.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const size_t kMaxThreadName = 15;

std::string ShortThreadName(const char *name)
{
    std::string shortName(name);
    if (shortName.size() <= kMaxThreadName)
        return shortName;

    // "Device poll thread" says no more than "Device poll".
    const char *suffix = " thread";
    size_t suffixLength = std::strlen(suffix);
    if (shortName.size() > suffixLength) {
        size_t at = shortName.size() - suffixLength;
        bool matches = true;
        for (size_t i = 0; i < suffixLength; ++i)
            if (std::tolower((unsigned char)shortName[at + i]) != suffix[i])
                matches = false;
        if (matches)
            shortName.erase(at);
    }

    if (shortName.size() > kMaxThreadName) {
        size_t cut = kMaxThreadName;
        // Never split a UTF-8 sequence: back up over continuation bytes.
        while (cut > 0 && ((unsigned char)shortName[cut] & 0xC0) == 0x80)
            --cut;
        shortName.erase(cut);
    }
    while (!shortName.empty() && shortName.back() == ' ')
        shortName.pop_back();
    return shortName;
}

}  // namespace

void CVUtils_ChangeCurrentThreadName(const char *name)
{
    if (!name)
        return;
    std::string shortName = ShortThreadName(name);
    int rc = pthread_setname_np(pthread_self(), shortName.c_str());
    if (rc != 0)
        CV_LOG_WARNING("cannot name thread \"%s\": %s", shortName.c_str(), std::strerror(rc));
}
