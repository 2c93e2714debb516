"""devstack/stack's command line: the commands and flags its usage text lists."""
import os
import sys

from . import cluster, redis, stack
from .util import Failure, log


class Usage(Exception):
    pass


def _folder(path):
    if not os.path.isdir(path):
        raise Failure(f"no folder {path}")
    return os.path.abspath(path)


def _up(args):
    opts = {"seed": False, "keep": False, "keep_keys": False, "legacy_keys": False, "instances": 0}
    flags = {"--seed": "seed", "--keep": "keep", "--keep-keys": "keep_keys", "--legacy-keys": "legacy_keys"}
    state = None
    args = list(args)
    while args:
        a = args.pop(0)
        if a in flags:
            opts[flags[a]] = True
        elif a == "--instances":
            n = args.pop(0) if args else ""
            if not n.isdigit():
                raise Failure("--instances needs a number")
            opts["instances"] = int(n)
        elif a in ("-h", "--help"):
            raise Usage
        elif a.startswith("-"):
            raise Failure(f"unknown option {a}")
        elif state is None:
            state = a
        else:
            raise Usage
    if state is None:
        raise Usage
    stack.up(state, **opts)
    return 0


def _down(args):
    purge = bool(args) and args[0] == "--purge"
    if purge:
        args = args[1:]
    if len(args) != 1:
        raise Usage
    stack.down(args[0])
    if purge:
        stack.purge(args[0])
    return 0


def _status(args):
    if len(args) != 1:
        raise Usage
    return 0 if stack.status(args[0]) else 1


def _redis(args):
    if len(args) != 2 or args[0] not in ("stop", "start"):
        raise Usage
    (redis.stop if args[0] == "stop" else redis.start)(_folder(args[1]))
    return 0


def _instance(args):
    if len(args) != 3 or args[0] not in ("stop", "start") or not args[1].isdigit():
        raise Usage
    (cluster.stop_instance if args[0] == "stop" else cluster.start_instance)(_folder(args[2]), int(args[1]))
    return 0


COMMANDS = {"up": _up, "down": _down, "status": _status, "redis": _redis, "instance": _instance}


def main(argv, usage):
    try:
        command = COMMANDS.get(argv[0] if argv else "")
        if command is None:
            raise Usage
        return command(argv[1:])
    except Usage:
        print(usage, file=sys.stderr)
        return 2
    except Failure as e:
        log(str(e))
        return 1
    except KeyboardInterrupt:
        return 130
