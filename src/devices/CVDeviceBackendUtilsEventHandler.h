// Report interface of the firmware-update check: the backend's answer for a
// device. The receiver takes ownership of the response.
#ifndef CVDEVICEBACKENDUTILSEVENTHANDLER_H
#define CVDEVICEBACKENDUTILSEVENTHANDLER_H

class CVDevice;
class CheckFWUpdateResponse;

class CVDeviceBackendUtilsEventHandler {
public:
    virtual ~CVDeviceBackendUtilsEventHandler() = default;
    virtual void OnCheckFWUpdate(CVDevice* device, CheckFWUpdateResponse* response) = 0;
};

#endif
