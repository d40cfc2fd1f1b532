// A client for tests and the benchmark, started as another user: holds
// connections open and reports on standard output what became of them.
//   foreign_client connect <port> <count> nothing|partial [reconnect]
//     Opens <count> connections to 127.0.0.1:<port>; on each sends nothing,
//     or the start of a request that never ends. Prints "connected" and the
//     client ports, then waits until the server has closed them all and
//     prints "closed <silently> <answered>" (connections closed without a
//     byte of reply, and those that got one). With "reconnect" it opens a new
//     connection for every one closed and never reports: an attack that
//     keeps going.
//   foreign_client send <port> <count> <request> close|wait
//     Sends the request <count> times, each on a new connection, one after
//     the other. With "close" it closes each connection right after sending;
//     with "wait" it waits for the server to end it. Prints "sent <silently>
//     <answered>" (with "close" both are 0).
//   foreign_client idle <count>
//     Holds <count> idle connections between sockets of its own (the
//     machine's socket table grows by twice that) and prints "connected".
// Either way it then stays until its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::perror("connect");
        std::exit(2);
    }
    return fd;
}

int LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void WaitForInputToClose()
{
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
}

int HoldConnections(int port, int count, bool partial, bool reconnect)
{
    const std::string start = "GET /vintrel/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    auto open = [&] {
        const int fd = Connect(port);
        if (partial)
            send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        return fd;
    };
    std::vector<pollfd> connections;
    std::string report = "connected";
    for (int i = 0; i < count; ++i) {
        connections.push_back({open(), POLLIN, 0});
        report += " " + std::to_string(LocalPort(connections.back().fd));
    }
    std::printf("%s\n", report.c_str());
    std::fflush(stdout);
    int silently = 0, answered = 0, live = count;
    while (live > 0) {
        if (poll(connections.data(), connections.size(), -1) < 0)
            return 2;
        for (pollfd& connection : connections) {
            if (connection.fd < 0 || !connection.revents)
                continue;
            char buffer[512];
            const ssize_t got = recv(connection.fd, buffer, sizeof(buffer), 0);
            ++(got > 0 ? answered : silently);
            close(connection.fd);
            connection.fd = reconnect ? open() : -1;
            connection.revents = 0;
            live -= reconnect ? 0 : 1;
        }
    }
    std::printf("closed %d %d\n", silently, answered);
    std::fflush(stdout);
    WaitForInputToClose();
    return 0;
}

int HoldIdleConnections(int count)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 2;
    }
    std::vector<int> ends;
    for (int i = 0; i < count; ++i) {
        ends.push_back(Connect(ntohs(address.sin_port)));
        const int accepted = accept(listener, nullptr, nullptr);
        if (accepted < 0) {
            std::perror("accept");
            return 2;
        }
        ends.push_back(accepted);
    }
    std::printf("connected\n");
    std::fflush(stdout);
    WaitForInputToClose();
    return 0;
}

int SendRequests(int port, int count, const std::string& request, bool wait)
{
    int silently = 0, answered = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = Connect(port);
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (wait) {
            char buffer[512];
            ++(recv(fd, buffer, sizeof(buffer), 0) > 0 ? answered : silently);
        }
        close(fd);
    }
    std::printf("sent %d %d\n", silently, answered);
    std::fflush(stdout);
    WaitForInputToClose();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "connect") == 0)
        return HoldConnections(std::atoi(argv[2]), std::atoi(argv[3]), std::strcmp(argv[4], "partial") == 0,
                               argc >= 6 && std::strcmp(argv[5], "reconnect") == 0);
    if (argc == 6 && std::strcmp(argv[1], "send") == 0)
        return SendRequests(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::strcmp(argv[5], "wait") == 0);
    if (argc == 3 && std::strcmp(argv[1], "idle") == 0)
        return HoldIdleConnections(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: foreign_client connect PORT COUNT nothing|partial [reconnect] | send PORT COUNT REQUEST close|wait | idle COUNT\n");
    return 2;
}
