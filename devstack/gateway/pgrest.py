"""A PostgREST-compatible API below /rest/v1/ on the local PostgreSQL.

Covers the request forms the server sends (see devstack/README.md). Every name
that reaches SQL is checked against the catalog and quoted as an identifier;
every value is a query parameter.
"""
import difflib
import json
import re

import jwt
import psycopg2
from psycopg2 import sql

from .common import JSON_CT, json_response
from .db import API_ROLES
from .keys import is_opaque_key

SCHEMA = "public"
OBJECT_CT = "application/vnd.pgrst.object+json"

SIMPLE_OPS = {"eq": "=", "neq": "<>", "gt": ">", "gte": ">=", "lt": "<", "lte": "<=",
              "like": "LIKE", "ilike": "ILIKE", "match": "~", "imatch": "~*"}
ARRAY_OPS = {"cs", "cd", "ov", "sl", "sr", "nxr", "nxl", "adj"}
FTS_OPS = {"fts": "to_tsquery", "plfts": "plainto_tsquery", "phfts": "phraseto_tsquery",
           "wfts": "websearch_to_tsquery"}
RESERVED = {"select", "columns", "on_conflict"}
RESERVED_EMBEDDABLE = {"order", "limit", "offset", "and", "or"}
CASTS = {"text": "text", "varchar": "varchar", "int": "integer", "int4": "integer", "integer": "integer",
         "int8": "bigint", "bigint": "bigint", "smallint": "smallint", "numeric": "numeric",
         "float8": "double precision", "float": "double precision", "real": "real",
         "double precision": "double precision", "bool": "boolean", "boolean": "boolean",
         "json": "json", "jsonb": "jsonb", "uuid": "uuid", "date": "date",
         "timestamptz": "timestamptz", "timestamp": "timestamp"}
JWT_ALGS = ["HS256", "HS384", "HS512"]


class ApiError(Exception):
    def __init__(self, status, code, message, details=None, hint=None, headers=None):
        super().__init__(message)
        self.status = status
        self.body = {"code": code, "details": details, "hint": hint, "message": message}
        self.headers = headers or {}

    def response(self):
        return json_response(self.body, status=self.status, headers=self.headers)


def parse_error(what, value, column, details):
    return ApiError(400, "PGRST100", f'"failed to parse {what} ({value})" (line 1, column {column})', details)


def unsupported(what):
    return ApiError(400, "PGRST100", f"{what} is not supported by the local gateway", None,
                    "devstack implements the request forms the server uses; see devstack/README.md")


# ---------------------------------------------------------------------------
# errors from PostgreSQL
# ---------------------------------------------------------------------------

_STATUS_EXACT = {"23503": 409, "23505": 409, "25006": 405, "42883": 404, "42P01": 404,
                 "42P17": 500, "P0001": 400, "53400": 500}
_STATUS_CLASS = {"08": 503, "09": 500, "0L": 403, "0P": 403, "25": 500, "28": 403, "2D": 500,
                 "38": 500, "39": 500, "3B": 500, "40": 500, "53": 503, "54": 413, "55": 500,
                 "57": 500, "58": 500, "F0": 500, "HV": 500, "P0": 500, "XX": 500}


def status_for(code, role):
    if code == "42501":
        return 401 if role == "anon" else 403
    if code in _STATUS_EXACT:
        return _STATUS_EXACT[code]
    return _STATUS_CLASS.get(code[:2], 400)


def from_pg(exc, role):
    code = getattr(exc, "pgcode", None)
    if not code:
        return ApiError(503, "PGRST001", "Database client error. Retrying the connection.", str(exc).strip())
    diag = exc.diag
    headers = {"WWW-Authenticate": "Bearer"} if code == "42501" and role == "anon" else None
    return ApiError(status_for(code, role), code, diag.message_primary or str(exc).strip(),
                    diag.message_detail, diag.message_hint, headers)


# ---------------------------------------------------------------------------
# authentication
# ---------------------------------------------------------------------------

def check_apikey(request, cfg):
    key = request.headers.get("apikey") or request.query.get("apikey")
    if not key:
        raise ApiKeyError(401, {"message": "No API key found in request",
                                "hint": "No `apikey` request header or url param was found."})
    if not cfg["keys"].valid_apikey(key):
        raise ApiKeyError(401, {"message": "Invalid API key",
                                "hint": "Double check your Supabase `anon` or `service_role` API key."})
    return key


