/*
 * Checks a parsed settings document against what one device can take and collects the problems as
 * text, without changing the document. CheckSettingsDocument first has the size and nesting of the
 * tree tested, because the later steps read the tree freely. It then goes through the children of
 * the root once and picks a check by name: a row of the settings table, the paired-device list or
 * the serial-flash partitions; the app sync section follows at the end. SettingsDocumentTerms
 * tells which of these apply to the device. One Problems object is passed through the checks, so
 * several faults are reported in one go.
 */
#include "devices/SettingsDocumentCheck.h"

#include "base/XmlParse.h"
#include "base/CVUtils.h"
#include "config/CSRConfig.h"
#include "devices/SettingsDocumentTerms.h"
#include "net/Backend.h"
#include "sync/SyncItemFetch.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

// Problems beyond this many are summed up in one line.
constexpr unsigned kMaxReportedProblems = 8;

// Collects problem texts in the caller's string and counts them. The count, not the string,
// decides whether the document passes, so text already in the string does no harm.
class Problems {
public:
    // Keeps a reference: the string must outlive this object. It is appended to and not cleared.
    explicit Problems(wxString& error) : m_error(error) {}
    void Add(const wxString& text)
    {
        // The counter goes up whichever branch is taken. Problems 1 to 8 are written out, the 9th
        // finds the count at 9 and adds the summary line, and the 10th and later add nothing but
        // still count.
        if (m_count++ < kMaxReportedProblems)
            m_error += text + "; ";
        else if (m_count == kMaxReportedProblems + 1)
            m_error += "and further problems; ";
    }
    bool None() const { return m_count == 0; }

private:
    wxString& m_error;
    unsigned m_count = 0;
};

// Selects the branch of the switch in CheckSetting; a new kind needs a branch there, since the
// switch has no default that would refuse a value.
enum class Kind { Text, Bool, Choice, Decimal, PhoneNumber, BLELinkKey, Position };

// One row of the settings table. A Choice row must have its list, as CheckSetting walks it without
// a null test; the other kinds leave it null.
struct Setting {
    const char* name;
    Kind kind;
    const char* const* choices; // Choice: null-terminated
    unsigned long max;          // Decimal
};

// The null at the end of these lists stops the loop in CheckSetting, which has no other length to
// go by.
const char* const kSpeedDialModes[] = {"voiceDial", "storedNumberDial", nullptr};
const char* const kMFBModes[] = {"nextPrevTrack", "redial", "unknown", nullptr};
const char* const kButtonModes[] = {"volumeAdjustment", "muteToggle", "noiseshieldToggle", nullptr};

// A setting that is missing here, and is not among the sections below, is refused as an unknown
// element, so a setting added to the document needs a row. Names are compared with their case:
// "name" does not match "Name".
const Setting kSettings[] = {
    {"Name", Kind::Text, nullptr, 0},
    {"Speed_Dial_Mode", Kind::Choice, kSpeedDialModes, 0},
    {"Speed_Dial_Stored_Number", Kind::PhoneNumber, nullptr, 0},
    {"MFB_Double_Triple", Kind::Choice, kMFBModes, 0},
    {"Silent_Mode", Kind::Bool, nullptr, 0},
    {"Announce_CallerId", Kind::Bool, nullptr, 0},
    {"Voice_Tone", Kind::Bool, nullptr, 0},
    {"Multipoint_L2", Kind::Bool, nullptr, 0},
    {"TapTap", Kind::Bool, nullptr, 0},
    {"ShakeShake", Kind::Bool, nullptr, 0},
    {"MultiShake", Kind::Bool, nullptr, 0},
    {"SPP", Kind::Bool, nullptr, 0},
    {"Ambi_Vox", Kind::Bool, nullptr, 0},
    {"Sound_Clarity", Kind::Bool, nullptr, 0},
    {"A2dp_Enabled", Kind::Bool, nullptr, 0},
    {"Headset_Button_Mode", Kind::Choice, kButtonModes, 0},
    {"AVRCP_Volume_Sync", Kind::Bool, nullptr, 0},
    {"AAC", Kind::Bool, nullptr, 0},
    {"Tusk_Mode", Kind::Bool, nullptr, 0},
    {"Custom_EQ", Kind::Decimal, nullptr, 15},
    {"Enhanced_Locator", Kind::Bool, nullptr, 0},
    {"Wideband_Speech", Kind::Bool, nullptr, 0},
    {"BLE_Link_Key", Kind::BLELinkKey, nullptr, 0},
    {"A2dp_Preferred_Device_Priority", Kind::Position, nullptr, 0},
};

