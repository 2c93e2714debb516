"""The process supervisor: every daemon of the stack is started here with its pid in a
file, and stopped through that file (TERM, then KILL after a grace period)."""
import os
import pwd
import signal
import subprocess

from .util import poll

STOP_GRACE_SECONDS = 5
# the interpreter with Debian's aiohttp, psycopg2, jwt and botocore
PY = "/usr/bin/python3"


def as_pg(argv):
    """argv run as the database's OS user (postgres refuses to run as root)."""
    return ["runuser", "-u", "postgres", "--", *argv] if os.geteuid() == 0 else list(argv)


def pg_owner():
    return "postgres" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name


def start(argv, pid_file, stdout=None, stderr=None, append=False, env=None, cwd=None):
    """Starts argv in a session of its own (a terminal's Ctrl-C does not reach it), stdin
    from /dev/null, stdout and stderr to files (None: discarded; stderr "stdout": with
    stdout), and writes its pid to pid_file. Returns the pid."""
    mode = "ab" if append else "wb"
    files = []

    def sink(path):
        if path is None:
            return subprocess.DEVNULL
        files.append(open(path, mode))
        return files[-1]

    out = sink(stdout)
    err = subprocess.STDOUT if stderr == "stdout" else sink(stderr)
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env, cwd=cwd,
                                start_new_session=True)
    finally:
        for f in files:
            f.close()
    with open(pid_file, "w") as f:
        f.write(f"{proc.pid}\n")
    return proc.pid


def read_pid(pid_file):
    try:
        with open(pid_file) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def alive(pid):
    if not pid:
        return False
    try:
        # a child of this process is reaped here once it has exited
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == 0
    except ChildProcessError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def signal_pid(pid, sig):
    try:
        os.kill(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def stop(pid_file):
    """Stops the process named by pid_file, if any, and removes the file (idempotent)."""
    if not os.path.exists(pid_file):
        return
    pid = read_pid(pid_file)
    if alive(pid):
        signal_pid(pid, signal.SIGTERM)
        if not poll(lambda: not alive(pid), STOP_GRACE_SECONDS):
            signal_pid(pid, signal.SIGKILL)
    try:
        os.remove(pid_file)
    except FileNotFoundError:
        pass


def run(argv, stdout=None, stderr=None, env=None, input=None):
    """Runs a command to its end; output to files (None: discarded). Returns its exit status."""
    files = []

    def sink(path):
        if path is None:
            return subprocess.DEVNULL
        files.append(open(path, "wb"))
        return files[-1]

    out = sink(stdout)
    err = subprocess.STDOUT if stderr == "stdout" else sink(stderr)
    try:
        return subprocess.run(argv, stdout=out, stderr=err, env=env,
                              input=input.encode() if input is not None else None,
                              stdin=None if input is not None else subprocess.DEVNULL).returncode
    finally:
        for f in files:
            f.close()
