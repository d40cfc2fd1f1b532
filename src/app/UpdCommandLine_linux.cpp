// The Linux command line has no switches of its own.
#include "app/UpdCommandLine.h"

void UpdCommandLine::DeclarePlatformSwitches(wxCmdLineParser&) {}

void UpdCommandLine::StorePlatformSwitches(const wxCmdLineParser&, CommandLineValues&) {}
