// Progress interface of long device operations (container insertion,
// serial-flash loads and erases, settings restores). Free of toolkit types:
// the container library uses it as well.
#ifndef CVDEVICEPROGRESSCALLBACKHANDLER_H
#define CVDEVICEPROGRESSCALLBACKHANDLER_H

#include "usbapi.h"

class CVDeviceProgressCallbackHandler {
public:
    virtual ~CVDeviceProgressCallbackHandler() = default;
    virtual void ReportProgress(float percent) = 0;
};

// The progress callback handed to the USB library: the context is a
// CVDeviceProgressCallbackHandler (or null, then nothing is reported); the
// status is not used.
extern "C" void s_CVDeviceProgressCallbackHandler_ReportProgress(void *context, int percent,
                                                                 eUsbApiStatus status);

#endif
