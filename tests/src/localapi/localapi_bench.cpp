// Benchmark of the local API's server: ping requests per second and
// latencies (p50, p99) from one client and from 50 at once, with and
// without 9,000 idle connections of another user on the machine; and the
// owner's ping latency while another user keeps 300 connections against the
// server (re-opening each one the server shuts), against the owner's quiet
// figure; and the owner's pings while the program holds 5,000 more open
// files. Another user's connections need root; without it those figures are
// skipped.
//   localapi_bench [requests per figure, default 3000]
#include "QuietAppHooks.h"
#include "localapi/MongooseThread.h"

#include "base/CVLog.h"

#include "ForeignClient.h"
#include "LoopbackExchange.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double perSecond = 0;
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    int failed = 0;
};

// `clients` threads share `requests` pings, each on a new connection.
Figures Measure(int port, int clients, int requests)
{
    const std::string ping = "GET /vintrel/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::mutex lock;
    std::vector<double> latencies;
    int failed = 0;
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        const int share = requests / clients + (client < requests % clients ? 1 : 0);
        threads.emplace_back([&, share] {
            std::vector<double> mine;
            int lost = 0;
            std::string reply;
            for (int i = 0; i < share; ++i) {
                const Clock::time_point sent = Clock::now();
                const bool ok = Exchange(port, ping, &reply) && reply.compare(0, 15, "HTTP/1.1 200 OK") == 0;
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                lost += ok ? 0 : 1;
            }
            std::lock_guard<std::mutex> guard(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            failed += lost;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    Figures figures;
    figures.perSecond = latencies.size() / seconds;
    auto at = [&](double share) { return latencies[std::min(latencies.size() - 1, size_t(share * latencies.size()))]; };
    figures.p50Ms = at(0.50);
    figures.p99Ms = at(0.99);
    figures.maxMs = latencies.back();
    figures.failed = failed;
    return figures;
}

void Print(const char* what, const Figures& f)
{
    std::printf("%-58s %8.0f req/s   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms   failed %d\n", what, f.perSecond,
                f.p50Ms, f.p99Ms, f.maxMs, f.failed);
    std::fflush(stdout);
}

bool Connected(ForeignClient& other)
{
    std::string line;
    if (other.Started() && other.NextLine(std::chrono::minutes(5), &line) && line.compare(0, 9, "connected") == 0)
        return true;
    std::printf("another user's connections failed: %s\n", line.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
    CVLogSetLevel(CVLogLevel::Error);
    const rlimit files = {65536, 65536};
    setrlimit(RLIMIT_NOFILE, &files); // room for the open-files figure
    QuietHooks hooks;
    LocalApiOptions options;
    options.port = 0;
    options.selfTestDelayMs = 3600 * 1000;
    MongooseThread server(nullptr, wxString(), nullptr, nullptr, &hooks, options);
    if (!server.Start()) {
        std::printf("the server did not start\n");
        return 1;
    }
    const int port = server.Port();
    std::printf("local API on port %d, %d requests per figure, %d request threads\n", port, requests,
                options.requestThreads);
    Measure(port, 8, 500); // warm-up

    // Rounds that alternate the two conditions, so that a machine busy with
    // other work weighs on both alike; each figure is the round's median.
    const bool foreign = ForeignClient::Possible();
    if (!foreign)
        std::printf("not root: the figures with another user's connections are skipped\n");
    const int kRounds = 3;
    std::vector<Figures> alone[2], idle[2];
    const int clientCounts[2] = {1, 50};
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 2; ++i)
            alone[i].push_back(Measure(port, clientCounts[i], requests));
        if (!foreign)
            continue;
        ForeignClient idleConnections({"idle", "9000"});
        if (!Connected(idleConnections))
            return 1;
        for (int i = 0; i < 2; ++i)
            idle[i].push_back(Measure(port, clientCounts[i], requests));
    }
    auto median = [](std::vector<Figures> figures) {
        std::sort(figures.begin(), figures.end(),
                  [](const Figures& a, const Figures& b) { return a.perSecond < b.perSecond; });
        return figures[figures.size() / 2];
    };
    for (int i = 0; i < 2; ++i) {
        const std::string clients = clientCounts[i] == 1 ? "1 client" : "50 clients";
        const Figures without = median(alone[i]);
        Print(("ping, " + clients).c_str(), without);
        if (!foreign)
            continue;
        const Figures with = median(idle[i]);
        Print(("ping, " + clients + ", 9000 idle connections of another user").c_str(), with);
        std::printf("  throughput with the idle connections: %.1f %% of without\n",
                    100.0 * with.perSecond / without.perSecond);
    }
    const Figures quiet = median(alone[0]);
    // Another user opens 300 connections and holds them (they are shut at
    // once); then one who re-opens each as soon as it is shut.
    for (const char* mode : {"held", "reconnect"}) {
        if (!foreign)
            break;
        const bool reconnect = std::string(mode) == "reconnect";
        std::vector<std::string> arguments = {"connect", std::to_string(port), "150", "nothing"};
        if (reconnect)
            arguments.push_back("reconnect");
        ForeignClient silent(arguments);
        arguments[3] = "partial";
        ForeignClient slow(arguments);
        if (!Connected(silent) || !Connected(slow))
            return 1;
        const unsigned long long refusedBefore = server.RefusedConnections();
        const Clock::time_point start = Clock::now();
        const Figures attacked = Measure(port, 1, std::max(100, requests / 4));
        const double refusedPerSecond = (server.RefusedConnections() - refusedBefore) /
                                        std::chrono::duration<double>(Clock::now() - start).count();
        Print(reconnect ? "owner's ping, another user re-opening 300 connections"
                        : "owner's ping, another user's 300 connections",
              attacked);
        std::printf("  p99 %.2f ms: %s one second; throughput %.1f %% of the quiet 1-client figure; "
                    "%.0f connections of the other user refused per second\n",
                    attacked.p99Ms, attacked.p99Ms < 1000 ? "below" : "NOT below",
                    100.0 * attacked.perSecond / quiet.perSecond, refusedPerSecond);
    }
    // Last: the file table stays grown.
    {
        // What each connection costs must not grow with the program's files.
        std::vector<int> files;
        for (int i = 0; i < 5000; ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            files.push_back(fd);
        }
        const Figures crowded = Measure(port, 1, requests);
        for (int fd : files)
            close(fd);
        Print(("ping, 1 client, " + std::to_string(files.size()) + " more open files in the program").c_str(),
              crowded);
        std::printf("  throughput with the open files: %.1f %% of without\n",
                    100.0 * crowded.perSecond / quiet.perSecond);
    }
    server.Stop();
    return 0;
}
