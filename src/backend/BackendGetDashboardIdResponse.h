// Reply to the dashboard-id request: the id the backend gives this
// installation, whatever the outcome word says.
#ifndef BACKENDGETDASHBOARDIDRESPONSE_H
#define BACKENDGETDASHBOARDIDRESPONSE_H

#include "backend/BackendResponse.h"

class BackendGetDashboardIdResponse : public BackendResponse {
public:
    explicit BackendGetDashboardIdResponse(const TiXmlDocument* document);
    ~BackendGetDashboardIdResponse() override;

    const wxString& GetDashboardId() const { return m_dashboardId; }

protected:
    void InitFromRootElem(const TiXmlElement& root) override;

private:
    wxString m_dashboardId;
};

#endif
