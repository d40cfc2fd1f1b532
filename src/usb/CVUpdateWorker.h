// The firmware-update worker as the USB connection sees it: the connection
// owns its last worker, waits for it before it starts another one and before
// it goes, and can ask it to stop. The worker itself lives in a higher layer
// (it needs the device object), so the connection knows it only through this
// interface and is handed a maker for a new one.
#ifndef CVUPDATEWORKER_H
#define CVUPDATEWORKER_H

#include <functional>

class CVDevicesManager;
class CVDFUEventHandler;
class CVUSBConnection;

class CVUpdateWorker {
public:
    virtual ~CVUpdateWorker() = default;
    // Starts the worker's thread; false when it could not be started.
    virtual bool StartWorker() = 0;
    // Waits until the worker's thread has ended (at once when it never ran).
    virtual void WaitWorker() = 0;
    // Asks the worker to end early; it ends as cancelled at its next check.
    virtual void RequestStop() = 0;
    // True on the worker's own thread, which must never wait for itself.
    virtual bool IsWorkerThread() const = 0;
};

// Makes a new worker from the connection's DFU event handler, its manager and
// the connection itself.
using CVUpdateWorkerMaker =
    std::function<CVUpdateWorker*(CVDFUEventHandler* dfuHandler, CVDevicesManager* manager, CVUSBConnection* connection)>;

#endif
