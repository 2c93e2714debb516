"""VIN decoding over HTTP on the real vPIC data, and the NHTSA fallback against the local fake."""
import json
from pathlib import Path

import pytest

from conftest import ROOT, anon_key, server_env, control

REAL_VINS = (ROOT / "tests" / "fixtures" / "vin" / "real_vins.txt").read_text().split()


@pytest.fixture
def owner_token(stack):
    import urllib.request
    req = urllib.request.Request(
        stack["SUPABASE_URL"] + "/auth/v1/token?grant_type=password", method="POST",
        data=json.dumps({"email": "owner@demo.tarnwick.test", "password": "tarnwick-demo"}).encode(),
        headers={"apikey": anon_key(stack), "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())["access_token"]


def decode(srv, token, vin, query=""):
    st, hdr, body = srv.request("GET", f"/v1/vin/decode/{vin}{query}", {"Authorization": "Bearer " + token})
    return st, json.loads(body)


def test_decode_known_vehicle(start_server, stack, owner_token):
    srv = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    assert "Database validated successfully: " + str(srv.workdir / "data.sqlite") in srv.stderr()
    st, rec = decode(srv, owner_token, "1HGCM82633A004352")
    assert st == 200
    assert list(rec) == ["vin", "year", "make", "model", "trim", "bodyClass", "fuelType", "engineCylinders",
                         "driveType", "transmission", "manufacturer", "errorCode", "errorText", "source"]
    assert (rec["vin"], rec["year"], rec["make"], rec["model"], rec["source"]) == (
        "1HGCM82633A004352", 2003, "Honda", "Accord", "local")
    # lower case and an explicit year give the same vehicle
    st2, rec2 = decode(srv, owner_token, "1hgcm82633a004352", "?year=2003")
    assert st2 == 200 and rec2["make"] == "Honda" and rec2["year"] == 2003


def test_decode_refusals(start_server, stack, owner_token):
    srv = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    st, rec = decode(srv, owner_token, "ZZZZZZZZZZZZZZZZZ")
    assert st == 400 and rec["error"]
    st, _, body = srv.request("GET", "/v1/vin/decode/1HGCM82633A004352")
    assert (st, json.loads(body)) == (401, {"error": "missing bearer token"})
    # A percent-encoded control character is never part of a VIN, not even at an
    # end where trimming would otherwise drop it.
    for vin in ("1HGCM82633A004352%00", "%001HGCM82633A004352", "1HGCM82633A004352%09", "1HGCM82633A004352%0A",
                "1HGCM8%002633A04352", "1HGCM82633A00435%7F"):
        assert decode(srv, owner_token, vin) == (400, {"error": "VIN must be 17 characters"}), vin


def test_fallback_tops_up_thin_results(start_server, stack, owner_token, knobs):
    local = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    web = start_server(server_env(stack))
    sparse = None
    for vin in REAL_VINS[:300]:
        st, rec = decode(local, owner_token, vin)
        if st == 200 and not rec["trim"].strip() and not rec["bodyClass"].strip():
            sparse = vin
            break
    assert sparse, "no thin local result among the sample VINs"
    control(stack, "reset")
    st, rec = decode(web, owner_token, sparse)
    assert st == 200 and rec["source"] in ("nhtsa", "merged"), rec
    log = json.loads(__import__("urllib.request").request.urlopen(
        stack["DEVSTACK_CONTROL_URL"] + "/log?service=nhtsa", timeout=10).read())
    entries = log if isinstance(log, list) else log.get("requests", log.get("entries", []))
    assert any(sparse in json.dumps(e) for e in entries)

    # the web service failing leaves the local answer in place
    knobs(service="nhtsa", status=500)
    st, rec = decode(web, owner_token, sparse)
    assert st == 200 and rec["source"] == "local"
