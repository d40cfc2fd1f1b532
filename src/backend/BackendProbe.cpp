/*
 * Hands out the two probe addresses, built in or replaced, and asks the backend whether they
 * answer. One lock guards the replacement pair, so readers never see half a change.
 */
#include "backend/BackendProbe.h"

#include "base/BuildConfig.h"
#include "net/Backend.h"

#include <mutex>

namespace {

std::mutex g_probeLock;
wxString g_first;
wxString g_second;

} // namespace

void BackendProbe::GetUrls(wxString* first, wxString* second)
{
    std::lock_guard<std::mutex> guard(g_probeLock);
    // One non-empty text replaces the whole pair; the other address is then handed out empty.
    const bool overridden = !g_first.empty() || !g_second.empty();
    // Copies made under the lock (wxString shares its buffer otherwise).
    if (first)
        *first = overridden ? wxString(g_first.wc_str()) : wxString(UPD_PROBE_URL_SERVICE);
    if (second)
        *second = overridden ? wxString(g_second.wc_str()) : wxString(UPD_PROBE_URL_HOMEPAGE);
}

bool BackendProbe::IsReachable(Backend& backend)
{
    wxString first, second;
    // The lock is released before the request starts.
    GetUrls(&first, &second);
    return backend.HaveInternetConnection(first, second);
}

void BackendProbe::SetUrlsForTesting(const wxString& first, const wxString& second)
{
    std::lock_guard<std::mutex> guard(g_probeLock);
    g_first = wxString(first.wc_str());
    g_second = wxString(second.wc_str());
}
