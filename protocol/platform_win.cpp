// Windows bodies of the USB library's two platform calls: re-enumerating the
// device tree after a device changed its identity, and keeping the machine
// awake while a download runs.
#include <windows.h>

#include <cfgmgr32.h>

#include <cstdio>

extern "C" int rescan_hardware_win32(void);
extern "C" void PreventOSfromSleeping(void);

extern "C" int rescan_hardware_win32(void)
{
    DEVINST root = 0;
    CONFIGRET rc = CM_Locate_DevNodeW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL);
    if (rc != CR_SUCCESS) {
        fprintf(stderr, "failed to locate root node - cannot re-enumerate: %lx\n", (unsigned long)rc);
        return 0;
    }
    rc = CM_Reenumerate_DevNode(root, 0);
    if (rc != CR_SUCCESS) {
        fprintf(stderr, "failed to re-enumerate: %lx\n", (unsigned long)rc);
        return 0;
    }
    return 1;
}

extern "C" void PreventOSfromSleeping(void)
{
    SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED);
}
