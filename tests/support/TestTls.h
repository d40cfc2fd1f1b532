// A throw-away certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, made by openssl at test time: an https stub
// server presents the certificate, and a client that trusts `dir`/ca.crt
// (installed as an installation's "ca-bundle.crt") verifies it.
#ifndef TESTTLS_H
#define TESTTLS_H

#include "StubHttpServer.h"

#include <string>

// False when openssl failed; `tls` then is left as it was.
bool MakeTestCertificates(const std::string& dir, StubTls* tls);

// A throw-away CA and server certificate in a temporary folder (removed at
// the end), the CA also copied to `bundlePath` as an installation's
// "ca-bundle.crt" (empty: the folder's own "ca-bundle.crt").
struct TestCertificates {
    explicit TestCertificates(const std::string& bundlePath = std::string());
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
    std::string dir;
    StubTls tls;
    bool made = false;
};

#endif
