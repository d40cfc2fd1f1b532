// Helpers of the GUI test entry.
#ifndef WXGUITESTMAIN_H
#define WXGUITESTMAIN_H

#include <functional>

// Runs the toolkit's event loop until `done` holds; false on time-out (the
// bound only ends a test that already failed: tests wait on conditions, never
// for a fixed time).
bool PumpEventsUntil(const std::function<bool()>& done, int timeoutMs = 10000);

#endif
