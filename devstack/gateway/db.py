"""Database access for the gateway: a small connection pool driven from a
thread pool, so no query ever blocks the event loop, plus the catalog."""
import asyncio
import concurrent.futures
import json
import threading

import psycopg2
import psycopg2.extensions
import psycopg2.pool
from psycopg2 import sql

API_ROLES = ("anon", "authenticated", "service_role")
AUTH_ADMIN_ROLE = "supabase_auth_admin"
WORKERS = 8


class Database:
    def __init__(self, dsn_kwargs):
        self._pool = psycopg2.pool.ThreadedConnectionPool(1, WORKERS + 2, **dsn_kwargs)
        self._executor = concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS, thread_name_prefix="db")
        self.catalog = None
        self._catalog_lock = threading.Lock()

    def close(self):
        self._executor.shutdown(wait=False, cancel_futures=True)
        self._pool.closeall()

    def _run(self, role, claims, fn, read_only=False, method="GET", path="/"):
        conn = self._pool.getconn()
        broken = False
        try:
            if conn.closed:
                raise psycopg2.InterfaceError("connection closed")
            with conn.cursor() as cur:
                if read_only:
                    cur.execute("SET TRANSACTION READ ONLY")
                cur.execute(sql.SQL("SET LOCAL ROLE {}").format(sql.Identifier(role)))
                cur.execute(
                    "SELECT set_config('request.jwt.claims', %s, true),"
                    " set_config('request.method', %s, true),"
                    " set_config('request.path', %s, true)",
                    (json.dumps(claims or {}), method, path))
                result = fn(cur)
            conn.commit()
            return result
        except (psycopg2.OperationalError, psycopg2.InterfaceError):
            broken = True
            raise
        except BaseException:
            try:
                conn.rollback()
            except psycopg2.Error:
                broken = True
            raise
        finally:
            self._pool.putconn(conn, close=broken or conn.closed != 0)

    async def run(self, role, claims, fn, **kw):
        """Run fn(cursor) in one transaction as `role` with the caller's claims."""
        if role not in API_ROLES and role != AUTH_ADMIN_ROLE:
            raise ValueError(f"role {role!r} is not an API role")
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._executor, lambda: self._run(role, claims, fn, **kw))

    # catalog -----------------------------------------------------------------
    def _load_catalog(self):
        conn = self._pool.getconn()
        try:
            with conn.cursor() as cur:
                cur.execute("""
                    SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod),
                           a.attnotnull, a.atthasdef, a.attgenerated <> '', a.attnum
                    FROM pg_class c
                    JOIN pg_namespace n ON n.oid = c.relnamespace
                    JOIN pg_attribute a ON a.attrelid = c.oid
                    WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'm', 'p', 'f')
                      AND a.attnum > 0 AND NOT a.attisdropped
                    ORDER BY c.relname, a.attnum""")
                tables = {}
                for rel, col, typ, notnull, hasdef, generated, _ in cur.fetchall():
                    t = tables.setdefault(rel, {"columns": {}, "order": [], "pk": [], "unique": []})
                    t["columns"][col] = {"type": typ, "notnull": notnull, "default": hasdef,
                                         "generated": generated}
                    t["order"].append(col)
                cur.execute("""
                    SELECT c.relname, con.contype,
                           array(SELECT a.attname FROM unnest(con.conkey) WITH ORDINALITY k(n, i)
                                 JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.n
                                 ORDER BY k.i)
                    FROM pg_constraint con
                    JOIN pg_class c ON c.oid = con.conrelid
                    JOIN pg_namespace n ON n.oid = c.relnamespace
                    WHERE n.nspname = 'public' AND con.contype IN ('p', 'u')""")
                for rel, kind, cols in cur.fetchall():
                    if rel in tables:
                        if kind == "p":
                            tables[rel]["pk"] = list(cols)
                        tables[rel]["unique"].append(list(cols))
                cur.execute("""
                    SELECT p.oid, p.proname, p.proretset, p.prorettype::regtype::text,
                           t.typtype, coalesce(p.proargnames, '{}'), coalesce(p.proargmodes::text[], '{}'),
                           array(SELECT format_type(x, NULL) FROM unnest(p.proallargtypes) x),
                           array(SELECT format_type(x, NULL) FROM unnest(p.proargtypes::oid[]) x),
                           p.pronargdefaults, p.provolatile
                    FROM pg_proc p
                    JOIN pg_namespace n ON n.oid = p.pronamespace
                    JOIN pg_type t ON t.oid = p.prorettype
                    WHERE n.nspname = 'public' AND p.prokind = 'f'""")
                functions = {}
                for (oid, name, retset, rettype, typtype, argnames, argmodes, alltypes, intypes,
                     ndefaults, volatility) in cur.fetchall():
                    modes = list(argmodes) or ["i"] * len(intypes)
                    types = list(alltypes) if alltypes else list(intypes)
                    names = list(argnames) + [""] * (len(types) - len(argnames))
                    inputs, outputs = [], []
                    for nm, md, ty in zip(names, modes, types):
                        if md in ("i", "b", "v"):
                            inputs.append((nm, ty))
                        if md in ("o", "b", "t"):
                            outputs.append(nm)
                    required = len(inputs) - ndefaults
                    functions.setdefault(name, []).append({
                        "name": name, "inputs": inputs, "required": [n for n, _ in inputs[:required]],
                        "outputs": outputs, "retset": retset, "rettype": rettype,
                        "composite": typtype == "c" or rettype == "record",
                        "volatile": volatility == "v"})
            conn.rollback()
            return {"tables": tables, "functions": functions}
        finally:
            self._pool.putconn(conn)

    async def refresh_catalog(self):
        loop = asyncio.get_running_loop()
        cat = await loop.run_in_executor(self._executor, self._load_catalog)
        self.catalog = cat
        return cat

    async def ping(self):
        def q():
            conn = self._pool.getconn()
            broken = False
            try:
                with conn.cursor() as cur:
                    cur.execute("SELECT 1")
                conn.rollback()
                return True
            except psycopg2.Error:
                broken = True
                return False
            finally:
                self._pool.putconn(conn, close=broken)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._executor, q)