class ApiKeyError(Exception):
    def __init__(self, status, body):
        super().__init__(body["message"])
        self.status = status
        self.body = body

    def response(self):
        return json_response(self.body, status=self.status)


def bearer(request):
    value = request.headers.get("Authorization", "")
    scheme, _, token = value.partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        return None
    return token.strip()


def _jwt_error(code, message):
    return ApiError(401, code, message, headers={
        "WWW-Authenticate": f'Bearer error="invalid_token", error_description="{message}"'})


def verify_token(token, keys):
    parts = token.split(".")
    if len(parts) != 3:
        raise _jwt_error("PGRST301", f"Expected 3 parts in JWT; got {len(parts)}")
    try:
        found = keys.verify_key_for(token, JWT_ALGS)
    except jwt.PyJWTError:
        raise _jwt_error("PGRST301", "JWSError (CompactDecodeError Invalid number of parts)")
    if found is None:
        raise _jwt_error("PGRST301", "JWSError JWSInvalidSignature")
    key, algs = found
    try:
        return jwt.decode(token, key, algorithms=algs, leeway=30,
                          options={"verify_aud": False, "require": []})
    except jwt.ExpiredSignatureError:
        raise _jwt_error("PGRST303", "JWT expired")
    except jwt.ImmatureSignatureError:
        raise _jwt_error("PGRST303", "JWT not yet valid")
    except jwt.InvalidSignatureError:
        raise _jwt_error("PGRST301", "JWSError JWSInvalidSignature")
    except jwt.PyJWTError as e:
        raise _jwt_error("PGRST301", f"JWSError {e}")


def refuse_opaque_bearer(token):
    """A publishable or secret key is not a JWT: stricter than the hosted gateway may
    be, so that no client of ours sends one as a bearer credential."""
    if token and is_opaque_key(token):
        raise _jwt_error("PGRST301", "An API key (sb_...) is not a JWT: send it as the apikey header only")


def caller(request, cfg):
    """(role, claims) of the request, the way the gateway and PostgREST decide it."""
    apikey = check_apikey(request, cfg)
    token = bearer(request)
    refuse_opaque_bearer(token)
    opaque_role = cfg["keys"].opaque_role(apikey)
    if token is None and opaque_role is not None:
        # the hosted gateway acts with the key's role
        return opaque_role, {"role": opaque_role, "iss": "supabase"}
    claims = verify_token(token or apikey, cfg["keys"])
    role = claims.get("role") or "anon"
    if not isinstance(role, str) or role not in API_ROLES:
        raise ApiError(400, "22023", f'role "{role}" does not exist')
    return role, claims


# ---------------------------------------------------------------------------
# query-string parsing
# ---------------------------------------------------------------------------

def _split_top(text, sep=","):
    out, depth, cur, quoted = [], 0, [], False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        if not quoted:
            if ch == "(":
                depth += 1
            elif ch == ")":
                depth -= 1
            elif ch == sep and depth == 0:
                out.append("".join(cur))
                cur = []
                continue
        cur.append(ch)
    out.append("".join(cur))
    return out


def _unquote_name(name):
    name = name.strip(" \t")
    if len(name) >= 2 and name[0] == '"' and name[-1] == '"':
        return name[1:-1]
    return name


class Table:
    def __init__(self, name, info):
        self.name = name
        self.columns = info["columns"]
        self.order = info["order"]
        self.pk = info["pk"]
        self.unique = info["unique"]

    def ident(self):
        return sql.Identifier(SCHEMA, self.name)

    def column(self, name):
        if name not in self.columns:
            raise ApiError(400, "42703", f"column {self.name}.{name} does not exist", None,
                           _suggest(name, self.order, f'Perhaps you meant to reference the column "{self.name}.%s".'))
        return sql.Identifier(name)


def _suggest(name, candidates, template):
    close = difflib.get_close_matches(name, list(candidates), n=1, cutoff=0.7)
    return template % close[0] if close else None


