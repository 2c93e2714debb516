"""Control API: knobs, request logs, health."""
import json

from aiohttp import web

from .common import json_response
from .hub import SERVICES, KnobError, parse_knob


def _service_arg(request):
    service = request.query.get("service")
    if service is not None and service not in SERVICES:
        raise web.HTTPBadRequest(text=json.dumps({"error": f"service must be one of {', '.join(SERVICES)}"}),
                                 content_type="application/json")
    return service


async def health(request):
    db_ok = await request.app["db"].ping()
    return json_response({"ok": bool(db_ok), "db": bool(db_ok), "services": list(SERVICES)},
                         status=200 if db_ok else 503)


async def add_knob(request):
    try:
        doc = await request.json()
    except ValueError:
        return json_response({"error": "body must be JSON"}, status=400)
    docs = doc if isinstance(doc, list) else [doc]
    try:
        knobs = [parse_knob(d) for d in docs]
    except KnobError as e:
        return json_response({"error": str(e)}, status=400)
    for k in knobs:
        request.app["hub"].add_knob(k)
    return json_response({"ok": True, "knobs": request.app["hub"].knobs()})


async def list_knobs(request):
    return json_response({"knobs": request.app["hub"].knobs()})


async def reset(request):
    service = _service_arg(request)
    if request.can_read_body:
        try:
            doc = await request.json()
        except ValueError:
            doc = None
        if isinstance(doc, dict) and doc.get("service"):
            service = doc["service"]
            if service not in SERVICES:
                return json_response({"error": f"service must be one of {', '.join(SERVICES)}"}, status=400)
    request.app["hub"].reset(service)
    return json_response({"ok": True})


async def get_log(request):
    service = _service_arg(request)
    entries = request.app["hub"].log(service)
    return json_response({"service": service, "requests": entries})


async def clear_log(request):
    request.app["hub"].clear_log(_service_arg(request))
    return json_response({"ok": True})


async def reload_schema(request):
    await request.app["db"].refresh_catalog()
    return json_response({"ok": True})


def add_routes(app):
    app.router.add_get("/health", health)
    app.router.add_post("/knobs", add_knob)
    app.router.add_get("/knobs", list_knobs)
    app.router.add_post("/reset", reset)
    app.router.add_get("/log", get_log)
    app.router.add_delete("/log", clear_log)
    app.router.add_post("/reload-schema", reload_schema)
