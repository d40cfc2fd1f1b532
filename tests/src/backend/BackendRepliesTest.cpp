// The reply classes read from documents as the backend sends them
// (fixtures in replies/), from no document (HTTP 417) and from documents of
// another root, also under a language that writes decimal commas.
#include "backend/BackendReplies.h"
#include "base/XmlParse.h"
#include "TempHome.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

// Reads XML fixtures into documents, builds reply objects from them and compares what the getters
// return. Fixture loads and parses one file; a failed parse is recorded but null is still
// returned, so a caller that dereferences must check first. The main test pairs a fixture name
// with a callback that gets the raw document, since the test keeps ownership. Further tests pass
// null, a foreign root and an empty document, destroy the document before the reply is used, and
// switch the process-wide locale, which has to be set back afterwards.
std::unique_ptr<TiXmlDocument> Fixture(const std::string& name)
{
    const std::string text = ReadFile(std::string(UPD_BACKEND_REPLIES_DIR) + "/" + name);
    std::unique_ptr<TiXmlDocument> document(XmlParseDocument(text.data(), text.size()));
    EXPECT_TRUE(document) << name;
    return document;
}

// Names the encoding explicitly, so text beyond ASCII compares byte for byte whatever the locale
// is.
std::string Utf8(const wxString& text)
{
    return text.ToStdString(wxConvUTF8);
}

// Returns "(null)" for a missing element so that a comparison fails with readable text instead of
// a crash. Stream printing leaves out line breaks and indentation, which lets the expected XML be
// written as one line.
std::string ElementText(const TiXmlElement* element)
{
    if (!element)
        return "(null)";
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    element->Accept(&printer);
    return printer.Str();
}

} // namespace

