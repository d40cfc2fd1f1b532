// Reply to the configuration request: how many days lie between two
// application-update checks and between two firmware-update checks.
#ifndef BACKENDGETCONFIGURATIONRESPONSE_H
#define BACKENDGETCONFIGURATIONRESPONSE_H

#include "backend/BackendResponse.h"

class BackendGetConfigurationResponse : public BackendResponse {
public:
    explicit BackendGetConfigurationResponse(const TiXmlDocument* document);
    ~BackendGetConfigurationResponse() override;

    float GetAppCheckDays() const { return m_appCheckDays; }
    float GetFirmwareCheckDays() const { return m_firmwareCheckDays; }

    // Reads `text` as a decimal number ("0.5", "7", "1e-1") whatever the
    // process's language; false (and `value` unchanged) unless the whole
    // text is one finite number.
    static bool ParseDays(const wxString& text, float* value);

protected:
    void InitFromRootElem(const TiXmlElement& root) override;

private:
    float m_appCheckDays = 0;
    float m_firmwareCheckDays = 0;
};

#endif
