// Report interface of the firmware-update worker: update status changes and
// progress in percent.
#ifndef CVDFUEVENTHANDLER_H
#define CVDFUEVENTHANDLER_H

class CVDevice;

class CVDFUEventHandler {
public:
    virtual ~CVDFUEventHandler() = default;
    virtual void OnFirmwareUpdateProcess(CVDevice* device, int status) = 0;
    virtual void OnReflashingProgress(CVDevice* device, float percent) = 0;
};

#endif
