// Helpers of the GUI test entry.
#ifndef WXGUITESTMAIN_H
#define WXGUITESTMAIN_H

#include <functional>

// Runs the toolkit's event loop until `done` holds; false on time-out.
bool PumpEventsUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Runs the toolkit's event loop for about that long.
void PumpEventsFor(int ms);

#endif
