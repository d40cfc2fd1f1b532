// How a USB connection reaches the device list that owns it without
// including it: the list installs these two functions once, and the
// connection calls them with the manager pointer it was made with.
// Both may be called while the caller holds the USB mutex, so the list
// answers them without taking its own lock (the list's lock comes before
// the USB mutex).
#ifndef CVUSBCONNECTIONOWNER_H
#define CVUSBCONNECTIONOWNER_H

class CVDevicesManager;
class CVUSBConnection;

struct CVUSBConnectionOwnerHooks {
    // The connection's PS keys changed: the device's cached settings
    // documents are stale.
    void (*settingsChanged)(CVDevicesManager* manager, CVUSBConnection* connection);
    // The connection's identity changed (a mode switch).
    void (*deviceChanged)(CVDevicesManager* manager, CVUSBConnection* connection);
};

// The hooks live for the whole process; null removes them.
void CVUSBConnection_SetOwnerHooks(const CVUSBConnectionOwnerHooks* hooks);
const CVUSBConnectionOwnerHooks* CVUSBConnection_GetOwnerHooks();

#endif
