// Who is at the other end of a loopback TCP connection: the user owning the
// client's socket, asked of the kernel for that one socket (the socket
// diagnostics netlink query), so the cost does not grow with the number of
// sockets on the machine.
#ifndef LOOPBACKPEER_H
#define LOOPBACKPEER_H

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

// The owner of the connected IPv4 TCP socket whose local end is `client`
// and whose remote end is `server`. False when the kernel knows no such
// connected socket (a listening socket on the client's address, or one
// already closed, does not count) or cannot be asked: the caller then
// treats the peer as unknown.
bool LoopbackPeerUid(const sockaddr_in& client, const sockaddr_in& server, uid_t* uid);
// The same with the ends given as IPv4 address texts and ports.
bool LoopbackPeerUid(const std::string& clientAddress, int clientPort, const std::string& serverAddress,
                     int serverPort, uid_t* uid);

#endif
