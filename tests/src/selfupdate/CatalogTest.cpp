// The message catalog "upd-messages" built with the program: its German
// texts show under a German locale, made at test time with the C library's
// own tool; a language without a catalog keeps the program's own texts.
#include "app/wxUpdApp.h"

#include "TempHome.h"

#include <gtest/gtest.h>

#include <wx/intl.h>

#include <clocale>
#include <cstdlib>
#include <memory>

TEST(Catalog, GermanTextsShowUnderAGermanLocale)
{
    TempHome home;
    ASSERT_TRUE(home.MakeGermanLocale()) << "localedef could not make de_DE.UTF-8";
    {
        // A tag with a hyphen and a trailing blank names the same language.
        std::unique_ptr<wxLocale> locale(wxUpdApp::CreateLocale("de-DE "));
        ASSERT_TRUE(locale);
        EXPECT_EQ(wxLocale::GetLanguageCanonicalName(locale->GetLanguage()), "de_DE");
        EXPECT_EQ(wxGetTranslation("No update"), wxString::FromUTF8("Keine Aktualisierung"));
        EXPECT_EQ(wxGetTranslation("Please try again later."),
                  wxString::FromUTF8("Bitte versuchen Sie es sp\xC3\xA4ter erneut."));
    }
    {
        std::unique_ptr<wxLocale> locale(wxUpdApp::CreateLocale("en_US"));
        ASSERT_TRUE(locale);
        EXPECT_EQ(wxGetTranslation("No update"), "No update");
    }
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
}
