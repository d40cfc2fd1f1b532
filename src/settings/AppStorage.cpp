/*
 * Keeps the settings as one XML tree in memory, loaded by the constructor and written back whole
 * through an atomic file write. The root holds a child element per key, and a further element per
 * device address with that device's keys inside. Public accessors take m_mutex and then use
 * unlocked helpers such as Root, SetDocText and SaveLocked; the mutex is not recursive, so code
 * holding it must not call an accessor that locks. Changes set m_dirty and a successful save
 * clears it. Without a storage directory there is no document: lookups find nothing and saves
 * return false.
 */
#include "settings/AppStorage.h"

#include "base/AtomicFile.h"
#include "base/BTAddressKey.h"
#include "base/CVLog.h"
#include "base/LaunchAtLogin.h"

#include <wx/app.h>
#include <wx/stdpaths.h>

#include <tinyxml.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kFileName[] = "AppSettings.xml";
const char kRootName[] = "AppSettings";

// An XML element name may not begin with a digit, so the prefix keeps the name valid whatever the
// address text starts with. Stored device settings are found again by this exact form; changing it
// would orphan them.
std::string DeviceElementName(const unsigned char* address)
{
    return std::string("device_") + BTAddressKey::StringFromAddress(address, "_", false).ToStdString();
}

// The "C" locale, so that stored dates never depend on the process's language.
locale_t CLocale()
{
    // Created once, on first use, and kept for the life of the process; initialisation of a local
    // static is thread-safe.
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

// Anything that stat can reach counts, a directory too; a link whose target is gone counts as
// missing.
bool FileExists(const wxString& path)
{
    struct stat st;
    return stat(path.utf8_str(), &st) == 0;
}

} // namespace

// Leaving early for want of a directory keeps m_doc null and m_path empty, which the helpers and
// SaveLocked test for.
AppStorage::AppStorage()
{
    wxString dir = GetStorageDir();
    if (dir.empty())
        return;
    m_path = dir + "/" + kFileName;
    m_doc.reset(new TiXmlDocument());
    // A file that loads ends the constructor here, so the defaults further down apply just to a
    // new document and do not override the user's choices.
    if (m_doc->LoadFile(m_path.utf8_str()))
        return;

    // Keep an unreadable file for the user instead of writing over it.
    if (FileExists(m_path)) {
        const wxString base = m_path + ".unreadable-" + wxDateTime::Now().Format("%Y%m%d-%H%M%S");
        // rename() silently replaces an existing target, so a free name is sought first. A second
        // unreadable file within the same second gets the suffix "-2", a third "-3".
        wxString aside = base;
        for (int n = 2; FileExists(aside); ++n)
            aside = base + wxString::Format("-%d", n);
        if (std::rename(m_path.utf8_str(), aside.utf8_str()) == 0) {
            m_setAsidePath = aside;
            CV_LOG_WARNING("unreadable settings kept as %s", (const char*)aside.utf8_str());
        }
    }
    // The root element must exist before SetBoolPref can store anything. That call also saves, so
    // the new file is written right away.
    MakeNewDocument();
    SetLaunchAppUponComputerStarts(true);
    SetBoolPref("showIncomingCallNotifications", true);
}

AppStorage::~AppStorage()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Just the generic setters and failed saves leave m_dirty set; with nothing pending the file
    // is not touched.
    if (m_doc && m_dirty)
        SaveLocked();
}

// Takes the lock itself, so it must not be called with m_mutex held. LinkEndChild passes ownership
// of the new nodes to the document.
void AppStorage::MakeNewDocument()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_doc.reset(new TiXmlDocument());
    m_doc->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
    m_doc->LinkEndChild(new TiXmlElement(kRootName));
    m_dirty = true;
}

wxString AppStorage::GetStorageDir()
{
    // The toolkit's paths need its application object (also a console one).
    if (!wxAppConsole::GetInstance())
        return wxString();
    wxString dir = wxStandardPaths::Get().GetUserDataDir();
    if (dir.empty())
        return wxString();
    // The settings hold a password: the directory is the owner's alone.
    const wxScopedCharBuffer path = dir.utf8_str();
    struct stat st;
    if (stat(path, &st) != 0) {
        // Another process may create the directory between stat and mkdir, so EEXIST is no
        // failure. The second stat then fills st for the checks below. mkdir makes one level, so a
        // missing parent directory gives an empty result.
        if (mkdir(path, 0700) != 0 && errno != EEXIST)
            return wxString();
        if (stat(path, &st) != 0)
            return wxString();
    }
    if (!S_ISDIR(st.st_mode))
        return wxString();
    // Removes group and other access from an existing directory, for example 0755 becomes 0700. A
    // directory owned by another user is left as it is.
    if ((st.st_mode & 077) != 0 && st.st_uid == geteuid())
        chmod(path, st.st_mode & 0700);
    return dir;
}

// Takes the first element whatever its name, passing over the declaration. Like the other pointers
// into the tree, the result belongs to m_doc and may be used just while m_mutex is held.
TiXmlElement* AppStorage::Root() const
{
    return m_doc ? m_doc->FirstChildElement() : nullptr;
}

