/*
 * Records what a device holds before a sync writes to it and, if the write fails, works out what
 * is left changed. Before must run first: it fills m_before, the snapshot AfterFailure compares
 * with, and sets m_withSerialFlash, which makes the later reads cover the same parts as the first.
 * Documents are compared by splitting the root into labelled children and matching their printed
 * text. For settings, AfterFailure also writes the snapshot back and reads the device once more,
 * so its message rests on what the device reports and not on the result of the write.
 */
#include "backend/DeviceWriteGuard.h"

#include "base/CVLog.h"
#include "devices/CVDevice.h"

#include <tinyxml.h>

#include <map>
#include <string>

namespace {

// A missing document and one without a root element both give null, so callers treat them alike as
// unreadable.
const TiXmlElement* Root(const TiXmlDocument* document)
{
    return document ? document->RootElement() : nullptr;
}

std::string Printed(const TiXmlElement& element)
{
    // Stream printing leaves out indentation and line breaks, so two elements compare equal
    // whatever their layout was. The order of attributes and children still counts.
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element.Accept(&printer);
    return printer.Str();
}

// Root children by label ("Name", or "Paired_Device#2" for a repeated name),
// in document order, with their printed form.
std::vector<std::pair<std::string, std::string>> Parts(const TiXmlElement* root)
{
    std::vector<std::pair<std::string, std::string>> parts;
    if (!root)
        return parts;
    // The totals need a pass of their own: only with them known can the first of several equal
    // names get its number. Children A, B, B become "A", "B#1" and "B#2", which keeps labels
    // unique for the maps built from them.
    std::map<std::string, int> total, seen;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement())
        ++total[e->ValueStr()];
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        std::string label = e->ValueStr();
        int n = ++seen[label];
        if (total[label] > 1)
            label += "#" + std::to_string(n);
        parts.emplace_back(label, Printed(*e));
    }
    return parts;
}

} // namespace

DeviceWriteGuard::DeviceWriteGuard(CVDevice* device, const wxString& appId) : m_device(device), m_appId(appId)
{
}

DeviceWriteGuard::~DeviceWriteGuard() = default;

bool DeviceWriteGuard::IsSerialFlashPart(const TiXmlElement& element)
{
    const std::string& name = element.ValueStr();
    return name == "SerialFlash" || name == "FlashSync" || name == "FlashContListing" || name == "applicationMenu";
}

std::vector<wxString> DeviceWriteGuard::ChangedParts(const TiXmlElement* before, const TiXmlElement* after)
{
    return Differences(before, after, true);
}

std::vector<wxString> DeviceWriteGuard::PartsToChange(const TiXmlElement* before, const TiXmlElement* intended)
{
    return Differences(before, intended, false);
}

// With A=1, B=2 before and B=3, C=4 after, both ways gives A, B, C, while one way gives B, C
// because the missing A is no change. Repeated names are matched by position, so swapping two
// unequal siblings reports both.
std::vector<wxString> DeviceWriteGuard::Differences(const TiXmlElement* before, const TiXmlElement* after,
                                                    bool bothWays)
{
    const auto a = Parts(before), b = Parts(after);
    std::map<std::string, std::string> inAfter(b.begin(), b.end());
    std::map<std::string, std::string> inBefore(a.begin(), a.end());
    std::vector<wxString> changed;
    if (bothWays) {
        for (const auto& part : a) {
            auto other = inAfter.find(part.first);
            if (other == inAfter.end() || other->second != part.second)
                changed.push_back(wxString::FromUTF8(part.first.c_str()));
        }
        // Only additions are left to find; parts present on both sides were compared in the loop
        // above.
        for (const auto& part : b)
            if (!inBefore.count(part.first))
                changed.push_back(wxString::FromUTF8(part.first.c_str()));
    } else {
        // Only what the second document carries: an element it leaves out
        // leaves that setting alone.
        for (const auto& part : b) {
            auto other = inBefore.find(part.first);
            if (other == inBefore.end() || other->second != part.second)
                changed.push_back(wxString::FromUTF8(part.first.c_str()));
        }
    }
    return changed;
}

wxString DeviceWriteGuard::JoinNames(const std::vector<wxString>& names)
{
    wxString joined;
    for (const wxString& name : names) {
        if (!joined.empty())
            joined += ", ";
        joined += name;
    }
    return joined;
}

