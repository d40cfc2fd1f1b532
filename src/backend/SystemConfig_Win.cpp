// Built only with the toolkit's Windows port (wxMSW): the facts come from
// backend/HostFacts_win.cpp, which the Windows layer's own tests cover.
#include "backend/SystemConfig_Win.h"

#include "backend/HostFacts_win.h"

SystemConfig* SystemConfig::Create() { return new SystemConfig_Win(); }

SystemConfig_Win::SystemConfig_Win() = default;
SystemConfig_Win::~SystemConfig_Win() = default;

bool SystemConfig_Win::InitHWSWConfig()
{
    WinHostFacts facts = ReadWinHostFacts();
    m_vendor = wxString(facts.vendor.c_str());
    m_model = wxString(facts.model.c_str());
    m_operatingSystem = wxString(facts.operatingSystem.c_str());
    m_architecture = wxString(facts.architecture.c_str());
    m_systemVersion = wxString(facts.systemVersion.c_str());
    return facts.Complete();
}

wxString SystemConfig_Win::GetBtStackType() { return wxString(); }

wxString** SystemConfig_Win::GetCommunicationClientNames(unsigned int* count)
{
    *count = 0;
    return new wxString*[1]();
}
