// A web page in a real browser, for the local API's tests: a loopback
// server of one page (plain or HTTPS) that keeps what the page reports,
// headless Chromium on it with a fresh profile, and certificates that the
// browser trusts for named hosts (a throw-away CA in a throw-away NSS
// database, which Chromium reads under the HOME it is started with).
#ifndef LOCALAPI_BROWSERPAGE_H
#define LOCALAPI_BROWSERPAGE_H

#include "StubHttpServer.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace browsertest {

// The page-side helper every test page starts with: report(text) sends a
// text to the page's server, one report at a time and in order (the next
// leaves when the last has been answered), so the server sees them in the
// order the page made them.
extern const char kReportScript[];

// A loopback server of one page at "/" that keeps the texts the page
// reports to "/report".
class PageServer {
public:
    // With `tls` the page is served over HTTPS.
    explicit PageServer(const std::string& page, const StubTls* tls = nullptr);

    int Port() const { return m_server.Port(); }
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string Origin() const { return m_server.BaseUrl(); }
    // Waits (bounded) for a report starting with `prefix`; all reports so far.
    std::vector<std::string> WaitFor(const std::string& prefix, std::chrono::seconds limit);

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_reports;
    StubHttpServer m_server;
};

// Certificates for an HTTPS page server that a browser started with
// Home() as its HOME trusts for the named hosts.
class TrustedCertificates {
public:
    // Makes the CA, a server certificate for `hosts` and the NSS database
    // under `dir`; Ready() tells whether every step worked.
    TrustedCertificates(const std::string& dir, const std::vector<std::string>& hosts);
    bool Ready() const { return m_ready; }
    const StubTls* Tls() const { return &m_tls; }
    const std::string& Home() const { return m_home; }

private:
    bool m_ready = false;
    StubTls m_tls;
    std::string m_home;
};

// Headless Chromium on a page, in a process group of its own with a fresh
// profile; ended (the whole group) when this goes.
class HeadlessBrowser {
public:
    // `home`: the HOME it runs with (empty: this process's);
    // `hostRules`: host resolver rules, e.g. "MAP name 127.0.0.1:port".
    HeadlessBrowser(const std::string& url, const std::string& profileDir, const std::string& home = std::string(),
                    const std::string& hostRules = std::string());
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

} // namespace browsertest

#endif
