/*
 * Reads the error reason of a backend reply with TinyXML and passes the root element on to the
 * subclass; null at any step of a lookup ends as an empty string.
 */
#include "backend/BackendResponse.h"

#include <tinyxml.h>

const char* const BackendResponse::kRootElement = "CVRPC";

BackendResponse::~BackendResponse() = default;

bool BackendResponse::IsErrorReasonBadSession() const
{
    return m_errorReason == "No Session" || m_errorReason == "Invalid Session";
}

wxString BackendResponse::GetChildElementText(const TiXmlElement* parent, const char* name)
{
    if (!parent || !name)
        return wxString();
    const TiXmlElement* child = parent->FirstChildElement(name);
    const char* text = child ? child->GetText() : nullptr;
    return text ? wxString::FromUTF8(text) : wxString();
}

void BackendResponse::Init(const TiXmlDocument* document)
{
    if (!document)
        return;
    const TiXmlElement* root = document->RootElement();
    if (!root || root->ValueStr() != kRootElement)
        return;
    m_errorReason = GetChildElementText(root, "ErrorReason");
    // This call is pure virtual here, so Init has to run from the subclass constructor's body,
    // where the subclass's override is already in place.
    InitFromRootElem(*root);
}
