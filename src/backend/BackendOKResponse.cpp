/*
 * Reduces the answer to one flag, which stays false unless parsing finds the exact "OK".
 */
#include "backend/BackendOKResponse.h"

BackendOKResponse::BackendOKResponse(const TiXmlDocument* document)
{
    Init(document);
}

BackendOKResponse::~BackendOKResponse() = default;

void BackendOKResponse::InitFromRootElem(const TiXmlElement& root)
{
    m_ok = GetChildElementText(&root, "response") == "OK";
}
