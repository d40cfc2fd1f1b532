// Any text read as a settings document (through the nesting check that
// settings files and backend replies pass) and applied to a simulated
// headset of one of the product profiles: the profile whose friendly name
// the document carries ("Corvane Fennick"), else one picked by the input's
// bytes. Nothing may crash, leak or read out of bounds; no backend and no
// package are given, so nothing is downloaded. Each input meets a headset
// as its firmware left it.
#include "ProductProfiles.h"
#include "base/CVLog.h"
#include "base/XmlParse.h"
#include "devices/CVDevice.h"
#include "usb/CVUSBConnection.h"
#include "usbapi_log.h"
#include "usbsim.h"

#include <tinyxml.h>
#include <wx/init.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Headset {
    usbsim::Device* sim = nullptr;
    CVObjPtr<CVUSBConnection> connection;
    CVObjPtr<CVDevice> device;
};

std::string flashFile;

void quiet(void*, UsbApiLogLevel, const char*, int, const char*) {}

// A headset of the profile as its firmware left it, on the bus.
void plug(usbsim::Bus& bus, const profiles::Profile& p, Headset& h)
{
    const char* serial = "Corvane_00025B0A1B40";
    const usbsim::Personality personality = p.name == "Dobbin" ? usbsim::dongle(serial)
                                            : p.serialFlash    ? usbsim::hidBulkHeadset(p.hidProductId, serial)
                                                               : usbsim::hidReportsHeadset(p.hidProductId, serial);
    h.sim = &bus.add(personality, usbsim::Mode::HCI);
    usbsim::PsStore& ps = h.sim->model<usbsim::BccmdModel>()->ps(*h.sim);
    for (const auto& k : p.keys)
        ps.set(k.first, k.second);
    for (const auto& k : profiles::identityKeys(p, serial))
        ps.set(k.first, k.second);
    for (const auto& f : p.flashFiles)
        h.sim->store().set("sffile." + f.first, f.second);
    h.connection = CVObjPtr<CVUSBConnection>(
        new CVUSBConnection(nullptr, nullptr, nullptr, p.vendorId, 0x8000, serial, h.sim->portPath()));
    h.device =
        CVObjPtr<CVDevice>(new CVDevice(p.vendorId, 0x8000, CVDevice::e_modeHCI, serial, nullptr, h.connection.get()));
    if (p.name == "Brackley")
        h.device->SetSimSerFlash(wxString::FromUTF8(flashFile.c_str()));
}

size_t pickProfile(const TiXmlDocument& document, const uint8_t* data, size_t size)
{
    const std::vector<profiles::Profile>& all = profiles::all();
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* name = root ? root->FirstChildElement("Name") : nullptr;
    const char* text = name ? name->GetText() : nullptr;
    if (text)
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].friendlyName == text)
                return i;
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += data[i];
    return sum % all.size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static wxInitializer toolkit;
    static std::FILE* nowhere = std::fopen("/dev/null", "w");
    CVLogSetStream(nowhere);
    CVLogSetLevel(CVLogLevel::Error);
    UsbApiSetLogSink(quiet, nullptr);
    char pattern[] = "/tmp/settings_reader_fuzz.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0)
        close(fd);
    flashFile = pattern;
    std::atexit([] { unlink(flashFile.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<TiXmlDocument> document(XmlParseDocument(reinterpret_cast<const char*>(data), size));
    if (!document)
        return 0;
    // A bus of its own for each input: the simulator keeps every handle it
    // ever opened, which would slow every later input down.
    usbsim::Bus bus;
    UsbClockSet(bus.usbClock());
    {
        Headset h;
        plug(bus, profiles::all()[pickProfile(*document, data, size)], h);
        wxString error;
        h.device->LoadSettingsXML(*document, nullptr, wxString(), nullptr, nullptr, error);
        // The document the headset now gives must build as well.
        delete h.device->GetSettingsXML(false);
    }
    UsbClockSet(nullptr);
    return 0;
}
