#!/usr/bin/python3
"""Demo data for the local stack (run by `devstack/stack up --seed`).

Deterministic: the same ids, users and cars on every run. DEVSTACK_DSN names
the database (a superuser); DEVSTACK_DEMO_PASSWORD sets the demo users'
password (default "tarnwick-demo").
"""
import datetime
import json
import os
import random
import sys

import psycopg2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gateway.vectors import embed_text  # noqa: E402

DEMO_TENANT = "7a1c0000-0000-4000-8000-000000000001"
RIVAL_TENANT = "7a1c0000-0000-4000-8000-000000000002"
DOWNTOWN = "7a1c0000-0000-4000-8000-0000000000d1"
NORTHSIDE = "7a1c0000-0000-4000-8000-0000000000d2"
RIVAL_LOT = "7a1c0000-0000-4000-8000-0000000000d3"
IMPORT_FLOW = "7a1c0000-0000-4000-8000-00000000f001"
IMPORT_FLOW_POSITIONAL = "7a1c0000-0000-4000-8000-00000000f002"

# id, email, tenant, membership role, primary dealership, onboarding phase, profile role
USERS = [
    ("7a1c0000-0000-4000-8000-00000000a001", "owner@demo.tarnwick.test", DEMO_TENANT, "owner", DOWNTOWN, "complete", "General Manager"),
    ("7a1c0000-0000-4000-8000-00000000a002", "admin@demo.tarnwick.test", DEMO_TENANT, "admin", DOWNTOWN, "complete", "Sales Manager"),
    ("7a1c0000-0000-4000-8000-00000000a003", "member@demo.tarnwick.test", DEMO_TENANT, "member", NORTHSIDE, "complete", "Salesperson"),
    ("7a1c0000-0000-4000-8000-00000000a004", "newcomer@demo.tarnwick.test", None, None, None, "phase1", None),
    ("7a1c0000-0000-4000-8000-00000000a005", "owner@rival-auto.test", RIVAL_TENANT, "owner", RIVAL_LOT, "complete", "Owner"),
]

