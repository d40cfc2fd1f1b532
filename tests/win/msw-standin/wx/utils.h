// Stand-in (see ../README.md): small utilities.
#ifndef UPD_STANDIN_WX_UTILS_H
#define UPD_STANDIN_WX_UTILS_H

void wxMilliSleep(unsigned long milliseconds);

#endif