TiXmlDocument* DeviceWriteGuard::ReadFromDevice()
{
    if (!m_device)
        return nullptr;
    // A store that is not valid holds no app data a sync could spoil; the
    // sync writes it anew. A read that fails is no such store.
    if (!m_appId.empty())
        return m_device->GetAppXML(m_appId, nullptr, true);
    // Neither the cached document nor the host's copies of PS keys may stand
    // in for what the device holds.
    m_device->UncacheSettingsXML();
    // A connection that exists but is down ends the read. With no connection object at all, the
    // read is still tried.
    if (CVObjPtr<CVDevicePSKeyRW> connection = m_device->GetConnection()) {
        if (!connection->IsConnected())
            return nullptr;
        connection->uncachePskeyBytes();
    }
    return m_device->GetSettingsXML(m_withSerialFlash);
}

// The flag is cleared first, so that an earlier call with another document has no effect on this
// one. For app data it stays false. The new snapshot replaces and frees the old one.
bool DeviceWriteGuard::Before(const TiXmlElement* intended)
{
    m_withSerialFlash = false;
    if (m_appId.empty() && intended)
        for (const TiXmlElement* e = intended->FirstChildElement(); e; e = e->NextSiblingElement())
            if (IsSerialFlashPart(*e))
                m_withSerialFlash = true;
    m_before.reset(ReadFromDevice());
    return Root(m_before.get()) != nullptr;
}

wxString DeviceWriteGuard::AfterFailure(const TiXmlElement* intended)
{
    const wxString what = m_appId.empty() ? wxString("settings") : wxString("app data");
    if (!m_before)
        return wxString::Format("; the device's %s could not be read before the write, so nothing was written",
                                what);
    // Goes through the same reader as the snapshot, with the same flag, so a part that was not
    // read before cannot show up as a difference.
    std::unique_ptr<TiXmlDocument> now(ReadFromDevice());
    if (!Root(now.get())) {
        // With no read-back, the best available answer is the list of parts the write would have
        // altered, hence the one-way comparison.
        const wxString names = JoinNames(PartsToChange(Root(m_before.get()), intended));
        return wxString::Format("; the device could not be read back, so it is not known which of these it now "
                                "holds: %s",
                                names.empty() ? wxString("(nothing to change)") : names);
    }
    std::vector<wxString> changed = ChangedParts(Root(m_before.get()), Root(now.get()));
    if (changed.empty())
        return "; nothing on the device was changed";

    // App data is not written back; its differences go straight to the final message.
    if (m_appId.empty()) {
        // Put the settings back; serial-flash contents cannot be rebuilt from
        // a listing and stay as the read-back shows them.
        TiXmlElement previous(*Root(m_before.get()));
        for (TiXmlElement* e = previous.FirstChildElement(); e;) {
            // Fetched before the removal, since RemoveChild deletes the element and its sibling
            // link with it.
            TiXmlElement* next = e->NextSiblingElement();
            // The application menu counts as a serial-flash part when reading, yet it stays in the
            // document that is written back.
            if (IsSerialFlashPart(*e) && e->ValueStr() != "applicationMenu")
                previous.RemoveChild(e);
            e = next;
        }
        wxString rollbackError;
        // A failure here is only logged: the read-back below decides what the caller is told, and
        // some of the settings may have been restored.
        if (!m_device->LoadSettingsXMLfromRootElem(&previous, nullptr, wxString(), nullptr, nullptr, rollbackError))
            CV_LOG_WARNING("%s", "the settings the device had before the sync could not all be written back");
        now.reset(ReadFromDevice());
        if (!Root(now.get()))
            return wxString::Format("; the settings were being written back when the device stopped answering, so "
                                    "it is not known which of these it now holds: %s",
                                    JoinNames(changed));
        // Replaces the first list, so parts that were restored are no longer named. If the device
        // stopped answering, the message above uses the list from before the write-back.
        changed = ChangedParts(Root(m_before.get()), Root(now.get()));
        if (changed.empty())
            return "; the device's settings were put back as they were before the sync";
    }
    return wxString::Format("; left changed on the device: %s", JoinNames(changed));
}
