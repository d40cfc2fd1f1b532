// 200 clients at once on the loopback, each sending a fixed number of
// requests through the whole gate: every request gets its whole reply.
#include "QuietAppHooks.h"
#include "localapi/MongooseThread.h"

#include <gtest/gtest.h>

#include "LoopbackExchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Starts a server with quiet hooks on a port the system picks, then releases all client threads
// together through a mutex and condition variable. Each thread alternates commands and pings,
// checks every reply itself and adds to one of two atomic counters. The totals are judged only
// after all threads are joined, while the server is still running.
TEST(LocalApiLoad, TwoHundredClientsAtOnceLoseNoReply)
{
    const int kClients = 200;
    const int kRequestsEach = 5;
    QuietHooks hooks;
    LocalApiOptions options;
    options.port = 0;
    options.selfTestDelayMs = 3600 * 1000; // no self-test during the load
    MongooseThread server(nullptr, wxString(), nullptr, nullptr, &hooks, options);
    ASSERT_TRUE(server.Start());
    const int port = server.Port();

    std::mutex lock;
    std::condition_variable go;
    int ready = 0;
    std::atomic<int> answered{0};
    std::atomic<int> lost{0};
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            {
                std::unique_lock<std::mutex> guard(lock);
                ++ready;
                go.notify_all();
                // Waiting releases the lock so the next client can count itself; the last arrival
                // finds the condition already true and its notify wakes the others.
                go.wait(guard, [&] { return ready == kClients; });
            }
            for (int i = 0; i < kRequestsEach; ++i) {
                const std::string callback = "cb" + std::to_string(client) + "_" + std::to_string(i);
                // Odd rounds ping: of rounds 0 to 4, 1 and 3 do, giving 400 pings and 600 commands
                // in all.
                const bool ping = i % 2 == 1;
                const std::string request =
                    std::string("GET ") + (ping ? "/vintrel/ping" : "/vintrel/jsonLoad?jsonCB=" + callback) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nOrigin: https://orbita.corvane.com\r\n\r\n";
                std::string reply;
                // A ping must end at its blank line, so any body fails it. A command's body must
                // open with this request's own callback, such as cb7_2, so a reply meant for
                // another client counts as lost.
                bool whole = Exchange(port, request, &reply) && reply.compare(0, 15, "HTTP/1.1 200 OK") == 0 &&
                             (ping ? reply.find("\r\n\r\n") == reply.size() - 4
                                   : reply.find("\r\n\r\n" + callback + "({ \n'Error':'Unknown command, jsonLoad'\n})\n") !=
                                         std::string::npos);
                if (whole) {
                    ++answered;
                } else {
                    ++lost;
                    std::lock_guard<std::mutex> guard(lock);
                    // Keeps five samples at most; the counter still covers every loss.
                    if (failures.size() < 5)
                        failures.push_back(callback + ": " + reply);
                }
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(answered.load(), kClients * kRequestsEach);
    EXPECT_EQ(lost.load(), 0);
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
    EXPECT_TRUE(server.IsActive(600));
    server.Stop();
}

} // namespace