TEST(BackendRepliesTest, EveryReplyClassReadsItsFixture)
{
    const struct {
        const char* fixture;
        std::function<void(const TiXmlDocument*)> check;
    } cases[] = {
        {"ok.xml",
         [](const TiXmlDocument* d) {
             BackendOKResponse r(d);
             EXPECT_TRUE(r.IsOK());
             EXPECT_FALSE(r.IsErrorReasonBadSession());
             EXPECT_EQ(r.GetErrorReason(), "");
         }},
        {"ok_invalid_session.xml",
         [](const TiXmlDocument* d) {
             BackendOKResponse r(d);
             // OK and bad session are separate: this reply is both, so a caller has to ask for the
             // two of them.
             EXPECT_TRUE(r.IsOK());
             EXPECT_TRUE(r.IsErrorReasonBadSession());
         }},
        {"no_session.xml",
         [](const TiXmlDocument* d) {
             BackendOKResponse r(d);
             EXPECT_FALSE(r.IsOK());
             EXPECT_TRUE(r.IsErrorReasonBadSession());
             EXPECT_EQ(r.GetErrorReason(), "No Session");
         }},
        {"lowercase_session.xml",
         [](const TiXmlDocument* d) {
             BackendOKResponse r(d);
             // The session match is case-sensitive: the lowercase text is kept as the reason but
             // does not count as a bad session.
             EXPECT_FALSE(r.IsErrorReasonBadSession());
             EXPECT_EQ(r.GetErrorReason(), "invalid session");
         }},
        {"configuration.xml",
         [](const TiXmlDocument* d) {
             BackendGetConfigurationResponse r(d);
             EXPECT_EQ(r.GetAppCheckDays(), 7.0f);
             EXPECT_EQ(r.GetFirmwareCheckDays(), 0.5f);
         }},
        {"configuration_unparsable.xml",
         [](const TiXmlDocument* d) {
             BackendGetConfigurationResponse r(d);
             // The whole text has to be a number. Reading just the leading part would give 1 for
             // "1,5" and 7 for "7d"; both fall back to 0 instead.
             EXPECT_EQ(r.GetAppCheckDays(), 0.0f);      // "1,5"
             EXPECT_EQ(r.GetFirmwareCheckDays(), 0.0f); // "7d"
         }},
        {"configuration_not_finite.xml",
         [](const TiXmlDocument* d) {
             BackendGetConfigurationResponse r(d);
             // A NaN compares unequal even to itself, so it would upset later comparisons of the
             // interval; a value that is not finite reads as 0.
             EXPECT_EQ(r.GetAppCheckDays(), 0.0f);      // "nan"
             EXPECT_EQ(r.GetFirmwareCheckDays(), 0.0f); // beyond a float
         }},
        {"firmware_update.xml",
         [](const TiXmlDocument* d) {
             BackendCheckFirmwareUpdateResponse r(d);
             EXPECT_TRUE(r.IsFirmwareUpdateAvailable());
             // The three escaped bytes are the UTF-8 form of an en dash, which is why this getter
             // is compared through Utf8.
             EXPECT_EQ(Utf8(r.GetUserMessage()), "Neue Firmware \xe2\x80\x93 Anrufe & Musik");
             EXPECT_EQ(r.GetFirmwareVersion(), "8201 8002 19A6 0013 1313 0000"); // the first of two
             EXPECT_EQ(r.GetFirmwareReleaseDate(), "2015-05-20");
             EXPECT_EQ(r.GetFirmwareLocationUrl(), "https://files.example/fw/8201.dfu?sig=abc");
             // The same document read as an app check offers nothing.
             BackendCheckAppUpdateResponse app(d);
             // The flag is set although version and address are empty, so the flag by itself does
             // not show that there is something to download.
             EXPECT_TRUE(app.IsAppUpdateAvailable());
             EXPECT_EQ(app.GetAppVersion(), "");
             EXPECT_EQ(app.GetAppLocationUrl(), "");
         }},
        {"ok.xml",
         [](const TiXmlDocument* d) {
             BackendCheckFirmwareUpdateResponse r(d);
             EXPECT_FALSE(r.IsFirmwareUpdateAvailable());
         }},
        {"app_update.xml",
         [](const TiXmlDocument* d) {
             BackendCheckAppUpdateResponse r(d);
             EXPECT_TRUE(r.IsAppUpdateAvailable());
             EXPECT_EQ(r.GetUserMessage(), "A new updater");
             EXPECT_EQ(r.GetAppVersion(), "2.0.1");
             EXPECT_EQ(r.GetAppReleaseDate(), "2015-06-01");
             EXPECT_EQ(r.GetAppLocationUrl(), "https://files.example/upd-2.0.1.zip");
         }},
        {"firmware_choices.xml",
         [](const TiXmlDocument* d) {
             BackendFirmwareChoicesAvailableResponse r(d);
             ASSERT_EQ(r.GetNumChoices(), 3u);
             EXPECT_EQ(r.GetTitle(0), "Stable");
             EXPECT_EQ(r.GetDescription(0), "For everyone");
             EXPECT_EQ(r.GetLocationUrl(0), "https://files.example/a.dfu");
             EXPECT_EQ(r.GetTitle(1), "Beta");
             EXPECT_EQ(r.GetDescription(1), ""); // missing in the entry
             // The missing description does not shift the lists: entry 1 keeps its own address.
             EXPECT_EQ(r.GetLocationUrl(1), "https://files.example/b.dfu");
             EXPECT_EQ(r.GetTitle(2), "Old");
             // Index 3 is the first past the end of three entries. An index out of range gives an
             // empty string instead of reading beyond the list.
             EXPECT_EQ(r.GetTitle(3), "");
             EXPECT_EQ(r.GetLocationUrl(1000), "");
         }},
        {"firmware_choices_failed.xml",
         [](const TiXmlDocument* d) {
             BackendFirmwareChoicesAvailableResponse r(d);
             EXPECT_EQ(r.GetNumChoices(), 0u);
             EXPECT_EQ(r.GetTitle(0), "");
         }},
        {"device_settings.xml",
         [](const TiXmlDocument* d) {
             BackendGetDeviceSettingsResponse r(d, "CVSettings");
             EXPECT_EQ(ElementText(r.GetDeviceSettings()),
                       "<CVSettings version=\"2\"><FriendlyName>Kitchen &amp; Car</FriendlyName>"
                       "<Setting name=\"a2dp\">true</Setting></CVSettings>");
             EXPECT_EQ(r.GetSyncToken(), "T1");
             EXPECT_EQ(r.GetElementName(), "CVSettings");
             // Asked for the phonebook, the same reply has none.
             BackendGetDeviceSettingsResponse phonebook(d, "PhoneBook");
             EXPECT_EQ(phonebook.GetDeviceSettings(), nullptr);
         }},
        {"phonebook_settings.xml",
         [](const TiXmlDocument* d) {
             BackendGetDeviceSettingsResponse r(d, "PhoneBook");
             EXPECT_EQ(ElementText(r.GetDeviceSettings()),
                       "<PhoneBook><Contact name=\"Ann\" number=\"+4412345\" /></PhoneBook>");
             EXPECT_EQ(r.GetSyncToken(), "T2");
         }},
        {"device_settings_no_element.xml",
         [](const TiXmlDocument* d) {
             BackendGetDeviceSettingsResponse r(d, "CVSettings");
             EXPECT_EQ(r.GetDeviceSettings(), nullptr);
             // The token is read even when the element is missing, so a token is no proof that
             // settings came with it.
             EXPECT_EQ(r.GetSyncToken(), "T3");
         }},
        {"device_settings_failed.xml",
         [](const TiXmlDocument* d) {
             BackendGetDeviceSettingsResponse r(d, "CVSettings");
             EXPECT_EQ(r.GetDeviceSettings(), nullptr);
             EXPECT_EQ(r.GetSyncToken(), "");
         }},
        {"dashboard_id.xml",
         [](const TiXmlDocument* d) {
             BackendGetDashboardIdResponse r(d); // whatever "response" says
             EXPECT_EQ(r.GetDashboardId(), "D-42");
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto document = Fixture(c.fixture);
        // A null document is valid input for the reply classes and reads as defaults, so without
        // this stop a broken fixture would show up as many unrelated mismatches.
        ASSERT_TRUE(document);
        c.check(document.get());
    }
}

TEST(BackendRepliesTest, NoDocumentAndAForeignRootLeaveEveryFieldAtItsDefault)
{
    auto foreign = Fixture("foreign_root.xml");
    // Not null, but without a root element, which is a different case from the null pointer.
    TiXmlDocument noElement;
    const TiXmlDocument* const documents[] = {nullptr, foreign.get(), &noElement};
    for (const TiXmlDocument* d : documents) {
        BackendOKResponse ok(d);
        EXPECT_FALSE(ok.IsOK());
        EXPECT_EQ(ok.GetErrorReason(), "");
        BackendGetConfigurationResponse configuration(d);
        EXPECT_EQ(configuration.GetAppCheckDays(), 0.0f);
        EXPECT_EQ(configuration.GetFirmwareCheckDays(), 0.0f);
        BackendCheckFirmwareUpdateResponse firmware(d);
        EXPECT_FALSE(firmware.IsFirmwareUpdateAvailable());
        EXPECT_EQ(firmware.GetFirmwareLocationUrl(), "");
        BackendCheckAppUpdateResponse app(d);
        EXPECT_FALSE(app.IsAppUpdateAvailable());
        BackendFirmwareChoicesAvailableResponse choices(d);
        EXPECT_EQ(choices.GetNumChoices(), 0u);
        BackendGetDeviceSettingsResponse settings(d, "CVSettings");
        EXPECT_EQ(settings.GetDeviceSettings(), nullptr);
        EXPECT_EQ(settings.GetSyncToken(), "");
        BackendGetDashboardIdResponse id(d);
        EXPECT_EQ(id.GetDashboardId(), "");
    }
}

TEST(BackendRepliesTest, TheSettingsCopyOutlivesTheDocument)
{
    // Declared outside the inner block, so that the document is destroyed first and the reply has
    // to live from its own copy.
    std::unique_ptr<BackendGetDeviceSettingsResponse> reply;
    {
        auto document = Fixture("device_settings.xml");
        reply.reset(new BackendGetDeviceSettingsResponse(document.get(), "CVSettings"));
    }
    ASSERT_NE(reply->GetDeviceSettings(), nullptr);
    EXPECT_STREQ(reply->GetDeviceSettings()->Attribute("version"), "2");
}

// A language with a decimal comma must not change what the intervals read:
// "0.5" is half a day, "1,5" is not a number. The locale is made at test time
// with the C library's own tool.
TEST(BackendRepliesTest, IntervalsReadTheSameUnderADecimalCommaLanguage)
{
    TempHome home;
    ASSERT_TRUE(home.MakeGermanLocale()) << "localedef could not make de_DE.UTF-8";
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    // In this locale strtod stops at the point and returns 0. Without this check the test would
    // pass for nothing if the locale had not taken effect.
    EXPECT_EQ(std::strtod("0.5", nullptr), 0.0); // the language is in force

    auto document = Fixture("configuration.xml");
    // Both replies are built and ParseDays is called while the comma locale is active; the values
    // are looked at after it is reset.
    BackendGetConfigurationResponse configuration(document.get());
    auto unparsable = Fixture("configuration_unparsable.xml");
    BackendGetConfigurationResponse comma(unparsable.get());
    // A marker that is no valid interval: it is still -1 at the end, so a failed ParseDays leaves
    // its output alone.
    float days = -1;
    const bool withComma = BackendGetConfigurationResponse::ParseDays("1,5", &days);

    // Locale and environment belong to the whole process, and later tests would inherit them.
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    EXPECT_EQ(configuration.GetFirmwareCheckDays(), 0.5f);
    EXPECT_EQ(configuration.GetAppCheckDays(), 7.0f);
    EXPECT_EQ(comma.GetAppCheckDays(), 0.0f);
    EXPECT_FALSE(withComma);
    EXPECT_EQ(days, -1.0f);
}