def parse_select(table, text):
    """SQL list of output columns for select=..."""
    if text is None:
        text = "*"
    if text.strip() == "":
        raise parse_error("select parameter", text, 1, "unexpected end of input expecting field name (* or [a..z0..9_$])")
    items = []
    for raw in _split_top(text):
        item = raw.strip(" \t")
        if not item:
            raise parse_error("select parameter", text, len(text) + 1, "unexpected \",\" expecting field name (* or [a..z0..9_$])")
        if "(" in item:
            rel = item.split("(", 1)[0].split(":")[-1].split("!")[0]
            raise ApiError(400, "PGRST200",
                           f"Could not find a relationship between '{table.name}' and '{rel}' in the schema cache",
                           f"Searched for a foreign key relationship between '{table.name}' and '{rel}' in the "
                           f"schema '{SCHEMA}', but no matches were found.")
        if item.startswith(".."):
            raise unsupported("spread embedding")
        if item == "*":
            items.append(sql.SQL("*"))
            continue
        alias = None
        m = re.match(r'^("(?:[^"\\]|\\.)*"|[^:"]+):(?!:)(.*)$', item)
        if m:
            alias, item = _unquote_name(m.group(1)), m.group(2)
        cast = None
        if "::" in item:
            item, cast = item.split("::", 1)
            cast = cast.strip().lower()
        if "->" in item:
            raise unsupported("JSON paths in select")
        col = _unquote_name(item)
        ident = table.column(col)
        expr = ident
        if cast is not None:
            if cast not in CASTS:
                raise ApiError(400, "42704", f'type "{cast}" does not exist')
            expr = sql.SQL("CAST({} AS {})").format(ident, sql.SQL(CASTS[cast]))
        items.append(sql.SQL("{} AS {}").format(expr, sql.Identifier(alias or col)))
    return sql.SQL(", ").join(items)


def _has_operator(value):
    parts = value.split(".")
    head = parts[0]
    if head == "not" and len(parts) >= 2:
        return True
    if head in ("is", "in"):
        return True
    if head in SIMPLE_OPS or head in ARRAY_OPS or head in FTS_OPS:
        return True
    p = value.split("(")
    return len(p) >= 2 and p[0] in FTS_OPS


def _parse_in_list(body, whole):
    s = body.lstrip(" \t")
    col = len(whole) - len(body) + 1
    if not s.startswith("("):
        got = s[:1] or "end of input"
        raise parse_error("filter", whole, col, f'unexpected "{got}" expecting "("')
    i, items = 1, []
    while True:
        if i < len(s) and s[i] == '"':
            j, buf = i + 1, []
            while j < len(s) and s[j] != '"':
                if s[j] == "\\" and j + 1 < len(s):
                    j += 1
                buf.append(s[j])
                j += 1
            if j < len(s) and (j + 1 >= len(s) or s[j + 1] in ",)"):
                items.append("".join(buf))
                i = j + 1
            else:
                k = i
                while k < len(s) and s[k] not in ",)":
                    k += 1
                items.append(s[i:k])
                i = k
        else:
            k = i
            while k < len(s) and s[k] not in ",)":
                k += 1
            items.append(s[i:k])
            i = k
        if i >= len(s):
            raise parse_error("filter", whole, len(whole) + 1, 'unexpected end of input expecting "," or ")"')
        if s[i] == ",":
            i += 1
            continue
        return items


def parse_filter(table, column, value):
    """SQL condition and its parameters for column=value."""
    whole = value
    negate = False
    rest = value
    if rest.startswith("not."):
        negate, rest = True, rest[4:]
    ident = table.column(column)
    params = []
    if rest.startswith("in."):
        items = _parse_in_list(rest[3:], whole)
        if items == [""]:
            cond = sql.SQL("FALSE")
        else:
            cond = sql.SQL("{} IN ({})").format(ident, sql.SQL(", ").join([sql.Placeholder()] * len(items)))
            params.extend(items)
    elif rest.startswith("is."):
        tri = rest[3:]
        for word in ("null", "unknown", "true", "false"):
            if tri[:len(word)].lower() == word:
                cond = sql.SQL("{} IS " + word.upper()).format(ident)
                break
        else:
            raise parse_error("filter", whole, len(whole) - len(tri) + 1,
                              f'unexpected "{tri[:1] or "end of input"}" expecting null or trilean value (unknown, true, false)')
    else:
        m = re.match(r"^(fts|plfts|phfts|wfts)(?:\(([A-Za-z0-9_ $]+)\))?\.(.*)$", rest, re.S)
        if m:
            fn = sql.SQL(FTS_OPS[m.group(1)])
            if m.group(2):
                cond = sql.SQL("{} @@ {}(%s::regconfig, %s)").format(ident, fn)
                params.extend([m.group(2).strip(), m.group(3)])
            else:
                cond = sql.SQL("{} @@ {}(%s)").format(ident, fn)
                params.append(m.group(3))
        else:
            dot = rest.find(".")
            if dot < 0:
                raise parse_error("filter", whole, len(whole) + 1, 'unexpected end of input expecting delimiter (.)')
            op, operand = rest[:dot], rest[dot + 1:]
            if op in ARRAY_OPS:
                raise unsupported(f"the {op} operator")
            if op not in SIMPLE_OPS:
                raise parse_error("filter", whole, len(whole) - len(rest) + dot + 2,
                                  f"unknown single value operator {op}")
            if op in ("like", "ilike"):
                operand = operand.replace("*", "%")
            cond = sql.SQL("{} " + SIMPLE_OPS[op] + " %s").format(ident)
            params.append(operand)
    if negate:
        cond = sql.SQL("NOT ({})").format(cond)
    return cond, params


