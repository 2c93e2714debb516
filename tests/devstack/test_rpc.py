"""Remote procedures on the seeded inventory."""
import json

import pytest

from .conftest import DEMO_TENANT, DOWNTOWN, MEMBER, NORTHSIDE, RIVAL_OWNER, rows
from gateway.vectors import cosine, embed_text

HYBRID_KEYS = {"inventory_car_id", "rrf_score", "semantic_rank", "lexical_rank", "cosine_similarity",
               "fts_rank", "text_content"}


def hybrid(client, token, query, **over):
    body = {"query_embedding": json.dumps(embed_text(query)), "query_text": query,
            "match_tenant_id": DEMO_TENANT, "match_dealership_id": DOWNTOWN, "match_count": 10,
            "semantic_weight": 1, "lexical_weight": 1, **over}
    return client.rest("POST", "rpc/hybrid_search_cars", token=token, json=body,
                       headers={"Prefer": "return=representation"})


def test_hybrid_search_finds_matching_cars(client):
    r = hybrid(client, client.token(MEMBER), "Honda Odyssey minivan")
    assert r.status_code == 200, r.text
    data = rows(r)
    assert 0 < len(data) <= 10
    assert all(set(d) == HYBRID_KEYS for d in data)
    assert "Odyssey" in data[0]["text_content"] or "Minivan" in data[0]["text_content"]
    scores = [d["rrf_score"] for d in data]
    assert scores == sorted(scores, reverse=True)
    assert data[0]["semantic_rank"] is not None and data[0]["lexical_rank"] is not None


def test_hybrid_search_stays_in_the_dealership_and_tenant(client, db):
    data = rows(hybrid(client, client.token(MEMBER), "pickup truck", match_count=500))
    with db.cursor() as cur:
        cur.execute("SELECT id::text FROM public.inventory_car WHERE dealership_id = %s", (DOWNTOWN,))
        downtown = {r[0] for r in cur.fetchall()}
    assert data and {d["inventory_car_id"] for d in data} <= downtown
    # row-level security: the rival owner gets nothing for the demo tenant's ids
    assert rows(hybrid(client, client.token(RIVAL_OWNER), "pickup truck")) == []
    # the Northside lot has no embeddings in the seed
    assert rows(hybrid(client, client.token(MEMBER), "pickup truck", match_dealership_id=NORTHSIDE)) == []


def test_semantic_only_ranks_by_cosine(client):
    query = "2019 Toyota Camry SE Sedan"
    data = rows(hybrid(client, client.token(MEMBER), query, lexical_weight=0, match_count=5))
    sims = [d["cosine_similarity"] for d in data]
    assert sims == sorted(sims, reverse=True)
    q = embed_text(query)
    assert data[0]["cosine_similarity"] == pytest.approx(cosine(q, embed_text(data[0]["text_content"])), abs=1e-4)


def test_demand_matrix_search(client):
    texts = ["Minivan odyssey sienna pacifica caravan minivan", "Pickup Trucks pickup truck f150 f-150 silverado"]
    body = {"p_embeddings": json.dumps([embed_text(t) for t in texts]), "p_texts": texts,
            "p_gap_weights": [1.0, 0.5], "match_tenant_id": DEMO_TENANT, "match_dealership_id": DOWNTOWN,
            "match_count": 15}
    r = client.rest("POST", "rpc/demand_matrix_search", token=client.token(MEMBER), json=body)
    assert r.status_code == 200, r.text
    data = rows(r)
    assert 0 < len(data) <= 15
    assert all(set(d) == {"inventory_car_id", "demand_score", "text_content", "category_scores"} for d in data)
    scores = [d["demand_score"] for d in data]
    assert scores == sorted(scores, reverse=True)
    for d in data:
        assert set(d["category_scores"]) <= {"0", "1"}
        parts = d["category_scores"].values()
        assert d["demand_score"] == pytest.approx(sum(p["contribution"] for p in parts))
        assert all(set(p) == {"rrf_score", "semantic_rank", "lexical_rank", "contribution"} for p in parts)
    assert any(("Odyssey" in d["text_content"] or "Sienna" in d["text_content"]) for d in data[:3])


def test_update_car_embedding_fts(client, db):
    token = client.token(MEMBER)
    car = rows(client.rest("GET", f"inventory_car?select=id,year,make,model,trim,body_style"
                                  f"&dealership_id=eq.{NORTHSIDE}&limit=1&order=id", token=token))[0]
    row = {"inventory_car_id": car["id"], "tenant_id": DEMO_TENANT, "text_content": "t",
           "embedding": json.dumps(embed_text("t")), "text_search": "", "provider": "gemini",
           "model": "gemini-embedding-001", "updated_at": "2026-01-01T00:00:00+00:00"}
    r = client.rest("POST", "inventory_car_embedding?on_conflict=inventory_car_id", token=token, json=[row],
                    headers={"Prefer": "resolution=merge-duplicates,return=minimal"})
    assert r.status_code == 201, r.text
    r = client.rest("POST", "rpc/update_car_embedding_fts", token=token,
                    json={"car_id": car["id"], "p_year": str(car["year"]), "p_make": car["make"],
                          "p_model": car["model"], "p_trim": car["trim"], "p_body_style": car["body_style"]},
                    headers={"Prefer": "return=representation"})
    assert r.status_code == 204, r.text
    with db.cursor() as cur:
        cur.execute("SELECT text_search::text FROM public.inventory_car_embedding WHERE inventory_car_id = %s",
                    (car["id"],))
        assert car["make"].lower().split("-")[0] in cur.fetchone()[0]
    client.rest("DELETE", f"inventory_car_embedding?inventory_car_id=eq.{car['id']}", token=client.service)


@pytest.mark.parametrize("name,body,status,code", [
    ("no_such_function", {}, 404, "PGRST202"),
    ("hybrid_search_cars", {"query": "x"}, 404, "PGRST202"),
    ("update_car_embedding_fts", {"car_id": "not-a-uuid"}, 400, "22P02"),
    ("hybrid_search_cars", {"query_embedding": "[1,", "query_text": "x", "match_tenant_id": DEMO_TENANT,
                            "match_dealership_id": DOWNTOWN}, 400, "22P02"),
])
def test_rpc_errors(client, name, body, status, code):
    r = client.rest("POST", f"rpc/{name}", token=client.token(MEMBER), json=body)
    assert r.status_code == status, r.text
    assert r.json()["code"] == code


def test_rpc_by_get_runs_read_only(client):
    car = "c1000000-0000-4000-8000-000000000001"
    r = client.rest("GET", f"rpc/update_car_embedding_fts?car_id={car}&p_make=x", token=client.service)
    assert r.status_code == 405 and r.json()["code"] == "25006"
