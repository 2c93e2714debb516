"""PostgREST write forms: insert, upsert, PATCH, DELETE, Prefer and their errors."""
import uuid

import pytest

from .conftest import DEMO_TENANT, rows


@pytest.fixture
def tenant(client):
    """A scratch tenant with one dealership, made through the gateway."""
    tid = str(uuid.uuid4())
    r = client.rest("POST", "tenant", token=client.service,
                    json={"id": tid, "name": f"Scratch {tid}", "email": "s@example.test", "address": "",
                          "phone": "", "subscription_plan": "free", "is_active": True})
    assert r.status_code == 201, r.text
    yield tid
    client.rest("DELETE", f"tenant?id=eq.{tid}", token=client.service)


def test_insert_minimal_is_the_default(client, tenant):
    r = client.rest("POST", "dealership", token=client.service,
                    json={"tenant_id": tenant, "name": "Lot A", "address": None, "phone": None})
    assert r.status_code == 201
    assert r.text == ""
    assert r.headers["Content-Range"] == "*/*"


def test_insert_array_with_representation(client, tenant):
    r = client.rest("POST", "dealership?select=dealership_id,name", token=client.service,
                    headers={"Prefer": "return=representation"},
                    json=[{"tenant_id": tenant, "name": "Lot B"}, {"tenant_id": tenant, "name": "Lot C"}])
    assert r.status_code == 201, r.text
    assert r.headers["Preference-Applied"] == "return=representation"
    data = rows(r)
    assert [d["name"] for d in data] == ["Lot B", "Lot C"]
    assert all(set(d) == {"dealership_id", "name"} and uuid.UUID(d["dealership_id"]) for d in data)


def test_insert_representation_returns_database_defaults(client, tenant):
    r = client.rest("POST", "tenant_invite", token=client.service,
                    headers={"Prefer": "return=representation"},
                    json=[{"code": "T" + tenant[:9].upper(), "tenant_id": tenant, "role": "member", "email": None,
                           "expires_at": "2030-01-02T03:04:05.25Z", "created_by": None}])
    assert r.status_code == 201, r.text
    (row,) = rows(r)
    assert row["used_at"] is None and uuid.UUID(row["id"])
    assert row["expires_at"] == "2030-01-02T03:04:05.25+00:00"


def test_insert_with_count(client, tenant):
    r = client.rest("POST", "dealership", token=client.service, headers={"Prefer": "return=minimal,count=exact"},
                    json=[{"tenant_id": tenant, "name": f"Lot {i}"} for i in range(3)])
    assert r.status_code == 201
    assert r.headers["Content-Range"] == "*/3"


INSERT_ERRORS = [
    # body, status, code, message fragment
    ('[{"tenant_id": "T", "name": "a"}, {"name": "b"}]', 400, "PGRST102", "All object keys must match"),
    ('{"tenant_id": "T", "name": "a", "colour": "red"}', 400, "PGRST204", "Could not find the 'colour' column of 'dealership'"),
    ('{"tenant_id": "T", "name": ', 400, "PGRST102", "Empty or invalid json"),
    ('', 400, "PGRST102", "Empty or invalid json"),
    ('"just a string"', 400, "PGRST102", "Empty or invalid json"),
    ('{"tenant_id": "T", "name": null}', 400, "23502", "null value in column \"name\""),
    ('{"tenant_id": "00000000-0000-4000-8000-000000000000", "name": "a"}', 409, "23503", "foreign key"),
    ('{"tenant_id": "not-a-uuid", "name": "a"}', 400, "22P02", "invalid input syntax for type uuid"),
]


@pytest.mark.parametrize("body,status,code,fragment", INSERT_ERRORS)
def test_insert_errors(client, tenant, body, status, code, fragment):
    r = client.rest("POST", "dealership", token=client.service, data=body.replace('"T"', f'"{tenant}"'),
                    headers={"Content-Type": "application/json"})
    assert r.status_code == status, r.text
    err = r.json()
    assert set(err) == {"code", "details", "hint", "message"}
    assert err["code"] == code
    assert fragment in err["message"]


def test_unique_violation_is_409_with_details(client, tenant):
    r = client.rest("POST", "tenant", token=client.service, json={"id": str(uuid.uuid4()), "name": f"Scratch {tenant}"})
    assert r.status_code == 409
    err = r.json()
    assert err["code"] == "23505"
    assert err["message"] == 'duplicate key value violates unique constraint "tenant_name_key"'
    assert err["details"] == f"Key (name)=(Scratch {tenant}) already exists."