# make, model, trims, body style, category, price new
MODELS = [
    ("Ford", "Transit", ["150 Cargo", "250 Cargo High Roof"], "Cargo Van", "cargo-vans", 46000),
    ("Ram", "ProMaster", ["1500 Cargo", "2500 High Roof"], "Cargo Van", "cargo-vans", 44000),
    ("Mercedes-Benz", "Sprinter", ["2500 Cargo 144"], "Cargo Van", "cargo-vans", 52000),
    ("Ford", "F-150", ["XL", "XLT SuperCrew", "Lariat", "Platinum"], "Pickup", "pickup-trucks", 48000),
    ("Chevrolet", "Silverado 1500", ["WT", "LT Crew Cab", "LTZ", "High Country"], "Pickup", "pickup-trucks", 47000),
    ("Ram", "1500", ["Tradesman", "Big Horn", "Laramie", "Limited"], "Pickup", "pickup-trucks", 46000),
    ("Toyota", "Tundra", ["SR5", "Limited", "Platinum"], "Pickup", "pickup-trucks", 50000),
    ("Toyota", "Tacoma", ["SR", "SR5", "TRD Off-Road"], "Pickup", "pickup-trucks", 36000),
    ("Chevrolet", "Colorado", ["WT", "Z71"], "Pickup", "pickup-trucks", 33000),
    ("Acura", "MDX", ["Base", "Technology", "A-Spec"], "SUV", "midsize-suv", 50000),
    ("Ford", "Explorer", ["XLT", "Limited", "ST"], "SUV", "midsize-suv", 40000),
    ("Toyota", "Highlander", ["LE", "XLE", "Limited"], "SUV", "midsize-suv", 42000),
    ("Honda", "Pilot", ["EX-L", "Touring", "Elite"], "SUV", "midsize-suv", 41000),
    ("Lexus", "RX", ["350", "450h F Sport"], "SUV", "midsize-suv", 52000),
    ("Jeep", "Grand Cherokee", ["Laredo", "Limited", "Overland"], "SUV", "midsize-suv", 43000),
    ("Toyota", "RAV4", ["LE", "XLE", "Adventure"], "SUV", "smallsize-suv", 31000),
    ("Honda", "CR-V", ["LX", "EX", "EX-L", "Touring"], "SUV", "smallsize-suv", 31000),
    ("Subaru", "Forester", ["Base", "Premium", "Sport"], "SUV", "smallsize-suv", 29000),
    ("Subaru", "Outback", ["Premium", "Limited", "Onyx Edition"], "Wagon", "smallsize-suv", 32000),
    ("Subaru", "Crosstrek", ["Premium", "Sport"], "SUV", "smallsize-suv", 27000),
    ("Ford", "Escape", ["S", "SE", "Titanium"], "SUV", "smallsize-suv", 28000),
    ("Nissan", "Rogue", ["S", "SV", "Platinum"], "SUV", "smallsize-suv", 29000),
    ("Chevrolet", "Equinox", ["LS", "LT", "Premier"], "SUV", "smallsize-suv", 28000),
    ("Chevrolet", "Tahoe", ["LS", "LT", "Z71", "Premier"], "SUV", "fullsize-suv", 58000),
    ("Chevrolet", "Suburban", ["LT", "Premier"], "SUV", "fullsize-suv", 61000),
    ("Toyota", "Sequoia", ["SR5", "Platinum"], "SUV", "fullsize-suv", 62000),
    ("Cadillac", "Escalade", ["Luxury", "Premium Luxury"], "SUV", "fullsize-suv", 82000),
    ("Ford", "Expedition", ["XLT", "Limited", "Platinum"], "SUV", "fullsize-suv", 57000),
    ("Toyota", "Prius", ["L Eco", "LE", "XLE"], "Hatchback", "hybrid", 28000),
    ("Honda", "Insight", ["EX", "Touring"], "Sedan", "hybrid", 26000),
    ("Chevrolet", "Volt", ["LT", "Premier"], "Hatchback", "hybrid", 34000),
    ("Toyota", "Camry", ["LE", "SE", "XSE", "XLE"], "Sedan", "cars", 28000),
    ("Honda", "Accord", ["LX", "Sport", "EX-L", "Touring"], "Sedan", "cars", 29000),
    ("Nissan", "Altima", ["S", "SV", "SR"], "Sedan", "cars", 26000),
    ("Honda", "Civic", ["LX", "Sport", "EX", "Si"], "Sedan", "cars", 25000),
    ("Toyota", "Corolla", ["L", "LE", "SE"], "Sedan", "cars", 22000),
    ("Chevrolet", "Malibu", ["LS", "LT", "Premier"], "Sedan", "cars", 25000),
    ("Ford", "Fusion", ["S", "SE", "Titanium"], "Sedan", "cars", 25000),
    ("Chevrolet", "Impala", ["LT", "Premier"], "Sedan", "cars", 29000),
    ("Honda", "S2000", ["Base"], "Convertible", "specialty", 34000),
    ("Toyota", "FJ Cruiser", ["Base", "Trail Teams"], "SUV", "specialty", 29000),
    ("BMW", "M3", ["Base", "Competition"], "Sedan", "specialty", 72000),
    ("Jeep", "Wrangler", ["Sport", "Sahara", "Rubicon"], "SUV", "specialty", 38000),
    ("BMW", "3 Series", ["330i", "330i xDrive", "M340i"], "Sedan", "premium", 45000),
    ("Mercedes-Benz", "C-Class", ["C 300", "C 300 4MATIC"], "Sedan", "premium", 46000),
    ("Audi", "A4", ["Premium", "Premium Plus"], "Sedan", "premium", 42000),
    ("Lexus", "ES", ["350", "300h"], "Sedan", "premium", 43000),
    ("Infiniti", "Q50", ["Luxe", "Sport"], "Sedan", "premium", 42000),
    ("Lincoln", "Corsair", ["Standard", "Reserve"], "SUV", "premium", 40000),
    ("Honda", "Odyssey", ["LX", "EX", "EX-L", "Touring"], "Minivan", "minivan", 38000),
    ("Toyota", "Sienna", ["LE", "XLE", "Limited"], "Minivan", "minivan", 40000),
    ("Chrysler", "Pacifica", ["Touring L", "Limited"], "Minivan", "minivan", 41000),
    ("Dodge", "Grand Caravan", ["SE", "SXT"], "Minivan", "minivan", 29000),
    ("Land Rover", "Range Rover", ["HSE", "Autobiography"], "SUV", "luxury-over-25k", 105000),
    ("Porsche", "Cayenne", ["Base", "S"], "SUV", "luxury-over-25k", 80000),
    ("Tesla", "Model 3", ["Standard Range", "Long Range"], "Sedan", "electric", 45000),
    ("Chevrolet", "Bolt EV", ["LT", "Premier"], "Hatchback", "electric", 34000),
    ("Nissan", "Leaf", ["S", "SV Plus"], "Hatchback", "electric", 30000),
]

