// A Backend whose settings name the stub backend as both hosts, in a
// temporary HOME, with the caller-ID API token installed; and a capture of
// the log lines a test provokes.
#ifndef BACKENDSTUBFIXTURE_H
#define BACKENDSTUBFIXTURE_H

#include "base/CVLog.h"
#include "net/Backend.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "StubBackend.h"
#include "TempHome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

// Restores the process-wide switch whatever a test does.
struct BackendSwitch {
    explicit BackendSwitch(bool enable) { Backend::Enable(enable); }
    ~BackendSwitch() { Backend::Enable(true); }
};

// Log lines written while it lives.
class LogCapture {
public:
    LogCapture() : m_file(std::tmpfile()) { CVLogSetStream(m_file); }
    ~LogCapture()
    {
        CVLogSetStream(nullptr);
        std::fclose(m_file);
    }
    std::string Text()
    {
        std::fflush(m_file);
        std::string text;
        std::rewind(m_file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            text.append(buffer, n);
        return text;
    }

private:
    std::FILE* m_file;
};

class BackendStubTest : public testing::Test {
protected:
    BackendStubTest()
    {
        store.reset(new AppStorage);
        store->SetStringPref("backendHostUrl", stub.BaseUrl());
        store->SetStringPref("backendHostUrl2", stub.BaseUrl());
        StubBackend::InstallApiToken(home.Path());
        client.reset(new Backend(home.Path(), store.get(), "1.0.5"));
    }

    std::string Url(const std::string& path) const { return stub.BaseUrl() + path; }
    // The release date as requests carry it.
    static std::string ReleaseDay()
    {
        return AppIdentity::ReformatDate(AppIdentity::GetAppReleaseDate()).ToStdString();
    }

    TempHome home;
    StubBackend stub;
    std::unique_ptr<AppStorage> store;
    std::unique_ptr<Backend> client;
};

#endif
