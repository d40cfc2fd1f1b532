// What a real browser sends to the local API from an HTTPS page, and what
// the gate makes of it. The dashboard's page (its own origin, a certificate
// the browser trusts) calls the API the ways a page can: fetch with CORS, a
// script tag that names its origin (referrerpolicy "origin") and a script
// tag under the default referrer policy, which from an HTTPS page to the
// plain-HTTP loopback address carries neither Origin nor Referer. A foreign
// HTTPS page tries the same. Every page sees ping answer through a script
// tag's onload.
#include "localapi/MongooseThread.h"

#include "BrowserPage.h"
#include "TempHome.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace browsertest;

namespace {

// Records the language changes asked for: each call that got through the
// gate names its way in "lang".
class LanguageHooks : public LocalApiAppHooks {
public:
    void HandleMongooseUnreachableError() override {}
    bool ResetLanguage(const wxString& language) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_languages.push_back(std::string(language.utf8_str().data()));
        return true;
    }
    void StartForceSilentAppSelfUpdate() override {}
    int GetAppSelfUpdateStatus() override { return 0; }
    void OpenUpdateFile(const wxString&) override {}
    void CancelMainThreadWaits() override {}

    std::vector<std::string> TakeLanguages()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> taken;
        taken.swap(m_languages);
        return taken;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_languages;
};

// The page: the API's port is the URL's fragment. It calls ping by a script
// tag, then "jsonResetLang" by fetch, by a script tag with referrerpolicy
// "origin" and by one with the default policy, one after another, and
// reports how each ended in one line.
std::string ApiCallingPage()
{
    return std::string("<!doctype html><html><head><title>dashboard</title></head><body><script>\n") +
           kReportScript +
           "var api = 'http://127.0.0.1:' + location.hash.substring(1) + '/vintrel/';\n"
           "var results = [], n = 0;\n"
           "function scriptCall(label, query, policy, next) {\n"
           "  var name = 'cb' + (++n), answered = false;\n"
           "  window[name] = function (r) { answered = r.CVResetLangStatus === 'true'; };\n"
           "  var s = document.createElement('script');\n"
           "  if (policy) s.referrerPolicy = policy;\n"
           "  s.onload = function () { results.push(label + ':' + (answered ? 'answered' : 'loaded')); next(); };\n"
           "  s.onerror = function () { results.push(label + ':refused'); next(); };\n"
           "  s.src = api + query + (query.indexOf('?') < 0 ? '?' : '&') + 'jsonCB=' + name;\n"
           "  document.head.appendChild(s);\n"
           "}\n"
           "function fetchCall(label, query, next) {\n"
           "  fetch(api + query + '&jsonCB=cb', {mode: 'cors'})\n"
           "    .then(function (r) { return r.text(); })\n"
           "    .then(function (t) {\n"
           "      results.push(label + ':' + (/'CVResetLangStatus':'true'/.test(t) ? 'answered' : 'other')); next();\n"
           "    }, function () { results.push(label + ':refused'); next(); });\n"
           "}\n"
           "scriptCall('ping-script', 'ping', '', function () {\n"
           "  fetchCall('fetch', 'jsonResetLang?lang=fetch', function () {\n"
           "    scriptCall('script-origin', 'jsonResetLang?lang=scriptorigin', 'origin', function () {\n"
           "      scriptCall('script-default', 'jsonResetLang?lang=scriptdefault', '', function () {\n"
           "        report('results: ' + results.join(' '));\n"
           "      });\n"
           "    });\n"
           "  });\n"
           "});\n"
           "</script></body></html>\n";
}

} // namespace

TEST(LocalApiBrowser, DashboardPageIsAnsweredByFetchAndOriginScriptTagsAndForeignPagesAreNot)
{
    TempHome home;
    const std::string dashboardOrigin = MongooseThread::DashboardOrigin();
    const std::string dashboardHost = dashboardOrigin.substr(dashboardOrigin.find("://") + 3);
    const std::string foreignHost = "evil.example";
    TrustedCertificates certificates(home.Path(), {dashboardHost, foreignHost});
    ASSERT_TRUE(certificates.Ready()) << "openssl or certutil (libnss3-tools) failed";

    LanguageHooks hooks;
    LocalApiOptions options;
    options.port = 0;
    options.selfTestDelayMs = 0;
    MongooseThread server(nullptr, wxString(), nullptr, nullptr, &hooks, options);
    ASSERT_TRUE(server.Start());

    // Both pages are the same; each name leads the browser to its own
    // server on a loopback port, while the page's origin keeps the name
    // and the default port.
    const std::string page = ApiCallingPage();
    PageServer dashboardPage(page, certificates.Tls());
    PageServer foreignPage(page, certificates.Tls());
    const std::string hostRules = "MAP " + dashboardHost + " 127.0.0.1:" + std::to_string(dashboardPage.Port()) +
                                  ", MAP " + foreignHost + " 127.0.0.1:" + std::to_string(foreignPage.Port());

    struct Case {
        std::string origin;
        PageServer* page;
        std::string results;
        std::vector<std::string> languages; // the calls that got through, by their way
    } cases[] = {
        {"https://" + foreignHost, &foreignPage,
         "results: ping-script:loaded fetch:refused script-origin:refused script-default:refused", {}},
        {dashboardOrigin, &dashboardPage,
         "results: ping-script:loaded fetch:answered script-origin:answered script-default:refused",
         {"fetch", "scriptorigin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        const std::string profile = home.Path() + "/profile-" + std::to_string(&c - cases);
        {
            HeadlessBrowser browser(c.origin + "/#" + std::to_string(server.Port()), profile, certificates.Home(),
                                    hostRules);
            ASSERT_TRUE(browser.Started());
            // A page that never reports did not load: its certificate was not trusted.
            std::vector<std::string> reports = c.page->WaitFor("results:", std::chrono::seconds(120));
            EXPECT_EQ(std::vector<std::string>{c.results}, reports);
        }
        EXPECT_EQ(c.languages, hooks.TakeLanguages());
    }
}
