// Which attached devices an update file fits, by the name of a ".dfu" file or
// by the target a ".cvz" package names; the product names of the device
// selection; which update statuses end an update. Plain rules without
// windows, shared by the main frame and its tests.
#ifndef UPDATEFILEMATCH_H
#define UPDATEFILEMATCH_H

#include <wx/string.h>

namespace UpdateFileMatch {

// The text of a ".dfu" file name before its first "-", cut again before its
// first "_": "tolvan-2.1.dfu" and "Tolvan_x.dfu" give "tolvan"/"Tolvan",
// "tolvan.dfu" gives "tolvan.dfu".
wxString DfuFilePrefix(const wxString& fileName);

// Whether a device fits a ".dfu" file of that prefix (compared without
// regard to case). isPellow and isPellowHD matter for product id 0x03 only.
bool DfuPrefixFits(unsigned productId, bool isPellow, bool isPellowHD, const wxString& prefix);

// Whether a package target is one of ours (exact, case-sensitive; the empty
// target is known). A package naming any other target fits no device.
bool IsKnownTarget(const wxString& target);
// Whether a device fits a package of a known target. isPellowHD matters for
// product id 0x03 only.
bool TargetFits(const wxString& target, unsigned productId, bool isPellowHD);

// The product name shown in the device selection (through the message
// catalog); "0x%x: Unrecognized device" for a product id we do not know.
wxString ProductName(unsigned productId, bool isPellowHD, bool* recognised = nullptr);

// An update status after which the worker does nothing more: succeeded (6)
// or one of the failures (2, 5, 7, 8, 9, 10).
bool IsTerminalUpdateStatus(int status);
bool IsFailedUpdateStatus(int status);

// A settings-sync status after which the sync worker does nothing more.
bool IsTerminalSyncStatus(int status);

} // namespace UpdateFileMatch

#endif
