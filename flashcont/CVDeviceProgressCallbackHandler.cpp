/*
 * Bridges the USB library's C-style callback to the C++ progress interface by forwarding the
 * percentage as a float.
 */
#include "CVDeviceProgressCallbackHandler.h"

extern "C" void s_CVDeviceProgressCallbackHandler_ReportProgress(void *context, int percent,
                                                                 eUsbApiStatus status)
{
    if (!context)
        return;
    static_cast<CVDeviceProgressCallbackHandler *>(context)->ReportProgress(static_cast<float>(percent));
}
