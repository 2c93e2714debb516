"""VIN decoding over HTTP on the real vPIC data, and the NHTSA fallback against the local fake."""
import json

from conftest import ROOT, control, server_env

REAL_VINS = (ROOT / "tests" / "fixtures" / "vin" / "real_vins.txt").read_text().split()


def decode(srv, token, vin, query=""):
    st, hdr, body = srv.request("GET", f"/v1/vin/decode/{vin}{query}", {"Authorization": "Bearer " + token})
    return st, json.loads(body)


def test_decode_known_vehicle(start_server, stack, demo_token):
    srv = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    assert "Database validated successfully: " + str(srv.workdir / "data.sqlite") in srv.stderr()
    st, rec = decode(srv, demo_token, "1HGCM82633A004352")
    assert st == 200
    assert list(rec) == ["vin", "year", "make", "model", "trim", "bodyClass", "fuelType", "engineCylinders",
                         "driveType", "transmission", "manufacturer", "errorCode", "errorText", "source"]
    assert (rec["vin"], rec["year"], rec["make"], rec["model"], rec["source"]) == (
        "1HGCM82633A004352", 2003, "Honda", "Accord", "local")
    # lower case and an explicit year give the same vehicle
    st2, rec2 = decode(srv, demo_token, "1hgcm82633a004352", "?year=2003")
    assert st2 == 200 and rec2["make"] == "Honda" and rec2["year"] == 2003


REFUSALS = [
    ("ZZZZZZZZZZZZZZZZZ", "failed to lookup WMI ZZZ: WMI code ZZZ not found in database"),
    ("1HGCM82633A00435", "VIN must be 17 characters"),
    ("1HGCM82633A0043521", "VIN must be 17 characters"),
    # blanks around the VIN are trimmed before the length is counted
    ("%201HGCM82633A00435%20", "VIN must be 17 characters"),
]


def test_decode_refusals(start_server, stack, demo_token):
    srv = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    for vin, error in REFUSALS:
        assert decode(srv, demo_token, vin) == (400, {"error": error}), vin
    st, _, body = srv.request("GET", "/v1/vin/decode/1HGCM82633A004352")
    assert (st, json.loads(body)) == (401, {"error": "missing bearer token"})
    # A percent-encoded control character is never part of a VIN, not even at an
    # end where trimming would otherwise drop it.
    for vin in ("1HGCM82633A004352%00", "%001HGCM82633A004352", "1HGCM82633A004352%09", "1HGCM82633A004352%0A",
                "1HGCM8%002633A04352", "1HGCM82633A00435%7F"):
        assert decode(srv, demo_token, vin) == (400, {"error": "VIN must be 17 characters"}), vin


def test_fallback_tops_up_thin_results(start_server, stack, fake_log, demo_token, knobs):
    local = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    web = start_server(server_env(stack))
    sparse = thin = None
    for vin in REAL_VINS[:300]:
        st, rec = decode(local, demo_token, vin)
        if st == 200 and not rec["trim"].strip() and not rec["bodyClass"].strip():
            sparse, thin = vin, rec
            break
    assert sparse, "no thin local result among the sample VINs"
    control(stack, "reset")
    st, rec = decode(web, demo_token, sparse)
    # the first thin one is a 2013 Tesla Model S: the fake fills in its blanks, the local
    # values stay
    assert (st, rec) == (200, dict(thin, trim="Long Range", bodyClass="Sedan/Saloon", fuelType="Electric",
                                   driveType="RWD/Rear-Wheel Drive", transmission="Automatic", source="merged"))
    assert [(e["method"], e["path"], e["args"]) for e in fake_log("nhtsa")] == [
        ("GET", f"/nhtsa/api/vehicles/decodevin/{sparse}", {"format": ["json"]})]

    # the web service failing leaves the local answer in place
    knobs(service="nhtsa", status=500)
    assert decode(web, demo_token, sparse) == (200, thin)
