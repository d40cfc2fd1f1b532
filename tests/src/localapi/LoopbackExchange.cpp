#include "LoopbackExchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

bool Exchange(int port, const std::string& request, std::string* reply)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // A bound on a reply that never comes, far above any real wait.
    timeval limit{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    reply->clear();
    char buffer[4096];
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
