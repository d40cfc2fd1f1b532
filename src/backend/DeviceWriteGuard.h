// What a sync writes to a device, kept in check. Before the write the
// device's current state is read (its settings document, or the listing of
// the app being synced); a write that fails half-way is then answered with
// the state the device is really left in: settings are put back as they
// were where the device still answers, and whatever stays changed is named
// exactly from a read-back. A device whose state cannot be read first is
// not written to at all.
//
// Settings documents carry link keys: nothing here logs them or names
// their values; the texts name elements only.
#ifndef DEVICEWRITEGUARD_H
#define DEVICEWRITEGUARD_H

#include <wx/string.h>

#include <memory>
#include <vector>

class CVDevice;
class TiXmlDocument;
class TiXmlElement;

class DeviceWriteGuard {
public:
    // `appId` empty: the device's settings; otherwise that app's data.
    DeviceWriteGuard(CVDevice* device, const wxString& appId);
    ~DeviceWriteGuard();
    DeviceWriteGuard(const DeviceWriteGuard&) = delete;
    DeviceWriteGuard& operator=(const DeviceWriteGuard&) = delete;

    // Reads the state the write may change; `intended` (the document about
    // to be written) decides whether the serial-flash part is read too.
    // False when the device cannot be read: nothing may be written then.
    bool Before(const TiXmlElement* intended);

    // After the write failed: what the device holds now, as a sentence to
    // append to the error text. Settings that changed are written back
    // (all but serial-flash contents, which cannot be rebuilt from a
    // listing) and the device is read again.
    wxString AfterFailure(const TiXmlElement* intended);

    // The root's child elements that differ between two documents (element
    // names, "#n" added to a name that occurs more than once). A missing
    // side counts as empty.
    static std::vector<wxString> ChangedParts(const TiXmlElement* before, const TiXmlElement* after);
    // The root's child elements of `intended` that differ from `before`:
    // what writing it would change (an element it leaves out changes
    // nothing).
    static std::vector<wxString> PartsToChange(const TiXmlElement* before, const TiXmlElement* intended);
    // The same names, joined with ", ".
    static wxString JoinNames(const std::vector<wxString>& names);
    // Root children of a settings document that the serial-flash part holds
    // or a reader takes to the serial flash.
    static bool IsSerialFlashPart(const TiXmlElement& element);

private:
    static std::vector<wxString> Differences(const TiXmlElement* before, const TiXmlElement* after, bool bothWays);
    // A new document of the device's state, read from the device itself
    // (host-side copies dropped first), or null.
    TiXmlDocument* ReadFromDevice();

    CVDevice* m_device;
    wxString m_appId;
    bool m_withSerialFlash = false;
    std::unique_ptr<TiXmlDocument> m_before;
};

#endif
