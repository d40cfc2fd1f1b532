/* Linux bodies of the USB library's two platform calls (the Windows ones are
 * platform_win.cpp). */
#include "device_libusb.h"
#include "usbapi.h"

int rescan_hardware_win32(void)
{
    /* Linux re-enumerates by itself. */
    return 0;
}

void PreventOSfromSleeping(void)
{
    /* The desktop does not suspend a machine with USB traffic in flight. */
}
