// The hand-off of an update file from a second instance: delivered to the
// user's own running instance, refused for files that are not there, never
// sent to a channel that belongs to somebody else, and refused by the
// receiver when the sender is another user.
#include "app/UpdateFileHandoff.h"

#include "TempHome.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Received {
    std::mutex mutex;
    std::vector<std::string> paths;
    UpdateFileHandoffServer::Handler Handler()
    {
        return [this](const wxString& path) {
            std::lock_guard<std::mutex> lock(mutex);
            paths.push_back(std::string(path.utf8_str()));
        };
    }
    std::vector<std::string> Paths()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return paths;
    }
};

} // namespace

TEST(UpdateFileHandoff, OwnInstanceTakesExistingFilesOnly)
{
    TempHome home;
    const std::string channel = home.Path() + "/handoff.sock";
    const std::string file = home.Path() + "/tolvan-2.1.dfu";
    WriteFile(file, "DFU");
    const std::string notAnUpdate = home.Path() + "/notes.txt";
    WriteFile(notAnUpdate, "text");
    Received received;
    UpdateFileHandoffServer server(channel, received.Handler());
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(PathMode(channel) & 0777, 0600);

    struct Case {
        std::string path;
        long status;
    } cases[] = {
        {file, 200},
        {home.Path() + "/missing.dfu", 404},
        {"tolvan-2.1.dfu", 404}, // relative: never taken against the receiver's folder
        {home.Path(), 404},      // a directory
        {notAnUpdate, 404},      // a file without an update suffix
    };
    for (const Case& c : cases) {
        long status = 0;
        std::string error;
        ASSERT_TRUE(UpdateFileHandoff::Send(channel, wxString::FromUTF8(c.path.c_str()), status, &error))
            << c.path << ": " << error;
        EXPECT_EQ(status, c.status) << c.path;
    }
    // The handler has run before the answer went out.
    EXPECT_EQ(received.Paths(), std::vector<std::string>{file});

    server.Stop();
    EXPECT_FALSE(PathExists(channel));
    long status = 0;
    std::string error;
    EXPECT_FALSE(UpdateFileHandoff::Send(channel, wxString::FromUTF8(file.c_str()), status, &error));
    EXPECT_NE(error.find("no running instance"), std::string::npos) << error;
}

TEST(UpdateFileHandoff, AnotherUsersChannelOrSenderIsRefused)
{
    TempHome home;
    const std::string channel = home.Path() + "/handoff.sock";
    const std::string file = home.Path() + "/fw.cvz";
    WriteFile(file, "PK");

    // A receiver that belongs to another user (its socket is not ours to
    // trust): the sender does not even connect.
    {
        Received received;
        UpdateFileHandoffServer server(channel, received.Handler());
        ASSERT_TRUE(server.Start());
        long status = 0;
        std::string error;
        EXPECT_FALSE(UpdateFileHandoff::Send(channel, wxString::FromUTF8(file.c_str()), status, getuid() + 1, &error));
        EXPECT_NE(error.find("not this user's"), std::string::npos) << error;
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(received.Paths().empty());
    }
    // A sender of another user id: refused by the receiver.
    {
        Received received;
        UpdateFileHandoffServer server(channel, received.Handler(), getuid() + 1);
        ASSERT_TRUE(server.Start());
        long status = 0;
        ASSERT_TRUE(UpdateFileHandoff::Send(channel, wxString::FromUTF8(file.c_str()), status));
        EXPECT_EQ(status, 403);
        EXPECT_TRUE(received.Paths().empty());
    }
    // Something else in the channel's place is neither used nor removed.
    WriteFile(channel, "not a socket");
    Received received;
    UpdateFileHandoffServer server(channel, received.Handler());
    EXPECT_FALSE(server.Start());
    long status = 0;
    EXPECT_FALSE(UpdateFileHandoff::Send(channel, wxString::FromUTF8(file.c_str()), status));
    EXPECT_EQ(ReadFile(channel), "not a socket");
}

TEST(UpdateFileHandoff, ChannelIsInThePrivateRuntimeDirectoryElseHome)
{
    TempHome home;
    const std::string runtime = home.Path() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(UpdateFileHandoff::ChannelPath().rfind(runtime + "/.cvapps-", 0), 0u);
    chmod(runtime.c_str(), 0755); // open to others: not used
    EXPECT_EQ(UpdateFileHandoff::ChannelPath().rfind(home.Path() + "/.cvapps-", 0), 0u);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(UpdateFileHandoff::ChannelPath().rfind(home.Path() + "/.cvapps-", 0), 0u);
}
