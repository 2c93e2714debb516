"""Work in bulk over HTTP: POST /v1/vin/decode against the GET route on the real vPIC data
(the NHTSA fake answering the batch form), and POST /v1/runlists/check against the upload,
with the stand-in's request log showing what was (not) written."""
import json
import urllib.parse
import urllib.request

import pytest

from conftest import ROOT, control, request_log, server_env, user_token

REAL_VINS = (ROOT / "tests" / "fixtures" / "vin" / "real_vins.txt").read_text().split()
OWNER = "7a1c0000-0000-4000-8000-00000000a001"
FLOW_BY_HEADER = "7a1c0000-0000-4000-8000-00000000f001"
BOUNDARY = "----twtestBOUNDARYbulk0c4k"


@pytest.fixture(scope="module")
def token(stack):
    return user_token(stack, sub=OWNER, email="owner@demo.tarnwick.test", role="authenticated", aud="authenticated")


def auth(token):
    return {"Authorization": "Bearer " + token}


def get(srv, token, vin, year=None):
    q = f"?year={year}" if year is not None else ""
    st, _, body = srv.request("GET", f"/v1/vin/decode/{urllib.request.quote(vin, safe='')}{q}", auth(token))
    return st, json.loads(body)


def batch(srv, token, items, timeout=60):
    st, _, body = srv.request("POST", "/v1/vin/decode", auth(token), {"vins": items}, timeout=timeout)
    return st, json.loads(body)


def as_get(srv, token, item):
    """What the GET route answers for a batch item, in the batch's item form."""
    vin, year = (item, None) if isinstance(item, str) else (item["vin"], item.get("year"))
    st, rec = get(srv, token, vin, year)
    if st == 400:
        return {"vin": vin, "error": rec["error"]}
    assert st == 200, rec
    return rec


def test_batch_equals_get_item_by_item(start_server, stack, token):
    srv = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    items = [
        "1HGCM82633A004352",
        "1hgcm82633a004352",                     # lower case: decoded once with the one above
        " 1HGCM82633A004352 ",                   # blanks around it
        {"vin": "1HGCM82633A004352", "year": 2003},
        {"vin": "1HGCM82633A004352", "year": 1800},  # no decoding results
        "1HGCM82633A00435",                      # VIN must be 17 characters (an empty one has no GET form)
        "ZZZZZZZZZZZZZZZZZ",                     # unknown WMI
        *REAL_VINS[:40],
        REAL_VINS[3],                            # repeated, out of order
    ]
    st, out = batch(srv, token, items)
    assert st == 200
    assert len(out["results"]) == len(items)
    kinds = set()
    for item, got in zip(items, out["results"]):
        want = as_get(srv, token, item)
        assert got == want, (item, got, want)
        assert list(got) == list(want)
        kinds.add(want.get("error", "ok").split(":")[0])
    assert {"ok", "VIN must be 17 characters", "failed to lookup WMI ZZZ", "no decoding results"} <= kinds


def test_batch_size_and_body_refusals(start_server, stack, token):
    srv = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    st, out = batch(srv, token, REAL_VINS[:1000])
    assert st == 200 and len(out["results"]) == 1000
    assert [r["vin"] for r in out["results"]] == REAL_VINS[:1000]
    st, out = batch(srv, token, REAL_VINS[:1000] + ["1HGCM82633A004352"])
    assert (st, out) == (400, {"error": "vins holds 1001 items; at most 1000 are allowed"})
    for body, text in [(b"", "EOF"), (b"[1]", "json: cannot unmarshal array into Go value of type VinBatchRequest"),
                       (b'{"vins":[]}', "vins must hold at least one item"),
                       (b'{"vins":[{"vin":"1HG","year":"2003"}]}',
                        "vins[0]: json: cannot unmarshal string into Go struct field VinBatchItem.year of type int64")]:
        st, _, raw = srv.request("POST", "/v1/vin/decode", dict(auth(token), **{"Content-Type": "application/json"}), body)
        assert (st, json.loads(raw)) == (400, {"error": text})
    st, _, raw = srv.request("POST", "/v1/vin/decode", {}, {"vins": ["1HGCM82633A004352"]})
    assert (st, json.loads(raw)) == (401, {"error": "missing bearer token"})
    # a smaller setting
    small = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false", VIN_BATCH_MAX="2"))
    assert batch(small, token, REAL_VINS[:3]) == (400, {"error": "vins holds 3 items; at most 2 are allowed"})


