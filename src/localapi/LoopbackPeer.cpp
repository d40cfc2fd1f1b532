#include "localapi/LoopbackPeer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// The table writes an endpoint as the address's four bytes as the kernel
// holds them, printed as one hexadecimal word, ":" and the port in hexadecimal.
bool EndpointText(const std::string& address, int port, char* out, size_t size)
{
    in_addr parsed;
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || port < 0 || port > 65535)
        return false;
    std::snprintf(out, size, "%08X:%04X", static_cast<unsigned>(parsed.s_addr), static_cast<unsigned>(port));
    return true;
}

} // namespace

bool LoopbackPeerUid(const std::string& clientAddress, int clientPort, const std::string& serverAddress,
                     int serverPort, uid_t* uid, const char* table)
{
    char local[32], remote[32];
    if (!EndpointText(clientAddress, clientPort, local, sizeof(local)) ||
        !EndpointText(serverAddress, serverPort, remote, sizeof(remote)))
        return false;
    FILE* file = std::fopen(table, "re");
    if (!file)
        return false;
    bool found = false;
    char line[512];
    // Skip the title line.
    if (std::fgets(line, sizeof(line), file)) {
        while (std::fgets(line, sizeof(line), file)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
            char lineLocal[64], lineRemote[64];
            unsigned state = 0;
            unsigned long owner = 0;
            if (std::sscanf(line, " %*[0-9]: %63s %63s %x %*s %*s %*s %lu", lineLocal, lineRemote, &state, &owner) !=
                4)
                continue;
            if (std::strcmp(lineLocal, local) == 0 && std::strcmp(lineRemote, remote) == 0) {
                *uid = static_cast<uid_t>(owner);
                found = true;
                break;
            }
        }
    }
    std::fclose(file);
    return found;
}
