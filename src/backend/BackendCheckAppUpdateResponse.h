// Reply to the application-update check: whether a newer application is
// offered, and its version, release date and download address.
#ifndef BACKENDCHECKAPPUPDATERESPONSE_H
#define BACKENDCHECKAPPUPDATERESPONSE_H

#include "backend/BackendResponse.h"

class BackendCheckAppUpdateResponse : public BackendResponse {
public:
    explicit BackendCheckAppUpdateResponse(const TiXmlDocument* document);
    ~BackendCheckAppUpdateResponse() override;

    bool IsAppUpdateAvailable() const { return m_available; }
    const wxString& GetUserMessage() const { return m_message; }
    const wxString& GetAppVersion() const { return m_version; }
    const wxString& GetAppReleaseDate() const { return m_releaseDate; }
    const wxString& GetAppLocationUrl() const { return m_locationUrl; }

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
