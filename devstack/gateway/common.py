"""Shared request plumbing: recording, knobs, JSON answers."""
import asyncio
import functools
import json

from aiohttp import web

from .hub import apply_delay_and_failure

JSON_CT = "application/json; charset=utf-8"


def json_response(doc, status=200, headers=None, content_type=JSON_CT):
    body = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    resp = web.Response(status=status, body=body, headers=headers or {})
    resp.headers["Content-Type"] = content_type
    return resp


def knob_headers(knob):
    return dict(knob.get("headers") or {}) if knob else {}


def canned_response(knob):
    body = knob.get("body", "")
    ct = knob.get("content_type")
    if isinstance(body, (dict, list)):
        raw = json.dumps(body).encode()
        ct = ct or JSON_CT
    else:
        raw = body.encode("utf-8")
        if ct is None:
            stripped = body.strip()
            ct = JSON_CT if stripped[:1] in ("{", "[") else "text/plain; charset=utf-8"
    resp = web.Response(status=knob["status"], body=raw, headers=knob_headers(knob))
    resp.headers["Content-Type"] = ct
    return resp


def served(service):
    """Wrap a handler(request, body, knob, entry) with logging and knobs."""

    def wrap(fn):
        @functools.wraps(fn)
        async def handler(request):
            hub = request.app["hub"]
            body = await request.read()
            entry = hub.record(service, request, body)
            knob = hub.take(service, request.path, request.method)
            try:
                if await apply_delay_and_failure(request, knob):
                    entry["completed"] = True
                    entry["status"] = "closed"
                    raise _Dropped()
                if knob and "status" in knob:
                    resp = canned_response(knob)
                else:
                    resp = await fn(request, body, knob, entry)
                    if knob and knob.get("headers") and not resp.prepared:
                        resp.headers.update(knob_headers(knob))
                entry["status"] = resp.status
                if not resp.prepared:
                    entry["completed"] = True
                return resp
            except (asyncio.CancelledError, ConnectionResetError):
                entry["client_disconnected"] = True
                raise

        return handler

    return wrap


class _Dropped(Exception):
    """The knob said to drop the connection without an answer."""


@web.middleware
async def dropped_middleware(request, handler):
    try:
        return await handler(request)
    except _Dropped:
        # the transport is already aborted; nothing can be written
        raise asyncio.CancelledError()