def test_failed_bulk_insert_writes_nothing(client, tenant, db):
    r = client.rest("POST", "dealership", token=client.service,
                    json=[{"tenant_id": tenant, "name": "ok"}, {"tenant_id": tenant, "name": None}])
    assert r.status_code == 400
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM public.dealership WHERE tenant_id = %s", (tenant,))
        assert cur.fetchone()[0] == 0


def test_upsert_merge_duplicates_with_on_conflict(client, tenant):
    path = "demand_category_config?on_conflict=tenant_id,category_key"
    prefer = {"Prefer": "resolution=merge-duplicates,return=representation"}
    first = rows(client.rest("POST", path, token=client.service, headers=prefer,
                             json=[{"tenant_id": tenant, "category_key": "hybrid", "target": 4}]))
    r = client.rest("POST", path, token=client.service, headers=prefer,
                    json=[{"tenant_id": tenant, "category_key": "hybrid", "target": 9}])
    assert r.status_code == 201
    assert r.headers["Preference-Applied"] == "return=representation, resolution=merge-duplicates"
    (second,) = rows(r)
    assert second["id"] == first[0]["id"] and second["target"] == 9


def test_upsert_without_on_conflict_uses_the_primary_key(client, tenant):
    user = client.auth("POST", "admin/users", token=client.service,
                       json={"email": f"u-{tenant}@example.test", "password": "secret-pw", "email_confirm": True}).json()
    prefer = {"Prefer": "return=representation,resolution=merge-duplicates"}
    body = {"user_id": user["id"], "tenant_id": tenant, "role": "owner", "status": "active",
            "joined_at": "2026-01-01T00:00:00Z"}
    assert client.rest("POST", "tenant_users", token=client.service, headers=prefer, json=body).status_code == 201
    r = client.rest("POST", "tenant_users", token=client.service, headers=prefer, json={**body, "role": "admin"})
    assert r.status_code == 201, r.text
    assert rows(r)[0]["role"] == "admin"
    r = client.rest("GET", f"tenant_users?tenant_id=eq.{tenant}", token=client.service)
    assert len(rows(r)) == 1
    # without a resolution the same row is a conflict
    r = client.rest("POST", "tenant_users", token=client.service, json=body)
    assert r.status_code == 409 and r.json()["code"] == "23505"


def test_upsert_ignore_duplicates(client, tenant):
    path = "demand_category_config?on_conflict=tenant_id,category_key"
    body = [{"tenant_id": tenant, "category_key": "cars", "target": 1}]
    client.rest("POST", path, token=client.service, json=body)
    r = client.rest("POST", path, token=client.service, json=[{**body[0], "target": 7}],
                    headers={"Prefer": "resolution=ignore-duplicates,return=representation"})
    assert r.status_code == 201 and rows(r) == []
    (row,) = rows(client.rest("GET", f"demand_category_config?tenant_id=eq.{tenant}", token=client.service))
    assert row["target"] == 1


def test_upsert_on_conflict_without_matching_key(client, tenant):
    r = client.rest("POST", "dealership?on_conflict=name", token=client.service,
                    headers={"Prefer": "resolution=merge-duplicates"}, json={"tenant_id": tenant, "name": "x"})
    assert r.status_code == 400 and r.json()["code"] == "42P10"


def test_patch(client, tenant):
    client.rest("POST", "dealership", token=client.service,
                json=[{"tenant_id": tenant, "name": "One"}, {"tenant_id": tenant, "name": "Two"}])
    r = client.rest("PATCH", f"dealership?tenant_id=eq.{tenant}&name=eq.One", token=client.service,
                    headers={"Prefer": "return=minimal"}, json={"address": "1 Main St"})
    assert r.status_code == 204 and r.text == ""
    assert r.headers["Content-Range"] == "0-0/*"
    r = client.rest("PATCH", f"dealership?tenant_id=eq.{tenant}&select=name,address&order=name", token=client.service,
                    headers={"Prefer": "return=representation"}, json={"phone": "+1", "address": None})
    assert r.status_code == 200
    assert r.headers["Content-Range"] == "0-1/*"
    assert [row["address"] for row in rows(r)] == [None, None]
    r = client.rest("PATCH", f"dealership?tenant_id=eq.{tenant}&name=eq.Nobody", token=client.service,
                    json={"phone": "+2"})
    assert r.status_code == 204 and r.headers["Content-Range"] == "*/*"


