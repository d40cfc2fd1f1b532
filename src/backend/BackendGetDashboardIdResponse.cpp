/*
 * Stores the text of the answer's "id" element without looking at "response", so a refused request
 * can still deliver an id.
 */
#include "backend/BackendGetDashboardIdResponse.h"

BackendGetDashboardIdResponse::BackendGetDashboardIdResponse(const TiXmlDocument* document)
{
    Init(document);
}

BackendGetDashboardIdResponse::~BackendGetDashboardIdResponse() = default;

void BackendGetDashboardIdResponse::InitFromRootElem(const TiXmlElement& root)
{
    m_dashboardId = GetChildElementText(&root, "id");
}
