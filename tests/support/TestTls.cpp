/*
 * Runs the openssl command line to make a self-signed authority, a server key and request, and a
 * server certificate signed by that authority. TestCertificates wraps this in a temporary folder,
 * reports success in `made`, and deletes the folder at the end.
 */
#include "TestTls.h"

#include "TempHome.h"

#include <cstdlib>

namespace {

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

bool MakeTestCertificates(const std::string& dir, StubTls* tls)
{
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    if (!Run("openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + dir +
             "/ca.crt -days 2 -subj /CN=Updater-Test-CA") ||
        !Run("openssl req" + ec + " -keyout " + dir + "/server.key -out " + dir + "/server.csr -subj /CN=stub"))
        return false;
    // Clients match the address they connected to against these names, so the loopback address
    // needs an IP entry.
    WriteFile(dir + "/ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    if (!Run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.crt -CAkey " + dir +
             "/ca.key -CAcreateserial -days 2 -out " + dir + "/server.crt -extfile " + dir + "/ext"))
        return false;
    *tls = StubTls{dir + "/server.crt", dir + "/server.key"};
    return true;
}

TestCertificates::TestCertificates(const std::string& bundlePath)
{
    char pattern[] = "/tmp/test-certs-XXXXXX";
    // An empty `dir` records that no folder was made, which skips both the certificates and the
    // removal.
    dir = mkdtemp(pattern) ? pattern : "";
    made = !dir.empty() && MakeTestCertificates(dir, &tls);
    if (made)
        WriteFile(bundlePath.empty() ? dir + "/ca-bundle.crt" : bundlePath, ReadFile(dir + "/ca.crt"));
}

TestCertificates::~TestCertificates()
{
    if (!dir.empty())
        std::system(("rm -rf '" + dir + "'").c_str());
}
