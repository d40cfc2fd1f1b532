// Report interface of the backend sync worker: sync status and progress.
#ifndef CVSYNCEVENTHANDLER_H
#define CVSYNCEVENTHANDLER_H

class CVDevice;

class CVSyncEventHandler {
public:
    virtual ~CVSyncEventHandler() = default;
    virtual void OnSyncProcess(CVDevice* device, int status) = 0;
    virtual void OnSyncProgress(CVDevice* device, float value) = 0;
};

#endif
