// The foreign_client program run as another user (uid and gid 65534), for
// tests and the benchmark of what another local user can do to the server.
// Changing the user needs root; without it nothing is started.
#ifndef LOCALAPI_FOREIGNCLIENT_H
#define LOCALAPI_FOREIGNCLIENT_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ForeignClient {
public:
    static constexpr uid_t kUid = 65534;
    // True when this process may start programs as another user.
    static bool Possible();

    // Starts foreign_client with these arguments (see foreign_client.cpp).
    explicit ForeignClient(const std::vector<std::string>& arguments);
    // Closes its input and waits for it to end.
    ~ForeignClient();
    ForeignClient(const ForeignClient&) = delete;
    ForeignClient& operator=(const ForeignClient&) = delete;

    bool Started() const { return m_pid > 0; }
    // The next line it prints, waiting at most `limit`; false (with what
    // there was in *line) when none came.
    bool NextLine(std::chrono::milliseconds limit, std::string* line);

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
};

#endif
