// The log file named in the settings: standard output, standard error and the
// toolkit's log all go to one descriptor opened for appending, so that lines
// written through any of them land whole and in the order they were written.
#ifndef APPLOGFILE_H
#define APPLOGFILE_H

#include <wx/string.h>

namespace AppLogFile {

// Opens (truncating) `path` once with O_APPEND and makes it standard output
// and standard error; standard output becomes line-buffered so that each
// token line reaches the file when it is printed. False (streams unchanged,
// errno kept) when the file cannot be opened.
bool RedirectStandardStreams(const wxString& path);

} // namespace AppLogFile

#endif