TiXmlElement* AppStorage::ChildElement(const char* key) const
{
    TiXmlElement* root = Root();
    return root && key ? root->FirstChildElement(key) : nullptr;
}

TiXmlElement* AppStorage::DeviceElement(const unsigned char* address) const
{
    TiXmlElement* root = Root();
    return root && address ? root->FirstChildElement(DeviceElementName(address)) : nullptr;
}

TiXmlElement* AppStorage::DeviceChildElement(const unsigned char* address, const char* key) const
{
    TiXmlElement* device = DeviceElement(address);
    return device && key ? device->FirstChildElement(key) : nullptr;
}

// GetText gives null for an element without content, so "<key></key>" in a loaded file reads like
// a missing key. The result is a copy and stays valid after the lock is released.
std::unique_ptr<wxString> AppStorage::ElementText(const TiXmlElement* element)
{
    const char* text = element ? element->GetText() : nullptr;
    return text ? std::make_unique<wxString>(wxString::FromUTF8(text)) : nullptr;
}

std::unique_ptr<wxString> AppStorage::GetSettingsDocChildElementTextIfExists(const char* key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ElementText(ChildElement(key));
}

std::unique_ptr<wxString> AppStorage::GetSettingsDocDeviceChildElementTextIfExists(const unsigned char* address,
                                                                                  const char* key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ElementText(DeviceChildElement(address, key));
}

// Takes no lock here: the text getter locks and hands back a copy.
std::unique_ptr<double> AppStorage::GetSettingsDocChildElementDoubleValueIfExists(const char* key) const
{
    std::unique_ptr<wxString> text = GetSettingsDocChildElementTextIfExists(key);
    if (!text)
        return nullptr;
    // Independent of the process locale: "0.5" is one half under any language.
    std::string s = text->ToStdString();
    double value = 0;
    auto result = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be a number. "0.5x", "0,5", " 0.5" and "+0.5" are refused, since
    // from_chars stops at foreign characters and skips neither blanks nor a plus sign; "inf" and
    // "nan" do pass.
    if (result.ec != std::errc() || result.ptr != s.data() + s.size() || s.empty())
        return nullptr;
    return std::make_unique<double>(value);
}

// Takes over the text and frees it on return. Missing text and unparseable text both give null,
// which IsDue treats as no stored time.
std::unique_ptr<wxDateTime> AppStorage::ParseDateTimeAndDelete(std::unique_ptr<wxString> text)
{
    wxDateTime when;
    if (!text || !ParseDateTime(*text, &when))
        return nullptr;
    return std::make_unique<wxDateTime>(when);
}

// Date conversions run under the store's mutex: the C library's time-zone
// state behind them is not meant for concurrent use.
std::unique_ptr<wxDateTime> AppStorage::GetSettingsDocChildElementDateTimeIfExists(const char* key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ParseDateTimeAndDelete(ElementText(ChildElement(key)));
}

std::unique_ptr<wxDateTime> AppStorage::GetSettingsDocDeviceChildElementDateTimeIfExists(const unsigned char* address,
                                                                                        const char* key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ParseDateTimeAndDelete(ElementText(DeviceChildElement(address, key)));
}

bool AppStorage::HasSettingsDocDeviceElement(const unsigned char* address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return DeviceElement(address) != nullptr;
}

// The caller must hold m_mutex. Null comes back without a root or an address, and SetDocText
// accepts that null as a parent and does nothing.
TiXmlElement* AppStorage::CreateDeviceIfNeededLocked(const unsigned char* address)
{
    TiXmlElement* root = Root();
    if (!root || !address)
        return nullptr;
    TiXmlElement* device = DeviceElement(address);
    if (!device) {
        device = new TiXmlElement(DeviceElementName(address));
        root->LinkEndChild(device);
        m_dirty = true;
    }
    return device;
}

void AppStorage::CreateSettingsDocDeviceIfNeeded(const unsigned char* address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CreateDeviceIfNeededLocked(address);
}

void AppStorage::SetDocText(TiXmlElement* parent, const char* key, const wxString& value)
{
    if (!parent || !key)
        return;
    // RemoveChild also deletes the old element, so pointers to it are dead afterwards. The
    // replacement goes to the end of the parent, so the order of keys in the file can change.
    if (TiXmlElement* old = parent->FirstChildElement(key))
        parent->RemoveChild(old);
    TiXmlElement* element = new TiXmlElement(key);
    element->LinkEndChild(new TiXmlText(value.utf8_str()));
    parent->LinkEndChild(element);
    m_dirty = true;
}

void AppStorage::SetSettingsDocChildElementText(const char* key, const wxString& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SetDocText(Root(), key, value);
}

void AppStorage::SetSettingsDocDeviceChildElementText(const unsigned char* address, const char* key,
                                                      const wxString& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SetDocText(CreateDeviceIfNeededLocked(address), key, value);
}

wxString AppStorage::GetStringPref(const char* key) const
{
    std::unique_ptr<wxString> text = GetSettingsDocChildElementTextIfExists(key);
    return text ? *text : wxString();
}