// Sections with content of their own, checked below or by their readers.
const char* const kSections[] = {"Paired_Device_List_v2", "Paired_Device_List", "SerialFlash", "applicationMenu",
                                 "FlashContListing", "FlashSync"};

// Holds the names of both list formats, such as "Volume" next to "Hfp_volume", and of both device
// families. A child that belongs to the other format is therefore not reported as unknown;
// CheckPairedDevice simply does not read it.
const char* const kPairedDeviceChildren[] = {
    "Bluetooth_address", "Link_key", "Link_type", "Trusted_record", "Name", "AG_Pincode", "AG_Order", "AG_Profiles",
    "Hfp_volume", "Volume", "Hfp_profile_type", "Profile_type", "A2dp_volume", "A2dp_profile_selected", "A2dp_seid",
    "A2dp_peer", "A2dp_eq", "Headset_reboot_disconnected"};

const char* const kProfileTypes[] = {"hfp_no_profile", "hfp_headset_profile", "hfp_handsfree_profile",
                                     "hfp_handsfree_15_profile"};

// The array length is deduced from the argument, so these arrays need no null at the end, unlike
// the choice lists. Passing a plain pointer does not compile.
template <size_t N>
bool IsOneOf(const char* name, const char* const (&names)[N])
{
    for (const char* n : names)
        if (strcmp(name, n) == 0)
            return true;
    return false;
}

const Setting* FindSetting(const char* name)
{
    for (const Setting& s : kSettings)
        if (strcmp(name, s.name) == 0)
            return &s;
    return nullptr;
}

// wxString::FromUTF8 gives an empty string for invalid bytes. Empty input gives the same result,
// so it is let through first.
bool IsValidUtf8(const char* text) { return !*text || !wxString::FromUTF8(text).empty(); }

bool IsHex(const char* text, size_t digits)
{
    // The exact length is settled first, so the loop cannot run past the terminator. The text must
    // not be null; callers test that themselves.
    if (strlen(text) != digits)
        return false;
    for (size_t i = 0; i < digits; ++i)
        if (CVUtils_HexDigitValue(text[i]) < 0)
            return false;
    return true;
}

// Only these two lower-case words pass: "True" and "1" do not. Null fails too, which is how a
// missing mandatory child of a paired device gets refused.
bool IsBool(const char* text) { return text && (strcmp(text, "true") == 0 || strcmp(text, "false") == 0); }

// Null counts as invalid, so the caller can hand over the text of a child or an attribute that may
// be absent. The parsed value is dropped; only the verdict matters.
bool IsDecimal(const char* text, unsigned long max)
{
    unsigned long value = 0;
    return text && CVUtils_ParseDecimal(text, max, &value);
}

// "-1" or a decimal from 0 to max.
bool ParsePosition(const char* text, long max, long* value)
{
    // The -1 has to be taken before the decimal parser, which works on unsigned values. The output
    // is written only when the function returns true.
    if (text && strcmp(text, "-1") == 0) {
        *value = -1;
        return true;
    }
    unsigned long v = 0;
    if (!text || !CVUtils_ParseDecimal(text, static_cast<unsigned long>(max), &v))
        return false;
    *value = static_cast<long>(v);
    return true;
}

// Six pairs of hexadecimal digits separated by colons.
bool IsBluetoothAddress(const char* text)
{
    if (!text || strlen(text) != 17)
        return false;
    for (size_t i = 0; i < 17; ++i) {
        // In 17 characters the colons sit at indexes 2, 5, 8, 11 and 14, the ones where i % 3 is
        // 2. The other twelve must be hex digits of either case.
        if (i % 3 == 2 ? text[i] != ':' : CVUtils_HexDigitValue(text[i]) < 0)
            return false;
    }
    return true;
}

