// Every reply class of the backend's XML requests.
#ifndef BACKENDREPLIES_H
#define BACKENDREPLIES_H

#include "backend/BackendCheckAppUpdateResponse.h"
#include "backend/BackendCheckFirmwareUpdateResponse.h"
#include "backend/BackendFirmwareChoicesAvailableResponse.h"
#include "backend/BackendGetConfigurationResponse.h"
#include "backend/BackendGetDashboardIdResponse.h"
#include "backend/BackendGetDeviceSettingsResponse.h"
#include "backend/BackendOKResponse.h"

#endif