def parse_filters(table, query):
    conds, params = [], []
    for key, value in query.items():
        if key in RESERVED or key.split(".")[-1] in RESERVED_EMBEDDABLE:
            if key in ("and", "or") or key.endswith(".and") or key.endswith(".or"):
                if value:
                    raise unsupported("logic trees (and/or)")
            elif "." in key and value:
                raise unsupported("parameters of embedded resources")
            continue
        if not value:
            continue
        if "." in key:
            raise unsupported("filters on embedded resources")
        if not _has_operator(value):
            continue  # a plain parameter; PostgREST ignores these for tables
        if "->" in key:
            raise unsupported("JSON paths in filters")
        cond, ps = parse_filter(table, _unquote_name(key), value)
        conds.append(cond)
        params.extend(ps)
    where = sql.SQL(" WHERE ") + sql.SQL(" AND ").join(conds) if conds else sql.SQL("")
    return where, params


def parse_order(table, text):
    terms = []
    for raw in text.split(","):
        term = raw.strip(" \t")
        parts = term.split(".")
        name = _unquote_name(parts[0])
        if "(" in term or "->" in term:
            raise unsupported("ordering by embedded resources or JSON paths")
        if not name:
            raise parse_error("order", text, 1, "unexpected end of input expecting field name (* or [a..z0..9_$])")
        direction, nulls = None, None
        for p in parts[1:]:
            if p in ("asc", "desc") and direction is None and nulls is None:
                direction = p.upper()
            elif p in ("nullsfirst", "nullslast") and nulls is None:
                nulls = "NULLS FIRST" if p == "nullsfirst" else "NULLS LAST"
            else:
                raise parse_error("order", text, len(parts[0]) + 2,
                                  f'unexpected "{p[:1] or "end of input"}" expecting "asc", "desc", "nullsfirst" or "nullslast"')
        piece = table.column(name)
        if direction:
            piece = sql.SQL("{} " + direction).format(piece)
        if nulls:
            piece = sql.SQL("{} " + nulls).format(piece)
        terms.append(piece)
    return sql.SQL(" ORDER BY ") + sql.SQL(", ").join(terms)


def _nonneg_int(text):
    if text is None or not re.fullmatch(r"\d+", text.strip()):
        return None
    return int(text)


def parse_range(request):
    """(lower, upper or None) from Range and limit/offset."""
    lower, upper = 0, None
    header = request.headers.get("Range")
    if header:
        m = re.fullmatch(r"\s*(?:items=)?(\d+)-(\d*)\s*", header)
        if m:
            lower = int(m.group(1))
            upper = int(m.group(2)) if m.group(2) else None
            if upper is not None and upper < lower:
                raise ApiError(416, "PGRST103", "Requested range not satisfiable",
                               "The lower boundary must be lower than or equal to the upper boundary in the Range header.")
    offset = _nonneg_int(request.query.get("offset"))
    limit = _nonneg_int(request.query.get("limit"))
    if offset is not None:
        lower = max(lower, offset)
    if limit is not None:
        cap = (offset or 0) + limit - 1
        upper = cap if upper is None else min(upper, cap)
    return lower, upper


def parse_prefer(request):
    prefs = {}
    for header in request.headers.getall("Prefer", []):
        for token in header.split(","):
            token = token.strip()
            if not token:
                continue
            k, _, v = token.partition("=")
            prefs[k.strip().lower()] = v.strip()
    return prefs


