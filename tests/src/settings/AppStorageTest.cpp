/*
 * Exercises AppStorage against real files in a temporary home and checks both the values it
 * returns and what is left on disk. A restart is played by destroying one store and opening
 * another on the same path, so many tests keep the first store in its own block: its destructor
 * may still write, and must be done before the file is read. Two tables pair key names with
 * accessors, so that the defaults test and the restart test walk the same lists. Tests of check
 * times replace the store's clock, and tests that change TZ or HOME put the old value back at
 * their end.
 */
#include "settings/AppStorage.h"
#include "base/LaunchAtLogin.h"
#include "TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The two addresses differ only in the last byte, 5E against 5F, so code that dropped or shortened
// the tail would mix the devices up.
const unsigned char kDeviceA[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const unsigned char kDeviceB[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};

class AppStorageTest : public testing::Test {
protected:
    std::string Dir() const { return home.Path() + "/.corvane-updater"; }
    std::string File() const { return Dir() + "/AppSettings.xml"; }

    // A fixture member outlives the stores local to a test body, so a store that writes in its
    // destructor still finds its directory.
    TempHome home;
};

// One row per text setting. The accessors are member pointers held in std::function and take the
// store as their first argument. Where set is null, the restart test writes through SetStringPref
// with the key name instead.
struct TextKey {
    const char* key;
    std::function<wxString(AppStorage&)> get;
    std::function<bool(AppStorage&, const wxString&)> set; // null: edited by hand only
};

// The same for true/false settings, with SetBoolPref as the way in where set is null.
struct BoolKey {
    const char* key;
    std::function<bool(AppStorage&)> get;
    std::function<bool(AppStorage&, bool)> set; // null: edited by hand only
};

// A row added here is covered by both the defaults and the restart test. The defaults test expects
// every text key to start empty, so a key with another default needs an exception there.
const std::vector<TextKey>& TextKeys()
{
    static const std::vector<TextKey> keys = {
        {"backendHostUrl", &AppStorage::GetBackendHostUrl, nullptr},
        {"backendHostUrl2", &AppStorage::GetBackendHostUrl2, nullptr},
        {"backendUserName", &AppStorage::GetBackendUserName, nullptr},
        {"backendPassword", &AppStorage::GetBackendPassword, nullptr},
        {"loggingFilename", &AppStorage::GetLoggingFilename, nullptr},
        {"dId", &AppStorage::GetDashboardId, &AppStorage::SetDashboardId},
        {"confAppVersion", &AppStorage::GetConfirmationAppVersion, &AppStorage::SetConfirmationAppVersion},
        {"confAppReleaseDate", &AppStorage::GetConfirmationReleaseDate, &AppStorage::SetConfirmationReleaseDate},
    };
    return keys;
}

// The tests single out showIncomingCallNotifications by name as the one row that starts true.
// Another row with a true default would need the same treatment in both loops.
const std::vector<BoolKey>& BoolKeys()
{
    static const std::vector<BoolKey> keys = {
        {"bringAppFrontWhenCVConnects", &AppStorage::GetBringAppFrontWhenCVConnects,
         &AppStorage::SetBringAppFrontWhenCVConnects},
        {"showIncomingCallNotifications", &AppStorage::GetShowIncomingCallNotifications,
         &AppStorage::SetShowIncomingCallNotifications},
        {"useCVforComputerAudio", &AppStorage::GetUseCVforComputerAudio, &AppStorage::SetUseCVforComputerAudio},
        {"useCVforSkypeAudio", &AppStorage::GetUseCVforSkypeAudio, &AppStorage::SetUseCVforSkypeAudio},
        {"startSkypeAutomatically", &AppStorage::GetStartSkypeAutomatically,
         &AppStorage::SetStartSkypeAutomatically},
        {"testFakeOldDeviceInfo", &AppStorage::GetTestFakeOldDeviceInfo, &AppStorage::SetTestFakeOldDeviceInfo},
        {"testLoopDFU", &AppStorage::GetTestLoopDFU, &AppStorage::SetTestLoopDFU},
        {"testOmitDFUwrite", &AppStorage::GetTestOmitDFUwrite, &AppStorage::SetTestOmitDFUwrite},
        {"testSimSerFlash", &AppStorage::GetTestSimSerFlash, &AppStorage::SetTestSimSerFlash},
        {"testFastCheckTimer", &AppStorage::GetTestFastCheckTimer, &AppStorage::SetTestFastCheckTimer},
        {"enableDevMenu", &AppStorage::GetEnableDevelopmentMenu, nullptr},
    };
    return keys;
}

} // namespace