def thin_vins(srv, token, n):
    """n distinct VINs whose local result is thin (no trim, no body class)."""
    st, out = batch(srv, token, REAL_VINS)
    thin = [r["vin"] for r in out["results"]
            if "error" not in r and not r["trim"].strip() and not r["bodyClass"].strip()]
    assert thin, "no thin local result among the sample VINs"
    # more of the same kind: other serial numbers of the thin ones
    more, serial = list(thin), 0
    while len(more) < n:
        base = thin[serial % len(thin)]
        more.append(base[:11] + f"{100000 + serial:06d}")
        serial += 1
    st, out = batch(srv, token, more[:n * 2])
    got = [r["vin"] for r in out["results"]
           if "error" not in r and not r["trim"].strip() and not r["bodyClass"].strip()]
    got = list(dict.fromkeys(got))
    assert len(got) >= n, len(got)
    return got[:n]


def test_fallback_goes_through_the_batch_operation(start_server, stack, fake_log, token, knobs):
    local = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    web = start_server(server_env(stack))
    vins = thin_vins(local, token, 120)

    control(stack, "reset")
    st, out = batch(web, token, vins + [vins[0]])
    assert st == 200
    calls = fake_log("nhtsa")
    assert len(calls) == 3, [(e["method"], e["path"]) for e in calls]
    sent = []
    for e in calls:
        assert e["method"] == "POST" and e["path"].endswith("/api/vehicles/DecodeVINValuesBatch/"), e["path"]
        form = urllib.parse.parse_qs(e["body"])
        assert form["format"] == ["json"]
        entries = form["data"][0].split(";")
        assert len(entries) <= 50
        sent += entries
    assert sorted(sent) == sorted(vins)
    # merged exactly as the GET route merges the one-VIN answer for the same VIN
    merged = out["results"][:120]
    assert merged == [as_get(web, token, v) for v in vins]
    assert any(r["source"] != "local" for r in merged)
    assert out["results"][-1] == out["results"][0]

    # a failed call leaves its records local, the others are merged as before
    control(stack, "reset")
    knobs(service="nhtsa", status=500, times=1)
    st, out = batch(web, token, vins)
    assert st == 200
    calls = fake_log("nhtsa")
    assert len(calls) == 3
    failed = {v for e in calls if e["status"] == 500 for v in urllib.parse.parse_qs(e["body"])["data"][0].split(";")}
    assert 0 < len(failed) <= 50
    for vin, got, before in zip(vins, out["results"], merged):
        assert got == (as_get(local, token, vin) if vin in failed else before), vin


# ---- run-list check ----

def form(parts):
    out = b""
    for p in parts:
        out += f"--{BOUNDARY}\r\n".encode()
        if len(p) == 2:
            out += f'Content-Disposition: form-data; name="{p[0]}"\r\n\r\n'.encode() + p[1].encode() + b"\r\n"
        else:
            out += (f'Content-Disposition: form-data; name="{p[0]}"; filename="{p[1]}"\r\n'
                    "Content-Type: text/csv\r\n\r\n").encode() + p[2] + b"\r\n"
    return out + f"--{BOUNDARY}--\r\n".encode()


def post_form(srv, token, path, parts, timeout=120):
    headers = dict(auth(token), **{"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    st, _, body = srv.request("POST", path, headers, form(parts), timeout=timeout)
    return st, json.loads(body or b"null")


@pytest.fixture
def full(start_server, stack):
    return start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))


def writes(stack):
    return [(e["method"], e["path"]) for e in request_log(stack, "rest") if e["method"] != "GET"]


