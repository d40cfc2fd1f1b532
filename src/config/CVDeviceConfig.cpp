/*
 * Default answers for configurations that override nothing: a friendly name is claimed but reads
 * empty and cannot be set, and there is no logging.
 */
#include "config/CVDeviceConfig.h"

// Pure virtual in the class, yet it needs this body because the destructor of each derived class
// calls it.
CVDeviceConfig::~CVDeviceConfig() = default;

bool CVDeviceConfig::HasFriendlyName() const { return true; }
wxString CVDeviceConfig::GetFriendlyName() { return wxString(); }
bool CVDeviceConfig::SetFriendlyName(const wxString&) { return false; }
bool CVDeviceConfig::HasLogging() { return false; }
TiXmlElement* CVDeviceConfig::GetLoggingXML() { return nullptr; }
bool CVDeviceConfig::ResetLogging() { return false; }
