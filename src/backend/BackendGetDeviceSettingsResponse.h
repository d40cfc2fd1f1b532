// Reply to a settings or app-settings download: a copy of the settings
// element the request names ("CVSettings" for device settings, "PhoneBook"
// for the phonebook app) and the sync token the backend gives with it.
#ifndef BACKENDGETDEVICESETTINGSRESPONSE_H
#define BACKENDGETDEVICESETTINGSRESPONSE_H

#include "backend/BackendResponse.h"

#include <memory>

class BackendGetDeviceSettingsResponse : public BackendResponse {
public:
    BackendGetDeviceSettingsResponse(const TiXmlDocument* document, const wxString& elementName);
    ~BackendGetDeviceSettingsResponse() override;

    const wxString& GetElementName() const { return m_elementName; }
    // The reply's own copy of the settings element, valid while the reply
    // lives; null when the reply was not OK or carried no such element.
    TiXmlElement* GetDeviceSettings() const { return m_settings.get(); }
    const wxString& GetSyncToken() const { return m_syncToken; }

protected:
    void InitFromRootElem(const TiXmlElement& root) override;

private:
    wxString m_elementName;
    std::unique_ptr<TiXmlElement> m_settings;
    wxString m_syncToken;
};

#endif
