// The reachability probe of the backend workers: first the online service's
// own endpoint, then the maker's home page (both plain HTTP, asked with
// Backend::HaveInternetConnection). Built in; tests point it elsewhere.
#ifndef BACKENDPROBE_H
#define BACKENDPROBE_H

#include <wx/string.h>

class Backend;

namespace BackendProbe {

// The pair in the order it is asked.
void GetUrls(wxString* first, wxString* second);
// Whether either address answers (false at once while the client is switched off).
bool IsReachable(Backend& backend);
// Replaces the pair for the rest of the process (tests); two empty texts
// bring back the built-in pair.
void SetUrlsForTesting(const wxString& first, const wxString& second);

} // namespace BackendProbe

#endif
