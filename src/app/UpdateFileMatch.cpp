/*
 * Decides which update files suit a device and which status codes end an update or a sync. A file
 * can be matched in two separate ways: by the prefix that DfuFilePrefix cuts from its name and
 * DfuPrefixFits checks, or by a target name looked up in kTargets. The functions keep no state
 * between calls, and prefixes, targets and status codes that are not listed give false.
 */
#include "app/UpdateFileMatch.h"

#include "backend/BackendSyncThread.h"
#include "usb/FWUpdateStatus.h"

#include <wx/intl.h>

namespace UpdateFileMatch {

// Cuts at the first "-" and then at the first "_": "trisk_v2-1.dfu" gives "trisk_v2", then
// "trisk". Without either character the whole name remains, extension included, so "trisk.dfu"
// fits no product.
wxString DfuFilePrefix(const wxString& fileName)
{
    wxString prefix = fileName.BeforeFirst('-');
    return prefix.BeforeFirst('_');
}

bool DfuPrefixFits(unsigned productId, bool isPellow, bool isPellowHD, const wxString& prefix)
{
    const wxString p = prefix.Lower();
    switch (productId) {
    case 0x23:
        return p == "trisk" || p == "tolvan";
    case 0x43:
    case 0x44:
        return p == "quennel" || p == "bigtolvan";
    // Two models share this id, so the flags decide; with neither set no prefix fits.
    case 0x03:
        if (isPellow && (p == "pellow" || p == "vorn"))
            return true;
        if (isPellowHD && (p == "pellowhd" || p == "vornhd"))
            return true;
        return false;
    default:
        return false;
    }
}

namespace {
// The pellow rows hold no ids, because TargetFits settles 0x03 before it looks at them.
struct TargetRow {
    const char* target;
    unsigned first, second; // product ids (0: none)
    bool recovery;          // also fits a device showing 0x8000
};
const TargetRow kTargets[] = {
    {"", 0x13, 0, true},          {"trisk", 0x23, 0, true},     {"trisk+", 0x40, 0x41, false},
    {"quennel", 0x43, 0x44, false}, {"dobbin", 0x33, 0, true},  {"pellow", 0, 0, true},
    {"pellow-hd", 0, 0, true},    {"marlet", 0x47, 0x48, false}, {"fennick", 0x4B, 0x4C, false},
    {"sorrelin", 0x4F, 0x50, false}, {"ostrel", 0x53, 0x54, false},
};

// The comparison is exact: "Trisk" is not found here, although DfuPrefixFits ignores case.
const TargetRow* FindTarget(const wxString& target)
{
    for (const TargetRow& row : kTargets)
        if (target == row.target)
            return &row;
    return nullptr;
}
} // namespace

bool IsKnownTarget(const wxString& target) { return FindTarget(target) != nullptr; }

bool TargetFits(const wxString& target, unsigned productId, bool isPellowHD)
{
    const TargetRow* row = FindTarget(target);
    if (!row)
        return false;
    if (productId == 0x03)
        return target == (isPellowHD ? "pellow-hd" : "pellow");
    // In recovery mode the id no longer tells the model, so the row's flag decides: "trisk" fits,
    // "trisk+" does not.
    if (productId == 0x8000)
        return row->recovery;
    // Without the test for 0, a device id of 0 would match the unused second slot of a row such as
    // "trisk".
    return productId != 0 && (productId == row->first || productId == row->second);
}

wxString ProductName(unsigned productId, bool isPellowHD, bool* recognised)
{
    // The pointer may be null. Only the default case clears the flag, so 0x8000 counts as
    // recognised although its model is unknown.
    if (recognised)
        *recognised = true;
    switch (productId) {
    case 0x03: return isPellowHD ? _("VORN HD") : _("VORN");
    case 0x13: return _("Corvane KIRO");
    case 0x23: return _("Tolvan");
    case 0x33: return _("DOBBIN");
    case 0x40: return _("Tolvan+");
    case 0x41: return _("Tolvan+ recovery");
    case 0x43: return _("Big Tolvan");
    case 0x44: return _("Big Tolvan recovery");
    case 0x47: return _("MARLET");
    case 0x48: return _("MARLET recovery");
    case 0x4B: return _("KIRO by Corvane");
    case 0x4C: return _("KIRO by Corvane recovery");
    case 0x4F: return _("Mini Tolvan");
    case 0x50: return _("Mini Tolvan recovery");
    case 0x53: return _("OSTREL");
    case 0x54: return _("OSTREL recovery");
    case 0x8000: return _("Unknown - recovery mode");
    default:
        if (recognised)
            *recognised = false;
        return wxString::Format(_("0x%x: Unrecognized device"), productId);
    }
}

bool IsTerminalUpdateStatus(int status)
{
    switch (status) {
    case e_fw_backup_failed:
    case e_fw_update_failed:
    case e_fw_update_complete:
    case e_fw_internet_connection_error:
    case e_fw_server_download_error:
    case e_fw_device_failed_to_start_before_update:
    case e_no_session:
        return true;
    default:
        return false;
    }
}

// Built on the terminal list, so a new final status added there counts as a failure unless it is
// excluded here. e_no_session is one of the failures.
bool IsFailedUpdateStatus(int status) { return IsTerminalUpdateStatus(status) && status != e_fw_update_complete; }

// These codes belong to BackendSyncThread and must not be mixed with those of
// IsTerminalUpdateStatus, even though both sets have an e_no_session.
bool IsTerminalSyncStatus(int status)
{
    switch (status) {
    case BackendSyncThread::e_sync_update_failed:
    case BackendSyncThread::e_sync_commit_failed:
    case BackendSyncThread::e_sync_commit_complete:
    case BackendSyncThread::e_sync_internet_connection_error:
    case BackendSyncThread::e_sync_server_download_error:
    case BackendSyncThread::e_no_session:
        return true;
    default:
        return false;
    }
}

} // namespace UpdateFileMatch