def content_range(lower, n, total):
    tot = "*" if total is None else str(total)
    if n == 0:
        return f"*/{tot}"
    return f"{lower}-{lower + n - 1}/{tot}"


def wants_object(request):
    accept = request.headers.get("Accept", "")
    return "application/vnd.pgrst.object" in accept


def singular_error(n):
    return ApiError(406, "PGRST116", "Cannot coerce the result to a single JSON object",
                    f"The result contains {n} rows")


def applied(prefs, names):
    out = []
    for name in names:
        if name in prefs:
            out.append(f"{name}={prefs[name]}")
    return ", ".join(out)


# ---------------------------------------------------------------------------
# handlers
# ---------------------------------------------------------------------------

class Gateway:
    def __init__(self, db, cfg):
        self.db = db
        self.cfg = cfg

    async def table(self, name):
        cat = self.db.catalog
        if name not in cat["tables"]:
            cat = await self.db.refresh_catalog()
        info = cat["tables"].get(name)
        if info is None:
            raise ApiError(404, "PGRST205", f"Could not find the table '{SCHEMA}.{name}' in the schema cache",
                           None, _suggest(name, cat["tables"].keys(), f"Perhaps you meant the table '{SCHEMA}.%s'"))
        return Table(name, info)

    def check_profile(self, request):
        header = "Accept-Profile" if request.method in ("GET", "HEAD") else "Content-Profile"
        profile = request.headers.get(header)
        if profile is not None and profile != SCHEMA:
            raise ApiError(406, "PGRST106", f"The schema must be one of the following: {SCHEMA}")

    async def handle(self, request, body):
        try:
            role, claims = caller(request, self.cfg)
            self.check_profile(request)
            path = request.match_info.get("tail", "")
            segments = [s for s in path.split("/") if s]
            if not segments:
                return await self.root(request)
            if segments[0] == "rpc" and len(segments) == 2:
                return await self.rpc(request, body, role, claims, segments[1])
            if len(segments) != 1:
                raise ApiError(404, "PGRST125", f"Invalid path specified in request URL")
            table = await self.table(segments[0])
            method = request.method
            if method in ("GET", "HEAD"):
                return await self.read(request, table, role, claims)
            if method == "POST":
                return await self.insert(request, body, table, role, claims)
            if method == "PATCH":
                return await self.update(request, body, table, role, claims)
            if method == "DELETE":
                return await self.delete(request, table, role, claims)
            raise ApiError(405, "PGRST117", f"Unsupported HTTP method: {method}")
        except (ApiError, ApiKeyError) as e:
            return e.response()

    async def root(self, request):
        cat = await self.db.refresh_catalog()
        paths = {"/": {}}
        for t in sorted(cat["tables"]):
            paths[f"/{t}"] = {}
        for f in sorted(cat["functions"]):
            paths[f"/rpc/{f}"] = {}
        return json_response({"swagger": "2.0", "info": {"title": "devstack", "version": "12.2"},
                              "basePath": "/", "paths": paths})

    async def _run(self, role, claims, fn, request, **kw):
        try:
            return await self.db.run(role, claims, fn, method=request.method, path=request.path, **kw)
        except psycopg2.Error as e:
            raise from_pg(e, role)

    # GET / HEAD ------------------------------------------------------------
    async def read(self, request, table, role, claims):
        cols = parse_select(table, request.query.get("select"))
        where, params = parse_filters(table, request.query)
        order = parse_order(table, request.query["order"]) if request.query.get("order") else sql.SQL("")
        lower, upper = parse_range(request)
        prefs = parse_prefer(request)
        count = prefs.get("count") in ("exact", "planned", "estimated")
        limit = sql.SQL("")
        page_params = []
        if upper is not None:
            limit = sql.SQL(" LIMIT %s")
            page_params.append(max(upper - lower + 1, 0))
        if lower:
            limit = limit + sql.SQL(" OFFSET %s")
            page_params.append(lower)
        total_sql = (sql.SQL("(SELECT count(*) FROM {}{})").format(table.ident(), where)
                     if count else sql.SQL("NULL::bigint"))
        query = sql.SQL(
            "SELECT {total}, count(_pgrst_t), coalesce(json_agg(_pgrst_t), '[]')::text "
            "FROM (SELECT {cols} FROM {table}{where}{order}{limit}) _pgrst_t").format(
            total=total_sql, cols=cols, table=table.ident(), where=where, order=order, limit=limit)
        all_params = (params if count else []) + params + page_params

        def run(cur):
            cur.execute(query, all_params)
            return cur.fetchone()

        total, n, body = await self._run(role, claims, run, request, read_only=True)
        headers = {"Content-Range": content_range(lower, n, total)}
        if count:
            headers["Preference-Applied"] = f"count={prefs['count']}"
        if total is not None and lower > total:
            err = ApiError(416, "PGRST103", "Requested range not satisfiable",
                           f"An offset of {lower} was requested, but there are only {total} rows.",
                           headers={"Content-Range": f"*/{total}"})
            return err.response()
        status = 206 if total is not None and n < total else 200
        ct = JSON_CT
        if wants_object(request):
            if n != 1:
                return singular_error(n).response()
            body = json.dumps(json.loads(body)[0], separators=(",", ":"))
            ct = OBJECT_CT + "; charset=utf-8"
        resp = json_response(None, status=status, headers=headers, content_type=ct)
        resp.body = body.encode("utf-8")  # aiohttp leaves it out of HEAD answers
        return resp

    # payloads --------------------------------------------------------------
    def _payload(self, request, body):
        ctype = request.headers.get("Content-Type", "application/json").split(";")[0].strip().lower()
        if ctype not in ("application/json", ""):
            raise ApiError(415, "PGRST107", f"The request's Content-Type '{ctype}' is not supported")
        try:
            return json.loads(body) if body and body.strip() else None
        except ValueError:
            raise ApiError(400, "PGRST102", "Empty or invalid json")

    def _columns(self, table, rows, request):
        if request.query.get("columns"):
            names = [_unquote_name(c) for c in request.query["columns"].split(",")]
        else:
            names = list(rows[0].keys()) if rows else []
            keyset = set(names)
            for r in rows[1:]:
                if set(r.keys()) != keyset:
                    raise ApiError(400, "PGRST102", "All object keys must match")
        for n in names:
            if n not in table.columns:
                raise ApiError(400, "PGRST204", f"Could not find the '{n}' column of '{table.name}' in the schema cache")
        return names

    def _returning(self, table, request, prefs):
        if prefs.get("return") != "representation":
            return None
        return parse_select(table, request.query.get("select"))

    def _mutation_response(self, request, prefs, n, body, status_with_body, created=False):
        count = prefs.get("count") in ("exact", "planned", "estimated")
        total = n if count else None
        if created:
            cr = f"*/{total if total is not None else '*'}"
        else:
            cr = content_range(0, n, total)
        headers = {"Content-Range": cr}
        pa = applied(prefs, ["return", "resolution", "count", "missing"])
        if pa:
            headers["Preference-Applied"] = pa
        if body is None:
            resp = json_response(None, status=201 if created else 204, headers=headers)
            resp.body = b""
            del resp.headers["Content-Type"]
            return resp
        ct = JSON_CT
        if wants_object(request):
            body = json.dumps(json.loads(body)[0], separators=(",", ":"))
            ct = OBJECT_CT + "; charset=utf-8"
        resp = json_response(None, status=status_with_body, headers=headers, content_type=ct)
        resp.body = body.encode("utf-8")
        return resp

    # POST -------------------------------------------------------------------
    async def insert(self, request, body, table, role, claims):
        doc = self._payload(request, body)
        if isinstance(doc, dict):
            rows = [doc]
        elif isinstance(doc, list) and all(isinstance(r, dict) for r in doc):
            rows = doc
        else:
            raise ApiError(400, "PGRST102", "Empty or invalid json")
        prefs = parse_prefer(request)
        names = self._columns(table, rows, request)
        returning = self._returning(table, request, prefs)
        resolution = prefs.get("resolution")
        conflict = sql.SQL("")
        if resolution in ("merge-duplicates", "ignore-duplicates"):
            if request.query.get("on_conflict"):
                keys = [_unquote_name(c) for c in request.query["on_conflict"].split(",")]
                if any(not k for k in keys):
                    raise parse_error("on_conflict parameter", request.query["on_conflict"], 1,
                                      "unexpected end of input expecting field name (* or [a..z0..9_$])")
            else:
                keys = table.pk
            target = sql.SQL(", ").join(table.column(k) for k in keys)
            if resolution == "ignore-duplicates" or not names:
                conflict = sql.SQL(" ON CONFLICT ({}) DO NOTHING").format(target)
            else:
                sets = sql.SQL(", ").join(sql.SQL("{0} = EXCLUDED.{0}").format(sql.Identifier(n)) for n in names)
                conflict = sql.SQL(" ON CONFLICT ({}) DO UPDATE SET {}").format(target, sets)
        if names:
            col_list = sql.SQL(", ").join(sql.Identifier(n) for n in names)
            insert = sql.SQL("INSERT INTO {t} AS _pgrst_ins ({cols}) SELECT {cols} FROM "
                             "json_populate_recordset(NULL::{t}, %s::json) _pgrst_body{conflict}").format(
                t=table.ident(), cols=col_list, conflict=conflict)
            params = [json.dumps(rows)]
            n_default = 0
        else:
            insert = sql.SQL("INSERT INTO {t} AS _pgrst_ins DEFAULT VALUES{conflict}").format(
                t=table.ident(), conflict=conflict)
            params = []
            n_default = len(rows)
        single = wants_object(request)

        def run(cur):
            if names or n_default:
                if returning is not None:
                    q = sql.SQL("WITH _pgrst_src AS ({ins} RETURNING _pgrst_ins.*) "
                                "SELECT count(_pgrst_t), coalesce(json_agg(_pgrst_t), '[]')::text "
                                "FROM (SELECT {cols} FROM _pgrst_src) _pgrst_t").format(ins=insert, cols=returning)
                    results = []
                    for _ in range(max(1, n_default) if not names else 1):
                        cur.execute(q, params)
                        results.append(cur.fetchone())
                    n = sum(r[0] for r in results)
                    out = [x for r in results for x in json.loads(r[1])]
                    body_out = json.dumps(out, separators=(",", ":"))
                else:
                    n = 0
                    for _ in range(max(1, n_default) if not names else 1):
                        cur.execute(insert, params)
                        n += cur.rowcount
                    body_out = None
            else:
                n, body_out = 0, ("[]" if returning is not None else None)
            if single and n != 1:
                raise singular_error(n)
            return n, body_out

        n, body_out = await self._run(role, claims, run, request)
        return self._mutation_response(request, prefs, n, body_out, 201, created=True)

    # PATCH ------------------------------------------------------------------
    async def update(self, request, body, table, role, claims):
        doc = self._payload(request, body)
        if not isinstance(doc, dict):
            raise ApiError(400, "PGRST102", "Empty or invalid json")
        prefs = parse_prefer(request)
        names = self._columns(table, [doc], request)
        returning = self._returning(table, request, prefs)
        where, params = parse_filters(table, request.query)
        single = wants_object(request)
        if not names:
            return self._mutation_response(request, prefs, 0, "[]" if returning is not None else None, 200)
        col_list = sql.SQL(", ").join(sql.Identifier(n) for n in names)
        setter = (sql.SQL("({cols}) = (SELECT {cols} FROM json_populate_record(NULL::{t}, %s::json))")
                  if len(names) > 1 else
                  sql.SQL("{cols} = (SELECT {cols} FROM json_populate_record(NULL::{t}, %s::json))"))
        update = sql.SQL("UPDATE {t} SET {setter}{where}").format(
            t=table.ident(), setter=setter.format(cols=col_list, t=table.ident()), where=where)
        all_params = [json.dumps(doc)] + params

        def run(cur):
            if returning is not None:
                cur.execute(sql.SQL("WITH _pgrst_src AS ({u} RETURNING *) "
                                    "SELECT count(_pgrst_t), coalesce(json_agg(_pgrst_t), '[]')::text "
                                    "FROM (SELECT {cols} FROM _pgrst_src) _pgrst_t").format(u=update, cols=returning),
                            all_params)
                n, out = cur.fetchone()
            else:
                cur.execute(update, all_params)
                n, out = cur.rowcount, None
            if single and n != 1:
                raise singular_error(n)
            return n, out

        n, out = await self._run(role, claims, run, request)
        return self._mutation_response(request, prefs, n, out, 200)

    # DELETE -----------------------------------------------------------------
    async def delete(self, request, table, role, claims):
        prefs = parse_prefer(request)
        returning = self._returning(table, request, prefs)
        where, params = parse_filters(table, request.query)
        single = wants_object(request)
        delete = sql.SQL("DELETE FROM {t}{where}").format(t=table.ident(), where=where)

        def run(cur):
            if returning is not None:
                cur.execute(sql.SQL("WITH _pgrst_src AS ({d} RETURNING *) "
                                    "SELECT count(_pgrst_t), coalesce(json_agg(_pgrst_t), '[]')::text "
                                    "FROM (SELECT {cols} FROM _pgrst_src) _pgrst_t").format(d=delete, cols=returning),
                            params)
                n, out = cur.fetchone()
            else:
                cur.execute(delete, params)
                n, out = cur.rowcount, None
            if single and n != 1:
                raise singular_error(n)
            return n, out

        n, out = await self._run(role, claims, run, request)
        return self._mutation_response(request, prefs, n, out, 200)

    # RPC --------------------------------------------------------------------
    async def rpc(self, request, body, role, claims, name):
        if request.method == "POST":
            doc = self._payload(request, body)
            if doc is None:
                doc = {}
            if not isinstance(doc, dict):
                raise ApiError(400, "PGRST102", "Empty or invalid json")
            read_only = False
        elif request.method in ("GET", "HEAD"):
            doc = {k: v for k, v in request.query.items()
                   if k not in RESERVED and k.split(".")[-1] not in RESERVED_EMBEDDABLE and k != "apikey"}
            read_only = True
        else:
            raise ApiError(405, "PGRST101", "Only GET, HEAD and POST are allowed for functions")
        cat = self.db.catalog
        if name not in cat["functions"]:
            cat = await self.db.refresh_catalog()
        keys = set(doc)
        chosen = None
        for f in cat["functions"].get(name, []):
            inputs = {n for n, _ in f["inputs"]}
            if keys <= inputs and set(f["required"]) <= keys:
                chosen = f
                break
        if chosen is None:
            args = ", ".join(sorted(keys))
            raise ApiError(404, "PGRST202", f"Could not find the function {SCHEMA}.{name}({args}) in the schema cache",
                           f"Searched for the function {SCHEMA}.{name} with parameter{'s' if len(keys) != 1 else ''} "
                           f"{args} or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."
                           if keys else f"Searched for the function {SCHEMA}.{name} without parameters, but no matches were found in the schema cache.",
                           _suggest(name, cat["functions"].keys(), f"Perhaps you meant to call the function {SCHEMA}.%s"))
        given = [(n, t) for n, t in chosen["inputs"] if n in keys]
        fn_ident = sql.Identifier(SCHEMA, name)
        if given:
            defs = sql.SQL(", ").join(sql.SQL("{} {}").format(sql.Identifier(n), sql.SQL(t)) for n, t in given)
            source = sql.SQL(" FROM json_to_record(%s::json) AS _pgrst_args({})").format(defs)
            call = sql.SQL("{}({})").format(fn_ident, sql.SQL(", ").join(
                sql.SQL("{} := {}").format(sql.Identifier(n), sql.Identifier("_pgrst_args", n)) for n, _ in given))
            params = [json.dumps({n: doc[n] for n, _ in given})]
        else:
            source = sql.SQL("")
            call = sql.SQL("{}()").format(fn_ident)
            params = []
        rettype = chosen["rettype"]

        if rettype == "void":
            query = sql.SQL("SELECT {}{}").format(call, source)
            kind = "void"
        elif chosen["retset"] or chosen["composite"]:
            lateral = (sql.SQL("{} CROSS JOIN LATERAL {} AS _pgrst_r").format(source, call) if given
                       else sql.SQL(" FROM {} AS _pgrst_r").format(call))
            query = sql.SQL("SELECT count(_pgrst_r), coalesce(json_agg(_pgrst_r), '[]')::text{}").format(lateral)
            kind = "set" if chosen["retset"] else "row"
        else:
            query = sql.SQL("SELECT to_json({})::text{}").format(call, source)
            kind = "scalar"

        def run(cur):
            cur.execute(query, params)
            return cur.fetchone()

        row = await self._run(role, claims, run, request, read_only=read_only)
        if kind == "void":
            resp = json_response(None, status=204)
            resp.body = b""
            del resp.headers["Content-Type"]
            return resp
        if kind == "scalar":
            resp = json_response(None)
            resp.body = (row[0] if row and row[0] is not None else "null").encode()
            return resp
        n, text = row
        if kind == "row":
            items = json.loads(text)
            resp = json_response(items[0] if items else None)
            return resp
        resp = json_response(None, headers={"Content-Range": content_range(0, n, None)})
        resp.body = text.encode()
        return resp
