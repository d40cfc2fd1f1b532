/*
 * Turns the firmware list answer into three parallel lists, filled in step so that one index names
 * the same firmware in titles, descriptions and locations. An answer whose outcome is not "OK"
 * leaves them empty, and the getters then yield empty texts.
 */
#include "backend/BackendFirmwareChoicesAvailableResponse.h"

#include <tinyxml.h>

BackendFirmwareChoicesAvailableResponse::BackendFirmwareChoicesAvailableResponse(const TiXmlDocument* document)
{
    // Called from this constructor because a virtual call reaches the override below only once
    // this class's part exists.
    Init(document);
}

BackendFirmwareChoicesAvailableResponse::~BackendFirmwareChoicesAvailableResponse() = default;

wxString BackendFirmwareChoicesAvailableResponse::At(const std::vector<wxString>& list, unsigned int index)
{
    return index < list.size() ? list[index] : wxString();
}

wxString BackendFirmwareChoicesAvailableResponse::GetTitle(unsigned int index) const
{
    return At(m_titles, index);
}

wxString BackendFirmwareChoicesAvailableResponse::GetDescription(unsigned int index) const
{
    return At(m_descriptions, index);
}

wxString BackendFirmwareChoicesAvailableResponse::GetLocationUrl(unsigned int index) const
{
    return At(m_locations, index);
}

void BackendFirmwareChoicesAvailableResponse::InitFromRootElem(const TiXmlElement& root)
{
    if (GetChildElementText(&root, "response") != "OK")
        return;
    // Each pass appends to all three lists, even an empty text, or later indexes would drift
    // apart.
    for (const TiXmlElement* app = root.FirstChildElement("app"); app; app = app->NextSiblingElement("app")) {
        m_titles.push_back(GetChildElementText(app, "title"));
        m_descriptions.push_back(GetChildElementText(app, "description"));
        m_locations.push_back(GetChildElementText(app, "location"));
    }
}