// A number the device can store: digits, "#", "*" and "+" between blanks,
// brackets and dashes. The device keeps its first 20 characters.
bool IsStorableNumber(const char* text)
{
    return CSRConfig::CleanUpPhoneNumber(wxString::FromUTF8(text), nullptr);
}

// The text of an element that must hold text only: null (with a problem)
// when it has child elements, "" when it is empty.
const char* LeafText(const TiXmlElement& e, const char* where, Problems& p)
{
    // A child element is reported here, so a caller that gets null adds no problem of its own. An
    // empty element is no problem at this point; whether that is acceptable is up to the caller.
    if (e.FirstChildElement()) {
        p.Add(wxString::Format("%s%s must hold text only", where, e.Value()));
        return nullptr;
    }
    const char* text = e.GetText();
    return text ? text : "";
}

// Depth and size of the whole tree, walked without recursion.
void CheckShape(const TiXmlElement& root, Problems& p)
{
    // Goes through the tree in document order with a single pointer. The stack use stays constant
    // however deep the input is nested, which matters because this runs before the depth is known
    // to be acceptable.
    const TiXmlNode* node = &root;
    unsigned depth = 1;
    size_t elements = 0;
    for (;;) {
        // Only elements count towards the two limits; text and comments are passed over. The root
        // has depth 1, so a Name inside a Paired_Device inside its list has depth 4.
        if (node->ToElement()) {
            if (++elements > kMaxSettingsDocumentElements) {
                p.Add(wxString::Format("The settings document has more than %zu elements",
                                       kMaxSettingsDocumentElements));
                return;
            }
            if (depth > kMaxSettingsDocumentDepth) {
                p.Add(wxString::Format("The settings document is nested deeper than %u levels",
                                       kMaxSettingsDocumentDepth));
                return;
            }
        }
        if (node->FirstChild()) {
            node = node->FirstChild();
            ++depth;
            continue;
        }
        // Climbs until a node has a sibling not yet visited, taking one level off the depth for
        // each parent. Stopping at the root keeps the walk inside this tree, even if the root has
        // siblings of its own.
        while (node != &root && !node->NextSibling()) {
            node = node->Parent();
            --depth;
        }
        if (node == &root)
            return;
        node = node->NextSibling();
    }
}

// Checks the value of one setting from the table. listedDevices is the number of paired devices in
// the list the device reads, or -1 when the document has no such list.
void CheckSetting(const TiXmlElement& e, const Setting& s, const SettingsDocumentTerms& t, long listedDevices,
                  Problems& p)
{
    const char* text = LeafText(e, "", p);
    if (!text || !*text)
        return; // no text leaves the setting as it is
    switch (s.kind) {
    case Kind::Text:
        if (!IsValidUtf8(text))
            p.Add(wxString::Format("%s is not valid UTF-8", s.name));
        break;
    case Kind::Bool:
        if (!IsBool(text))
            p.Add(wxString::Format("%s must be true or false", s.name));
        break;
    case Kind::Choice: {
        bool known = false;
        for (const char* const* c = s.choices; *c; ++c)
            known = known || strcmp(text, *c) == 0;
        if (!known)
            p.Add(wxString::Format("%s has an unknown value", s.name));
        break;
    }
    case Kind::Decimal:
        if (!IsDecimal(text, s.max))
            p.Add(wxString::Format("%s must be a number from 0 to %lu", s.name, s.max));
        break;
    case Kind::PhoneNumber:
        // The strict number test applies only to a device that is no dongle and has speed dial.
        // For the others the text just has to be valid UTF-8.
        if (!IsValidUtf8(text) || (!t.dongle && t.HasSpeedDial() && !IsStorableNumber(text)))
            p.Add(wxString::Format("%s is not a phone number the device can store", s.name));
        break;
    case Kind::BLELinkKey:
        if (!IsHex(text, 16))
            p.Add(wxString::Format("%s must be 16 hexadecimal digits", s.name));
        break;
    case Kind::Position: {
        long position = 0;
        // Two limits apply: the fixed range of the device, then the length of the list in this
        // document. With two devices listed, -1, 0 and 1 pass and 2 is refused; with an empty list
        // only -1 passes. Without a list the second limit is skipped, as there is nothing to
        // compare with.
        if (!ParsePosition(text, kMaxSettingsPairedDevices - 1, &position))
            p.Add(wxString::Format("%s must be -1 or a position from 0 to %u", s.name,
                                   kMaxSettingsPairedDevices - 1));
        else if (listedDevices >= 0 && position >= listedDevices)
            p.Add(wxString::Format("%s names position %ld of a list of %ld paired devices", s.name, position,
                                   listedDevices));
        break;
    }
    }
}

