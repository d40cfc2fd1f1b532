// Backend replies come from the network: any body, parsed as the reply rule
// parses it and read by every reply class, must never crash, leak or hang.
#include "backend/BackendReplies.h"
#include "base/XmlParse.h"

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
    std::unique_ptr<TiXmlDocument> document(XmlParseDocument(reinterpret_cast<const char*>(data), size));
    if (!document)
        return 0;
    const TiXmlDocument* d = document.get();

    BackendOKResponse ok(d);
    if (ok.IsErrorReasonBadSession() && ok.GetErrorReason() != "No Session" &&
        ok.GetErrorReason() != "Invalid Session")
        std::abort();
    BackendGetConfigurationResponse configuration(d);
    configuration.GetAppCheckDays();
    configuration.GetFirmwareCheckDays();
    BackendCheckFirmwareUpdateResponse firmware(d);
    firmware.GetFirmwareLocationUrl();
    BackendCheckAppUpdateResponse app(d);
    app.GetAppLocationUrl();
    BackendFirmwareChoicesAvailableResponse choices(d);
    for (unsigned int i = 0; i <= choices.GetNumChoices(); ++i) {
        choices.GetTitle(i);
        choices.GetDescription(i);
        choices.GetLocationUrl(i);
    }
    if (!choices.GetTitle(choices.GetNumChoices()).empty())
        std::abort();
    BackendGetDashboardIdResponse id(d);
    id.GetDashboardId();

    // The settings copy must outlive the document it came from.
    std::unique_ptr<BackendGetDeviceSettingsResponse> settings(new BackendGetDeviceSettingsResponse(d, "CVSettings"));
    std::unique_ptr<BackendGetDeviceSettingsResponse> phonebook(new BackendGetDeviceSettingsResponse(d, "PhoneBook"));
    document.reset();
    for (auto* reply : {settings.get(), phonebook.get()}) {
        if (const TiXmlElement* element = reply->GetDeviceSettings()) {
            TiXmlPrinter printer;
            printer.SetStreamPrinting();
            element->Accept(&printer);
        }
        reply->GetSyncToken();
    }
    return 0;
}
