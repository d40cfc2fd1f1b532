// The Windows command line's own switches: keep standard output or standard
// error where the caller put them rather than in the parent's console.
#include "app/UpdCommandLine.h"

void UpdCommandLine::DeclarePlatformSwitches(wxCmdLineParser& parser)
{
    parser.AddSwitch("stdout", "stdout", "redirect to stdout, windows only");
    parser.AddSwitch("stderr", "stderr", "redirect to stderr, windows only");
}

void UpdCommandLine::StorePlatformSwitches(const wxCmdLineParser& parser, CommandLineValues& values)
{
    values.keepStdout = parser.Found("stdout");
    values.keepStderr = parser.Found("stderr");
}