// No test code switches launching at login on here: opening a store on a fresh account does it.
// LaunchAtLoginEntry shows the opposite, as it opens no store and finds the setting off.
TEST_F(AppStorageTest, FreshAccountWritesDefaultsOwnerOnlyAndLaunchesAtLogin)
{
    {
        AppStorage store;
        EXPECT_EQ(store.GetFilePath(), File());
        for (auto& k : TextKeys())
            EXPECT_EQ(k.get(store), "") << k.key;
        for (auto& k : BoolKeys())
            EXPECT_EQ(k.get(store), std::string(k.key) == "showIncomingCallNotifications") << k.key;
        // Without a stored check time a check is due at once, even with an interval of a million
        // days.
        EXPECT_TRUE(store.IsTimeToCheckForAppUpdate(1e6f));
        EXPECT_TRUE(store.IsTimeToCheckForFWUpdate(kDeviceA, 1e6f));
        EXPECT_TRUE(AppStorage::GetLaunchAppUponComputerStarts());
    }
    // Only the default that is true is written out. The other settings read as false or empty
    // because their elements are absent.
    EXPECT_EQ(ReadFile(File()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
              "<AppSettings>\n"
              "    <showIncomingCallNotifications>true</showIncomingCallNotifications>\n"
              "</AppSettings>\n");
    EXPECT_EQ(PathMode(Dir()), 0700);
    EXPECT_EQ(PathMode(File()), 0600);
    // Only the settings file: no temporary files left behind.
    EXPECT_EQ(ListDir(Dir()), std::vector<std::string>{"AppSettings.xml"});
}

// Each value differs from its default, so a key that was never saved cannot pass by falling back
// to it.
TEST_F(AppStorageTest, EveryKeyReadsBackAfterRestart)
{
    {
        AppStorage store;
        for (auto& k : TextKeys()) {
            // The key name is part of the value, so two accessors crossed onto one key would show.
            // The bytes C3 A9 are one accented letter in UTF-8 and prove that text beyond ASCII
            // survives the file.
            wxString value = wxString::FromUTF8("v-\xC3\xA9-") + k.key;
            if (k.set)
                EXPECT_TRUE(k.set(store, value)) << k.key;
            else
                EXPECT_TRUE(store.SetStringPref(k.key, value)) << k.key;
        }
        for (auto& k : BoolKeys()) {
            // The reverse of the defaults: false for the notifications key, true for the others.
            bool value = std::string(k.key) != "showIncomingCallNotifications";
            if (k.set)
                EXPECT_TRUE(k.set(store, value)) << k.key;
            else
                EXPECT_TRUE(store.SetBoolPref(k.key, value)) << k.key;
        }
    }
    AppStorage store;
    for (auto& k : TextKeys())
        EXPECT_EQ(k.get(store), wxString::FromUTF8("v-\xC3\xA9-") + k.key) << k.key;
    for (auto& k : BoolKeys())
        EXPECT_EQ(k.get(store), std::string(k.key) != "showIncomingCallNotifications") << k.key;
}

TEST_F(AppStorageTest, ValuesSetWithoutSaveAreWrittenAtExitOnly)
{
    {
        AppStorage store;
        // These two calls change the document in memory only, unlike SetDashboardId, which saves
        // at once. The file must lack D7 while the store lives and hold it after the destructor
        // has run.
        store.SetSettingsDocChildElementText("dId", "D7");
        store.SetSettingsDocDeviceChildElementText(kDeviceA, "note", "n1");
        EXPECT_EQ(ReadFile(File()).find("D7"), std::string::npos);
    }
    AppStorage store;
    EXPECT_EQ(store.GetDashboardId(), "D7");
    auto note = store.GetSettingsDocDeviceChildElementTextIfExists(kDeviceA, "note");
    // Stops the test here if the element is missing, since the next line dereferences the result.
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, "n1");
}

