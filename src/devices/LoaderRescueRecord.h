// Which model a headset was while its firmware is being replaced. A headset
// whose update is cut (unplugged, power lost, the program killed) stays in
// its loader, which shows only the loader's product id: the record, kept
// from the start of an update until it has ended, is how a later run knows
// which model's firmware may go to the loader at that place. One small file
// per key (the device's id and its bus location) in the user data folder,
// readable by its owner only.
#ifndef LOADERRESCUERECORD_H
#define LOADERRESCUERECORD_H

#include <wx/string.h>

#include <vector>

namespace LoaderRescueRecord {

// Records the product id for every key; false when no record could be kept.
bool Write(const std::vector<wxString>& keys, int productId);
// The product id recorded for the first key that has one; -1 when none has.
int Find(const std::vector<wxString>& keys);
// Forgets the records of these keys.
void Remove(const std::vector<wxString>& keys);
// The file that holds a key's record; empty without a user data folder.
wxString PathFor(const wxString& key);

} // namespace LoaderRescueRecord

#endif
