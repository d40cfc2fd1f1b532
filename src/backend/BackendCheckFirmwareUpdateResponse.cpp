/*
 * Turns one firmware reply into plain fields, so that the getters only hand back stored values.
 */
#include "backend/BackendCheckFirmwareUpdateResponse.h"

BackendCheckFirmwareUpdateResponse::BackendCheckFirmwareUpdateResponse(const TiXmlDocument* document)
{
    Init(document);
}

BackendCheckFirmwareUpdateResponse::~BackendCheckFirmwareUpdateResponse() = default;

void BackendCheckFirmwareUpdateResponse::InitFromRootElem(const TiXmlElement& root)
{
    // An exact, case-sensitive match: "update" or any other text leaves the flag false.
    m_available = GetChildElementText(&root, "response") == "UPDATE";
    m_message = GetChildElementText(&root, "message");
    m_version = GetChildElementText(&root, "firmware_version");
    m_releaseDate = GetChildElementText(&root, "firmware_release_date");
    m_locationUrl = GetChildElementText(&root, "firmware_location_url");
}
