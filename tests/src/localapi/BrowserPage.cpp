/*
 * Lets a test see what a page does in a real browser. The page's script turns each report into an
 * image request, the server's handler decodes and stores it under a lock, and a test blocked in
 * WaitFor is woken to look at the list again. For HTTPS the certificates come first: their key
 * files go to the page server and their home directory to the browser, which runs as a child
 * process until its object is destroyed.
 */
#include "BrowserPage.h"

#include "TempHome.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace browsertest {

// A non-null reportImage marks a request under way. The server answers with an empty 204, which is
// no image, so it is onerror that normally starts the next one; a failed request is therefore
// passed over, not repeated.
const char kReportScript[] =
    "var reportQueue = [], reportImage = null;\n"
    "function sendNextReport() {\n"
    "  if (reportImage || !reportQueue.length) return;\n"
    "  reportImage = new Image();\n"
    "  reportImage.onload = reportImage.onerror = function () { reportImage = null; sendNextReport(); };\n"
    "  reportImage.src = '/report?' + encodeURIComponent(reportQueue.shift());\n"
    "}\n"
    "function report(text) { reportQueue.push(text); sendNextReport(); }\n";

namespace {

// Undoes the page's encodeURIComponent: "a%20b" becomes "a b". A plus sign stays as it is, since
// that function writes a space as %20.
std::string Decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" is decoded to "A", while a cut-off "%4" at
        // the end is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The shell splits the command as it stands, so paths put into it must hold no spaces or shell
// characters.
bool RunQuiet(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

PageServer::PageServer(const std::string& page, const StubTls* tls) : m_server("127.0.0.1", tls)
{
    StubReply reply = StubReply::Status(200, page);
    reply.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    m_server.SetReply("/", reply);
    // The handler uses the lock, the condition and the list, which are declared before the server
    // and so are destroyed after it.
    m_server.SetHandler("/report", [this](const StubRequest& request) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_reports.push_back(Decode(request.query));
        }
        // Notified after the lock is released, so a woken waiter can take it at once.
        m_changed.notify_all();
        return StubReply::Status(204);
    });
}

std::vector<std::string> PageServer::WaitFor(const std::string& prefix, std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // The condition is tested before sleeping, so a report that came in earlier counts too. The
    // list is returned even when the time runs out, so the caller has to check it for the prefix.
    m_changed.wait_for(lock, limit, [&] {
        for (const std::string& report : m_reports)
            if (report.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    });
    return m_reports;
}

TrustedCertificates::TrustedCertificates(const std::string& dir, const std::vector<std::string>& hosts)
    : m_home(dir + "/browser-home")
{
    // With -nodes the keys are written unencrypted, so openssl asks for no passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string nss = m_home + "/.pki/nssdb";
    std::string names;
    for (const std::string& host : hosts)
        names += (names.empty() ? "DNS:" : ",DNS:") + host;
    // Browsers match a host against these names, not the common name. Hosts a.test and b.test give
    // "subjectAltName=DNS:a.test,DNS:b.test".
    WriteFile(dir + "/page-ext", "subjectAltName=" + names + "\nextendedKeyUsage=serverAuth\n");
    m_tls = StubTls{dir + "/page.crt", dir + "/page.key"};
    // Each step needs files from earlier ones, and the chain stops at the first failure. The host
    // list must not be empty, as its first entry becomes the subject. The trust flags "C,," accept
    // the CA for server certificates only.
    m_ready = RunQuiet("openssl req -x509" + ec + " -keyout " + dir + "/page-ca.key -out " + dir +
                       "/page-ca.crt -days 2 -subj /CN=Dashboard-Test-CA" +
                       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
              RunQuiet("openssl req" + ec + " -keyout " + m_tls.keyFile + " -out " + dir + "/page.csr -subj /CN=" +
                       hosts.front()) &&
              RunQuiet("openssl x509 -req -in " + dir + "/page.csr -CA " + dir + "/page-ca.crt -CAkey " + dir +
                       "/page-ca.key -CAcreateserial -days 2 -out " + m_tls.certificateFile + " -extfile " + dir +
                       "/page-ext") &&
              RunQuiet("mkdir -p " + nss) && RunQuiet("certutil -N -d sql:" + nss + " --empty-password") &&
              RunQuiet("certutil -A -d sql:" + nss + " -n dashboard-test-ca -t C,, -i " + dir + "/page-ca.crt");
}

HeadlessBrowser::HeadlessBrowser(const std::string& url, const std::string& profileDir, const std::string& home,
                                 const std::string& hostRules)
{
    std::vector<std::string> args = {UPD_CHROMIUM_PROGRAM, "--headless", "--no-sandbox", "--disable-gpu",
                                     "--disable-quic", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profileDir};
    if (!hostRules.empty())
        args.push_back("--host-resolver-rules=" + hostRules);
    args.push_back(url);
    // These pointers refer into the strings of args, so args must stay unchanged from here until
    // the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        // An inherited HOME is dropped before the new one is added, so the browser never gets two.
        if (home.empty() || std::strncmp(*entry, "HOME=", 5) != 0)
            env.push_back(*entry);
    }
    if (!home.empty())
        env.push_back("HOME=" + home);
    // Taken only once env is complete, because adding an entry can move the strings.
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child leader of a new group whose id is its own pid; the destructor relies
    // on this to signal its helpers as well.
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&m_pid, argv[0], &files, &attributes, argv.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
}

HeadlessBrowser::~HeadlessBrowser()
{
    // A negative pid addresses a group, so without this check a failed start (-1) would turn into
    // a signal to process 1.
    if (m_pid <= 0)
        return;
    kill(-m_pid, SIGTERM);
    int status;
    // Collects the browser's exit status so that it does not stay behind as a zombie.
    waitpid(m_pid, &status, 0);
    kill(-m_pid, SIGKILL); // helpers that outlived their parent
}

} // namespace browsertest
