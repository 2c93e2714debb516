"""Photo uploads on the local stack: presign, PUT to the object store with the URL the
server hands out, finalize, rows in PostgreSQL, the object read back."""
import concurrent.futures
import datetime
import json
import os
import re

import psycopg2
import pytest
import requests

from conftest import server_env, sign_in

DEMO_TENANT = "7a1c0000-0000-4000-8000-000000000001"
RIVAL_TENANT = "7a1c0000-0000-4000-8000-000000000002"
OWNER = "7a1c0000-0000-4000-8000-00000000a001"
DOWNTOWN_INSPECTION = "7a1c0000-0000-4000-8000-00000000e001"
RIVAL_INSPECTION = "7a1c0000-0000-4000-8000-00000000e003"
MINIO_KEYS = ("MINIO_ENDPOINT", "MINIO_ACCESS_KEY", "MINIO_SECRET_KEY", "MINIO_BUCKET", "MINIO_REGION",
              "MINIO_USE_SSL")
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def photos_env(stack, **extra):
    # Passed here rather than by default, so other suites keep seeing the routes
    # without storage.
    settings = {k: stack[k] for k in MINIO_KEYS}
    settings.update(extra)
    return server_env(stack, TARNWICK_DESKTOP_LOCAL_API="1", **settings)


@pytest.fixture(scope="module")
def tokens(stack):
    return {"owner": sign_in(stack), "rival": sign_in(stack, "owner@rival-auto.test")}


@pytest.fixture
def db(stack):
    conn = psycopg2.connect(stack["DEVSTACK_PG_DSN"])
    conn.autocommit = True
    yield conn
    conn.close()


@pytest.fixture
def srv(start_server, stack):
    return start_server(photos_env(stack), vpic=False)


def one(db, sql, *args):
    with db.cursor() as cur:
        cur.execute(sql, args)
        cols = [d[0] for d in cur.description]
        rows = [dict(zip(cols, r)) for r in cur.fetchall()]
    return rows


def fresh_car(db, tenant, skip=0):
    """A car of the tenant with its photos removed (tests own their cars)."""
    car = one(db, "SELECT id::text AS id FROM public.inventory_car WHERE tenant_id = %s ORDER BY id OFFSET %s LIMIT 1",
              tenant, skip)[0]["id"]
    one(db, "DELETE FROM public.inventory_photo WHERE inventory_car_id = %s RETURNING id", car)
    return car


def call(srv, path, token, body):
    st, _, raw = srv.request("POST", path, {"Authorization": "Bearer " + token}, body)
    return st, json.loads(raw)


