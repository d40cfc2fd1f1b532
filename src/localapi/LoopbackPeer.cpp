#include "localapi/LoopbackPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Only a socket that is connected right now, and still belongs to a process
// (an inode), names its owner: once the client has closed its end, the
// kernel reports the leftover with uid 0 and no inode, whoever opened it.
bool IsOwnedConnection(const inet_diag_msg& found)
{
    return found.idiag_state == TCP_ESTABLISHED && found.idiag_inode != 0;
}

// The IPv4 address as an IPv6 socket of a client sees it (::ffff:a.b.c.d).
void MapToIpv6(uint32_t address, uint32_t mapped[4])
{
    mapped[0] = 0;
    mapped[1] = 0;
    mapped[2] = htonl(0xFFFF);
    mapped[3] = address;
}

bool SameAddress(const uint32_t reported[4], unsigned family, uint32_t address)
{
    if (family == AF_INET)
        return reported[0] == address;
    uint32_t mapped[4];
    MapToIpv6(address, mapped);
    return family == AF_INET6 && std::memcmp(reported, mapped, sizeof(mapped)) == 0;
}

bool SameEnds(const inet_diag_msg& found, const sockaddr_in& client, const sockaddr_in& server)
{
    return found.id.idiag_sport == client.sin_port && found.id.idiag_dport == server.sin_port &&
           SameAddress(found.id.idiag_src, found.idiag_family, client.sin_addr.s_addr) &&
           SameAddress(found.id.idiag_dst, found.idiag_family, server.sin_addr.s_addr);
}

// The socket diagnostics socket of one thread, opened when first needed
// and again after a failure.
class NetlinkSocket {
public:
    ~NetlinkSocket() { Drop(); }
    // -1 when none can be opened.
    int fd()
    {
        if (m_fd < 0)
            m_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return m_fd;
    }
    void Drop()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

enum class Lookup { Found, NoSuchSocket, Failed };

// Asks the kernel for the one TCP socket of `family` with these ends (for
// AF_INET6 the IPv4 ends written as mapped addresses).
Lookup FindSocket(int family, const sockaddr_in& client, const sockaddr_in& server, inet_diag_msg* found)
{
    // One socket per thread, kept: a server's request threads ask often.
    thread_local NetlinkSocket netlink;
    thread_local uint32_t sequence = 0;
    if (netlink.fd() < 0)
        return Lookup::Failed;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 query;
    } request;
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    request.header.nlmsg_seq = ++sequence;
    request.query.sdiag_family = static_cast<uint8_t>(family);
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = ~0u;
    request.query.id.idiag_sport = client.sin_port;
    request.query.id.idiag_dport = server.sin_port;
    if (family == AF_INET6) {
        MapToIpv6(client.sin_addr.s_addr, request.query.id.idiag_src);
        MapToIpv6(server.sin_addr.s_addr, request.query.id.idiag_dst);
    } else {
        request.query.id.idiag_src[0] = client.sin_addr.s_addr;
        request.query.id.idiag_dst[0] = server.sin_addr.s_addr;
    }
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink.fd(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(request))) {
        netlink.Drop();
        return Lookup::Failed;
    }

    // The answer is one message: the socket, or an error (ENOENT: none).
    // One left over from an earlier question that failed half-way is skipped.
    alignas(nlmsghdr) char reply[8192];
    const nlmsghdr* message;
    do {
        ssize_t length;
        do {
            length = recv(netlink.fd(), reply, sizeof(reply), 0);
        } while (length < 0 && errno == EINTR);
        message = reinterpret_cast<const nlmsghdr*>(reply);
        if (length <= 0 || !NLMSG_OK(message, static_cast<unsigned>(length))) {
            netlink.Drop();
            return Lookup::Failed;
        }
    } while (message->nlmsg_seq != request.header.nlmsg_seq);
    if (message->nlmsg_type == NLMSG_ERROR) {
        const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT ? Lookup::NoSuchSocket
                                                                                               : Lookup::Failed;
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Lookup::Failed;
    std::memcpy(found, NLMSG_DATA(message), sizeof(*found));
    return Lookup::Found;
}

} // namespace

bool LoopbackPeerUid(const sockaddr_in& client, const sockaddr_in& server, uid_t* uid)
{
    // A client may reach the IPv4 server through an IPv6 socket (to
    // ::ffff:127.0.0.1); the kernel keeps such a socket under IPv6.
    inet_diag_msg found;
    Lookup lookup = FindSocket(AF_INET, client, server, &found);
    if (lookup == Lookup::Found && found.idiag_family != AF_INET)
        lookup = Lookup::NoSuchSocket;
    if (lookup == Lookup::NoSuchSocket)
        lookup = FindSocket(AF_INET6, client, server, &found);
    if (lookup != Lookup::Found || !IsOwnedConnection(found) || !SameEnds(found, client, server))
        return false;
    *uid = static_cast<uid_t>(found.idiag_uid);
    return true;
}

bool LoopbackSocketInode(const sockaddr_in& local, const sockaddr_in& remote, ino_t* inode)
{
    inet_diag_msg found;
    // Any state: the server's end of a client that has closed its own is
    // still this process's socket.
    if (FindSocket(AF_INET, local, remote, &found) != Lookup::Found || found.idiag_family != AF_INET ||
        found.idiag_inode == 0 || !SameEnds(found, local, remote))
        return false;
    *inode = static_cast<ino_t>(found.idiag_inode);
    return true;
}

bool LoopbackPeerUid(const std::string& clientAddress, int clientPort, const std::string& serverAddress,
                     int serverPort, uid_t* uid)
{
    sockaddr_in client, server;
    std::memset(&client, 0, sizeof(client));
    std::memset(&server, 0, sizeof(server));
    if (clientPort < 0 || clientPort > 65535 || serverPort < 0 || serverPort > 65535 ||
        inet_pton(AF_INET, clientAddress.c_str(), &client.sin_addr) != 1 ||
        inet_pton(AF_INET, serverAddress.c_str(), &server.sin_addr) != 1)
        return false;
    client.sin_family = server.sin_family = AF_INET;
    client.sin_port = htons(static_cast<uint16_t>(clientPort));
    server.sin_port = htons(static_cast<uint16_t>(serverPort));
    return LoopbackPeerUid(client, server, uid);
}
