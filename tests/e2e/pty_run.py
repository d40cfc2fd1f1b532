#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal (standard output and standard error
both on it, as in a person's terminal) and writes everything it printed to
a file.

  pty_run.py OUTPUT BOUND_SECONDS [--until TEXT] -- COMMAND...

Without --until it waits for the command to end; with it, it asks the
command to end (SIGTERM, as Ctrl+C or the session would) once TEXT was
printed. Either way at most BOUND_SECONDS. Exit status: the command's, 0 when
it ended as asked after TEXT, 124 when the bound passed, 125 when it did not
end within 30 s of being asked (it is killed then).
"""
import os
import pty
import select
import signal
import sys
import time


def stop(pid, grace_seconds=30.0):
    """Asks the command to end (SIGTERM); True when it ended within the grace
    time, else it is killed and False."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return True  # it ended (and was reaped) on its own
    deadline = time.monotonic() + grace_seconds
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return True
        if done:
            return True
        time.sleep(0.1)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return False


def main():
    args = sys.argv[1:]
    output, bound = args[0], float(args[1])
    until = None
    rest = args[2:]
    if rest[0] == "--until":
        until, rest = rest[1].encode(), rest[2:]
    command = rest[1:] if rest[0] == "--" else rest
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    captured = b""
    deadline = time.monotonic() + bound
    status = None
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            status = 124
            break
        ready, _, _ = select.select([fd], [], [], min(left, 1.0))
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            captured += chunk
            if until is not None and until in captured:
                status = 0
                break
    if status == 0 and not stop(pid):
        status = 125
    elif status is not None:
        stop(pid)
    else:
        try:
            _, code = os.waitpid(pid, 0)
        except ChildProcessError:
            return 126  # reaped elsewhere: its exit status is lost
    if status is None:
        status = os.waitstatus_to_exitcode(code)
    with open(output, "wb") as out:
        out.write(captured)
    return status


if __name__ == "__main__":
    sys.exit(main())