TEST_F(AppStorageTest, AnUnchangedSecondInstanceDoesNotUndoTheFirstOnesSave)
{
    // A plain pointer, because the second store must be created after the first and destroyed
    // after it too, which block scope alone cannot express.
    AppStorage* second = nullptr;
    {
        AppStorage first;
        second = new AppStorage; // loaded before the first one saves
        EXPECT_TRUE(first.SetDashboardId("D1"));
    }
    // The second store still holds the document from before D1 was saved. If its destructor wrote
    // without checking for changes of its own, that older content would replace D1.
    delete second;
    AppStorage store;
    EXPECT_EQ(store.GetDashboardId(), "D1");
}

// Setting dId, then testLoopDFU, then dId again must leave the order testLoopDFU, dId: the old
// element is removed and the new one appended.
TEST_F(AppStorageTest, AChangedKeyMovesToTheEndAndStaysSingle)
{
    AppStorage store;
    store.SetDashboardId("D1");
    store.SetTestLoopDFU(true);
    store.SetDashboardId("D2");
    std::string xml = ReadFile(File());
    EXPECT_EQ(xml.find("D1"), std::string::npos);
    size_t did = xml.find("<dId>D2</dId>");
    ASSERT_NE(did, std::string::npos);
    // The search starts one past the found tag, so it can only match a second dId element.
    EXPECT_EQ(xml.find("<dId>", did + 1), std::string::npos);
    EXPECT_LT(xml.find("testLoopDFU"), did);
    // The line break after the dId line is followed directly by the closing root tag, which makes
    // dId the last child.
    EXPECT_EQ(xml.find("</AppSettings>"), xml.find('\n', did) + 1);
}

// Only lower-case "true" with nothing around it counts. A leading blank, another case or "1" reads
// as false and raises no error.
TEST_F(AppStorageTest, BooleansAreTrueOnlyForTheExactText)
{
    AppStorage store;
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"True", false}, {"TRUE", false}, {"1", false}, {"yes", false}, {"", false}, {" true", false}};
    for (auto& [text, expected] : cases) {
        // This key has no setter of its own, so the raw text goes in by key name, as a hand edit
        // would put it there.
        store.SetStringPref("enableDevMenu", text);
        EXPECT_EQ(store.GetEnableDevelopmentMenu(), expected) << '"' << text << '"';
    }
}

// The decimal separator is a point and the whole text must be a number: "0,5" is not read as 0 and
// "7d" is not read as 7. Bad, empty and missing values give no result instead of zero, so a caller
// can tell them from a stored 0.
TEST_F(AppStorageTest, NumbersParseTheSameUnderAnyLanguage)
{
    AppStorage store;
    const std::pair<const char*, double> good[] = {{"0.5", 0.5}, {"7", 7.0}, {"-1.25", -1.25}};
    for (auto& [text, value] : good) {
        store.SetStringPref("n", text);
        auto parsed = store.GetSettingsDocChildElementDoubleValueIfExists("n");
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, value);
    }
    for (const char* bad : {"7d", "0,5", "", "x"}) {
        store.SetStringPref("n", bad);
        EXPECT_FALSE(store.GetSettingsDocChildElementDoubleValueIfExists("n")) << bad;
    }
    EXPECT_FALSE(store.GetSettingsDocChildElementDoubleValueIfExists("missing"));
}

