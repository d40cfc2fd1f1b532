// Where the bytes of a sync item may come from: http(s), a file of the
// package, or a file inside the description's own folder after links are
// resolved; nothing else.
#include "net/Backend.h"
#include "net/CVPackage.h"
#include "Scratch.h"
#include "StubHttpServer.h"
#include "sync/SyncItemFetch.h"
#include "ZipFixture.h"

#include <unistd.h>

#include <memory>

// Puts the sync item rules through classification first and then through real fetches. A table of
// URLs goes to ClassifySyncItemUrl, which yields a source plus either the place to read or a
// reason. The later tests call FetchSyncItem against a scratch folder with symbolic links, a
// package opened from a zip in memory and a stub HTTP server. Fetched bytes arrive in an array
// that has to be released with delete[]. The last test flips Backend's static switch, which
// outlives the test, so it must be turned on again.
TEST(SyncItemUrls, Classified)
{
    // The path after the PWD_REPLACE prefix is judged with its escapes decoded: my%20tone.wav
    // becomes "my tone.wav", and %2e%2e/x is refused just as ../ is. A second slash would leave an
    // absolute path, %00 would end a C string early, and %2 is an incomplete escape. A good path
    // with neither folder nor package is refused too.
    const struct {
        const char* url;
        const char* baseDir;
        bool package;
        eSyncItemSource source;
        const char* where;
    } cases[] = {
        {"https://h/a.wav", "", false, e_syncItemRemote, "https://h/a.wav"},
        {"HTTP://h/a.wav", "/tmp/x", true, e_syncItemRemote, "HTTP://h/a.wav"},
        {"file://PWD_REPLACE/sounds/a.wav", "", true, e_syncItemPackage, "sounds/a.wav"},
        {"file://PWD_REPLACE/sounds/a.wav", "/tmp/x", false, e_syncItemLocalFile, "sounds/a.wav"},
        {"file://PWD_REPLACE/my%20tone.wav", "/tmp/x", false, e_syncItemLocalFile, "my tone.wav"},
        {"file://PWD_REPLACE/a.wav", "", false, e_syncItemRefused, ""},
        {"file:///etc/passwd", "/tmp/x", false, e_syncItemRefused, ""},
        {"file:///etc/passwd", "", true, e_syncItemRefused, ""},
        {"file://PWD_REPLACE/../../etc/passwd", "/tmp/x", false, e_syncItemRefused, ""},
        {"file://PWD_REPLACE/%2e%2e/x", "/tmp/x", false, e_syncItemRefused, ""},
        {"file://PWD_REPLACE/a/../../x", "", true, e_syncItemRefused, ""},
        {"file://PWD_REPLACE//etc/passwd", "/tmp/x", false, e_syncItemRefused, ""},
        {"file://PWD_REPLACE/", "/tmp/x", false, e_syncItemRefused, ""},
        {"file://PWD_REPLACE/a%00b", "/tmp/x", false, e_syncItemRefused, ""},
        {"file://PWD_REPLACE/a%2", "/tmp/x", false, e_syncItemRefused, ""},
        {"ftp://h/a.wav", "/tmp/x", false, e_syncItemRefused, ""},
        {"dict://h/x", "", false, e_syncItemRefused, ""},
        {"sounds/a.wav", "/tmp/x", true, e_syncItemRefused, ""},
        {"", "", false, e_syncItemRefused, ""},
    };
    for (const auto& c : cases) {
        // New strings for each row, so a reason left by an earlier refusal cannot satisfy the
        // check below.
        wxString where, reason;
        EXPECT_EQ(ClassifySyncItemUrl(c.url, c.baseDir, c.package, &where, &reason), c.source) << c.url;
        if (c.source != e_syncItemRefused) {
            EXPECT_EQ(where, c.where) << c.url;
        } else {
            EXPECT_FALSE(reason.empty()) << c.url;
        }
    }
}

