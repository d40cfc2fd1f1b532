// PSR text from outside (a file named on the command line, a package): the
// reader must never crash, and whatever it keeps must survive writing and
// reading back unchanged, with nothing reported as ignored.
#include "usb/CVPSKeyInfoList.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wxString text(reinterpret_cast<const char*>(data), wxConvISO8859_1, size);
    CVPSKeyInfoList list(text);
    for (const auto& ignored : list.GetIgnoredLines())
        if (ignored.lineNumber == 0 || ignored.Describe().empty())
            std::abort();

    bool anyError = true;
    CVPSKeyInfoList back(list.GetPSRFormat(nullptr, &anyError));
    if (anyError || back.GetListSize() != list.GetListSize() || !back.GetIgnoredLines().empty())
        std::abort();
    for (unsigned int i = 0; i < list.GetListSize(); ++i) {
        const CVPSKeyInfo* a = list.GetElement(i);
        const CVPSKeyInfo* b = back.GetElement(i);
        if (a->GetAddress() > 0xFFFF || a->GetAddress() != b->GetAddress() ||
            a->GetNumBytes() != b->GetNumBytes() ||
            (a->GetNumBytes() && std::memcmp(a->GetData(), b->GetData(), a->GetNumBytes()) != 0))
            std::abort();
    }
    return 0;
}
