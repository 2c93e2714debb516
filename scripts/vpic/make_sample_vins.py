#!/usr/bin/python3
"""Writes VINs built from real vPIC patterns, one per line, for tests and benchmarks.

Each VIN takes its WMI from "dbo.Wmi", its positions 4-8 and 10 onward from one model
pattern of a schema of that WMI, a year letter inside the schema's years and a correct
check digit. About one in ten gets one character changed afterwards, so the error codes
are exercised too.

usage: make_sample_vins.py VPIC_SQLITE COUNT SEED > vins.txt
"""
import random
import sqlite3
import sys

VIN_CHARS = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789"
DIGITS = "0123456789"
WEIGHTS = [8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2]
TRANSLIT = {**{str(d): d for d in range(10)}, **dict(zip("ABCDEFGH", range(1, 9))),
            **dict(zip("JKLMN", range(1, 6))), "P": 7, "R": 9, **dict(zip("STUVWXYZ", range(2, 10)))}
YEAR_LETTERS = "ABCDEFGHJKLMNPRSTVWXY123456789"  # 2010 ... 2039, repeating every 30 years
COMMON = ["1HG", "2HG", "1FT", "1FA", "1FM", "1G1", "1GC", "2GN", "JTD", "4T1", "5YJ", "WBA", "5UX", "KNA",
          "KMH", "1C4", "3VW", "WVW", "JN1", "1N4", "JF1", "JM1", "WDD", "4S4", "5NP", "1GT", "3GN", "WAU",
          "JHM", "2T1", "1J4", "3C6", "YV1", "SAL", "ZFF"]
THIS_YEAR = 2026


def year_letter(year):
    return YEAR_LETTERS[(year - 2010) % 30]


def check_digit(vin):
    s = sum(TRANSLIT[c] * w for c, w in zip(vin, WEIGHTS))
    r = s % 11
    return "X" if r == 10 else str(r)


def fill(key, rnd):
    """Characters for positions 4-8 and 10+ that the pattern key matches."""
    out = []
    i = 0
    while i < len(key):
        c = key[i]
        if c == "[":
            j = key.index("]", i)
            members = []
            body = key[i + 1:j]
            k = 0
            while k < len(body):
                if k + 2 < len(body) and body[k + 1] == "-":
                    members += [ch for ch in VIN_CHARS if body[k] <= ch <= body[k + 2]]
                    k += 3
                else:
                    members.append(body[k])
                    k += 1
            members = [m for m in members if m in VIN_CHARS] or ["A"]
            out.append(rnd.choice(members))
            i = j + 1
        elif c == "*":
            out.append(rnd.choice(VIN_CHARS))
            i += 1
        elif c == "#":
            out.append(rnd.choice(DIGITS))
            i += 1
        else:
            out.append(c)
            i += 1
    return out


def main():
    path, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rnd = random.Random(seed)
    db = sqlite3.connect(path)
    wmis = [r[0] for r in db.execute(
        'SELECT DISTINCT w.Wmi FROM "dbo.Wmi" w JOIN "dbo.Wmi_VinSchema" wvs ON wvs.WmiId = w.Id '
        'WHERE length(w.Wmi) = 3 ORDER BY w.Wmi')]
    pool = [w for w in COMMON if w in wmis] * 6 + rnd.sample(wmis, min(400, len(wmis)))
    out = []
    tries = 0
    while len(out) < count and tries < count * 50:
        tries += 1
        wmi = rnd.choice(pool)
        rows = db.execute(
            'SELECT wvs.YearFrom, COALESCE(wvs.YearTo, ?), p.Keys FROM "dbo.Wmi" w '
            'JOIN "dbo.Wmi_VinSchema" wvs ON wvs.WmiId = w.Id '
            'JOIN "dbo.Pattern" p ON p.VinSchemaId = wvs.VinSchemaId '
            'WHERE w.Wmi = ? AND p.ElementId = 28', (THIS_YEAR, wmi)).fetchall()
        rows = [r for r in rows if r[0] is not None and r[2] and r[1] >= max(r[0], 1981)]
        if not rows:
            continue
        y_from, y_to, key = rnd.choice(rows)
        year = rnd.randint(max(y_from, 1981), min(y_to, THIS_YEAR))
        body = fill(key.upper(), rnd)
        # body[0:5] are positions 4-8, body[5] stands for position 9 ("|").
        pos = {}
        for n, ch in enumerate(body):
            p = n + 4
            if p != 9 and p <= 17:
                pos[p] = ch
        vin = list(wmi)
        for p in range(4, 18):
            if p == 9:
                vin.append("0")
            elif p == 10:
                vin.append(year_letter(year))
            elif p in pos and p != 10:
                vin.append(pos[p])
            elif p <= 8:
                vin.append(rnd.choice(VIN_CHARS))
            else:
                vin.append(rnd.choice(DIGITS))
        # Position 7 tells the 30-year cycle apart for light vehicles.
        if 7 not in pos:
            vin[6] = rnd.choice(DIGITS) if year < 2010 else rnd.choice("ABCDEFGHJKLMNPRSTUVWXYZ")
        if any(c not in VIN_CHARS for c in vin):
            continue
        vin[8] = check_digit(vin)
        if rnd.random() < 0.1:
            p = rnd.choice([3, 4, 5, 6, 7, 8, 10, 11, 12, 13])
            vin[p] = rnd.choice(VIN_CHARS)
        out.append("".join(vin))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