WMI = {"Ford": "1FT", "Ram": "3C6", "Mercedes-Benz": "WDD", "Chevrolet": "1GC", "Toyota": "4T1",
       "Acura": "5J8", "Honda": "1HG", "Lexus": "2T2", "Jeep": "1C4", "Subaru": "JF2", "Nissan": "JN1",
       "Cadillac": "1GY", "BMW": "WBA", "Audi": "WAU", "Infiniti": "JN1", "Lincoln": "5LM",
       "Chrysler": "2C4", "Dodge": "2C4", "Land Rover": "SAL", "Porsche": "WP1", "Tesla": "5YJ"}
COLORS = ["Black", "White", "Silver", "Gray", "Blue", "Red", "Green", "Brown", "Beige"]

_TRANSLIT = {**{str(d): d for d in range(10)},
             **dict(zip("ABCDEFGH", range(1, 9))), **dict(zip("JKLMN", range(1, 6))), "P": 7, "R": 9,
             **dict(zip("STUVWXYZ", range(2, 10)))}
_WEIGHTS = [8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2]
_YEAR_CODES = "ABCDEFGHJKLMNPRSTVWXY123456789"
_VIN_CHARS = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789"


def make_vin(rng, make, year):
    """A 17-character VIN with a valid check digit and model-year code."""
    idx = (year - 2010) if year >= 2010 else (year - 1980)
    body = WMI.get(make, "1XX") + "".join(rng.choice(_VIN_CHARS) for _ in range(5))
    # position 7 is a letter for the 2010+ cycle, a digit before
    body = body[:6] + (rng.choice("ABCDEFGHJKLMNPRSTUVWXYZ") if year >= 2010 else rng.choice("0123456789")) + body[7:]
    tail = _YEAR_CODES[idx] + rng.choice(_VIN_CHARS) + "".join(rng.choice("0123456789") for _ in range(6))
    vin = body + "0" + tail
    total = sum(_TRANSLIT[c] * w for c, w in zip(vin, _WEIGHTS))
    check = total % 11
    return vin[:8] + ("X" if check == 10 else str(check)) + vin[9:]


def car_text(year, make, model, trim, body):
    return " ".join(str(p) for p in (year, make, model, trim, body) if p not in (None, "")).strip()


def build_cars(rng, tenant, dealership, count, prefix, now):
    cars = []
    for i in range(count):
        make, model, trims, body, category, new_price = rng.choice(MODELS)
        year = rng.randint(2009, now.year)
        age = max(0, now.year - year)
        price = new_price * (0.86 ** age) * rng.uniform(0.85, 1.15)
        price = max(2900, round(price / 100) * 100)
        cat = category
        if category == "cars" and price < 9000:
            cat = "affordable-under-9k"
        if rng.random() < 0.04:
            cat = "consignment"
        if rng.random() < 0.05:
            cat = None
        acquired = now - datetime.timedelta(days=rng.uniform(0, 150))
        cars.append({
            "id": f"{prefix}{i + 1:012x}",
            "tenant_id": tenant, "dealership_id": dealership,
            "stock_number": f"{prefix[:1].upper()}-{1000 + i}",
            "vin": make_vin(rng, make, year), "year": year, "make": make, "model": model,
            "trim": rng.choice(trims), "body_style": body, "exterior_color": rng.choice(COLORS),
            "odometer": int(max(5, age * rng.uniform(8000, 15000))),
            "asking_price": price, "demand_category_key": cat,
            "is_wholesale": rng.random() < 0.08 and age > 8,
            "acquired_at": acquired,
        })
    return cars


