// Which model a headset was while its firmware is being replaced. A headset
// whose update is cut (unplugged, power lost, the program killed) stays in
// its loader, which shows only the loader's product id: the record, kept
// from the start of an update until it has ended, is how a later run knows
// which model's firmware may go to that headset's loader.
//
// A record belongs to one headset, named by its USB serial number, and is
// found only by that number: another headset's loader at the same port, or a
// loader that shows no serial number, could be any model, and a record used
// for it would send one model's firmware into another. One small file per
// headset in the user data folder, readable by its owner only.
#ifndef LOADERRESCUERECORD_H
#define LOADERRESCUERECORD_H

#include <wx/string.h>

namespace LoaderRescueRecord {

// Records the product id for the headset with this serial number; false when
// no record could be kept (also when the text is no USB serial number).
bool Write(const wxString& serial, int productId);
// The product id recorded for the headset with this serial number; -1 when
// there is none, or when the text is no USB serial number.
int Find(const wxString& serial);
// Forgets the record of this headset.
void Remove(const wxString& serial);
// The file that holds a headset's record; empty without a user data folder
// (create: make the folder when it is missing) or for a text that is no USB
// serial number.
wxString PathFor(const wxString& serial, bool create = false);

} // namespace LoaderRescueRecord

#endif