def test_patch_sets_json_and_array_columns(client):
    uid = str(uuid.uuid4())
    user = client.auth("POST", "admin/users", token=client.service,
                       json={"id": uid, "email": f"{uid}@example.test", "password": "secret-pw"})
    assert user.status_code == 200
    client.rest("POST", "user_profile", token=client.service, json={"id": uid, "email": "x"})
    r = client.rest("PATCH", f"user_profile?id=eq.{uid}", token=client.service,
                    headers={"Prefer": "return=representation"},
                    json={"tenant_id": None, "primary_dealership_id": None, "onboarding_completed_at": None,
                          "secondary_dealerships": [], "total_xp": 0, "current_level": 1})
    assert r.status_code == 200, r.text
    (row,) = rows(r)
    assert row["secondary_dealerships"] == [] and row["current_level"] == 1


def test_patch_errors(client, tenant):
    r = client.rest("PATCH", f"dealership?tenant_id=eq.{tenant}", token=client.service, json={"colour": "red"})
    assert r.status_code == 400 and r.json()["code"] == "PGRST204"
    r = client.rest("PATCH", f"dealership?tenant_id=eq.{tenant}", token=client.service, data="[1",
                    headers={"Content-Type": "application/json"})
    assert r.status_code == 400 and r.json()["code"] == "PGRST102"


def test_delete(client, tenant):
    client.rest("POST", "dealership", token=client.service,
                json=[{"tenant_id": tenant, "name": n} for n in ("A", "B", "C")])
    r = client.rest("DELETE", f"dealership?tenant_id=eq.{tenant}&name=in.(A,B)&select=name", token=client.service,
                    headers={"Prefer": "return=representation"})
    assert r.status_code == 200
    assert sorted(row["name"] for row in rows(r)) == ["A", "B"]
    r = client.rest("DELETE", f"dealership?tenant_id=eq.{tenant}", token=client.service)
    assert r.status_code == 204 and r.headers["Content-Range"] == "0-0/*"


def test_singular_mutation_rolls_back(client, tenant, db):
    client.rest("POST", "dealership", token=client.service,
                json=[{"tenant_id": tenant, "name": n} for n in ("A", "B")])
    r = client.rest("PATCH", f"dealership?tenant_id=eq.{tenant}", token=client.service,
                    headers={"Prefer": "return=representation", "Accept": "application/vnd.pgrst.object+json"},
                    json={"phone": "+9"})
    assert r.status_code == 406 and r.json()["code"] == "PGRST116"
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM public.dealership WHERE tenant_id = %s AND phone = '+9'", (tenant,))
        assert cur.fetchone()[0] == 0


def test_content_profile(client, tenant):
    r = client.rest("POST", "dealership", token=client.service, headers={"Content-Profile": "public"},
                    json={"tenant_id": tenant, "name": "P"})
    assert r.status_code == 201
    r = client.rest("POST", "dealership", token=client.service, headers={"Content-Profile": "auth"},
                    json={"tenant_id": tenant, "name": "Q"})
    assert r.status_code == 406 and r.json()["code"] == "PGRST106"


def test_embedding_row_takes_json_text_vectors(client, db):
    car = "c1000000-0000-4000-8000-000000000001"
    body = {"inventory_car_id": car, "tenant_id": DEMO_TENANT, "text_content": "x", "embedding": "[0.5,-0.25,1e-3]",
            "text_search": "", "provider": "openai", "model": "text-embedding-3-small",
            "updated_at": "2026-03-04T05:06:07+01:00"}
    r = client.rest("POST", "inventory_car_embedding?on_conflict=inventory_car_id", token=client.service,
                    headers={"Prefer": "resolution=merge-duplicates,return=minimal"}, json=[body])
    assert r.status_code == 201, r.text
    try:
        with db.cursor() as cur:
            cur.execute("SELECT embedding_vector FROM public.inventory_car_embedding WHERE inventory_car_id = %s", (car,))
            assert cur.fetchone()[0] == [0.5, -0.25, 0.001]
    finally:
        client.rest("DELETE", f"inventory_car_embedding?inventory_car_id=eq.{car}", token=client.service)
