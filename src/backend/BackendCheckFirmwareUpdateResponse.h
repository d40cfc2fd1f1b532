// Reply to the firmware-update check of one device: whether a newer firmware
// is offered, and its version, release date and download address.
#ifndef BACKENDCHECKFIRMWAREUPDATERESPONSE_H
#define BACKENDCHECKFIRMWAREUPDATERESPONSE_H

#include "backend/BackendResponse.h"

class BackendCheckFirmwareUpdateResponse : public BackendResponse {
public:
    explicit BackendCheckFirmwareUpdateResponse(const TiXmlDocument* document);
    ~BackendCheckFirmwareUpdateResponse() override;

    bool IsFirmwareUpdateAvailable() const { return m_available; }
    const wxString& GetUserMessage() const { return m_message; }
    const wxString& GetFirmwareVersion() const { return m_version; }
    const wxString& GetFirmwareReleaseDate() const { return m_releaseDate; }
    const wxString& GetFirmwareLocationUrl() const { return m_locationUrl; }

protected:
    void InitFromRootElem(const TiXmlElement& root) override;

private:
    bool m_available = false;
    wxString m_message;
    wxString m_version;
    wxString m_releaseDate;
    wxString m_locationUrl;
};

#endif
