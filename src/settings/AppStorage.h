// The persisted application settings: "AppSettings.xml" in the user's
// application data directory. One instance lives for the whole process; every
// accessor may be called from any thread.
#ifndef APPSTORAGE_H
#define APPSTORAGE_H

#include <wx/datetime.h>
#include <wx/string.h>

#include <functional>
#include <memory>
#include <mutex>

class TiXmlDocument;
class TiXmlElement;

class AppStorage {
public:
    AppStorage();
    // Saves what was changed without an immediate save.
    ~AppStorage();
    AppStorage(const AppStorage&) = delete;
    AppStorage& operator=(const AppStorage&) = delete;

    // The settings directory (created owner-only when missing), or empty when
    // it cannot be made. Other parts keep their own files there too.
    static wxString GetStorageDir();
    // Full path of the settings file, empty without a directory.
    wxString GetFilePath() const { return m_path; }
    // Where an unreadable settings file was moved before a new one was made
    // (empty when that did not happen).
    wxString GetSetAsideFilePath() const { return m_setAsidePath; }

    // Generic access by key (root level) or by device address (six bytes) and key.
    std::unique_ptr<wxString> GetSettingsDocChildElementTextIfExists(const char* key) const;
    std::unique_ptr<wxString> GetSettingsDocDeviceChildElementTextIfExists(const unsigned char* address,
                                                                          const char* key) const;
    std::unique_ptr<double> GetSettingsDocChildElementDoubleValueIfExists(const char* key) const;
    std::unique_ptr<wxDateTime> GetSettingsDocChildElementDateTimeIfExists(const char* key) const;
    std::unique_ptr<wxDateTime> GetSettingsDocDeviceChildElementDateTimeIfExists(const unsigned char* address,
                                                                                const char* key) const;
    bool HasSettingsDocDeviceElement(const unsigned char* address) const;
    void CreateSettingsDocDeviceIfNeeded(const unsigned char* address);
    // Change the document only; the next typed setter or the destructor saves it.
    void SetSettingsDocChildElementText(const char* key, const wxString& value);
    void SetSettingsDocDeviceChildElementText(const unsigned char* address, const char* key, const wxString& value);

    // Typed root-level access; the setters save the file and return whether that worked.
    wxString GetStringPref(const char* key) const;
    bool SetStringPref(const char* key, const wxString& value);
    bool GetBoolPref(const char* key) const;
    bool SetBoolPref(const char* key, bool value);

    // Writes the whole document now; false when it could not be written.
    bool Save();

    wxString GetBackendHostUrl() const { return GetStringPref("backendHostUrl"); }
    wxString GetBackendHostUrl2() const { return GetStringPref("backendHostUrl2"); }
    wxString GetBackendUserName() const { return GetStringPref("backendUserName"); }
    // Never write this to a log, an error text or a message.
    wxString GetBackendPassword() const { return GetStringPref("backendPassword"); }
    wxString GetLoggingFilename() const { return GetStringPref("loggingFilename"); }
    wxString GetDashboardId() const { return GetStringPref("dId"); }
    bool SetDashboardId(const wxString& id) { return SetStringPref("dId", id); }
    wxString GetConfirmationAppVersion() const { return GetStringPref("confAppVersion"); }
    bool SetConfirmationAppVersion(const wxString& v) { return SetStringPref("confAppVersion", v); }
    wxString GetConfirmationReleaseDate() const { return GetStringPref("confAppReleaseDate"); }
    bool SetConfirmationReleaseDate(const wxString& v) { return SetStringPref("confAppReleaseDate", v); }