def main():
    dsn = os.environ.get("DEVSTACK_DSN")
    if not dsn:
        sys.exit("seed.py: DEVSTACK_DSN is not set")
    password = os.environ.get("DEVSTACK_DEMO_PASSWORD", "tarnwick-demo")
    rng = random.Random(20260315)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    conn = psycopg2.connect(dsn)
    cur = conn.cursor()

    cur.execute("""INSERT INTO public.tenant (id, name, email, address, phone, subscription_plan, onboarding_completed_at)
                   VALUES (%s, 'Tarnwick Demo Motors', 'owner@demo.tarnwick.test', '100 Market St, Springfield', '', 'pro', now()),
                          (%s, 'Rival Auto Group', 'owner@rival-auto.test', '9 Harbor Rd, Shelbyville', '', 'free', now())""",
                (DEMO_TENANT, RIVAL_TENANT))
    cur.execute("""INSERT INTO public.dealership (dealership_id, tenant_id, name, address, phone) VALUES
                   (%s, %s, 'Downtown', '100 Market St, Springfield', '+1-555-0100'),
                   (%s, %s, 'Northside', '42 Ridge Rd, Springfield', '+1-555-0142'),
                   (%s, %s, 'Harbor Lot', '9 Harbor Rd, Shelbyville', NULL)""",
                (DOWNTOWN, DEMO_TENANT, NORTHSIDE, DEMO_TENANT, RIVAL_LOT, RIVAL_TENANT))

    for uid, email, tenant, mrole, dealer, phase, prole in USERS:
        first = email.split("@")[0].capitalize()
        cur.execute("""INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at, raw_user_meta_data)
                       VALUES (%s, %s, extensions.crypt(%s, extensions.gen_salt('bf', 6)), now(), %s)""",
                    (uid, email, password, json.dumps({"full_name": f"{first} Demo"})))
        cur.execute("""INSERT INTO public.user_profile (id, email, display_name, first_name, last_name, role,
                         onboarding_phase, tenant_id, primary_dealership_id, onboarding_completed_at)
                       VALUES (%s, %s, %s, %s, 'Demo', %s, %s, %s, %s,
                               CASE WHEN %s = 'complete' THEN now() END)""",
                    (uid, email, f"{first} Demo", first, prole, phase, tenant, dealer, phase))
        if tenant:
            cur.execute("""INSERT INTO public.tenant_users (user_id, tenant_id, role, status, joined_at)
                           VALUES (%s, %s, %s, 'active', now() - interval '90 days')""", (uid, tenant, mrole))

    demo_cars = (build_cars(rng, DEMO_TENANT, DOWNTOWN, 180, "c0000000-0000-4000-8000-", now)
                 + build_cars(rng, DEMO_TENANT, NORTHSIDE, 120, "c1000000-0000-4000-8000-", now))
    rival_cars = build_cars(rng, RIVAL_TENANT, RIVAL_LOT, 40, "c2000000-0000-4000-8000-", now)
    cols = ["id", "tenant_id", "dealership_id", "stock_number", "vin", "year", "make", "model", "trim",
            "body_style", "exterior_color", "odometer", "asking_price", "demand_category_key",
            "is_wholesale", "acquired_at"]
    for car in demo_cars + rival_cars:
        cur.execute(f"INSERT INTO public.inventory_car ({', '.join(cols)}) VALUES ({', '.join(['%s'] * len(cols))})",
                    [car[c] for c in cols])

    # embeddings for the Downtown lot only, so both states can be tried
    for car in demo_cars:
        if car["dealership_id"] != DOWNTOWN:
            continue
        text = car_text(car["year"], car["make"], car["model"], car["trim"], car["body_style"])
        cur.execute("""INSERT INTO public.inventory_car_embedding
                         (inventory_car_id, tenant_id, text_content, embedding, provider, model)
                       VALUES (%s, %s, %s, %s, 'gemini', 'gemini-embedding-001')""",
                    (car["id"], DEMO_TENANT, text, json.dumps(embed_text(text))))
        cur.execute("SELECT public.update_car_embedding_fts(%s, %s, %s, %s, %s, %s)",
                    (car["id"], str(car["year"]), car["make"], car["model"], car["trim"], car["body_style"]))

    cur.execute("""INSERT INTO public.vehicle_recon_intake_inspection (id, tenant_id, dealership_id, inventory_car_id, status, created_by)
                   VALUES ('7a1c0000-0000-4000-8000-00000000e001', %s, %s, %s, 'open', %s),
                          ('7a1c0000-0000-4000-8000-00000000e002', %s, %s, %s, 'open', %s),
                          ('7a1c0000-0000-4000-8000-00000000e003', %s, %s, %s, 'open', %s)""",
                (DEMO_TENANT, DOWNTOWN, demo_cars[0]["id"], USERS[0][0],
                 DEMO_TENANT, NORTHSIDE, demo_cars[200]["id"], USERS[2][0],
                 RIVAL_TENANT, RIVAL_LOT, rival_cars[0]["id"], USERS[4][0]))

    cur.execute("""INSERT INTO public.demand_category_config (tenant_id, category_key, display_name, target, keywords, sort_order, is_active, comments) VALUES
                   (%s, 'cars', 'Sedans & Wagons', 20, NULL, NULL, true, 'renamed for the demo'),
                   (%s, 'hybrid', NULL, 6, '["prius", "insight", "volt", "hybrid", "ioniq"]', NULL, true, NULL),
                   (%s, 'consignment', NULL, NULL, NULL, NULL, false, 'not taking consignments'),
                   (%s, 'electric', 'Electric', 3, '["tesla", "model 3", "bolt", "leaf", "electric"]', 75, true, NULL)""",
                (DEMO_TENANT,) * 4)

    mapping = {"vin": {"csvHeader": "VIN"}, "make": {"csvHeader": "Make"}, "model": {"csvHeader": "Model"},
               "year": {"csvHeader": "Year"}, "trim": {"csvHeader": "Trim"},
               "exterior_color": {"csvHeader": "Color"}, "odometer": {"csvHeader": "Odometer"},
               "transmission": {"csvHeader": "Transmission"}, "engine": {"csvHeader": "Engine"},
               "details": {"csvHeader": "Announcements"}, "body_style": {"csvHeader": "Body"},
               "doors": {"csvHeader": "Doors"}}
    positional = {"vin": {"columnIndex": 0}, "year": {"columnIndex": 1}, "make": {"columnIndex": 2},
                  "model": {"columnIndex": 3}, "trim": {"columnIndex": 4}, "odometer": {"columnIndex": 5}}
    cur.execute("""INSERT INTO public.import_flows (import_flow_id, flow_name, flow_json)
                   VALUES (%s, 'Auction run list (named columns)', %s), (%s, 'Auction run list (by position)', %s)""",
                (IMPORT_FLOW, json.dumps(mapping), IMPORT_FLOW_POSITIONAL, json.dumps(positional)))

    cur.execute("""INSERT INTO public.tenant_invite (code, tenant_id, role, email, expires_at, used_at, used_by, created_by) VALUES
                   ('DEMXKWPR23', %s, 'member', NULL, NULL, NULL, NULL, %s),
                   ('EXPRDXYZ45', %s, 'member', NULL, now() - interval '1 day', NULL, NULL, %s),
                   ('USEDXYZW67', %s, 'admin', NULL, NULL, now() - interval '2 days', %s, %s)""",
                (DEMO_TENANT, USERS[0][0], DEMO_TENANT, USERS[0][0], DEMO_TENANT, USERS[2][0], USERS[0][0]))

    cur.execute("""INSERT INTO public.ai_skill (scope, tenant_id, slug, name, description, instructions_md, trigger_conditions, enabled)
                   VALUES ('global', NULL, 'stock-gap-coach', 'Stock gap coach',
                           'Suggests which categories to buy for at the next auction.',
                           'Compare stock with demand targets and list the three largest gaps.', 'weekly', true)""")
    conn.commit()
    conn.close()
    print(f"seeded: {len(USERS)} users, {len(demo_cars) + len(rival_cars)} cars")


if __name__ == "__main__":
    main()