int Flag(bool value) { return value ? 1 : 0; }

// One "Paired_Device" of the list the device reads, with the acceptance
// rules of the restore (Link_key, addresses and numbers strictly).
void CheckPairedDevice(const TiXmlElement& device, unsigned position, const SettingsDocumentTerms& t,
                       std::set<std::string>& addresses, Problems& p)
{
    const char* address = XmlChildText(device, "Bluetooth_address");
    const bool addressValid = IsBluetoothAddress(address);
    const char* linkKey = XmlChildText(device, "Link_key");
    // Mandatory: a missing key refuses the device just as a malformed one does. Each key byte
    // takes two hex digits.
    const bool linkKeyValid = linkKey && IsHex(linkKey, 2 * CSRConfig::kLinkKeyLength);
    const bool linkTypeValid = IsDecimal(XmlChildText(device, "Link_type"), 255);
    const bool trustedValid = IsDecimal(XmlChildText(device, "Trusted_record"), 255);
    const char* name = XmlChildText(device, "Name");
    const bool nameValid = !name || IsValidUtf8(name);

    // The AG fields are optional as a group. With none of them present the device passes, but any
    // one makes a valid address, AG_Order and AG_Profiles mandatory. The pincode may still be
    // absent or empty; otherwise it must have four hex digits.
    bool agEntryValid = true;
    if (t.dongle && !t.platformFlag) {
        const char* pincode = XmlChildText(device, "AG_Pincode");
        const char* order = XmlChildText(device, "AG_Order");
        const char* profiles = XmlChildText(device, "AG_Profiles");
        if (pincode || order || profiles)
            agEntryValid = addressValid && IsDecimal(order, 255) && IsDecimal(profiles, 15) &&
                           (!pincode || !*pincode || IsHex(pincode, 4));
    }

    // These start as true so that a rule that does not apply to this kind of device cannot refuse
    // it, and shows as 1 in the report.
    bool hfpVolumeValid = true, profileTypeValid = true, a2dpVolumeValid = true, a2dpSelectedValid = true,
         seidValid = true, peerValid = true, eqValid = true, rebootValid = true;
    if (!t.dongle) {
        // The two formats name the same values differently, and only the name of the format in use
        // is read. A version 2 device whose entry has just "Volume" is refused for lack of
        // "Hfp_volume".
        hfpVolumeValid = IsDecimal(XmlChildText(device, t.version2 ? "Hfp_volume" : "Volume"), 15);
        const char* type = XmlChildText(device, t.version2 ? "Hfp_profile_type" : "Profile_type");
        profileTypeValid = type && IsOneOf(type, kProfileTypes);
        if (t.version2) {
            a2dpVolumeValid = IsDecimal(XmlChildText(device, "A2dp_volume"), 15);
            a2dpSelectedValid = IsBool(XmlChildText(device, "A2dp_profile_selected"));
            const char* seid = XmlChildText(device, "A2dp_seid");
            seidValid = t.platformFlag || IsDecimal(seid, 3);
        }
        if (t.adk2) {
            peerValid = IsBool(XmlChildText(device, "A2dp_peer"));
            eqValid = IsDecimal(XmlChildText(device, "A2dp_eq"), 65535);
            rebootValid = IsBool(XmlChildText(device, "Headset_reboot_disconnected"));
        }
    }

    const bool accepted = addressValid && linkKeyValid && linkTypeValid && trustedValid && nameValid &&
                          agEntryValid && hfpVolumeValid && profileTypeValid && a2dpVolumeValid &&
                          a2dpSelectedValid && seidValid && peerValid && eqValid && rebootValid;
    if (!accepted) {
        // The restore's own account of a refused device, with the name only
        // when it is text (never the link key).
        p.Add(wxString::Format(
            "Failed to restore pskey pairing info for device %d::\nbtAddrValid = %d, linkKeyValid = %d, "
            "linkTypeValid = %d, trustedRecordValid = %d\nIs2010SDK = %d, IsADK2 = %d, nameString = '%s'\n"
            "hfpVolumeValid = %d, hfpProfileTypeValid = %d, usesVersion2Format = %d\na2dpVolumeValid = %d, "
            "a2dpSelectedValid = %d, a2dpSeidValid = %d\na2dpPeerValid = %d, a2dpEQValid = %d, "
            "rebootDisconnectedValid = %d, agEntryValid = %d",
            static_cast<int>(position), Flag(addressValid), Flag(linkKeyValid), Flag(linkTypeValid),
            Flag(trustedValid), Flag(t.is2010SDK), Flag(t.adk2),
            name && nameValid ? wxString::FromUTF8(name) : wxString(), Flag(hfpVolumeValid),
            Flag(profileTypeValid), Flag(t.version2), Flag(a2dpVolumeValid), Flag(a2dpSelectedValid),
            Flag(seidValid), Flag(peerValid), Flag(eqValid), Flag(rebootValid), Flag(agEntryValid)));
        return;
    }
    // Folded to upper case so that "00:1a:..." and "00:1A:..." count as the same device. Refused
    // devices have returned above, so their addresses do not take part in the comparison.
    std::string key(address);
    for (char& c : key)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (!addresses.insert(key).second)
        p.Add(wxString::Format("Paired device %s is listed more than once", key));
}

