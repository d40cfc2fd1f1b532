// Who is at the other end of a loopback TCP connection: the user owning the
// client's socket, asked of the kernel for that one socket (the socket
// diagnostics netlink query), so the cost does not grow with the number of
// sockets on the machine.
#ifndef LOOPBACKPEER_H
#define LOOPBACKPEER_H

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

// The owner of the established TCP socket whose local end is `client` and
// whose remote end is `server` (an IPv6 socket connected to the IPv4-mapped
// form of `server` counts). False when the kernel knows no such socket, when
// the socket is not established (a listener, or a client that already closed
// its end, whose leftover the kernel reports as root's), when it belongs to
// no process any more, or when the kernel cannot be asked: the caller then
// treats the peer as unknown.
bool LoopbackPeerUid(const sockaddr_in& client, const sockaddr_in& server, uid_t* uid);
// The same with the ends given as IPv4 address texts and ports.
bool LoopbackPeerUid(const std::string& clientAddress, int clientPort, const std::string& serverAddress,
                     int serverPort, uid_t* uid);

// The inode of the TCP socket of a process whose local end is `local` and
// whose remote end is `remote` (the server's end of a connection, in any
// state); false when there is none or the kernel cannot be asked.
bool LoopbackSocketInode(const sockaddr_in& local, const sockaddr_in& remote, ino_t* inode);

#endif
