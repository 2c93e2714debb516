"""Knobs and request logs shared by every stand-in of one stack."""
import asyncio
import collections
import itertools
import json
import time

SERVICES = ("auth", "rest", "nhtsa", "gemini", "openai", "openrouter")
LOG_LIMIT = 5000
BODY_LIMIT = 1 << 20

KNOB_FIELDS = {
    "delay_ms": (int, float),
    "status": int,
    "body": (str, dict, list),
    "content_type": str,
    "headers": dict,
    "fail": str,
    "times": int,
    "event_delay_ms": (int, float),
    "close_after_events": int,
    "events": int,
    "bulk_bytes": int,
    "reverse": bool,
    "path": str,
    "method": str,
}
FAIL_MODES = ("close", "hang")


class KnobError(ValueError):
    pass


def parse_knob(doc):
    if not isinstance(doc, dict):
        raise KnobError("knob must be a JSON object")
    service = doc.get("service")
    if service not in SERVICES:
        raise KnobError(f"service must be one of {', '.join(SERVICES)}")
    knob = {"service": service}
    for key, value in doc.items():
        if key == "service" or value is None:
            continue
        kind = KNOB_FIELDS.get(key)
        if kind is None:
            raise KnobError(f"unknown knob field {key!r}")
        if isinstance(value, bool) and kind is not bool:
            raise KnobError(f"{key} has the wrong type")
        if not isinstance(value, kind):
            raise KnobError(f"{key} has the wrong type")
        knob[key] = value
    if "fail" in knob and knob["fail"] not in FAIL_MODES:
        raise KnobError(f"fail must be one of {', '.join(FAIL_MODES)} or null")
    if "times" in knob and knob["times"] < 1:
        raise KnobError("times must be at least 1 (or null for until reset)")
    if "status" in knob and not 100 <= knob["status"] <= 599:
        raise KnobError("status must be an HTTP status")
    return knob


class Hub:
    def __init__(self):
        self._knobs = {s: [] for s in SERVICES}
        self._logs = {s: collections.deque(maxlen=LOG_LIMIT) for s in SERVICES}
        self._ids = itertools.count(1)

    # knobs -----------------------------------------------------------------
    def add_knob(self, knob):
        self._knobs[knob["service"]].append(dict(knob))

    def knobs(self):
        return {s: [dict(k) for k in ks] for s, ks in self._knobs.items() if ks}

    def take(self, service, path="", method=""):
        """The knob that applies to this request (counting it down), or None."""
        queue = self._knobs[service]
        for knob in queue:
            if "path" in knob and knob["path"] not in path:
                continue
            if "method" in knob and knob["method"].upper() != method.upper():
                continue
            if "times" in knob:
                knob["times"] -= 1
                if knob["times"] <= 0:
                    queue.remove(knob)
            return dict(knob)
        return None

    def reset(self, service=None):
        for s in ([service] if service else SERVICES):
            self._knobs[s].clear()
            self._logs[s].clear()

    # request log -------------------------------------------------------------
    def record(self, service, request, body):
        text = body[:BODY_LIMIT].decode("utf-8", errors="replace") if body else ""
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        headers = {}
        for k, v in request.headers.items():
            headers[k] = headers[k] + ", " + v if k in headers else v
        entry = {
            "id": next(self._ids),
            "service": service,
            "time": time.time(),
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "args": {k: request.query.getall(k) for k in request.query.keys()},
            "headers": headers,
            "body": text,
            "json": parsed,
            "body_size": len(body or b""),
            "status": None,
            "completed": False,
            "client_disconnected": False,
        }
        self._logs[service].append(entry)
        return entry

    def log(self, service=None):
        if service:
            return list(self._logs[service])
        out = [e for s in SERVICES for e in self._logs[s]]
        out.sort(key=lambda e: e["id"])
        return out

    def clear_log(self, service=None):
        for s in ([service] if service else SERVICES):
            self._logs[s].clear()


async def apply_delay_and_failure(request, knob):
    """Delay, drop or hang as the knob says. Returns True when the request was dropped."""
    if not knob:
        return False
    if knob.get("delay_ms"):
        await asyncio.sleep(knob["delay_ms"] / 1000.0)
    fail = knob.get("fail")
    if fail == "hang":
        await asyncio.sleep(3600)
    if fail == "close":
        if request.transport is not None:
            request.transport.abort()
        return True
    return False
