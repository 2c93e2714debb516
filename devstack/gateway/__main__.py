"""Run the gateway, the fakes and the control API: python3 -m gateway CONFIG.json"""
import asyncio
import json
import logging
import signal
import sys

from aiohttp import web

from . import control, fakes
from .auth import Auth
from .common import dropped_middleware, json_response, served
from .db import Database
from .hub import Hub
from .keys import ProjectKeys
from .pgrest import Gateway


def build_apps(cfg, db, hub):
    cfg["keys"] = ProjectKeys(cfg)
    shared = {"cfg": cfg, "db": db, "hub": hub}
    gateway_url = f"http://127.0.0.1:{cfg['gateway_port']}"
    rest = Gateway(db, cfg)
    auth = Auth(db, cfg, gateway_url + "/auth/v1")

    @served("rest")
    async def rest_handler(request, body, knob, entry):
        return await rest.handle(request, body)

    @served("auth")
    async def auth_handler(request, body, knob, entry):
        return await auth.handle(request, body)

    async def gateway_health(request):
        return json_response({"ok": True})

    gw = web.Application(middlewares=[dropped_middleware], client_max_size=64 << 20)
    gw.router.add_route("*", "/rest/v1/{tail:.*}", rest_handler)
    gw.router.add_route("*", "/rest/v1", rest_handler)
    gw.router.add_route("*", "/auth/v1/{tail:.*}", auth_handler)
    gw.router.add_get("/health", gateway_health)

    fk = web.Application(middlewares=[dropped_middleware], client_max_size=64 << 20)
    fakes.add_routes(fk)

    ct = web.Application()
    control.add_routes(ct)
    for app in (gw, fk, ct):
        app.update(shared)
    return gw, fk, ct


async def main(path):
    with open(path) as f:
        cfg = json.load(f)
    db = Database(cfg["db"])
    await db.refresh_catalog()
    hub = Hub()
    apps = build_apps(cfg, db, hub)
    runners = []
    for app, port in zip(apps, (cfg["gateway_port"], cfg["fakes_port"], cfg["control_port"])):
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        await web.TCPSite(runner, "127.0.0.1", port, reuse_address=True).start()
        runners.append(runner)
    print(f"gateway on 127.0.0.1:{cfg['gateway_port']}, fakes on {cfg['fakes_port']}, "
          f"control on {cfg['control_port']}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for runner in runners:
        await runner.cleanup()
    db.close()


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    asyncio.run(main(sys.argv[1]))
