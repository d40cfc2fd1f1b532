// Test entry for components that need the toolkit's base library (paths,
// dates, strings) but no display: a console application object, then the tests.
#include <gtest/gtest.h>

#include <tinyxml.h>
#include <wx/app.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxInitializer init(argc, argv);
    if (!init.IsOk())
        return 2;
    wxAppConsole::GetInstance()->SetAppName("corvane-updater");
    // The application keeps XML text exactly as written; so do the tests.
    TiXmlBase::SetCondenseWhiteSpace(false);
    return RUN_ALL_TESTS();
}
