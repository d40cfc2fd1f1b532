// A "CVSettings" document written back to the device.
#include "devices/CVDevice.h"

#include <tinyxml.h>

bool CVDevice::LoadSettingsXML(const TiXmlDocument& document, Backend* backend, wxString baseDir, CVPackage* package,
                               CVDeviceProgressCallbackHandler* progress, wxString& error)
{
    return LoadSettingsXMLfromRootElem(document.FirstChildElement(), backend, baseDir, package, progress, error);
}

bool CVDevice::LoadSettingsXMLfromRootElem(const TiXmlElement* root, Backend* backend, wxString baseDir,
                                           CVPackage* package, CVDeviceProgressCallbackHandler* progress,
                                           wxString& error)
{
    (void)root; (void)backend; (void)baseDir; (void)package; (void)progress;
    error += "Settings documents cannot be applied by this build";
    return false;
}
