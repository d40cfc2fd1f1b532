// HTTPS against a stub server whose certificate a throw-away CA signed: the
// client verifies against the installation's "ca-bundle.crt" when there is
// one, else the system's bundle, and never skips verification.
#include "settings/AppStorage.h"
#include "net/Backend.h"
#include "StubHttpServer.h"
#include "TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace {

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA in `dir`/ca.crt and a server certificate for `altNames` signed by it.
void MakeCertificates(const std::string& dir, const std::string& altNames)
{
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ASSERT_TRUE(Run("openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + dir +
                    "/ca.crt -days 2 -subj /CN=Updater-Test-CA"));
    ASSERT_TRUE(Run("openssl req" + ec + " -keyout " + dir + "/server.key -out " + dir +
                    "/server.csr -subj /CN=stub"));
    WriteFile(dir + "/ext", "subjectAltName=" + altNames + "\n");
    ASSERT_TRUE(Run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.crt -CAkey " + dir +
                    "/ca.key -CAcreateserial -days 2 -out " + dir + "/server.crt -extfile " + dir + "/ext"));
}

class BackendTlsTest : public testing::Test {
protected:
    void SetUp() override
    {
        certs = home.Path() + "/certs";
        resources = home.Path() + "/resources";
        mkdir(certs.c_str(), 0700);
        mkdir(resources.c_str(), 0700);
    }
    // Installs the test CA as the installation's own bundle.
    void InstallBundle() { WriteFile(resources + "/ca-bundle.crt", ReadFile(certs + "/ca.crt")); }
    StubTls Tls() const { return StubTls{certs + "/server.crt", certs + "/server.key"}; }

    TempHome home;
    std::string certs;
    std::string resources;
};

} // namespace

TEST_F(BackendTlsTest, VerifiesAgainstTheInstalledBundle)
{
    MakeCertificates(certs, "IP:127.0.0.1,DNS:localhost");
    StubTls tls = Tls();
    StubHttpServer stub("127.0.0.1", &tls);
    stub.SetReply("/ok", StubReply::Status(200, "secure"));

    AppStorage store;
    store.SetStringPref("backendHostUrl", stub.BaseUrl());
    store.SetStringPref("backendUserName", "user");
    store.SetStringPref("backendPassword", "s3cret");
    const std::string url = stub.BaseUrl() + "/ok";
    long status = 0;
    wxString error;

    // The system's bundle does not know the test CA.
    {
        Backend client(resources, &store, "1");
        EXPECT_FALSE(client.DoUrl(url.c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10, &error));
        EXPECT_NE(error.Find("curl code = "), wxNOT_FOUND);
        EXPECT_EQ(stub.RequestCount(), 0u);
        EXPECT_TRUE(stub.WaitForFailedHandshakes(1));
        EXPECT_EQ(stub.FailedHandshakes(), 1u);
    }
    InstallBundle();
    {
        Backend client(resources, &store, "1");
        ASSERT_TRUE(client.DoUrl(url.c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1, 10, &error))
            << error;
        EXPECT_EQ(status, 200);
        EXPECT_STREQ(client.GetResponse(), "secure");
    }
    // Over https the settings' credentials travel.
    ASSERT_EQ(stub.RequestCount(), 1u);
    EXPECT_EQ(stub.Requests()[0].Header("Authorization"), "Basic dXNlcjpzM2NyZXQ=");
}

TEST_F(BackendTlsTest, ACertificateForAnotherHostIsRefused)
{
    MakeCertificates(certs, "DNS:other.test");
    InstallBundle();
    StubTls tls = Tls();
    StubHttpServer stub("127.0.0.1", &tls);
    stub.SetReply("/ok", StubReply::Status(200, "secure"));
    Backend client(resources, nullptr, "1");
    long status = 0;
    wxString error;
    EXPECT_FALSE(client.DoUrl((stub.BaseUrl() + "/ok").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1,
                              10, &error));
    EXPECT_NE(error.Find(Backend::CurlCodeString(CURLE_PEER_FAILED_VERIFICATION)), wxNOT_FOUND) << error;
    EXPECT_EQ(stub.RequestCount(), 0u);
}

TEST_F(BackendTlsTest, APlainHttpRedirectMayLeadToHttps)
{
    MakeCertificates(certs, "IP:127.0.0.1");
    InstallBundle();
    StubTls tls = Tls();
    StubHttpServer secure("127.0.0.1", &tls);
    secure.SetReply("/ok", StubReply::Status(200, "secure"));
    StubHttpServer plain;
    plain.SetReply("/go", StubReply::Redirect(301, secure.BaseUrl() + "/ok"));
    Backend client(resources, nullptr, "1");
    long status = 0;
    EXPECT_TRUE(client.DoUrl((plain.BaseUrl() + "/go").c_str(), "", "", status, nullptr, nullptr, false, nullptr, 1,
                             10, nullptr));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(secure.RequestCount(), 1u);
}
