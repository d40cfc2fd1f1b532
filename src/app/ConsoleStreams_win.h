// The Windows start-up's console: a program started from a command prompt
// writes into that prompt's console, although a windowed program gets no
// console of its own.
#ifndef CONSOLESTREAMS_WIN_H
#define CONSOLESTREAMS_WIN_H

// Attaches to the console of the parent process. When that succeeds,
// standard output and standard error are reopened onto it ("CONOUT$", mode
// "w"), each unless the caller asked to keep it where it is, and standard
// input from it ("CONIN$", mode "r"). False, the streams untouched, when the
// parent has no console (or this process has one already).
bool AttachParentConsoleStreams(bool reopenStdout, bool reopenStderr);

#endif
