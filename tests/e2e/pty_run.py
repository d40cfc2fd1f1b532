#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal (standard output and standard error
both on it, as in a person's terminal) and writes everything it printed to
a file.

  pty_run.py OUTPUT BOUND_SECONDS [--until TEXT [--signal INT|TERM]] -- COMMAND...

Without --until it waits for the command to end; with it, it asks the
command to end (SIGTERM as the session would, or SIGINT as Ctrl+C does) once
TEXT was printed. Either way at most BOUND_SECONDS. Exit status: the
command's (128 + the signal's number when a signal ended it, as a shell
says), also when it ended as asked; 124 when the bound passed, 125 when it
did not end within 30 s of being asked (it is killed then).
"""
import os
import pty
import select
import signal
import sys
import time


class Terminal:
    """The pseudo-terminal's master side and everything read from it."""

    def __init__(self, fd):
        self.fd = fd
        self.captured = b""
        self.closed = False

    def read(self, seconds):
        """Reads what arrives within the time; False once the terminal closed
        (every process on it ended)."""
        if self.closed:
            return False
        ready, _, _ = select.select([self.fd], [], [], seconds)
        if ready:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                return False
            self.captured += chunk
        return True

    def drain(self, seconds=5.0):
        """What the command printed on its way out, until the terminal closes."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.read(0.1):
            pass


def exit_status(code):
    """A wait status as a shell reports it."""
    status = os.waitstatus_to_exitcode(code)
    return 128 - status if status < 0 else status


def stop(pid, terminal, signum=signal.SIGTERM, grace_seconds=30.0):
    """Asks the command to end; its exit status when it ended within the
    grace time, else it is killed and None. What it prints meanwhile is
    kept."""
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass  # it is ending on its own
    deadline = time.monotonic() + grace_seconds
    while time.monotonic() < deadline:
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            return exit_status(code)
        if not terminal.read(0.1):
            time.sleep(0.1)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def main():
    args = sys.argv[1:]
    output, bound = args[0], float(args[1])
    until = None
    signum = signal.SIGTERM
    rest = args[2:]
    if rest[0] == "--until":
        until, rest = rest[1].encode(), rest[2:]
    if rest[0] == "--signal":
        signum, rest = getattr(signal, "SIG" + rest[1]), rest[2:]
    command = rest[1:] if rest[0] == "--" else rest
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    terminal = Terminal(fd)
    deadline = time.monotonic() + bound
    status = None
    asked = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            status = 124
            break
        if not terminal.read(min(left, 1.0)):
            break
        if until is not None and until in terminal.captured:
            asked = True
            break
    if asked:
        status = stop(pid, terminal, signum)
        if status is None:
            status = 125
    elif status is not None:
        stop(pid, terminal)
    else:
        _, code = os.waitpid(pid, 0)
        status = exit_status(code)
    # The lines printed together with TEXT, or after it, belong to the record.
    terminal.drain()
    with open(output, "wb") as out:
        out.write(terminal.captured)
    return status


if __name__ == "__main__":
    sys.exit(main())
