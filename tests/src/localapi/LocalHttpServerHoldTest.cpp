// Refused connections held open a while, then reset: no reply meanwhile,
// a reset soon after the hold ends, at most a fixed number held (the oldest
// goes first), none left at stop. Every connection is refused here, so no
// second user is needed.
#include "localapi/LocalHttpServer.h"
#include "LoopbackExchange.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Each test starts its own server, and client sockets stay open until TearDown, because a socket
// closed on this side could no longer show how the server ended the connection.
class LocalHttpServerHold : public ::testing::Test {
protected:
    void StartRefusingAll(int holdMs, size_t maxHeld)
    {
        m_server.reset(new LocalHttpServer([this](LocalHttpRequest&) { ++m_handled; }));
        LocalHttpServer::Options options;
        // Port 0 lets the system pick a free port, which SendRequest then learns through Port().
        options.port = 0;
        options.requestThreads = 2;
        options.refusalHoldMs = holdMs;
        options.maxHeldRefusals = maxHeld;
        options.admit = [](const sockaddr_in&, const sockaddr_in&) { return false; };
        std::string error;
        ASSERT_TRUE(m_server->Start(options, &error)) << error;
    }

    // A connection that has sent a whole request.
    int SendRequest()
    {
        const int fd = ConnectLoopback(m_server->Port());
        EXPECT_GE(fd, 0);
        const std::string ping = "GET /vintrel/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
        m_open.push_back(fd);
        return fd;
    }

    // A client's connect can return before the server has refused it, so tests wait for the count
    // instead of reading it at once.
    bool HeldBecomes(size_t count) { return m_server->WaitForHeldRefusedConnections(count, std::chrono::seconds(30)); }

    // What the connection shows within `wait`: "open" (nothing yet),
    // "reset", "closed" or "reply".
    static std::string StateWithin(int fd, std::chrono::milliseconds wait)
    {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(wait.count())) == 0)
            return "open";
        char byte;
        // An orderly close makes recv return 0, while a reset makes it fail with ECONNRESET; the
        // tests accept only the reset.
        const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
        return got > 0 ? "reply" : got == 0 ? "closed" : errno == ECONNRESET ? "reset" : "error";
    }

    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        for (int fd : m_open)
            close(fd);
    }

    std::unique_ptr<LocalHttpServer> m_server;
    // Atomic because the handler may run on a server thread while the test reads the count.
    std::atomic<int> m_handled{0};
    std::vector<int> m_open;
};

const std::chrono::milliseconds kBound = std::chrono::seconds(30);

TEST_F(LocalHttpServerHold, ARefusedConnectionGetsNoReplyAndIsResetWhenItsHoldEnds)
{
    const int kHoldMs = 1500;
    StartRefusingAll(kHoldMs, 8);
    // Taken before connecting, so the hold can only start later and slow scheduling cannot make
    // the measured time fall below 1500 ms.
    const Clock::time_point sent = Clock::now();
    const int fd = SendRequest();
    ASSERT_TRUE(HeldBecomes(1));
    EXPECT_EQ(StateWithin(fd, std::chrono::milliseconds(0)), "open");
    EXPECT_EQ(StateWithin(fd, kBound), "reset");
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(kHoldMs));
    EXPECT_TRUE(HeldBecomes(0));
    EXPECT_EQ(m_server->RefusedConnections(), 1u);
    EXPECT_EQ(m_handled.load(), 0);
}

TEST_F(LocalHttpServerHold, TheOldestIsResetWhenOneMoreThanTheCapIsRefusedAndStopResetsTheRest)
{
    // With a hold of one hour, a reset seen within the 30 seconds of kBound must come from the cap
    // or from Stop, not from an expired hold.
    StartRefusingAll(3600 * 1000, 2);
    const int first = SendRequest();
    // Waiting until each connection is held before opening the next fixes their ages, so the first
    // is certainly the oldest.
    ASSERT_TRUE(HeldBecomes(1));
    const int second = SendRequest();
    ASSERT_TRUE(HeldBecomes(2));
    const int third = SendRequest();
    // The third refusal would make three against a cap of two. The held count is 2 both before and
    // after it, so the reset of the first is what shows that the third was taken in.
    EXPECT_EQ(StateWithin(first, kBound), "reset");
    EXPECT_EQ(m_server->HeldRefusedConnections(), 2u);
    EXPECT_EQ(StateWithin(second, std::chrono::milliseconds(0)), "open");
    EXPECT_EQ(StateWithin(third, std::chrono::milliseconds(0)), "open");

    m_server->Stop();
    EXPECT_EQ(m_server->HeldRefusedConnections(), 0u);
    EXPECT_EQ(StateWithin(second, kBound), "reset");
    EXPECT_EQ(StateWithin(third, kBound), "reset");
    EXPECT_EQ(m_handled.load(), 0);
}

} // namespace
