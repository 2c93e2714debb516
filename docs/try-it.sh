# One request per feature against `make run`, from the repository root, with
#   export API=http://127.0.0.1:8000 TOKEN=$(make -s token)
# make run's banner prints these lines, README.md ("Try it") shows them, and
# tests/integration/test_try_it.py runs the README's copy: edit all three together.

# health (no token)
curl -s "$API/v1/health"
# VIN decoding
curl -s -H "Authorization: Bearer $TOKEN" "$API/v1/vin/decode/1HGCM82633A004352"
# VIN decoding in bulk (up to 1,000 per call; a year where the VIN's is ambiguous)
curl -s -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d '{"vins":["1HGCM82633A004352",{"vin":"4T1F43CS9M4091390","year":2021},"1HGCM82633A00435"]}' "$API/v1/vin/decode"
# run-list upload with the seeded import flow (named columns)
curl -s -H "Authorization: Bearer $TOKEN" -F file=@docs/demo-runlist.csv -F import_flow_id=7a1c0000-0000-4000-8000-00000000f001 -F auction_id=DEMO-AUCTION-1 -F name="Demo run list" -F date=2026-12-20 "$API/v1/runlists/upload"
# run-list check before an import: the demo list with planted mistakes (nothing is written)
curl -s -H "Authorization: Bearer $TOKEN" -F file=@docs/demo-runlist-check.csv -F import_flow_id=7a1c0000-0000-4000-8000-00000000f001 -F auction_id=DEMO-AUCTION-1 -F date=2026-12-20 "$API/v1/runlists/check"
# photo upload slot for a Downtown car
curl -s -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d '{"filename":"front.jpg","content_type":"image/jpeg","label":"Front"}' "$API/v1/inventory/cars/c0000000-0000-4000-8000-000000000001/photos/presign"
# onboarding: sign-up intent with the open invite code
curl -s -H "Authorization: Bearer $TOKEN" "$API/v1/onboarding/signup/intent?email=newcomer@demo.tarnwick.test&inviteCode=DEMXKWPR23"
# AI ranking of the Downtown lot for a buyer's intent
curl -s -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d '{"query":"family minivan","topK":3}' "$API/v1/ai/rank/intent"
# AI embedding coverage of the caller's dealership
curl -s -H "Authorization: Bearer $TOKEN" "$API/v1/ai/embeddings/status"
# LLM gateway to OpenRouter (the local stack's stand-in answers)
curl -s -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' -d '{"model":"openai/gpt-4o-mini","messages":[{"role":"user","content":"hi"}]}' "$API/v1/ai/openrouter/chat/completions"