def test_check_finds_the_planted_mistakes(full, stack, fake_log, token):
    csv = (ROOT / "docs" / "demo-runlist-check.csv").read_bytes()
    control(stack, "reset")
    st, rep = post_form(full, token, "/v1/runlists/check",
                        [("file", "run.csv", csv), ("import_flow_id", FLOW_BY_HEADER), ("auction_id", "A-1"),
                         ("date", "2026-12-20")])
    assert st == 200, rep
    want = {
        3: ["year_mismatch"],
        4: ["make_mismatch"],
        5: ["check_digit"],
        6: ["vin_characters"],
        7: ["vin_length"],
        8: ["vin_missing"],
        9: ["wmi_unknown"],
        10: ["duplicate_vin"],
    }
    got = {e["row"]: [f["code"] for f in e["findings"]] for e in rep["entries"]}
    assert got == want, rep
    assert (rep["rows"], rep["rows_with_findings"], rep["truncated"]) == (9, 8, False)
    assert rep["findings_by_code"] == {c[0]: 1 for c in want.values()}
    assert list(rep["findings_by_code"]) == ["vin_missing", "vin_length", "vin_characters", "check_digit",
                                             "wmi_unknown", "year_mismatch", "make_mismatch", "duplicate_vin"]
    by_row = {e["row"]: e for e in rep["entries"]}
    assert by_row[3]["decoded"]["year"] == 2021 and by_row[3]["decoded"]["make"].upper() == "TOYOTA"
    assert by_row[10]["findings"][0]["text"] == "the same VIN as row 2"
    assert by_row[8]["decoded"] is None
    # nothing written: the gateway saw the flow read only
    assert writes(stack) == []
    assert [e["path"] for e in fake_log("rest")] == ["/rest/v1/import_flows"]
    # no web calls
    assert fake_log("nhtsa") == []


def test_check_refusals_are_the_uploads(full, stack, token):
    csv = b"VIN,Make\r\n1HGCM82633A004352,Honda\r\n"
    cases = [
        ([("import_flow_id", FLOW_BY_HEADER), ("auction_id", "A"), ("date", "2026-01-01")], 400, "file is required"),
        ([("file", "a.csv", csv), ("date", "2026-01-01")], 400, "auction_id is required"),
        ([("file", "a.csv", csv), ("auction_id", "A"), ("date", " ")], 400, "date or auction_date is required"),
        ([("import_flow_id", "00000000-0000-4000-8000-000000000000"), ("auction_id", "A"), ("date", "2026-01-01"),
          ("file", "a.csv", csv)], 500, "failed to get import flow: import flow not found"),
    ]
    for parts, status, text in cases:
        for path in ("/v1/runlists/check", "/v1/runlists/upload"):
            assert post_form(full, token, path, parts) == (status, {"error": text}), (path, text)


def test_check_of_a_large_file_keeps_memory_flat(full, stack, token):
    rows = ["VIN,Make,Model,Year"]
    for i in range(100_000):
        # a real VIN with another serial (its check digit mostly wrong), every other one a character short
        vin = REAL_VINS[i % len(REAL_VINS)][:12] + f"{i:05d}"
        rows.append(f"{vin if i % 2 else vin[:16]},Ford,F-150,{2005 + i % 19}")
    csv = ("\r\n".join(rows) + "\r\n").encode()

    def hwm():
        for line in open(f"/proc/{full.proc.pid}/status"):
            if line.startswith("VmHWM"):
                return int(line.split()[1])

    small = "\r\n".join(rows[:1001]).encode() + b"\r\n"
    parts = [("import_flow_id", FLOW_BY_HEADER), ("auction_id", "A"), ("date", "2026-01-01")]
    st, rep = post_form(full, token, "/v1/runlists/check", parts + [("file", "s.csv", small)])
    assert st == 200 and rep["rows"] == 1000 and rep["rows_with_findings"] >= 500
    before = hwm()
    control(stack, "reset")
    st, rep = post_form(full, token, "/v1/runlists/check", parts + [("file", "big.csv", csv)])
    assert st == 200
    assert rep["rows"] == 100_000
    assert rep["truncated"] and len(rep["entries"]) == 10_000
    assert rep["findings_by_code"]["vin_length"] == 50_000 and rep["rows_with_findings"] >= 50_000
    assert writes(stack) == []
    # AddressSanitizer's quarantine holds freed memory back, so only a plain build shows the bound
    if "libasan" in open(f"/proc/{full.proc.pid}/maps").read():
        return
    # loose: the file is ~3 MB and streamed; the VIN memo and the 10,000 entries stay well below this
    assert hwm() - before < 96 * 1024, (before, hwm())


def test_both_routes_are_documented(full):
    st, _, body = full.request("GET", "/swagger/openapi.json")
    assert st == 200
    doc = json.loads(body)
    batch_op = doc["paths"]["/vin/decode"]["post"]
    check_op = doc["paths"]["/runlists/check"]["post"]
    assert {"200", "400", "401"} <= set(batch_op["responses"]) and {"200", "400", "401"} <= set(check_op["responses"])
    assert "vins must hold at least one item" in json.dumps(batch_op)
    assert "date or auction_date is required" in json.dumps(check_op)
