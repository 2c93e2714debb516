"""Redis, the gateway's shared daily counters: Debian's redis-server on a loopback port
with a password, its data (an append-only file, so a restarted Redis keeps the day's
counts) in STATE_DIR/redis."""
import os
import shutil

from . import procs
from .util import Failure, ports, random_hex, write_private
from .wait import redis_pong, wait_until

PORT_OFFSET = 5


def _conf_path(state):
    return os.path.join(state, "redis", "redis.conf")


def _setting(state, name):
    try:
        with open(_conf_path(state)) as f:
            for line in f:
                if line.startswith(name + " "):
                    return line[len(name) + 1:].strip()
    except OSError:
        pass
    return ""


def start(state):
    if not os.path.isfile(_conf_path(state)):
        raise Failure(f"no Redis configured in {state}")
    pid_file = os.path.join(state, "redis.pid")
    procs.stop(pid_file)
    pid = procs.start(["redis-server", _conf_path(state)], pid_file)
    port, password = int(_setting(state, "port")), _setting(state, "requirepass")
    wait_until(lambda: redis_pong(port, password), 30, pid=pid, exited="Redis did not answer",
               timed_out="Redis did not answer", log=os.path.join(state, "redis.log"), tail=20)


def stop(state):
    procs.stop(os.path.join(state, "redis.pid"))


def up(state, fresh):
    """Starts Redis (its password and data kept unless the stack is fresh); returns its URL."""
    if not shutil.which("redis-server"):
        raise Failure("redis-server not found (run scripts/install-deps)")
    [port] = ports([PORT_OFFSET])
    password = "" if fresh else _setting(state, "requirepass")
    if not password:
        shutil.rmtree(os.path.join(state, "redis"), ignore_errors=True)
        password = random_hex(16)
    folder = os.path.join(state, "redis")
    os.makedirs(folder, exist_ok=True)
    write_private(_conf_path(state), "\n".join([
        "bind 127.0.0.1",
        f"port {port}",
        "protected-mode yes",
        f"requirepass {password}",
        f"dir {folder}",
        'save ""',
        "appendonly yes",
        "appendfsync everysec",
        f"logfile {os.path.join(state, 'redis.log')}",
    ]) + "\n")
    start(state)
    return f"redis://:{password}@127.0.0.1:{port}/0"
