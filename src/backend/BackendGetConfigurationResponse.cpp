/*
 * Reads the two check intervals from the configuration answer, with a strict number parser that
 * follows no locale.
 */
#include "backend/BackendGetConfigurationResponse.h"

#include <charconv>
#include <cmath>
#include <string>

BackendGetConfigurationResponse::BackendGetConfigurationResponse(const TiXmlDocument* document)
{
    Init(document);
}

BackendGetConfigurationResponse::~BackendGetConfigurationResponse() = default;

bool BackendGetConfigurationResponse::ParseDays(const wxString& text, float* value)
{
    // from_chars follows no locale: a decimal comma language still reads "0.5".
    const std::string bytes = text.ToStdString(wxConvUTF8);
    if (bytes.empty() || !value)
        return false;
    float parsed = 0;
    const char* end = bytes.data() + bytes.size();
    const auto result = std::from_chars(bytes.data(), end, parsed, std::chars_format::general);
    // "7 days" fails because parsing stops at the blank, before the end; "inf" parses in full, so
    // only the finite test rejects it.
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

void BackendGetConfigurationResponse::InitFromRootElem(const TiXmlElement& root)
{
    // The results can be ignored: a text that fails to parse leaves its field at 0.
    ParseDays(GetChildElementText(&root, "dashboard_update_check_freq"), &m_appCheckDays);
    ParseDays(GetChildElementText(&root, "firmware_update_check_freq"), &m_firmwareCheckDays);
}
