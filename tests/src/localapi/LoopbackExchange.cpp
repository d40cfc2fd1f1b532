/*
 * Makes blocking TCP connections to the loopback and runs one request per connection on them.
 * Exchange connects through ConnectLoopback, sends everything, then reads until the server closes,
 * so a server that keeps the connection open holds it until the receive timeout.
 */
#include "LoopbackExchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

int ConnectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Exchange(int port, const std::string& request, std::string* reply)
{
    reply->clear();
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return false;
    // A bound on a reply that never comes, far above any real wait.
    timeval limit{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    // A partial send counts as failure and skips the reading loop.
    bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    reply->clear();
    char buffer[4096];
    // A read of 0 is the normal end and leaves ok true; an error or timeout makes it false, but
    // bytes already received stay in the reply.
    while (ok) {
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        reply->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return ok;
}
