"""The one wait helper, and the probes it polls."""
import json
import socket
import urllib.error
import urllib.request

from .procs import alive
from .util import Failure, poll, show_tail

# loopback services are asked directly, whatever proxy the environment names
_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def wait_until(check, timeout, pid=None, exited=None, timed_out=None, log=None, tail=30):
    """Waits until check holds. When the process pid ends first, or the time runs out, the
    last lines of log are shown and the start fails with the exited / timed_out message."""
    gone = []

    def ready():
        if pid is not None and not alive(pid):
            gone.append(pid)
            return True
        return check()

    if poll(ready, timeout) and not gone:
        return
    if log:
        show_tail(log, tail)
    raise Failure(exited if gone else timed_out)


def tcp_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def http_get(url, timeout=2):
    """(status, body) of a GET, or None when nothing answers."""
    try:
        with _direct.open(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except (OSError, ValueError):
        return None


def http_ok(url):
    got = http_get(url)
    return got is not None and got[0] == 200


def health_ok(url):
    """The control API's health answer says ok."""
    got = http_get(url)
    try:
        return got is not None and got[0] == 200 and bool(json.loads(got[1]).get("ok"))
    except ValueError:
        return False


def _resp(*words):
    out = b"*%d\r\n" % len(words)
    for w in words:
        w = w.encode()
        out += b"$%d\r\n%s\r\n" % (len(w), w)
    return out


def redis_pong(port, password):
    """Redis accepts the password and answers PING."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(_resp("AUTH", password) + _resp("PING"))
            data = b""
            while data.count(b"\r\n") < 2:
                chunk = s.recv(512)
                if not chunk:
                    break
                data += chunk
            return data.split(b"\r\n")[1:2] == [b"+PONG"]
    except OSError:
        return False
