// Report interface of the discovery thread, the device list, the USB
// connection and the device object: a device arrived, left or changed.
// Worker threads reach the GUI only through interfaces like this one.
#ifndef CVEVENTHANDLER_H
#define CVEVENTHANDLER_H

class CVDevice;

class CVEventHandler {
public:
    virtual ~CVEventHandler() = default;
    virtual void OnConnectionStateChange(CVDevice* device) = 0;
};

#endif
