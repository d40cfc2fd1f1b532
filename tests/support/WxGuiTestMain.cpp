// Test entry for components that need a display (run under xvfb-run): a GUI
// application object without a main window, then the tests. Tests pump the
// event loop themselves (see WxGuiTestMain.h).
#include "WxGuiTestMain.h"

#include <gtest/gtest.h>

#include <tinyxml.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>

#include <chrono>
#include <thread>

bool PumpEventsUntil(const std::function<bool()>& done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv))
        return 2;
    wxTheApp->SetAppName("corvane-updater");
    if (!wxTheApp->CallOnInit())
        return 2;
    wxInitAllImageHandlers();
    TiXmlBase::SetCondenseWhiteSpace(false);
    int result;
    {
        // An active loop for the whole run, as the application's main loop is.
        wxEventLoop loop;
        wxEventLoopActivator activate(&loop);
        result = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
