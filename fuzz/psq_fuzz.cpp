// PSQ text from outside names the keys of a dump: any PSQ text must leave
// the written dump readable as exactly the same keys.
#include "CVPSKeyInfoList.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wxString psq(reinterpret_cast<const char*>(data), wxConvISO8859_1, size);

    static const unsigned int kKeys[] = {0x0001, 0x0108, 0x028a, 0x0292, 0x25e6, 0xffff};
    const unsigned char value[] = {0x00, 0x12, 0x34, 0x56, 0x78};
    CVPSKeyInfoList dump;
    for (unsigned int i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i)
        dump.Append(new CVPSKeyInfo(kKeys[i], i % 6, value));
    dump.Append(new CVPSKeyInfo(0x02be, "read failed"));

    // A key number taken from the input reaches the "?" line matching too.
    unsigned int probe = size >= 2 ? (data[0] << 8 | data[1]) : 0;
    (void)dump.GetKeyNameFromAddress(probe, &psq);

    CVPSKeyInfoList back(dump.GetPSRFormat(&psq, nullptr));
    if (back.GetListSize() != dump.GetListSize() - 1 || !back.GetIgnoredLines().empty())
        std::abort();
    for (unsigned int i = 0; i < back.GetListSize(); ++i) {
        const CVPSKeyInfo* a = dump.GetElement(i);
        const CVPSKeyInfo* b = back.GetElement(i);
        if (a->GetAddress() != b->GetAddress() || a->GetNumBytes() != b->GetNumBytes() ||
            (a->GetNumBytes() && std::memcmp(a->GetData(), b->GetData(), a->GetNumBytes()) != 0))
            std::abort();
    }
    return 0;
}
