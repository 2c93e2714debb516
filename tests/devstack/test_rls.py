"""Row-level security: users see their tenants only; the service role sees all."""
import uuid

import pytest

from .conftest import (DEMO_TENANT, MEMBER, NEWCOMER, OWNER, RIVAL_LOT, RIVAL_OWNER,
                      RIVAL_TENANT, rows)


def visible(client, token, path):
    r = client.rest("GET", path, token=token, headers={"Prefer": "count=exact"})
    assert r.status_code in (200, 206), r.text
    return rows(r), int(r.headers["Content-Range"].rsplit("/", 1)[1])


@pytest.mark.parametrize("who,expected_tenants,count", [
    ("member", {DEMO_TENANT}, 300),
    ("rival", {RIVAL_TENANT}, 40),
    ("newcomer", set(), 0),
    ("stranger", set(), 0),
    ("anon", set(), 0),
    ("service", {DEMO_TENANT, RIVAL_TENANT}, 340),
])
def test_inventory_is_confined_to_the_callers_tenants(client, who, expected_tenants, count):
    token = {"member": client.token(MEMBER), "rival": client.token(RIVAL_OWNER),
             "newcomer": client.token(NEWCOMER), "stranger": client.token(str(uuid.uuid4())),
             "anon": client.anon, "service": client.service}[who]
    data, total = visible(client, token, "inventory_car?select=tenant_id")
    assert total == count
    assert {d["tenant_id"] for d in data} == expected_tenants


def test_signed_in_session_token_works_like_a_minted_one(client):
    session = client.sign_in("owner@rival-auto.test")
    _, total = visible(client, session["access_token"], "inventory_car?select=id")
    assert total == 40


def test_profiles_and_memberships(client):
    data, _ = visible(client, client.token(NEWCOMER), "user_profile?select=id")
    assert [d["id"] for d in data] == [NEWCOMER]
    data, _ = visible(client, client.token(MEMBER), "tenant_users?select=user_id,tenant_id")
    assert {d["tenant_id"] for d in data} == {DEMO_TENANT} and len(data) == 3
    data, _ = visible(client, client.token(MEMBER), "tenant?select=id")
    assert [d["id"] for d in data] == [DEMO_TENANT]


def test_user_cannot_write_into_another_tenant(client):
    rival_car = rows(client.rest("GET", "inventory_car?select=id&limit=1", token=client.token(RIVAL_OWNER)))[0]["id"]
    row = {"tenant_id": RIVAL_TENANT, "inventory_car_id": rival_car, "url": "u", "label": None,
           "sort_order": 99, "is_main": False, "is_public": True, "created_by": MEMBER, "status": "pending",
           "object_key": "k"}
    r = client.rest("POST", "inventory_photo", token=client.token(MEMBER), json=[row],
                    headers={"Prefer": "return=representation"})
    assert r.status_code == 403
    assert r.json()["code"] == "42501"
    assert "row-level security" in r.json()["message"]
    # the same as anon is 401
    r = client.rest("POST", "inventory_photo", json=[row])
    assert r.status_code == 401 and r.json()["code"] == "42501"
    # updates and deletes of hidden rows touch nothing
    r = client.rest("PATCH", f"inventory_car?id=eq.{rival_car}", token=client.token(MEMBER), json={"trim": "x"})
    assert r.status_code == 204 and r.headers["Content-Range"] == "*/*"
    r = client.rest("DELETE", f"inventory_car?id=eq.{rival_car}", token=client.token(MEMBER))
    assert r.status_code == 204 and r.headers["Content-Range"] == "*/*"
    assert len(rows(client.rest("GET", f"inventory_car?id=eq.{rival_car}", token=client.service))) == 1


def test_user_photo_flow_inside_own_tenant(client):
    token = client.token(OWNER)
    car = rows(client.rest("GET", f"inventory_car?select=id,tenant_id&tenant_id=eq.{DEMO_TENANT}&limit=1&order=id.desc",
                           token=token))[0]
    row = {"tenant_id": car["tenant_id"], "inventory_car_id": car["id"], "url": "http://x/y.jpg", "label": None,
           "sort_order": 0, "is_main": False, "is_public": True, "created_by": OWNER, "status": "pending",
           "object_key": "k", "file_size_bytes": None, "storage_etag": None, "width_px": None, "height_px": None}
    r = client.rest("POST", "inventory_photo", token=token, json=[row], headers={"Prefer": "return=representation"})
    assert r.status_code == 201, r.text
    photo = rows(r)[0]["id"]
    # the same position again: the key refuses it
    r = client.rest("POST", "inventory_photo", token=token, json=[row], headers={"Prefer": "return=representation"})
    assert r.status_code == 409 and r.json()["code"] == "23505"
    r = client.rest("GET", f"inventory_photo?select=sort_order&tenant_id=eq.{car['tenant_id']}"
                           f"&inventory_car_id=eq.{car['id']}&order=sort_order.desc&limit=1", token=token)
    assert rows(r) == [{"sort_order": 0}]
    r = client.rest("PATCH", f"inventory_photo?id=eq.{photo}&inventory_car_id=eq.{car['id']}", token=token,
                    headers={"Prefer": "return=minimal"},
                    json={"status": "ready", "file_size_bytes": 2047, "storage_etag": "abc", "label": None})
    assert r.status_code == 204 and r.headers["Content-Range"] == "0-0/*"
    client.rest("DELETE", f"inventory_photo?id=eq.{photo}", token=client.service)


def test_profile_can_point_only_at_own_tenants(client):
    token = client.token(MEMBER)
    r = client.rest("PATCH", f"user_profile?id=eq.{MEMBER}", token=token, json={"tenant_id": RIVAL_TENANT})
    assert r.status_code == 403 and r.json()["code"] == "42501"
    r = client.rest("PATCH", f"user_profile?id=eq.{MEMBER}", token=token,
                    json={"tenant_id": DEMO_TENANT, "primary_dealership_id": "7a1c0000-0000-4000-8000-0000000000d2"})
    assert r.status_code == 204 and r.headers["Content-Range"] == "0-0/*"


def test_service_only_tables(client):
    for token, status in ((client.token(OWNER), 200), (client.service, 200)):
        r = client.rest("GET", "import_flows?select=import_flow_id", token=token)
        assert r.status_code == status
    assert rows(client.rest("GET", "import_flows?select=import_flow_id", token=client.token(OWNER))) == []
    assert len(rows(client.rest("GET", "import_flows?select=import_flow_id", token=client.service))) == 2
    r = client.rest("POST", "runlists", token=client.token(OWNER), json={"auction_id": "a", "status": "pending"})
    assert r.status_code == 403


def test_claims_reach_sql(client):
    # RLS reads auth.uid() from request.jwt.claims: a token for the rival owner sees the rival lot
    data, _ = visible(client, client.token(RIVAL_OWNER), "dealership?select=dealership_id")
    assert [d["dealership_id"] for d in data] == [RIVAL_LOT]
