/*
 * Starts a child process with its three standard streams on pipes, and builds on that to check
 * script replies in node. RunProgram forks, then serves the pipes from one poll loop until both
 * outputs have ended and the input is closed, and only then collects the exit status. EvalJsonp
 * passes the script as input and takes its verdict from the exit code.
 */
#include "RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input)
{
    ProgramResult result;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the started program; the copies dup2 makes
    // on 0, 1 and 2 do not carry the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails. The caller then sees exit code 127, not -1, and _exit
        // skips the parent's exit handlers and buffered output.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it held a write end of out or
    // err, reading there would never reach the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // A program that exits without reading its input would otherwise kill this process on write;
    // now write fails and the input is closed. The setting outlasts the call.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    char buffer[65536];
    // Both outputs are watched together, so a program filling one pipe is not stuck while this
    // side waits on the other.
    while (outOpen || errOpen || inFd >= 0) {
        pollfd fds[3];
        int n = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (outOpen) { fds[n] = {out[0], POLLIN, 0}; outIndex = n++; }
        if (errOpen) { fds[n] = {err[0], POLLIN, 0}; errIndex = n++; }
        if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIndex = n++; }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event counts, since a closed pipe may report only POLLHUP; the read then returns 0
        // and ends this stream.
        if (outIndex >= 0 && fds[outIndex].revents) {
            ssize_t got = read(out[0], buffer, sizeof(buffer));
            if (got > 0) result.out.append(buffer, got); else outOpen = false;
        }
        if (errIndex >= 0 && fds[errIndex].revents) {
            ssize_t got = read(err[0], buffer, sizeof(buffer));
            if (got > 0) result.err.append(buffer, got); else errOpen = false;
        }
        if (inIndex >= 0 && fds[inIndex].revents) {
            ssize_t put = write(inFd, input.data() + written, input.size() - written);
            if (put > 0)
                written += put;
            if (put <= 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    if (inFd >= 0)
        close(inFd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code, so exitCode keeps its -1.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

bool EvalJsonp(const std::string& script, const std::string& callback, std::string* json, std::string* error)
{
    // For the callback "a.b.cb" the loop creates a and a.b in the context and puts the counting
    // function at a.b.cb. A script that throws or does not parse ends node with a nonzero code,
    // and a wrong number of calls exits with 3.
    static const char kRunner[] =
        "const vm = require('vm');"
        "const source = require('fs').readFileSync(0, 'utf8');"
        "const parts = process.argv[1].split('.');"
        "const context = {}; let holder = context;"
        "for (let i = 0; i < parts.length - 1; i++) holder = holder[parts[i]] = {};"
        "let calls = 0, argument;"
        "holder[parts[parts.length - 1]] = function (a) { calls++; argument = a; };"
        "vm.createContext(context);"
        "vm.runInContext(source, context);"
        "if (calls !== 1) { console.error('called ' + calls + ' times'); process.exit(3); }"
        "process.stdout.write(JSON.stringify(argument));";
    // With -e there is no script file, so the callback name arrives as process.argv[1].
    ProgramResult result = RunProgram({UPD_NODE_PROGRAM, "-e", kRunner, callback}, script);
    if (result.exitCode != 0) {
        if (error)
            *error = "node exit " + std::to_string(result.exitCode) + ": " + result.err;
        return false;
    }
    *json = result.out;
    return true;
}