def test_inventory_photo_round_trip(srv, stack, tokens, db):
    car = fresh_car(db, DEMO_TENANT, 0)
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    st, got = call(srv, f"/v1/inventory/cars/{car}/photos/presign", tokens["owner"],
                   {"filename": "Front Bumper.JPG", "content_type": "image/jpeg", "label": "Front"})
    assert st == 200, got
    assert list(got) == ["upload_url", "get_url", "photo_id", "object_key", "expires_at"]
    key = got["object_key"]
    assert re.fullmatch(f"{DEMO_TENANT}/inventory/cars/{car}/{UUID}\\.jpg", key), key
    public = f"http://{stack['MINIO_ENDPOINT']}/{stack['MINIO_BUCKET']}/{key}"
    assert got["get_url"] == public
    assert got["upload_url"].startswith(public + "?X-Amz-Algorithm=AWS4-HMAC-SHA256&")
    assert "X-Amz-Expires=600&" in got["upload_url"]
    expires = datetime.datetime.strptime(got["expires_at"], "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)
    after = datetime.datetime.now(datetime.timezone.utc)
    assert before + datetime.timedelta(seconds=600) <= expires <= after + datetime.timedelta(seconds=600)

    [row] = one(db, "SELECT * FROM public.inventory_photo WHERE id = %s", got["photo_id"])
    assert {k: row[k] for k in ("tenant_id", "inventory_car_id", "url", "label", "sort_order", "is_main",
                                "is_public", "created_by", "status", "object_key", "file_size_bytes",
                                "storage_etag", "width_px", "height_px")} == {
        "tenant_id": DEMO_TENANT, "inventory_car_id": car, "url": public, "label": "Front", "sort_order": 0,
        "is_main": False, "is_public": True, "created_by": OWNER, "status": "pending", "object_key": key,
        "file_size_bytes": None, "storage_etag": None, "width_px": None, "height_px": None}

    # The store accepts the server's signature, and only for that object.
    photo = os.urandom(4321)
    tampered = got["upload_url"].replace(".jpg?", ".png?")
    assert requests.put(tampered, data=photo, timeout=10).status_code == 403
    put = requests.put(got["upload_url"], data=photo, headers={"Content-Type": "image/jpeg"}, timeout=10)
    assert put.status_code == 200, put.text
    etag = put.headers["ETag"]

    st, fin = call(srv, f"/v1/inventory/cars/{car}/photos/finalize", tokens["owner"],
                   {"photo_id": got["photo_id"], "size": len(photo), "etag": etag, "width": 1600, "height": 0})
    assert (st, fin) == (200, {"ok": True})
    [row] = one(db, "SELECT * FROM public.inventory_photo WHERE id = %s", got["photo_id"])
    assert (row["status"], row["file_size_bytes"], row["storage_etag"], row["width_px"], row["height_px"],
            row["label"]) == ("ready", len(photo), etag.strip('"'), 1600, None, None)

    back = requests.get(got["get_url"], timeout=10)
    assert back.status_code == 200 and back.content == photo
    assert back.headers["Content-Type"] == "image/jpeg"

    # The next photo of the car takes the next position; a blank label is null.
    st, second = call(srv, f"/v1/inventory/cars/{car}/photos/presign", tokens["owner"],
                      {"filename": "rear", "content_type": "image/png", "label": "   "})
    assert st == 200, second
    assert second["object_key"].endswith(".bin")
    [row] = one(db, "SELECT sort_order, label FROM public.inventory_photo WHERE id = %s", second["photo_id"])
    assert row == {"sort_order": 1, "label": None}


def test_inspection_attachment_round_trip(srv, stack, tokens, db):
    st, got = call(srv, f"/v1/inspection/{DOWNTOWN_INSPECTION}/photos/presign", tokens["owner"],
                   {"filename": "damage.PNG", "content_type": "image/png", "label": "ignored"})
    assert st == 200, got
    m = re.fullmatch(f"{DEMO_TENANT}/inspections/{DOWNTOWN_INSPECTION}/({UUID}\\.png)", got["object_key"])
    assert m, got["object_key"]
    [row] = one(db, "SELECT * FROM public.inspection_photo_attachment WHERE id = %s", got["photo_id"])
    assert {k: row[k] for k in ("tenant_id", "inspection_id", "filename", "mime_type", "created_by", "status",
                                "object_key", "size_kb", "storage_etag")} == {
        "tenant_id": DEMO_TENANT, "inspection_id": DOWNTOWN_INSPECTION, "filename": m.group(1),
        "mime_type": "image/png", "created_by": OWNER, "status": "pending", "object_key": got["object_key"],
        "size_kb": None, "storage_etag": None}

    data = os.urandom(2047)
    put = requests.put(got["upload_url"], data=data, timeout=10)
    assert put.status_code == 200, put.text
    st, fin = call(srv, f"/v1/inspection/{DOWNTOWN_INSPECTION}/photos/finalize", tokens["owner"],
                   {"photo_id": got["photo_id"], "size": 2047, "etag": put.headers["ETag"], "width": 10,
                    "height": 20, "label": "not stored"})
    assert (st, fin) == (200, {"ok": True})
    [row] = one(db, "SELECT * FROM public.inspection_photo_attachment WHERE id = %s", got["photo_id"])
    assert (row["status"], row["size_kb"], row["storage_etag"], row["width_px"], row["height_px"]) == (
        "ready", 1, put.headers["ETag"].strip('"'), 10, 20)
    assert requests.get(got["get_url"], timeout=10).content == data


def test_row_level_security_decides(srv, tokens, db):
    demo_car = fresh_car(db, DEMO_TENANT, 1)
    rival_car = fresh_car(db, RIVAL_TENANT, 0)
    presign = {"filename": "a.jpg", "content_type": "image/jpeg"}
    cases = [
        ("rival on a demo car", f"/v1/inventory/cars/{demo_car}/photos/presign", "rival", presign),
        ("rival finalizing on a demo car", f"/v1/inventory/cars/{demo_car}/photos/finalize", "rival",
         {"photo_id": "7a1c0000-0000-4000-8000-0000000000ff"}),
        ("owner on a rival car", f"/v1/inventory/cars/{rival_car}/photos/presign", "owner", presign),
        ("owner on a rival inspection", f"/v1/inspection/{RIVAL_INSPECTION}/photos/presign", "owner", presign),
        ("unknown car", "/v1/inventory/cars/7a1c0000-0000-4000-8000-0000000000ff/photos/presign", "owner", presign),
    ]
    for name, path, who, body in cases:
        assert call(srv, path, tokens[who], body) == (403, {"error": "forbidden"}), name
    assert one(db, "SELECT count(*) AS n FROM public.inventory_photo WHERE inventory_car_id IN (%s, %s)",
               demo_car, rival_car) == [{"n": 0}]


def test_finalize_of_another_cars_photo_changes_nothing(srv, tokens, db):
    car_a, car_b = fresh_car(db, DEMO_TENANT, 2), fresh_car(db, DEMO_TENANT, 3)
    st, got = call(srv, f"/v1/inventory/cars/{car_a}/photos/presign", tokens["owner"],
                   {"filename": "a.jpg", "content_type": "image/jpeg"})
    assert st == 200
    st, fin = call(srv, f"/v1/inventory/cars/{car_b}/photos/finalize", tokens["owner"],
                   {"photo_id": got["photo_id"], "size": 5})
    assert (st, fin) == (200, {"ok": True})
    assert one(db, "SELECT status FROM public.inventory_photo WHERE id = %s", got["photo_id"]) == [
        {"status": "pending"}]


def test_concurrent_presigns_get_distinct_positions(srv, tokens, db):
    car = fresh_car(db, DEMO_TENANT, 4)
    n = 8

    def presign(i):
        return call(srv, f"/v1/inventory/cars/{car}/photos/presign", tokens["owner"],
                    {"filename": f"p{i}.jpg", "content_type": "image/jpeg"})

    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        results = list(pool.map(presign, range(n)))
    assert all(st == 200 for st, _ in results), results
    orders = [r["sort_order"] for r in one(
        db, "SELECT sort_order FROM public.inventory_photo WHERE inventory_car_id = %s ORDER BY sort_order", car)]
    assert orders == list(range(n))


def test_request_refusals(srv, tokens):
    car_path = "/v1/inventory/cars/7a1c0000-0000-4000-8000-0000000000ff/photos"
    cases = [
        ("presign", {"filename": "", "label": "x"}, 400,
         "Key: 'PresignPhotoRequest.Filename' Error:Field validation for 'Filename' failed on the 'required' tag\n"
         "Key: 'PresignPhotoRequest.ContentType' Error:Field validation for 'ContentType' failed on the 'required' tag"),
        ("finalize", {"size": 1}, 400,
         "Key: 'FinalizePhotoRequest.PhotoID' Error:Field validation for 'PhotoID' failed on the 'required' tag"),
        ("finalize", {"photo_id": "p", "height": -3}, 400, "width and height must be non-negative"),
    ]
    for op, body, status, error in cases:
        assert call(srv, f"{car_path}/{op}", tokens["owner"], body) == (status, {"error": error}), body
    # A car id that is no UUID: PostgREST's refusal, as the caller sees it.
    st, got = call(srv, "/v1/inventory/cars/not-a-uuid/photos/presign", tokens["owner"],
                   {"filename": "a", "content_type": "b"})
    assert st == 500 and got["error"].startswith("supabase 400: ") and "22P02" in got["error"]
    # No token: the user guard answers first.
    st, _, _ = srv.request("POST", f"{car_path}/presign", {}, {"filename": "a", "content_type": "b"})
    assert st == 401


def test_unusable_endpoint_disables_the_routes(start_server, stack, tokens):
    srv = start_server(photos_env(stack, MINIO_ENDPOINT="HTTPS://" + stack["MINIO_ENDPOINT"]), vpic=False)
    st, got = call(srv, f"/v1/inspection/{DOWNTOWN_INSPECTION}/photos/presign", tokens["owner"],
                   {"filename": "a", "content_type": "b"})
    assert (st, got["code"]) == (503, "photos_storage_not_configured")
    assert "Photo upload routes disabled: Endpoint url cannot have fully qualified paths." in srv.stderr()
    assert stack["MINIO_SECRET_KEY"] not in srv.stderr()

    # A blank setting: the routes are off without a log line.
    quiet = start_server(photos_env(stack, MINIO_BUCKET="  "), vpic=False)
    st, got = call(quiet, f"/v1/inspection/{DOWNTOWN_INSPECTION}/photos/presign", tokens["owner"],
                   {"filename": "a", "content_type": "b"})
    assert (st, got["code"]) == (503, "photos_storage_not_configured")
    assert "Photo upload routes" not in quiet.stderr()
