/*
 * Carries a file path from one process to another as a small HTTP exchange over a Unix socket.
 * Send checks the socket file, connects, writes the request and reads until the other side closes.
 * On the receiving side Start opens the socket and a wake pipe before it launches the thread; Run
 * then polls both and passes one connection at a time to Serve, which checks the sender and the
 * request, calls the handler and replies. Stop wakes and joins that thread before it releases the
 * descriptors and the socket file.
 */
#include "app/UpdateFileHandoff.h"

#include "base/CVLog.h"
#include "localapi/LocalApiGate.h"

#include <wx/utils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace UpdateFileHandoff {

const char* const kCommandUri = "/vintrel/__updateFile";

namespace {

// Tested before each read of up to 1024 bytes, so a result can be somewhat longer: at most 8191 +
// 1024 = 9215 bytes.
const size_t kMaxRequest = 8192;
// Applies to each blocking call on its own, not to the whole exchange. When it expires the call
// fails, and WriteAll and ReadRequest stop there.
const int kIoTimeoutSecs = 10;

// Null, empty and relative names are refused. The mask 077 picks the group and other bits: mode
// 0700 passes, while 0750 leaves 050 and fails.
bool IsOwnPrivateDir(const char* dir)
{
    struct stat st;
    return dir && *dir == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 077) == 0;
}

bool FillAddress(const std::string& channel, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A name as long as sun_path is refused too, so that a zero byte from the memset always ends
    // the copied text.
    if (channel.empty() || channel.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, channel.data(), channel.size());
    return true;
}

