"""Small helpers shared by the launcher's modules."""
import os
import secrets
import socket
import sys
import time


class Failure(Exception):
    """Ends the command with `devstack: MESSAGE` and exit status 1."""


def log(message):
    print(f"devstack: {message}", file=sys.stderr, flush=True)


def poll(check, timeout, interval=0.1):
    """Calls check until it returns true or timeout seconds have passed; True if it held."""
    deadline = time.monotonic() + timeout
    while True:
        if check():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def random_hex(nbytes):
    return secrets.token_hex(nbytes)


def write_private(path, text, append=False):
    """Writes (or appends) text to a file only its owner may read: it holds passwords and keys."""
    flags = os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else os.O_TRUNC)
    fd = os.open(path, flags, 0o600)
    with os.fdopen(fd, "w") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(text)


def show_tail(path, lines):
    """Copies the last lines of a log to stderr, so a failed start says why."""
    try:
        with open(path, errors="replace") as f:
            sys.stderr.write("".join(f.readlines()[-lines:]))
    except OSError:
        pass


def ports(offsets):
    """Loopback ports: DEVSTACK_PORT_BASE plus each offset when set, else free ones the kernel picks."""
    base = os.environ.get("DEVSTACK_PORT_BASE")
    if base:
        if not base.isdigit():
            raise Failure("DEVSTACK_PORT_BASE must be a port number")
        return [int(base) + o for o in offsets]
    # all bound at once, so no two of them are the same
    socks = []
    try:
        for _ in offsets:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def read_env_file(path):
    """The KEY=value lines of an env file, in order."""
    out = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("#"):
                k, _, v = line.partition("=")
                out[k] = v
    return out


def env_lines(values):
    return "".join(f"{k}={v}\n" for k, v in values.items())
