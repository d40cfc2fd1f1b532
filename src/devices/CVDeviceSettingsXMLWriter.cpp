// The device's settings as one "CVSettings" document.
#include "devices/CVDevice.h"

#include <tinyxml.h>

TiXmlDocument* CVDevice::GetSettingsXML(bool withSerialFlash)
{
    (void)withSerialFlash;
    return nullptr;
}