TEST(SyncItemUrls, LocalFilesStayInsideTheirFolder)
{
    Scratch scratch;
    const std::string base = scratch.Path("desc");
    // The outside folder is a sibling of desc and its file exists, so the refusals below come from
    // leaving the base, not from a missing target.
    ASSERT_EQ(std::system(("mkdir -p '" + base + "/sounds' '" + scratch.Path("outside") + "'").c_str()), 0);
    WriteBytes(base + "/sounds/a.wav", Bytes{'a', 'b', 'c'});
    WriteBytes(scratch.Path("outside/secret"), Bytes{'s'});
    // This link is the last part of a path, while dir below is a link in the middle of one
    // (dir/secret); both have to be resolved before the containment check.
    ASSERT_EQ(symlink((scratch.Path("outside/secret")).c_str(), (base + "/escape").c_str()), 0);
    ASSERT_EQ(symlink(scratch.Path("outside").c_str(), (base + "/dir").c_str()), 0);
    // A relative target is resolved from the link's own folder, giving desc/sounds/a.wav, which
    // stays inside.
    ASSERT_EQ(symlink("sounds/a.wav", (base + "/inner").c_str()), 0);
    // The folder itself reached through a link works too.
    ASSERT_EQ(symlink(base.c_str(), scratch.Path("linked").c_str()), 0);

    Backend backend("", nullptr, "1");
    // The last row names a file that is inside the base, yet fails because its URL lacks the
    // PWD_REPLACE prefix. The row ending in sounds names a folder, not a file.
    const struct {
        std::string url;
        std::string baseDir;
        bool ok;
    } cases[] = {
        {"file://PWD_REPLACE/sounds/a.wav", base, true},
        {"file://PWD_REPLACE/inner", base, true},
        {"file://PWD_REPLACE/sounds/a.wav", scratch.Path("linked"), true},
        {"file://PWD_REPLACE/escape", base, false},
        {"file://PWD_REPLACE/dir/secret", base, false},
        {"file://PWD_REPLACE/sounds", base, false},
        {"file://PWD_REPLACE/missing", base, false},
        {"file://PWD_REPLACE/sounds/a.wav", scratch.Path("nowhere"), false},
        {"file://" + base + "/sounds/a.wav", base, false},
    };
    for (const auto& c : cases) {
        // Starts at null so that a failed fetch can be seen to have set nothing, and delete[] on
        // it does no harm.
        unsigned char* bytes = nullptr;
        size_t n = 0;
        wxString reason;
        EXPECT_EQ(FetchSyncItem(c.url, &backend, c.baseDir, nullptr, 1000, &bytes, &n, &reason), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(std::string((char*)bytes, n), "abc") << c.url;
        } else {
            EXPECT_EQ(bytes, nullptr) << c.url << ": " << reason;
        }
        delete[] bytes;
    }
    // Larger than the limit: refused.
    unsigned char* bytes = nullptr;
    size_t n = 0;
    // The file has three bytes, so a limit of 2 is one short. A null reason pointer is accepted.
    EXPECT_FALSE(FetchSyncItem("file://PWD_REPLACE/sounds/a.wav", &backend, base, nullptr, 2, &bytes, &n, nullptr));
}

TEST(SyncItemUrls, PackageFilesAndRemoteItems)
{
    ZipFixture zip;
    zip.Write("pkg/CvzManifest.xml", "<CvzManifest version=\"1\"><device>d</device><dfu>f</dfu>"
                                     "<device-settings>s</device-settings></CvzManifest>");
    zip.Write("pkg/sounds/a.wav", "package bytes");
    // This entry exists in the archive, so the ../a.wav row fails for its path and not because
    // nothing is there.
    zip.Write("a.wav", "outside the enclosing folder");
    std::vector<unsigned char> archive = zip.Zip("-r", "pkg a.wav");
    CVPackage package;
    ASSERT_TRUE(package.Open(archive.data(), (unsigned int)archive.size()));

    StubHttpServer stub;
    stub.SetReply("/a.wav", StubReply::Status(200, "remote bytes"));
    stub.SetReply("/big", StubReply::Status(200, std::string(5000, 'b')));
    Backend backend("", nullptr, "1");
    // An open package does not divert an http URL: the same bytes come back with and without it.
    const struct {
        std::string url;
        CVPackage* package;
        const char* content; // null: fails
    } cases[] = {
        {"file://PWD_REPLACE/sounds/a.wav", &package, "package bytes"},
        {"file://PWD_REPLACE/../a.wav", &package, nullptr},
        {"file://PWD_REPLACE/sounds/missing.wav", &package, nullptr},
        {stub.BaseUrl() + "/a.wav", &package, "remote bytes"},
        {stub.BaseUrl() + "/a.wav", nullptr, "remote bytes"},
        {stub.BaseUrl() + "/missing", nullptr, nullptr},
        {stub.BaseUrl() + "/big", nullptr, nullptr}, // over the limit
    };
    for (const auto& c : cases) {
        unsigned char* bytes = nullptr;
        size_t n = 0;
        bool ok = FetchSyncItem(c.url, &backend, "", c.package, 4096, &bytes, &n, nullptr);
        EXPECT_EQ(ok, c.content != nullptr) << c.url;
        if (ok) {
            EXPECT_EQ(std::string((char*)bytes, n), c.content) << c.url;
        }
        delete[] bytes;
    }
}

// A remote item that cannot be fetched always comes with a reason, also
// when the backend client is switched off and nothing goes on the wire.
TEST(SyncItemUrls, ARemoteItemThatFailsSaysWhy)
{
    StubHttpServer stub;
    Backend backend("", nullptr, "1");
    // Uses EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a lambda that returns a string.
    auto reason = [&](const std::string& url) {
        unsigned char* bytes = nullptr;
        size_t n = 0;
        wxString why;
        EXPECT_FALSE(FetchSyncItem(url, &backend, "", nullptr, 4096, &bytes, &n, &why)) << url;
        delete[] bytes;
        return std::string(why.utf8_str());
    };
    EXPECT_NE(reason(stub.BaseUrl() + "/missing").find("http response = 404"), std::string::npos);
    Backend::Enable(false);
    const std::string off = reason("http://192.0.2.10/ring.wav");
    Backend::Enable(true);
    EXPECT_EQ(off, "the backend client is switched off");
    // The one request is the 404 above, so a failed fetch is not tried again.
    EXPECT_EQ(stub.RequestCount(), 1u);
}
