// Reply to the firmware store's list for a hardware version: one entry per
// downloadable firmware, with its title, description and download address.
#ifndef BACKENDFIRMWARECHOICESAVAILABLERESPONSE_H
#define BACKENDFIRMWARECHOICESAVAILABLERESPONSE_H

#include "backend/BackendResponse.h"

#include <vector>

class BackendFirmwareChoicesAvailableResponse : public BackendResponse {
public:
    explicit BackendFirmwareChoicesAvailableResponse(const TiXmlDocument* document);
    ~BackendFirmwareChoicesAvailableResponse() override;

    unsigned int GetNumChoices() const { return static_cast<unsigned int>(m_titles.size()); }
    // The text at the index; empty at or beyond the count.
    wxString GetTitle(unsigned int index) const;
    wxString GetDescription(unsigned int index) const;
    wxString GetLocationUrl(unsigned int index) const;

protected:
    void InitFromRootElem(const TiXmlElement& root) override;

private:
    static wxString At(const std::vector<wxString>& list, unsigned int index);

    std::vector<wxString> m_titles;
    std::vector<wxString> m_descriptions;
    std::vector<wxString> m_locations;
};

#endif