TEST(AppStorageDates, StoredFormIsEnglishLocalTimeWithOffsetAndParsesBack)
{
    const char* oldTz = std::getenv("TZ");
    // Copied because a later setenv may invalidate the pointer from getenv. Afterwards oldTz only
    // tells whether TZ was set at all, which decides between restoring and unsetting it.
    std::string saved = oldTz ? oldTz : "";
    // A POSIX rule, where the minus sign means east of Greenwich: one hour ahead of UTC, two in
    // summer. On 1 May summer time applies, so 12:37:19 UTC is shown as 14:37:19 +0200.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the changed TZ before any time is converted.
    tzset();
    wxDateTime when(time_t(1430483839)); // 2015-05-01 12:37:19 UTC
    EXPECT_EQ(AppStorage::FormatDateTime(when), "Fri, 01 May 2015 14:37:19 +0200");

    wxDateTime parsed;
    // The offset in the text counts, not the local zone. Read as local time, 12:37:19 would come
    // out two hours too early.
    ASSERT_TRUE(AppStorage::ParseDateTime("Fri, 01 May 2015 12:37:19 +0000", &parsed));
    EXPECT_EQ(parsed.GetTicks(), time_t(1430483839));
    ASSERT_TRUE(AppStorage::ParseDateTime(AppStorage::FormatDateTime(when), &parsed));
    EXPECT_EQ(parsed.GetTicks(), time_t(1430483839));
    EXPECT_FALSE(AppStorage::ParseDateTime("not a date", &parsed));
    EXPECT_FALSE(AppStorage::ParseDateTime("", &parsed));

    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A check is due when the distance between the clock and the stored time, in either direction, is
// strictly greater than the size of the interval. Exactly seven days with an interval of 7 is not
// yet due; one second more is.
TEST_F(AppStorageTest, DueRule)
{
    AppStorage store;
    wxDateTime now(time_t(1430483839));
    // The lambda refers to now, so assigning to now moves the store's clock.
    store.SetClockForTesting([&] { return now; });
    EXPECT_TRUE(store.IsTimeToCheckForAppUpdate(7));
    ASSERT_TRUE(store.StoreLastAppUpdateCheckTime());

    wxTimeSpan week = wxTimeSpan::Days(7);
    const struct {
        wxTimeSpan age;
        float days;
        bool due;
    } cases[] = {
        {week, 7, false},
        {week + wxTimeSpan::Seconds(1), 7, true},
        {week.Negate(), 7, false},                      // stored time ahead of the clock...
        {week.Negate() - wxTimeSpan::Seconds(1), 7, true}, // ...by more than the interval
        {wxTimeSpan::Seconds(1), 0, true},
        {wxTimeSpan::Seconds(0), 0, false},
        {wxTimeSpan::Days(3650), 1e30f, false}, // an absurd interval neither overflows nor fires
        {wxTimeSpan::Days(2), -1, true},         // a negative interval counts by its size
    };
    // Keeps the stored moment fixed while now moves; each case sets the clock to this moment plus
    // its age.
    wxDateTime stored = now;
    for (auto& c : cases) {
        now = stored + c.age;
        EXPECT_EQ(store.IsTimeToCheckForAppUpdate(c.days), c.due)
            << c.age.Format().ToStdString() << " / " << c.days << " days";
    }

    // The stored time survives a restart.
    now = stored;
    store.SetClockForTesting(nullptr);
    {
        // The first store is still open here, so the time is in the file because
        // StoreLastAppUpdateCheckTime saved it, not because a destructor did. It is one day old:
        // inside an interval of 2 days, past one of half a day.
        AppStorage again;
        again.SetClockForTesting([&] { return stored + wxTimeSpan::Days(1); });
        EXPECT_FALSE(again.IsTimeToCheckForAppUpdate(2));
        EXPECT_TRUE(again.IsTimeToCheckForAppUpdate(0.5f));
    }
}

// Device A is stored at T and device B at T plus 3 days, then both are judged at T plus 2. A is 2
// days old and due after 1. B lies 1 day ahead, which is within 1.5 days, so it is not due.
TEST_F(AppStorageTest, PerDeviceCheckTimesLiveInTheirOwnElements)
{
    {
        AppStorage store;
        wxDateTime now(time_t(1430483839));
        store.SetClockForTesting([&] { return now; });
        EXPECT_FALSE(store.HasSettingsDocDeviceElement(kDeviceA));
        EXPECT_TRUE(store.StoreLastFWUpdateCheckTime(kDeviceA));
        now += wxTimeSpan::Days(3);
        EXPECT_TRUE(store.StoreLastFWUpdateCheckTime(kDeviceB));
        EXPECT_TRUE(store.HasSettingsDocDeviceElement(kDeviceA));
    }
    std::string xml = ReadFile(File());
    // The element name is the prefix device_ and the six address bytes in upper-case hex, joined
    // by underscores.
    EXPECT_NE(xml.find("<device_00_1A_2B_3C_4D_5E>"), std::string::npos);
    EXPECT_NE(xml.find("<device_00_1A_2B_3C_4D_5F>"), std::string::npos);

    AppStorage store;
    store.SetClockForTesting([] { return wxDateTime(time_t(1430483839)) + wxTimeSpan::Days(2); });
    EXPECT_TRUE(store.IsTimeToCheckForFWUpdate(kDeviceA, 1));
    EXPECT_FALSE(store.IsTimeToCheckForFWUpdate(kDeviceB, 1.5f));
    EXPECT_TRUE(store.IsTimeToCheckForAppUpdate(1)); // the application check is separate
    // A device's check time is not a root-level key.
    EXPECT_FALSE(store.GetSettingsDocChildElementTextIfExists("lastFirmwareUpdateCheck"));
}

TEST_F(AppStorageTest, AnUnreadableFileIsKeptAsideAndReplaced)
{
    // The text breaks off inside a tag, after a complete dId element. That dId is not rescued: the
    // store starts from defaults, and the set-aside copy keeps the text byte for byte.
    const std::string broken = "<?xml version=\"1.0\"?>\n<AppSettings>\n  <dId>D9</dId>\n  <backendHost";
    // No store has run yet in this home, so the directory must be made before the file can be
    // written.
    mkdir(Dir().c_str(), 0700);
    WriteFile(File(), broken);
    {
        AppStorage store;
        EXPECT_EQ(store.GetDashboardId(), "");
        EXPECT_TRUE(store.GetShowIncomingCallNotifications());
        ASSERT_FALSE(store.GetSetAsideFilePath().empty());
        EXPECT_EQ(ReadFile(store.GetSetAsideFilePath().ToStdString()), broken);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix and leaves the rest of the name open.
        EXPECT_EQ(store.GetSetAsideFilePath().ToStdString().rfind(File() + ".unreadable-", 0), 0u);
    }
    // An empty file is unreadable as well; the earlier copy stays.
    WriteFile(File(), "");
    AppStorage store;
    EXPECT_TRUE(store.GetShowIncomingCallNotifications());
    // The new settings file and two set-aside copies. The second copy therefore needs a name of
    // its own, or it would overwrite the first.
    EXPECT_EQ(ListDir(Dir()).size(), 3u);
}

// A save that cannot be written whole (here the file-size limit stops it
// half-way, as a full disk would) fails and leaves the old file as it was.
// The save runs in a child process, so the limit touches nothing else.
TEST_F(AppStorageTest, ASaveCutShortLeavesTheOldFileWhole)
{
    {
        AppStorage store;
        ASSERT_TRUE(store.SetDashboardId("D1"));
        ASSERT_TRUE(store.SetTestLoopDFU(true));
    }
    const std::string before = ReadFile(File());
    // Four times the old file's size, so the new document must exceed the limit wherever the
    // writing stops.
    const std::string longId(4 * before.size(), 'x');
    pid_t child = fork();
    ASSERT_NE(child, -1);
    // Test failures recorded in the child would be lost to the parent, so it reports through its
    // exit code alone: 0 when the save failed as wanted, 1 when it claimed success, 3 when the
    // limit could not be set.
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
        // The limit equals the size of the old file, so a document of the old length would still
        // fit and only the longer one is cut short.
        struct rlimit limit = {before.size(), before.size()};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(3);
        AppStorage store;
        bool saved = store.SetDashboardId(longId);
        _exit(saved ? 1 : 0); // no destructor: it would try again
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the cut-short save reported success, 3: no limit";
    EXPECT_EQ(ReadFile(File()), before);
    EXPECT_EQ(ListDir(Dir()), std::vector<std::string>{"AppSettings.xml"}); // nothing half-written left
    AppStorage store;
    EXPECT_EQ(store.GetDashboardId(), "D1");
    EXPECT_TRUE(store.GetTestLoopDFU());
    EXPECT_TRUE(store.SetDashboardId(longId)); // without the limit the same save goes through
}

TEST_F(AppStorageTest, ExistingDirectoryAndFileAreMadeOwnerOnly)
{
    mkdir(Dir().c_str(), 0777);
    // mkdir applies the umask to its mode, so chmod is needed to really open the directory to
    // everyone.
    chmod(Dir().c_str(), 0777);
    WriteFile(File(), "<?xml version=\"1.0\" ?><AppSettings><backendPassword>s3cret</backendPassword></AppSettings>");
    chmod(File().c_str(), 0644);
    AppStorage store;
    EXPECT_EQ(store.GetBackendPassword(), "s3cret");
    // The directory is tightened as soon as the store opens. The file's mode is checked only after
    // a save.
    EXPECT_EQ(PathMode(Dir()), 0700);
    EXPECT_TRUE(store.SetDashboardId("D1"));
    EXPECT_EQ(PathMode(File()), 0600);
}

// With no directory the store still answers, but keeps nothing: setters return false and the value
// they were given does not read back.
TEST_F(AppStorageTest, WithoutAStorageDirectoryEverythingDefaultsAndNothingIsWritten)
{
    // HOME below a regular file: the directory cannot be made.
    WriteFile(home.Path() + "/file", "x");
    // Copied before setenv, which may invalidate the pointer.
    std::string oldHome = std::getenv("HOME");
    setenv("HOME", (home.Path() + "/file/home").c_str(), 1);
    {
        EXPECT_EQ(AppStorage::GetStorageDir(), "");
        AppStorage store;
        EXPECT_EQ(store.GetFilePath(), "");
        EXPECT_FALSE(store.SetDashboardId("D1"));
        EXPECT_EQ(store.GetDashboardId(), "");
        // False here, although a fresh account reads true: that default depends on having a
        // storage directory.
        EXPECT_FALSE(store.GetShowIncomingCallNotifications());
        EXPECT_TRUE(store.IsTimeToCheckForAppUpdate(1));
        EXPECT_FALSE(store.StoreLastFWUpdateCheckTime(kDeviceA));
        EXPECT_FALSE(store.Save());
    }
    setenv("HOME", oldHome.c_str(), 1);
    EXPECT_EQ(ListDir(home.Path()), std::vector<std::string>{"file"});
}

// The setting lives in a desktop entry file and not in the settings document, so the static calls
// work without a store.
TEST_F(AppStorageTest, LaunchAtLoginEntry)
{
    const std::string entry = home.ConfigHome() + "/autostart/corvane-updater.desktop";
    EXPECT_EQ(LaunchAtLogin_EntryPath(), entry);
    EXPECT_FALSE(AppStorage::GetLaunchAppUponComputerStarts());

    EXPECT_TRUE(AppStorage::SetLaunchAppUponComputerStarts(true));
    EXPECT_TRUE(AppStorage::GetLaunchAppUponComputerStarts());
    std::string text = ReadFile(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    // The line breaks on both sides make sure that the whole line matches, not part of a longer
    // one.
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/usr/bin/corvane-updater\n"), std::string::npos);
    EXPECT_EQ(ListDir(home.ConfigHome() + "/autostart"), std::vector<std::string>{"corvane-updater.desktop"});

    EXPECT_TRUE(AppStorage::SetLaunchAppUponComputerStarts(false));
    EXPECT_FALSE(PathExists(entry));
    EXPECT_FALSE(AppStorage::GetLaunchAppUponComputerStarts());
    // Switching off when there is no entry counts as success.
    EXPECT_TRUE(AppStorage::SetLaunchAppUponComputerStarts(false));

    // An entry the user hid in the desktop's settings reads as off; switching on restores it.
    WriteFile(entry, text + "Hidden=true\n");
    EXPECT_FALSE(AppStorage::GetLaunchAppUponComputerStarts());
    EXPECT_TRUE(AppStorage::SetLaunchAppUponComputerStarts(true));
    EXPECT_TRUE(AppStorage::GetLaunchAppUponComputerStarts());

    // An entry for another program of that name is not ours.
    WriteFile(entry, "[Desktop Entry]\nType=Application\nExec=/opt/other\n");
    EXPECT_FALSE(AppStorage::GetLaunchAppUponComputerStarts());
}

// Eight threads share one store, but each writes only its own key and its own device. The final
// content is therefore known whatever the interleaving, and an update lost between threads would
// show as a value other than 19.
TEST_F(AppStorageTest, ConcurrentSettersAndReadersKeepAWellFormedFile)
{
    AppStorage store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The store is captured by reference and must outlive the threads, which the joins below
        // ensure. The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&store, t] {
            unsigned char device[6] = {0x00, 0x1A, 0x2B, 0, 0, static_cast<unsigned char>(t)};
            for (int i = 0; i < 20; ++i) {
                store.SetStringPref(("k" + std::to_string(t)).c_str(), wxString::Format("%d", i));
                store.StoreLastFWUpdateCheckTime(device);
                store.GetDashboardId();
                store.IsTimeToCheckForFWUpdate(device, 1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Opened while the first store still lives, so it sees what the setters themselves saved.
    AppStorage again;
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(again.GetStringPref(("k" + std::to_string(t)).c_str()), "19");
        unsigned char device[6] = {0x00, 0x1A, 0x2B, 0, 0, static_cast<unsigned char>(t)};
        // The times were stored moments ago by the real clock, well within one day.
        EXPECT_FALSE(again.IsTimeToCheckForFWUpdate(device, 1));
    }
}
