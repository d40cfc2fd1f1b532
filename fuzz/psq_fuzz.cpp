// PSQ text from outside names the keys of a dump: any PSQ text must leave
// the written dump readable as exactly the same keys.
#include "usb/CVPSKeyInfoList.h"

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

    // The dump names each key exactly as a lookup of that key does.
    wxString written = dump.GetPSRFormat(&psq, nullptr);
    wxString expected;
    for (unsigned int i = 0; i < dump.GetListSize(); ++i) {
        const CVPSKeyInfo* r = dump.GetElement(i);
        expected += wxS("// ") + dump.GetKeyNameFromAddress(r->GetAddress(), &psq) + wxS("\n");
        if (r->GetError())
            expected += wxS("// ") + wxString(r->GetError()) + wxS("\n// ");
        expected += wxString::Format(wxS("&%04x ="), r->GetAddress());
        for (unsigned int b = 0; b < r->GetNumBytes(); ++b)
            expected += wxString::Format(b % 2 ? wxS("%02x") : wxS(" %02x"), r->GetData()[b]);
        expected += wxS("\n");
    }
    if (written != expected)
        std::abort();

    CVPSKeyInfoList back(written);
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
