// Firmware packages come from the user's disk and from downloads: opening
// one and reading its files must never crash, leak or return more than the
// entry cap, whatever the archive holds.
#include "net/CVPackage.h"

#include <tinyxml.h>
#include <wx/init.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static wxInitializer init;
    TiXmlBase::SetCondenseWhiteSpace(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CVPackage package;
    if (!package.Open(data, static_cast<unsigned int>(size)))
        return 0;
    package.GetTarget();
    unsigned int numBytes = 0;
    std::unique_ptr<unsigned char[]> dfu(package.GetDFUdata(&numBytes));
    if (numBytes > CVPackage::kMaxEntryBytes || (!dfu && numBytes != 0))
        std::abort();
    std::unique_ptr<TiXmlDocument> settings(package.GetDeviceSettingsDoc());
    for (const char* name : {"CvzManifest.xml", "a", "a/b", "../a", ""}) {
        std::unique_ptr<unsigned char[]> bytes(package.GetBuffer(&numBytes, name));
        if (numBytes > CVPackage::kMaxEntryBytes || (!bytes && numBytes != 0))
            std::abort();
        std::unique_ptr<TiXmlDocument> doc(package.GetXmlDoc(name));
    }
    return 0;
}
