/*
 * Keeps the downloaded settings element and its sync token from an answer marked "OK"; otherwise
 * both stay unset. The element name must be stored before Init runs, since parsing uses it to find
 * the element.
 */
#include "backend/BackendGetDeviceSettingsResponse.h"

#include <tinyxml.h>

BackendGetDeviceSettingsResponse::BackendGetDeviceSettingsResponse(const TiXmlDocument* document,
                                                                   const wxString& elementName)
    : m_elementName(elementName)
{
    Init(document);
}

BackendGetDeviceSettingsResponse::~BackendGetDeviceSettingsResponse() = default;

void BackendGetDeviceSettingsResponse::InitFromRootElem(const TiXmlElement& root)
{
    if (GetChildElementText(&root, "response") != "OK")
        return;
    const std::string name = m_elementName.ToStdString(wxConvUTF8);
    if (const TiXmlElement* settings = root.FirstChildElement(name)) {
        // A deep copy is needed because the caller's document is freed once the reply is built.
        TiXmlNode* copy = settings->Clone();
        m_settings.reset(copy ? copy->ToElement() : nullptr);
    }
    // The element must exist and hold text; otherwise the token stays empty.
    const wxString token = GetChildElementText(&root, "timestamp");
    if (!token.empty())
        m_syncToken = token;
}
