#include "localapi/LocalPing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

class Socket {
public:
    Socket() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

bool WaitFor(int fd, short events, int timeoutMs)
{
    pollfd entry = {fd, events, 0};
    int ready;
    do {
        ready = poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A hang-up or socket error also counts as ready, and the recv that follows reports it; 0
    // means the time ran out.
    return ready == 1;
}

} // namespace

bool PingLocalServer(int port, int timeoutMs)
{
    Socket connection;
    if (connection.fd() < 0 || port <= 0 || port > 65535)
        return false;
    // Linux applies the send time-out to connect too, so it is set before connecting; 2500 ms
    // becomes 2 s and 500000 us.
    timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in server;
    std::memset(&server, 0, sizeof(server));
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(connection.fd(), reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0)
        return false;
    const std::string request = "GET /vintrel/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (send(connection.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    // The status line is all that counts; the server closes after the reply.
    std::string reply;
    char buffer[512];
    while (reply.size() < 64 && reply.find("\r\n") == std::string::npos) {
        if (!WaitFor(connection.fd(), POLLIN, timeoutMs))
            return false;
        const ssize_t got = recv(connection.fd(), buffer, sizeof(buffer), 0);
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    // A reply cut off before these 13 characters compares unequal, so an early close gives false.
    return reply.compare(0, 13, "HTTP/1.1 200 ") == 0;
}
