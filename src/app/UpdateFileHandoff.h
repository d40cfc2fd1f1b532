// Hands an update file from a second instance to the running one. The request
// is the local API's: a POST of "/vintrel/__updateFile" with the file's
// absolute path as its body, answered 200 when the running instance takes the
// file. It travels over a Unix socket that only this user can reach: the
// socket file is the user's own (mode 0600, in the user's runtime directory or
// home), the sender refuses a socket that belongs to anybody else, and the
// receiver refuses a peer of another user id.
#ifndef UPDATEFILEHANDOFF_H
#define UPDATEFILEHANDOFF_H

#include <wx/string.h>

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace UpdateFileHandoff {

extern const char* const kCommandUri; // "/vintrel/__updateFile"

// This user's channel: "$XDG_RUNTIME_DIR/.cvapps-<login>.sock" when that
// directory is the user's own and closed to others, else the same name in HOME.
std::string ChannelPath();

// Sends `path` to the instance listening on `channel`. True when the request
// was delivered and answered; `httpStatus` then holds the answer's status.
// False without sending when the socket is missing or not owned by
// `expectedOwner`; `error` (when given) says why.
bool Send(const std::string& channel, const wxString& path, long& httpStatus, uid_t expectedOwner,
          std::string* error = nullptr);
bool Send(const std::string& channel, const wxString& path, long& httpStatus, std::string* error = nullptr);

} // namespace UpdateFileHandoff

class UpdateFileHandoffServer {
public:
    // Called on the server's thread with the absolute path of a readable
    // regular file; the callee hands it to the main thread.
    typedef std::function<void(const wxString& path)> Handler;

    UpdateFileHandoffServer(const std::string& channel, Handler handler, uid_t allowedUid);
    UpdateFileHandoffServer(const std::string& channel, Handler handler);
    ~UpdateFileHandoffServer();
    UpdateFileHandoffServer(const UpdateFileHandoffServer&) = delete;
    UpdateFileHandoffServer& operator=(const UpdateFileHandoffServer&) = delete;

    // Creates the socket (replacing a stale one of this user) and starts
    // serving; false when it cannot be created.
    bool Start();
    // Stops serving and removes the socket. Also done by the destructor.
    void Stop();

private:
    void Run();
    void Serve(int connection);

    std::string m_channel;
    Handler m_handler;
    uid_t m_allowedUid;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
};

#endif