// Change and save share one lock, so no other thread's change slips in between. The save writes
// the whole document, pending generic changes included. When it fails, the new value stays in
// memory with m_dirty set, and a later save tries again.
bool AppStorage::SetStringPref(const char* key, const wxString& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SetDocText(Root(), key, value);
    return SaveLocked();
}

bool AppStorage::GetBoolPref(const char* key) const
{
    std::unique_ptr<wxString> text = GetSettingsDocChildElementTextIfExists(key);
    // Just the exact text "true" counts; a missing key, "True" or "1" is false. A preference that
    // should start as true must therefore be stored, as the constructor does.
    return text && *text == "true";
}

bool AppStorage::SetBoolPref(const char* key, bool value)
{
    return SetStringPref(key, value ? "true" : "false");
}

bool AppStorage::Save()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return SaveLocked();
}

// The caller must hold m_mutex. On failure m_dirty keeps its value, so the destructor still
// attempts to write changes that are pending.
bool AppStorage::SaveLocked()
{
    if (!m_doc || m_path.empty())
        return false;
    TiXmlPrinter printer;
    m_doc->Accept(&printer);
    // Owner-only: the file may hold the backend password.
    if (!AtomicFile_Write(std::string(m_path.utf8_str()), printer.Str(), 0600))
        return false;
    m_dirty = false;
    return true;
}

wxString AppStorage::FormatDateTime(const wxDateTime& when)
{
    // Whole seconds: milliseconds are dropped from the stored time.
    time_t t = when.GetTicks();
    struct tm local;
    if (!localtime_r(&t, &local))
        return wxString();
    char buf[64];
    // The usual form, such as "Fri, 01 May 2015 12:37:19 +0200", has 31 characters and fits
    // easily. strftime_l returns 0 when the text does not fit, which gives an empty string.
    size_t n = strftime_l(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &local, CLocale());
    return wxString::FromAscii(buf, n);
}

bool AppStorage::ParseDateTime(const wxString& text, wxDateTime* when)
{
    wxDateTime parsed;
    wxString::const_iterator end;
    // The stored form is tried first because it carries the offset. The end position is not
    // compared with the end of the text, so text after a complete date is tolerated. The output is
    // written on success alone.
    if (!parsed.ParseRfc822Date(text, &end) && !parsed.ParseDateTime(text, &end))
        return false;
    if (!parsed.IsValid())
        return false;
    *when = parsed;
    return true;
}

// Called with m_mutex held, so a replacement clock must not call a locking method of this object.
wxDateTime AppStorage::NowLocked() const
{
    return m_now ? m_now() : wxDateTime::UNow();
}

// One day is 86,400,000 ms: a check exactly that long ago is not yet due, one millisecond more is.
// Both values are compared by magnitude, so a stored time far in the future, left by a clock that
// was set back, is due as well.
bool AppStorage::IsDue(const wxDateTime* last, float days) const
{
    if (!last)
        return true;
    // Single precision as stored intervals always were; clamped instead of
    // overflowing for absurd day counts.
    float seconds = days * 24.0f * 60.0f * 60.0f;
    long long interval;
    // Converting an out-of-range float to int is undefined, hence the clamps: 30000 days would be
    // 2,592,000,000 seconds and becomes INT_MAX. The negated comparison also sends NaN here.
    if (!(seconds < 2147483648.0f))
        interval = INT_MAX;
    else if (!(seconds > -2147483649.0f))
        interval = INT_MIN;
    else
        interval = static_cast<int>(seconds);
    // Widened to long long first, because the magnitude of INT_MIN does not fit an int.
    long long intervalMs = std::llabs(interval) * 1000LL;
    long long diffMs = (NowLocked() - *last).GetMilliseconds().GetValue();
    return std::llabs(diffMs) > intervalMs;
}

bool AppStorage::IsTimeToCheckForAppUpdate(float days) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<wxDateTime> last = ParseDateTimeAndDelete(ElementText(ChildElement("lastAppUpdateCheck")));
    return IsDue(last.get(), days);
}

// A device without an element is due, and asking does not create one.
bool AppStorage::IsTimeToCheckForFWUpdate(const unsigned char* address, float days) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<wxDateTime> last =
        ParseDateTimeAndDelete(ElementText(DeviceChildElement(address, "lastFirmwareUpdateCheck")));
    return IsDue(last.get(), days);
}

bool AppStorage::StoreLastAppUpdateCheckTime()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SetDocText(Root(), "lastAppUpdateCheck", FormatDateTime(NowLocked()));
    return SaveLocked();
}

bool AppStorage::StoreLastFWUpdateCheckTime(const unsigned char* address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates the device's element when this is its first stored value.
    SetDocText(CreateDeviceIfNeededLocked(address), "lastFirmwareUpdateCheck", FormatDateTime(NowLocked()));
    return SaveLocked();
}

bool AppStorage::GetLaunchAppUponComputerStarts()
{
    return LaunchAtLogin_IsEnabled();
}

bool AppStorage::SetLaunchAppUponComputerStarts(bool launch)
{
    return LaunchAtLogin_SetEnabled(launch);
}