    bool GetBringAppFrontWhenCVConnects() const { return GetBoolPref("bringAppFrontWhenCVConnects"); }
    bool SetBringAppFrontWhenCVConnects(bool v) { return SetBoolPref("bringAppFrontWhenCVConnects", v); }
    bool GetShowIncomingCallNotifications() const { return GetBoolPref("showIncomingCallNotifications"); }
    bool SetShowIncomingCallNotifications(bool v) { return SetBoolPref("showIncomingCallNotifications", v); }
    bool GetUseCVforComputerAudio() const { return GetBoolPref("useCVforComputerAudio"); }
    bool SetUseCVforComputerAudio(bool v) { return SetBoolPref("useCVforComputerAudio", v); }
    bool GetUseCVforSkypeAudio() const { return GetBoolPref("useCVforSkypeAudio"); }
    bool SetUseCVforSkypeAudio(bool v) { return SetBoolPref("useCVforSkypeAudio", v); }
    bool GetStartSkypeAutomatically() const { return GetBoolPref("startSkypeAutomatically"); }
    bool SetStartSkypeAutomatically(bool v) { return SetBoolPref("startSkypeAutomatically", v); }
    bool GetTestFakeOldDeviceInfo() const { return GetBoolPref("testFakeOldDeviceInfo"); }
    bool SetTestFakeOldDeviceInfo(bool v) { return SetBoolPref("testFakeOldDeviceInfo", v); }
    bool GetTestLoopDFU() const { return GetBoolPref("testLoopDFU"); }
    bool SetTestLoopDFU(bool v) { return SetBoolPref("testLoopDFU", v); }
    bool GetTestOmitDFUwrite() const { return GetBoolPref("testOmitDFUwrite"); }
    bool SetTestOmitDFUwrite(bool v) { return SetBoolPref("testOmitDFUwrite", v); }
    bool GetTestSimSerFlash() const { return GetBoolPref("testSimSerFlash"); }
    bool SetTestSimSerFlash(bool v) { return SetBoolPref("testSimSerFlash", v); }
    bool GetTestFastCheckTimer() const { return GetBoolPref("testFastCheckTimer"); }
    bool SetTestFastCheckTimer(bool v) { return SetBoolPref("testFastCheckTimer", v); }
    bool GetEnableDevelopmentMenu() const { return GetBoolPref("enableDevMenu"); }

    // Whether a check is due: no stored time, or the stored time is more than
    // `days` away from now (in either direction).
    bool IsTimeToCheckForAppUpdate(float days) const;
    bool IsTimeToCheckForFWUpdate(const unsigned char* address, float days) const;
    // Store the current local time and save; false when saving failed.
    bool StoreLastAppUpdateCheckTime();
    bool StoreLastFWUpdateCheckTime(const unsigned char* address);

    // Launch at login; independent of the settings file.
    static bool GetLaunchAppUponComputerStarts();
    static bool SetLaunchAppUponComputerStarts(bool launch);

    // Dates as stored: "Fri, 01 May 2015 12:37:19 +0200" in local time, English names.
    static wxString FormatDateTime(const wxDateTime& when);
    // Parses the stored form (its offset honoured), else any text the toolkit's
    // free-form parser accepts; false when neither does.
    static bool ParseDateTime(const wxString& text, wxDateTime* when);

    // Replaces the clock of the due rule and of the stored check times (tests).
    void SetClockForTesting(std::function<wxDateTime()> now) { m_now = std::move(now); }

private:
    TiXmlElement* Root() const;
    TiXmlElement* ChildElement(const char* key) const;
    TiXmlElement* DeviceElement(const unsigned char* address) const;
    TiXmlElement* DeviceChildElement(const unsigned char* address, const char* key) const;
    TiXmlElement* CreateDeviceIfNeededLocked(const unsigned char* address);
    void SetDocText(TiXmlElement* parent, const char* key, const wxString& value);
    static std::unique_ptr<wxString> ElementText(const TiXmlElement* element);
    static std::unique_ptr<wxDateTime> ParseDateTimeAndDelete(std::unique_ptr<wxString> text);
    wxDateTime NowLocked() const;
    bool IsDue(const wxDateTime* last, float days) const;
    bool SaveLocked();
    void MakeNewDocument();

    mutable std::mutex m_mutex;
    std::unique_ptr<TiXmlDocument> m_doc;
    wxString m_path;
    wxString m_setAsidePath;
    bool m_dirty = false;
    std::function<wxDateTime()> m_now;
};

#endif
