// Sends the USB library's diagnostics into the application's log facility,
// so both share one stream, one level and one line form.
#ifndef CVUSBLOGBRIDGE_H
#define CVUSBLOGBRIDGE_H

// Installs the bridge and gives the library the facility's current level.
// Call it at start-up, before any thread uses the USB library.
void CVUsbLogBridgeInstall();

#endif
