/*
 * Copies the reply's child elements into the members that the getters return; the update flag is
 * set only when response is exactly UPDATE.
 */
#include "backend/BackendCheckAppUpdateResponse.h"

BackendCheckAppUpdateResponse::BackendCheckAppUpdateResponse(const TiXmlDocument* document)
{
    // Called here, not in the base constructor, where virtual calls would miss this class.
    Init(document);
}

BackendCheckAppUpdateResponse::~BackendCheckAppUpdateResponse() = default;

void BackendCheckAppUpdateResponse::InitFromRootElem(const TiXmlElement& root)
{
    m_available = GetChildElementText(&root, "response") == "UPDATE";
    m_message = GetChildElementText(&root, "message");
    m_version = GetChildElementText(&root, "dashboard_app_version");
    m_releaseDate = GetChildElementText(&root, "dashboard_release_date");
    m_locationUrl = GetChildElementText(&root, "dashboard_location_url");
}
