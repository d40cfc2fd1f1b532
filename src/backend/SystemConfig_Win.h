// Host facts of the Windows build: vendor, model, operating system,
// architecture and system version (backend/HostFacts_win.h); serial number
// and USB driver version stay empty. Built only with the toolkit's Windows
// port.
#ifndef SYSTEMCONFIG_WIN_H
#define SYSTEMCONFIG_WIN_H

#include "backend/SystemConfig.h"

class SystemConfig_Win : public SystemConfig {
public:
    SystemConfig_Win();
    ~SystemConfig_Win() override;
    bool InitHWSWConfig() override;
    wxString GetBtStackType() override;
    wxString** GetCommunicationClientNames(unsigned int* count) override;
};

#endif
