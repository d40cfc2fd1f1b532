// Who is at the other end of a loopback TCP connection: the user owning
// the client's socket, looked up in the kernel's table of IPv4 TCP sockets.
#ifndef LOOPBACKPEER_H
#define LOOPBACKPEER_H

#include <sys/types.h>

#include <string>

// The owner of the socket whose local end is clientAddress:clientPort and
// whose remote end is serverAddress:serverPort (IPv4 address texts). False
// when no such socket is listed (or the table cannot be read): the caller
// then treats the peer as unknown. `table` is the table's file, the
// system's unless a test names another.
bool LoopbackPeerUid(const std::string& clientAddress, int clientPort, const std::string& serverAddress,
                     int serverPort, uid_t* uid, const char* table = "/proc/net/tcp");

#endif
