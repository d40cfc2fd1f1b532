// The program's entry. "-version" is answered here, before the toolkit opens
// the display, so that it works without one; everything else goes through
// the toolkit's entry, which creates the application object.
#include "app/UpdCommandLine.h"
#include "app/wxUpdApp.h"
#include "settings/AppIdentity.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgout.h>
#include <wx/utils.h>

#include <cstdio>

namespace {

// Keeps the early look at the command line quiet: its errors are reported
// by the toolkit's own parse.
class QuietMessageOutput : public wxMessageOutput {
public:
    void Output(const wxString&) override {}
};

wxAppConsole* CreateApp()
{
    return new wxUpdApp();
}

} // namespace

int main(int argc, char** argv)
{
    {
        QuietMessageOutput quiet;
        wxMessageOutput* previous = wxMessageOutput::Set(&quiet);
        CommandLineValues values;
        bool version = UpdCommandLine::Parse(argc, argv, wxGetCwd(), values) == 0 && values.version;
        wxMessageOutput::Set(previous);
        if (version) {
            std::fputs(UpdCommandLine::VersionText(AppIdentity::GetAppVersion(), AppIdentity::GetAppReleaseDate())
                           .utf8_str(),
                       stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    wxApp::SetInitializerFunction(CreateApp);
    int result = wxEntry(argc, argv);
    std::fflush(stdout);
    return result;
}