// A paired-device list: its shape always, its devices when the device reads it.
void CheckPairedList(const TiXmlElement& list, bool read, const SettingsDocumentTerms& t, Problems& p)
{
    // Counts the Paired_Device elements only, so comments and unknown elements do not shift the
    // positions shown in the messages.
    unsigned count = 0;
    std::set<std::string> addresses;
    for (const TiXmlNode* n = list.FirstChild(); n; n = n->NextSibling()) {
        const TiXmlElement* device = n->ToElement();
        if (!device) {
            if (n->ToText())
                p.Add(wxString::Format("%s must hold Paired_Device elements only", list.Value()));
            continue;
        }
        if (strcmp(device->Value(), "Paired_Device") != 0) {
            p.Add(wxString::Format("Unknown element %s in %s", device->Value(), list.Value()));
            continue;
        }
        // The device keeps eight; the restore ignores the rest.
        if (++count > kMaxSettingsPairedDevices)
            continue;
        // Made anew for each device, as the same child names recur from one device to the next.
        std::set<std::string> seen;
        bool shapeOk = true;
        for (const TiXmlElement* c = device->FirstChildElement(); c; c = c->NextSiblingElement()) {
            if (!IsOneOf(c->Value(), kPairedDeviceChildren)) {
                p.Add(wxString::Format("Unknown element %s in Paired_Device", c->Value()));
                shapeOk = false;
            } else if (!seen.insert(c->Value()).second) {
                p.Add(wxString::Format("Paired_Device holds %s more than once", c->Value()));
                shapeOk = false;
            } else if (!LeafText(*c, "Paired_Device: ", p)) {
                shapeOk = false;
            }
        }
        // The values are read only when each child is known, occurs once and holds just text,
        // since the lookup by name relies on that. A list in the format this device does not read
        // gets the shape checks alone.
        if (read && shapeOk)
            CheckPairedDevice(*device, count - 1, t, addresses, p);
    }
}

// Every "URL" below the element, in document order.
template <typename F>
void ForEachUrl(const TiXmlElement& top, F f)
{
    // The same walk as in CheckShape, without the limits: CheckShape must have accepted the
    // document before. The top element itself is not reported, even if it is named "URL".
    const TiXmlNode* node = &top;
    for (;;) {
        if (const TiXmlElement* e = node->ToElement())
            if (e != &top && strcmp(e->Value(), "URL") == 0)
                f(*e);
        if (node->FirstChild()) {
            node = node->FirstChild();
            continue;
        }
        while (node != &top && !node->NextSibling())
            node = node->Parent();
        if (node == &top)
            return;
        node = node->NextSibling();
    }
}

