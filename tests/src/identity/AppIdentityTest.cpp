/*
 * Checks the identity helpers mostly through tables: each row pairs an input with the exact
 * expected result, and a loop runs them all, printing the input when a row fails. The host URL
 * test drives the getters through settings written to a store, and the plist test through one
 * scratch file in a temporary home. The path test works on the real directory the test program
 * runs from and changes the working directory of the whole process for a moment.
 */
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "base/BuildConfig.h"
#include "TempHome.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>

#include <regex>
#include <unistd.h>

// Reformatting never reports an error in these cases: a part that cannot be read comes out as
// zeros while the other parts are kept.
TEST(AppIdentity, ReformatDate)
{
    // "May  1 2015 12:37:19" loses its time and has its day padded to 01; "Jun  7 20" has its year
    // padded to 0020; "Feb xx yyyy" keeps only the month, as 0000-02-00.
    const std::pair<const char*, const char*> cases[] = {
        {"May  1 2015 12:37:19", "2015-05-01"},
        {"Dec 31 1999", "1999-12-31"},
        {"Jan 09 2009 00:00:00", "2009-01-09"},
        {"", "0000-00-00"},
        {"Foo 12 2020", "2020-00-12"},
        {"may  1 2015", "2015-00-01"}, // month names are case-sensitive
        {"May", "0000-05-00"},
        {"Jun  7 20", "0020-06-07"},
        {"Feb xx yyyy", "0000-02-00"},
    };
    for (auto& [in, out] : cases)
        EXPECT_EQ(AppIdentity::ReformatDate(in), out) << '"' << in << '"';
    // The build's own date reformats to a real date.
    EXPECT_TRUE(std::regex_match(AppIdentity::ReformatDate(AppIdentity::GetAppReleaseDate()).ToStdString(),
                                 std::regex("20[0-9]{2}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])")));
}

TEST(AppIdentity, ReleaseDateIsMonthDayYearAndTime)
{
    // The day may be padded with a space, as the compiler's __DATE__ does, so " 1" and "31" both
    // match. The match covers the whole string, so text after the seconds would fail it.
    EXPECT_TRUE(std::regex_match(AppIdentity::GetAppReleaseDate().ToStdString(),
                                 std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << AppIdentity::GetAppReleaseDate();
    EXPECT_EQ(AppIdentity::GetAppId(), "upd");
}

TEST(AppIdentity, HostURLs)
{
    // Declared before the store, so the temporary home outlives it.
    TempHome home;
    AppStorage store;
    const struct {
        const char* setting;
        std::string url;
    } cases[] = {
        {"", std::string("https://") + UPD_DEFAULT_BACKEND_HOST},
        {"backend.test", "https://backend.test"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://b.test/base", "https://b.test/base"},
        {"HTTP://b.test", "https://HTTP://b.test"}, // the scheme test is exact, as the hosts were always written
        {"ftp://b.test", "https://ftp://b.test"},
    };
    for (auto& c : cases) {
        // Both settings get the same value, so one table serves both getters.
        store.SetStringPref("backendHostUrl", c.setting);
        store.SetStringPref("backendHostUrl2", c.setting);
        EXPECT_EQ(AppIdentity::GetHostURL(&store), c.url) << c.setting;
        // The empty setting is left out here because the second getter falls back to another
        // default host, which is checked after the loop.
        if (c.setting[0]) {
            EXPECT_EQ(AppIdentity::GetHostURL2(&store), c.url) << c.setting;
        }
    }
    store.SetStringPref("backendHostUrl2", "");
    EXPECT_EQ(AppIdentity::GetHostURL2(&store), std::string("https://") + UPD_DEFAULT_WEBSITE_HOST);
    EXPECT_EQ(AppIdentity::GetOrbitaURL(&store), std::string("https://") + UPD_DEFAULT_WEBSITE_HOST + "/devices");
    // Without a store the result is the same default as for an empty setting.
    EXPECT_EQ(AppIdentity::GetHostURL(nullptr), std::string("https://") + UPD_DEFAULT_BACKEND_HOST);
}

TEST(AppIdentity, PlistReader)
{
    TempHome home;
    const std::string path = home.Path() + "/p.plist";
    // A value counts only when it is a string element: a lone integer gives an empty result, but
    // with an integer 4 followed by a string the reader goes on and returns "4s".
    const struct {
        const char* xml;
        const char* version;
    } cases[] = {
        {"<plist><dict><key>CFBundleVersion</key><string>1.0.5</string></dict></plist>", "1.0.5"},
        {"<plist><dict><key>A</key><string>x</string><key>CFBundleVersion</key><string>2.1</string></dict></plist>",
         "2.1"},
        // No such key, an empty key element, a key without a value, then the real one.
        {"<plist><dict><key>Other</key><string>x</string></dict></plist>", ""},
        {"<plist><dict><key/><string>x</string><key>CFBundleVersion</key><string>3</string></dict></plist>", "3"},
        {"<plist><dict><key>CFBundleVersion</key><integer>4</integer></dict></plist>", ""},
        {"<plist><dict><key>CFBundleVersion</key><integer>4</integer><string>4s</string></dict></plist>", "4s"},
        {"<plist><array/></plist>", ""},
        {"<plist><dict><key>CFBundleVersion</key><string>5", ""}, // does not parse
        {"", ""},
        {"<plist><dict><key>CFBundleVersion</key><string>\xC3\xA9</string></dict></plist>", "\xC3\xA9"},
    };
    for (auto& c : cases) {
        WriteFile(path, c.xml);
        // The expected bytes are decoded as UTF-8 explicitly, so the accented case does not depend
        // on the locale the test runs in.
        EXPECT_EQ(AppIdentity::GetDictKeyStringFromPlist(path, "CFBundleVersion"), wxString::FromUTF8(c.version))
            << c.xml;
    }
    // A missing file gives the same empty result as a missing key.
    EXPECT_EQ(AppIdentity::GetDictKeyStringFromPlist(home.Path() + "/missing.plist", "CFBundleVersion"), "");
}

TEST(AppIdentity, PathsFindTheResourcesOfTheTreeTheProgramRunsFrom)
{
    wxString install = AppIdentity::GetInstallDir();
    EXPECT_TRUE(wxIsAbsolutePath(install));
    EXPECT_FALSE(install.Contains("/../"));
    EXPECT_EQ(AppIdentity::GetResourcesPath(), install + "/resources-upd");
    EXPECT_EQ(AppIdentity::GetVersionPlistPath(), install + "/resources-upd/upd-Info.plist");
    EXPECT_EQ(AppIdentity::GetXrcPath(), install + "/resources-upd/Upd.xrc");
    EXPECT_EQ(AppIdentity::GetMessagesPath(), install + "/resources-upd/messages");
    // The shipped version list names the project's version.
    EXPECT_EQ(AppIdentity::GetAppVersion(), UPD_PROJECT_VERSION);

    // The working directory belongs to the process, so it is put back for tests that run later.
    wxString before = wxGetCwd();
    ASSERT_TRUE(AppIdentity::SetWorkingDir());
    EXPECT_EQ(wxGetCwd().ToStdString(), install.ToStdString());
    wxSetWorkingDirectory(before);
}
