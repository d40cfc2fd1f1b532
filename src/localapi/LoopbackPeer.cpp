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

// A socket on its way out (or a listener found in place of a connection)
// has no owner worth trusting.
bool IsConnectedState(unsigned state)
{
    return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2 ||
           state == TCP_CLOSE_WAIT || state == TCP_CLOSING || state == TCP_LAST_ACK;
}

bool SameEnds(const inet_diag_sockid& id, const sockaddr_in& client, const sockaddr_in& server)
{
    return id.idiag_sport == client.sin_port && id.idiag_dport == server.sin_port &&
           id.idiag_src[0] == client.sin_addr.s_addr && id.idiag_dst[0] == server.sin_addr.s_addr;
}

class NetlinkSocket {
public:
    NetlinkSocket() : m_fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

bool LoopbackPeerUid(const sockaddr_in& client, const sockaddr_in& server, uid_t* uid)
{
    NetlinkSocket netlink;
    if (netlink.fd() < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 query;
    } request;
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    request.header.nlmsg_seq = 1;
    request.query.sdiag_family = AF_INET;
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = ~0u;
    request.query.id.idiag_sport = client.sin_port;
    request.query.id.idiag_dport = server.sin_port;
    request.query.id.idiag_src[0] = client.sin_addr.s_addr;
    request.query.id.idiag_dst[0] = server.sin_addr.s_addr;
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink.fd(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(request)))
        return false;

    alignas(nlmsghdr) char reply[8192];
    ssize_t length;
    do {
        length = recv(netlink.fd(), reply, sizeof(reply), 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0)
        return false;
    // The answer is one message: the socket, or an error (ENOENT: none).
    const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(message, static_cast<unsigned>(length)) || message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;
    const inet_diag_msg* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (found->idiag_family != AF_INET || !IsConnectedState(found->idiag_state) ||
        !SameEnds(found->id, client, server))
        return false;
    *uid = static_cast<uid_t>(found->idiag_uid);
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