// The partitions of an ADK2 device's "SerialFlash" section.
void CheckSerialFlash(const TiXmlElement& serialFlash, bool havePackage, Problems& p)
{
    const TiXmlElement* partitions = serialFlash.FirstChildElement("Partitions");
    for (const TiXmlElement* part = partitions ? partitions->FirstChildElement("Partition") : nullptr; part;
         part = part->NextSiblingElement("Partition")) {
        const TiXmlElement* url = part->FirstChildElement("URL");
        // The highest slot depends on the kind of entry: with a URL only 0 and 1 are accepted,
        // without one up to 65535. A missing slot attribute gives null and is refused by the same
        // test.
        if (!IsDecimal(part->Attribute("slot"), url ? 1 : 0xFFFF)) {
            p.Add("Partition XML has missing or invalid slot");
            continue;
        }
        if (!url)
            continue;
        const char* text = url->GetText();
        if (!text || !*text) {
            p.Add("Partition XML is missing its URL");
            continue;
        }
        // With a package the image is the package's file of that name;
        // nothing is downloaded.
        const wxString address = wxString::FromUTF8(text);
        if (!havePackage && !IsAllowedSettingsDownload(address))
            p.Add(wxString::Format("Partition images are downloaded over https only: %s", Backend::ShownUrl(address)));
    }
}

// The app sync, dial app and application menus of a Brackley device.
void CheckFlashSync(const TiXmlElement& root, const SettingsDocumentTerms& t, const wxString& baseDir, bool havePackage,
                    Problems& p)
{
    const TiXmlElement* sync = root.FirstChildElement("FlashSync");
    const TiXmlElement* add = sync ? sync->FirstChildElement("AddContainers") : nullptr;
    if (!add)
        return;
    ForEachUrl(*add, [&](const TiXmlElement& url) {
        // A URL element without text is not skipped: it goes to the classification as an empty
        // address.
        const char* text = url.GetText();
        const wxString address = wxString::FromUTF8(text ? text : "");
        wxString where, reason;
        // Only refused and remote items can add a problem here; any other class is accepted as it
        // is. ShownUrl is used for the messages instead of the raw address.
        switch (ClassifySyncItemUrl(address, baseDir, havePackage, &where, &reason)) {
        case e_syncItemRefused:
            p.Add(wxString::Format("App item %s refused: %s", Backend::ShownUrl(address), reason));
            break;
        case e_syncItemRemote:
            if (!IsAllowedSettingsDownload(address))
                p.Add(wxString::Format("App items are downloaded over https only: %s", Backend::ShownUrl(address)));
            break;
        default:
            break;
        }
    });

    const TiXmlElement* registry = add->FirstChildElement("AppRegistry");
    const TiXmlElement* menu = registry ? registry->FirstChildElement("orbitaApps") : nullptr;
    if (!menu)
        return;
    // Both elements describe the application menu, so a firmware that has one accepts only one
    // source for it.
    if (t.appMenuFirmware && root.FirstChildElement("applicationMenu"))
        p.Add("Both applicationMenuFromHighLevel && applicationMenuDeviceLevel specified");
    const TiXmlElement* dial = nullptr;
    wxString duplicate;
    // False means that two dial apps were found, with the text for the report already made. Having
    // none is fine and ends the check just below.
    if (!FindDialApp(*menu, &dial, &duplicate)) {
        p.Add(duplicate);
        return;
    }
    if (!dial)
        return;
    if (!dial->Attribute("ID")) {
        p.Add("Missing ID on dialApp");
        return;
    }
    const TiXmlElement* number = dial->FirstChildElement("phoneNumber");
    if (!number) {
        p.Add("No phone number element");
        return;
    }
    const char* text = number->GetText();
    if (!text || !*text) {
        p.Add("No phone number text");
        return;
    }
    // The word "voiceDial" is accepted in place of a number and must be tested first, because it
    // is no number that could be stored.
    if (strcmp(text, "voiceDial") != 0 && !IsStorableNumber(text))
        p.Add("The dial app's phone number is not one the device can store");
}

} // namespace

