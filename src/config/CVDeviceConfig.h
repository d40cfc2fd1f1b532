// Where a product family keeps its settings: the abstract root of the device
// configurations (friendly name, versions, usage logging).
#ifndef CVDEVICECONFIG_H
#define CVDEVICECONFIG_H

#include <wx/string.h>

class TiXmlElement;

class CVDeviceConfig {
public:
    virtual ~CVDeviceConfig() = 0;

    virtual bool HasFriendlyName() const;
    virtual wxString GetFriendlyName();
    virtual bool SetFriendlyName(const wxString& name);
    virtual wxString GetHardwareVersion() = 0;
    virtual wxString GetFirmwareVersion() = 0;
    virtual wxString GetFirmwareMarketingVersion() = 0;
    virtual bool GetFirmwareMarketingVersionValue(double& value) = 0;
    virtual bool HasLogging();
    virtual TiXmlElement* GetLoggingXML();
    virtual bool ResetLogging();
};

#endif