void SetIoTimeout(int fd)
{
    timeval tv = {kIoTimeoutSecs, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE would by default end the process.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes, `limit` bytes arrived, or (with
// `headerAndLength`) the header and the body it announces are complete.
std::string ReadRequest(int fd, bool headerAndLength)
{
    std::string data;
    char buffer[1024];
    while (data.size() < kMaxRequest) {
        // Send keeps its connection open while it waits for the reply, so the server cannot wait
        // for a close and needs this test. Send itself passes false, because the server closes
        // after replying.
        if (headerAndLength) {
            // Searched again in all the data after each read, since the blank line may be split
            // between two reads.
            size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                const char* cl = strcasestr(data.substr(0, end).c_str(), "\r\nContent-Length:");
                if (cl)
                    length = std::strtoul(cl + 17, nullptr, 10);
                if (data.size() >= end + 4 + length)
                    break;
            }
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Close, error and timeout all end the reading, and what has arrived is returned; the
        // caller must check that it is complete.
        if (n <= 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

std::string Reply(int status, const char* reason)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

} // namespace

// Both instances work out this name separately, so they meet only if they see the same login and
// the same usable XDG_RUNTIME_DIR, or else the same HOME.
std::string ChannelPath()
{
    std::string name = ".cvapps-" + std::string(wxGetUserId().utf8_str()) + ".sock";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (IsOwnPrivateDir(runtime))
        return std::string(runtime) + "/" + name;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/" + name;
}

bool Send(const std::string& channel, const wxString& path, long& httpStatus, std::string* error)
{
    return Send(channel, path, httpStatus, getuid(), error);
}

// True means that an answer came, not that the file was taken: a 404 also returns true, so the
// caller must look at httpStatus. On failure httpStatus is not written.
bool Send(const std::string& channel, const wxString& path, long& httpStatus, uid_t expectedOwner,
          std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this name fails the socket test below,
    // whatever it points to.
    if (lstat(channel.c_str(), &st) != 0)
        return fail("no running instance listens on " + channel);
    if (!S_ISSOCK(st.st_mode) || st.st_uid != expectedOwner)
        return fail(channel + " is not this user's hand-off channel");
    sockaddr_un address;
    if (!FillAddress(channel, address))
        return fail("channel path too long");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    SetIoTimeout(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The text is built before close, which may change errno.
        std::string why = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return fail(why);
    }
    // Content-Length counts the UTF-8 bytes, not the characters: "/a/é.dfu" has 8 characters but 9
    // bytes.
    std::string body(path.utf8_str().data());
    std::string request = std::string("POST ") + kCommandUri +
                          " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    bool sent = WriteAll(fd, request);
    std::string answer = sent ? ReadRequest(fd, false) : std::string();
    close(fd);
    long status = 0;
    // The prefix is 9 characters long, so for "HTTP/1.1 200 OK" the number is read from "200 OK"
    // and ends at the blank. An empty or different answer leaves 0, reported below as no answer.
    if (answer.compare(0, 9, "HTTP/1.1 ") == 0)
        status = std::strtol(answer.c_str() + 9, nullptr, 10);
    if (!sent || status <= 0)
        return fail("no answer from the running instance");
    httpStatus = status;
    return true;
}

} // namespace UpdateFileHandoff

UpdateFileHandoffServer::UpdateFileHandoffServer(const std::string& channel, Handler handler, uid_t allowedUid)
    : m_channel(channel), m_handler(std::move(handler)), m_allowedUid(allowedUid)
{
}

UpdateFileHandoffServer::UpdateFileHandoffServer(const std::string& channel, Handler handler)
    : UpdateFileHandoffServer(channel, std::move(handler), getuid())
{
}

UpdateFileHandoffServer::~UpdateFileHandoffServer()
{
    // Destroying a std::thread that is still joinable ends the program, and Run uses the members.
    Stop();
}

bool UpdateFileHandoffServer::Start()
{
    sockaddr_un address;
    // A joinable thread means that the server already runs. Stop joins it, so Start can be called
    // again afterwards.
    if (m_thread.joinable() || !UpdateFileHandoff::FillAddress(m_channel, address))
        return false;
    // A socket left by an instance that ended without removing it: we hold
    // the single-instance lock, so nobody serves it. Only our own socket goes.
    struct stat st;
    if (lstat(m_channel.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) {
            CV_LOG_ERROR("%s is in the way of the hand-off channel", m_channel.c_str());
            return false;
        }
        // bind fails while a file of this name exists.
        unlink(m_channel.c_str());
    }
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    // Created closed to everybody else: connecting needs write permission.
    mode_t old = umask(077);
    bool bound = bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The mask belongs to the whole process, so it is restored at once.
    umask(old);
    // Nobody can connect before listen, and by then the mode is 0600. The pipe must exist before
    // the thread starts, because Run polls it.
    if (!bound || chmod(m_channel.c_str(), 0600) != 0 || listen(m_listenFd, 4) != 0 ||
        pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        CV_LOG_ERROR("Cannot open the hand-off channel %s: %s", m_channel.c_str(), std::strerror(errno));
        // Only a file that this bind created is removed.
        if (bound)
            unlink(m_channel.c_str());
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_thread = std::thread(&UpdateFileHandoffServer::Run, this);
    return true;
}

void UpdateFileHandoffServer::Stop()
{
    if (!m_thread.joinable())
        return;
    char wake = 1;
    // Run's poll has no timeout, so this byte is what ends its wait. It is never read, because Run
    // returns on it.
    if (write(m_wakePipe[1], &wake, 1) < 0)
        CV_LOG_WARNING("Cannot wake the hand-off channel: %s", std::strerror(errno));
    // Joined before the descriptors are closed, or Run could poll a closed or reused one. A
    // request in progress is finished first, so a handler that waits for the thread calling Stop
    // would deadlock.
    m_thread.join();
    close(m_wakePipe[0]);
    close(m_wakePipe[1]);
    m_wakePipe[0] = m_wakePipe[1] = -1;
    close(m_listenFd);
    m_listenFd = -1;
    unlink(m_channel.c_str());
}

void UpdateFileHandoffServer::Run()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listening socket, so that stopping goes ahead of connections still
        // waiting.
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            int connection = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                Serve(connection);
                close(connection);
            }
        }
    }
}

void UpdateFileHandoffServer::Serve(int connection)
{
    UpdateFileHandoff::SetIoTimeout(connection);
    // The whole request is read first, so that the sender always gets the answer.
    std::string request = UpdateFileHandoff::ReadRequest(connection, true);
    ucred peer;
    socklen_t length = sizeof peer;
    // The kernel supplies the peer's user id, so it does not depend on anything in the request.
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != m_allowedUid) {
        CV_LOG_WARNING("Update file hand-off refused: the sender is another user");
        UpdateFileHandoff::WriteAll(connection, UpdateFileHandoff::Reply(403, "Forbidden"));
        return;
    }
    size_t headerEnd = request.find("\r\n\r\n");
    size_t lineEnd = request.find("\r\n");
    std::string line = request.substr(0, lineEnd);
    // The blank in front and " HTTP/1." behind make the whole target match:
    // "/vintrel/__updateFile?x" gives 404.
    std::string expected = std::string(" ") + UpdateFileHandoff::kCommandUri + " HTTP/1.";
    int status = 200;
    const char* reason = "OK";
    wxString path;
    // The target is judged before the method, so a GET of the right target gives 405 and a GET of
    // another one 404.
    if (headerEnd == std::string::npos || line.find(expected) == std::string::npos) {
        status = 404, reason = "Not Found";
    } else if (line.compare(0, 5, "POST ") != 0) {
        status = 405, reason = "Method Not Allowed";
    } else {
        // The body starts after the 4 characters of the blank line. Text that is not valid UTF-8
        // converts to an empty string, which fails the "/" test and gives 404.
        path = wxString::FromUTF8(request.substr(headerEnd + 4).c_str());
        struct stat st;
        // The same rule as the local API's hand-off: an absolute, readable,
        // regular file with an update suffix.
        if (!path.StartsWith("/") || !HasUpdateFileSuffix(path) || stat(path.fn_str(), &st) != 0 ||
            !S_ISREG(st.st_mode) || access(path.fn_str(), R_OK) != 0)
            status = 404, reason = "Not Found";
    }
    // The handler runs before the reply, so the sender waits for it, and a slow one can use up the
    // sender's timeout. It must return quickly.
    if (status == 200 && m_handler)
        m_handler(path);
    UpdateFileHandoff::WriteAll(connection, UpdateFileHandoff::Reply(status, reason));
}