// Ties downloads to the rule that decides where credentials may be sent, so partition images and
// app items are held to the same test.
bool IsAllowedSettingsDownload(const wxString& url) { return Backend::MayCarryCredentials(url); }

// Returns true when no problem was found; otherwise the texts have been appended to the error
// string. baseDir and havePackage matter only for where images and app items come from.
bool CheckSettingsDocument(const TiXmlElement& root, const SettingsDocumentTerms& t, const wxString& baseDir,
                           bool havePackage, wxString& error)
{
    Problems p(error);
    CheckShape(root, p);
    if (!p.None())
        return false; // nothing else is read from a document of that shape

    // The list the device reads decides the range of the preferred position.
    const TiXmlElement* readList = root.FirstChildElement(t.PairedListName());
    // -1 stands for "no list", which differs from 0 for an empty one: see the position check in
    // CheckSetting. The count stops at the number the device keeps, so a list of ten counts as
    // eight and position 7 is the highest.
    long listedDevices = -1;
    if (readList) {
        listedDevices = 0;
        for (const TiXmlElement* d = readList->FirstChildElement("Paired_Device");
             d && listedDevices < static_cast<long>(kMaxSettingsPairedDevices); d = d->NextSiblingElement("Paired_Device"))
            ++listedDevices;
    }

    std::set<std::string> seen;
    for (const TiXmlNode* n = root.FirstChild(); n; n = n->NextSibling()) {
        // TinyXML drops text made of blanks alone while parsing, so the indentation between
        // elements does not end up here.
        if (n->ToText()) {
            p.Add("The settings document holds text outside its settings");
            continue;
        }
        const TiXmlElement* e = n->ToElement();
        if (!e)
            continue; // comments
        const char* name = e->Value();
        const Setting* setting = FindSetting(name);
        if (!setting && !IsOneOf(name, kSections)) {
            p.Add(wxString::Format("Unknown element %s in the settings document", name));
            continue;
        }
        // Only the first element of a name is checked; a repeat is reported and skipped.
        // FirstChildElement also finds the first one, so the list counted above is the one
        // compared with below.
        if (!seen.insert(name).second) {
            p.Add(wxString::Format("The settings document holds %s more than once", name));
            continue;
        }
        // Sections that match no branch, such as "applicationMenu" and "FlashContListing", pass
        // with their name alone. The same goes for "SerialFlash" on a device that is not ADK2 or
        // has no serial flash.
        if (setting)
            CheckSetting(*e, *setting, t, listedDevices, p);
        else if (strcmp(name, "Paired_Device_List_v2") == 0 || strcmp(name, "Paired_Device_List") == 0)
            CheckPairedList(*e, e == readList, t, p);
        else if (strcmp(name, "SerialFlash") == 0 && t.adk2 && t.serialFlash)
            CheckSerialFlash(*e, havePackage, p);
    }
    // Runs after the loop because it compares sections with each other and so needs the whole
    // root. It excludes ADK2 devices, so one document never gets both this and the partition
    // check.
    if (t.brackley && t.serialFlash && !t.adk2)
        CheckFlashSync(root, t, baseDir, havePackage, p);
    return p.None();
}

// Looks at the direct orbitaApp children of the menu only. True with a null result means there is
// no dial app. On false the result still points to the first one found, so callers must test the
// return value before using it.
bool FindDialApp(const TiXmlElement& menu, const TiXmlElement** dial, wxString* error)
{
    *dial = nullptr;
    for (const TiXmlElement* app = menu.FirstChildElement("orbitaApp"); app; app = app->NextSiblingElement("orbitaApp")) {
        const char* type = app->Attribute("type");
        if (!type || strcmp(type, "dial") != 0)
            continue;
        // The search goes on after the first match just to notice a second one. An app without an
        // ID is shown with an empty one in the message.
        if (*dial) {
            const char* first = (*dial)->Attribute("ID");
            const char* second = app->Attribute("ID");
            *error = wxString::Format("Non-unique orbitaApp element from settings. first with ID %s, found additional "
                                      "with ID %s",
                                      wxString::FromUTF8(first ? first : ""), wxString::FromUTF8(second ? second : ""));
            return false;
        }
        *dial = app;
    }
    return true;
}
