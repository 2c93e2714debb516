"""A GoTrue-compatible slice of the hosted auth service below /auth/v1/."""
import datetime
import json
import re
import secrets
import time
import uuid

import jwt
import psycopg2
from aiohttp import web

from .common import JSON_CT, json_response
from .db import AUTH_ADMIN_ROLE
from .pgrest import ApiKeyError, bearer, check_apikey, refuse_opaque_bearer, ApiError
from .user_cache import UserCache

ACCESS_TTL = 3600
EMAIL_RE = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")

USER_COLUMNS = """
  u.id::text, u.aud, u.role, u.email, u.phone, u.email_confirmed_at, u.last_sign_in_at,
  u.raw_app_meta_data, u.raw_user_meta_data, u.created_at, u.updated_at, u.is_anonymous
"""


class AuthError(Exception):
    def __init__(self, status, error_code, msg):
        super().__init__(msg)
        self.status = status
        self.body = {"code": status, "error_code": error_code, "msg": msg}

    def response(self):
        return json_response(self.body, status=self.status)


def _ts(value):
    if value is None:
        return None
    return value.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def user_json(row):
    (uid, aud, role, email, phone, confirmed, last_sign_in, app_meta, user_meta,
     created, updated, anonymous) = row
    identities = []
    if email:
        identities.append({
            "identity_id": str(uuid.uuid5(uuid.NAMESPACE_URL, "identity:" + uid)),
            "id": uid, "user_id": uid,
            "identity_data": {"email": email, "email_verified": confirmed is not None,
                              "phone_verified": False, "sub": uid},
            "provider": "email", "last_sign_in_at": _ts(last_sign_in or created),
            "created_at": _ts(created), "updated_at": _ts(updated), "email": email})
    return {
        "id": uid, "aud": aud, "role": role, "email": email or "",
        "email_confirmed_at": _ts(confirmed), "phone": phone or "",
        "confirmed_at": _ts(confirmed), "last_sign_in_at": _ts(last_sign_in),
        "app_metadata": app_meta or {}, "user_metadata": user_meta or {},
        "identities": identities, "created_at": _ts(created), "updated_at": _ts(updated),
        "is_anonymous": bool(anonymous),
    }


_MISSING = object()


def _json_bytes(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _user_answer(body, alive):
    if body is None:
        raise AuthError(403, "user_not_found", "User from sub claim in JWT does not exist")
    if not alive:
        raise AuthError(403, "session_not_found", "Session from session_id claim in JWT does not exist")
    resp = web.Response(status=200, body=body)
    resp.headers["Content-Type"] = JSON_CT
    return resp


class Auth:
    def __init__(self, db, cfg, issuer):
        self.db = db
        self.cfg = cfg
        self.issuer = issuer
        self.user_cache = UserCache(cfg["db"]) if "db" in cfg else None

    async def _sql(self, fn):
        return await self.db.run(AUTH_ADMIN_ROLE, {}, fn)

    # tokens -------------------------------------------------------------------
    def _verify(self, token):
        try:
            found = self.cfg["keys"].verify_key_for(token, ["HS256"])
        except jwt.PyJWTError:
            raise AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is malformed: could not JSON decode header")
        if found is None:
            alg = jwt.get_unverified_header(token).get("alg")
            raise AuthError(403, "bad_jwt", f"invalid JWT: unable to parse or verify signature, token is unverifiable: signing method {alg} is invalid")
        key, algs = found
        try:
            return jwt.decode(token, key, algorithms=algs,
                              options={"verify_aud": False, "require": []})
        except jwt.ExpiredSignatureError:
            raise AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired")
        except jwt.ImmatureSignatureError:
            raise AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token has invalid claims: token is not valid yet")
        except jwt.InvalidSignatureError:
            raise AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token signature is invalid: signature is invalid")
        except jwt.PyJWTError as e:
            raise AuthError(403, "bad_jwt", f"invalid JWT: unable to parse or verify signature, {e}")

    def _require_bearer(self, request):
        token = bearer(request)
        if not token:
            raise AuthError(401, "no_authorization", "This endpoint requires a Bearer token")
        return token

    def _require_admin(self, request):
        if bearer(request) is None and self.cfg["keys"].opaque_role(request.headers.get("apikey", "")) == "service_role":
            return
        claims = self._verify(self._require_bearer(request))
        if claims.get("role") not in ("service_role", "supabase_admin"):
            raise AuthError(403, "not_admin", "User not allowed")

    def _access_token(self, user, session_id, method):
        now = int(time.time())
        claims = {
            "iss": self.issuer, "sub": user["id"], "aud": "authenticated", "exp": now + ACCESS_TTL,
            "iat": now, "email": user["email"], "phone": user["phone"],
            "app_metadata": user["app_metadata"], "user_metadata": user["user_metadata"],
            "role": user["role"], "aal": "aal1", "amr": [{"method": method, "timestamp": now}],
            "session_id": session_id, "is_anonymous": False,
        }
        return self.cfg["keys"].sign_access_token(claims), now + ACCESS_TTL

    async def _new_session(self, uid, method):
        refresh = secrets.token_urlsafe(24)

        def run(cur):
            cur.execute("INSERT INTO auth.sessions (user_id) VALUES (%s) RETURNING id::text", (uid,))
            sid = cur.fetchone()[0]
            cur.execute("INSERT INTO auth.refresh_tokens (token, session_id) VALUES (%s, %s)", (refresh, sid))
            cur.execute("UPDATE auth.users SET last_sign_in_at = now() WHERE id = %s", (uid,))
            cur.execute(f"SELECT {USER_COLUMNS} FROM auth.users u WHERE u.id = %s", (uid,))
            return sid, cur.fetchone()

        sid, row = await self._sql(run)
        user = user_json(row)
        access, expires_at = self._access_token(user, sid, method)
        return {"access_token": access, "token_type": "bearer", "expires_in": ACCESS_TTL,
                "expires_at": expires_at, "refresh_token": refresh, "user": user}

    # handlers -----------------------------------------------------------------
    async def handle(self, request, body):
        try:
            path = request.match_info.get("tail", "").strip("/")
            method = request.method
            if path == ".well-known/jwks.json" and method == "GET":
                return self.jwks()
            check_apikey(request, self.cfg)
            refuse_opaque_bearer(bearer(request))
            doc = None
            if method in ("POST", "PUT"):
                try:
                    doc = json.loads(body) if body else {}
                except ValueError:
                    raise AuthError(400, "bad_json", "Could not parse request body as JSON")
                if not isinstance(doc, dict):
                    raise AuthError(400, "bad_json", "Could not parse request body as JSON")
            if path == "user" and method == "GET":
                return await self.get_user(request)
            if path == "token" and method == "POST":
                return await self.token(request, doc)
            if path == "signup" and method == "POST":
                return await self.signup(doc)
            if path == "logout" and method == "POST":
                return await self.logout(request)
            if path == "health" and method == "GET":
                return json_response({"version": "devstack", "name": "GoTrue", "description": "devstack auth"})
            if path == "admin/users" and method == "POST":
                self._require_admin(request)
                return await self.admin_create(doc)
            if path == "admin/users" and method == "GET":
                self._require_admin(request)
                return await self.admin_list()
            m = re.fullmatch(r"admin/users/([^/]+)", path)
            if m and method in ("GET", "DELETE"):
                self._require_admin(request)
                return await self.admin_one(m.group(1), method)
            raise AuthError(404, "not_found", "Not Found")
        except (AuthError, ApiKeyError, ApiError) as e:
            return e.response()

    def jwks(self):
        """The public signing keys; no apikey needed."""
        return json_response(self.cfg["keys"].jwks(), headers={"Cache-Control": "public, max-age=600"})

    async def get_user(self, request):
        claims = self._verify(self._require_bearer(request))
        sub = claims.get("sub")
        if not sub:
            raise AuthError(403, "bad_jwt", "invalid claim: missing sub claim")
        try:
            uid = str(uuid.UUID(str(sub)))
        except ValueError:
            raise AuthError(400, "bad_jwt", "invalid claim: sub claim must be a UUID")
        session_id = claims.get("session_id")
        # Only a canonical session id can be matched against the change announcements.
        session_key = None
        if session_id:
            try:
                session_key = (str(uuid.UUID(str(session_id))), uid)
            except ValueError:
                pass

        cache = self.user_cache
        live = cache is not None and cache.live()
        if live:
            body = cache.users.get(uid, _MISSING)
            if body is None or (body is not _MISSING and not session_id):
                return _user_answer(body, True)
            if body is not _MISSING and session_key:
                alive = cache.sessions.get(session_key)
                if alive is not None:
                    return _user_answer(body, alive)
            generation = cache.generation

        def run(cur):
            cur.execute(f"SELECT {USER_COLUMNS} FROM auth.users u WHERE u.id = %s", (uid,))
            row = cur.fetchone()
            alive = True
            if row and session_id:
                try:
                    cur.execute("SELECT 1 FROM auth.sessions WHERE id = %s::uuid AND user_id = %s",
                                (str(session_id), uid))
                    alive = cur.fetchone() is not None
                except psycopg2.DataError:
                    alive = False
            return row, alive

        row, alive = await self._sql(run)
        body = None if row is None else _json_bytes(user_json(row))
        # Kept only if no change was announced while the rows were read; one
        # announced later removes them again.
        if live and cache.live() and cache.generation == generation:
            cache.put_user(uid, body)
            if row is not None and session_key:
                cache.put_session(session_key, alive)
        return _user_answer(body, alive)

    async def token(self, request, doc):
        grant = request.query.get("grant_type")
        if grant == "password":
            email = str(doc.get("email") or "").strip().lower()
            password = doc.get("password")
            if not email or not isinstance(password, str) or not password:
                raise AuthError(400, "validation_failed", "missing email or phone")

            def run(cur):
                cur.execute("SELECT id::text FROM auth.users WHERE lower(email) = %s AND encrypted_password IS NOT NULL"
                            " AND encrypted_password = extensions.crypt(%s, encrypted_password)"
                            " AND (banned_until IS NULL OR banned_until < now())", (email, password))
                r = cur.fetchone()
                return r[0] if r else None

            uid = await self._sql(run)
            if uid is None:
                raise AuthError(400, "invalid_credentials", "Invalid login credentials")
            return json_response(await self._new_session(uid, "password"))
        if grant == "refresh_token":
            token = doc.get("refresh_token")
            if not isinstance(token, str) or not token:
                raise AuthError(400, "validation_failed", "refresh_token required")

            def run(cur):
                cur.execute("UPDATE auth.refresh_tokens r SET revoked = true FROM auth.sessions s"
                            " WHERE r.token = %s AND NOT r.revoked AND s.id = r.session_id"
                            " RETURNING s.user_id::text, s.id::text", (token,))
                return cur.fetchone()

            found = await self._sql(run)
            if not found:
                raise AuthError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found")
            uid, sid = found
            refresh = secrets.token_urlsafe(24)

            def run2(cur):
                cur.execute("INSERT INTO auth.refresh_tokens (token, session_id) VALUES (%s, %s)", (refresh, sid))
                cur.execute(f"SELECT {USER_COLUMNS} FROM auth.users u WHERE u.id = %s", (uid,))
                return cur.fetchone()

            user = user_json(await self._sql(run2))
            access, expires_at = self._access_token(user, sid, "token_refresh")
            return json_response({"access_token": access, "token_type": "bearer", "expires_in": ACCESS_TTL,
                                  "expires_at": expires_at, "refresh_token": refresh, "user": user})
        raise AuthError(400, "validation_failed", "unsupported_grant_type")

    async def _create_user(self, doc, confirm):
        email = doc.get("email")
        password = doc.get("password")
        if email is not None and (not isinstance(email, str) or not EMAIL_RE.match(email.strip())):
            raise AuthError(400, "validation_failed", "Unable to validate email address: invalid format")
        if password is not None and (not isinstance(password, str) or len(password) < 6):
            raise AuthError(422, "weak_password", "Password should be at least 6 characters.")
        user_meta = doc.get("user_metadata", doc.get("data")) or {}
        app_meta = {"provider": "email", "providers": ["email"]}
        if isinstance(doc.get("app_metadata"), dict):
            app_meta.update(doc["app_metadata"])
        if not isinstance(user_meta, dict):
            raise AuthError(400, "validation_failed", "user_metadata must be an object")
        uid = doc.get("id")
        if uid is not None:
            try:
                uid = str(uuid.UUID(str(uid)))
            except ValueError:
                raise AuthError(400, "validation_failed", "id must be a UUID")
        email = email.strip().lower() if isinstance(email, str) else None

        def run(cur):
            cur.execute(
                "INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at, phone,"
                " raw_app_meta_data, raw_user_meta_data)"
                " VALUES (coalesce(%s::uuid, gen_random_uuid()), %s,"
                " CASE WHEN %s::text IS NULL THEN NULL ELSE extensions.crypt(%s, extensions.gen_salt('bf', 6)) END,"
                " CASE WHEN %s THEN now() END, %s, %s::jsonb, %s::jsonb)"
                f" RETURNING {USER_COLUMNS.replace('u.', '')}",
                (uid, email, password, password, confirm, doc.get("phone"), json.dumps(app_meta),
                 json.dumps(user_meta)))
            return cur.fetchone()

        try:
            return await self._sql(run)
        except psycopg2.IntegrityError as e:
            if e.pgcode == "23505":
                return None
            raise

    async def signup(self, doc):
        if not doc.get("email") or not doc.get("password"):
            raise AuthError(400, "validation_failed", "Signup requires a valid password")
        row = await self._create_user(doc, confirm=True)
        if row is None:
            raise AuthError(422, "user_already_exists", "User already registered")
        return json_response(await self._new_session(row[0], "password"))

    async def logout(self, request):
        claims = self._verify(self._require_bearer(request))
        sid = claims.get("session_id")
        if sid:
            def run(cur):
                try:
                    cur.execute("DELETE FROM auth.sessions WHERE id = %s::uuid", (str(sid),))
                except psycopg2.DataError:
                    pass
            await self._sql(run)
        resp = json_response(None, status=204)
        resp.body = b""
        del resp.headers["Content-Type"]
        return resp

    async def admin_create(self, doc):
        row = await self._create_user(doc, confirm=bool(doc.get("email_confirm", False)))
        if row is None:
            raise AuthError(422, "email_exists", "A user with this email address has already been registered")
        return json_response(user_json(row))

    async def admin_list(self):
        def run(cur):
            cur.execute(f"SELECT {USER_COLUMNS} FROM auth.users u ORDER BY u.created_at, u.id")
            return cur.fetchall()
        rows = await self._sql(run)
        return json_response({"users": [user_json(r) for r in rows], "aud": "authenticated"})

    async def admin_one(self, uid, method):
        try:
            uid = str(uuid.UUID(uid))
        except ValueError:
            raise AuthError(404, "user_not_found", "User not found")

        def run(cur):
            cur.execute(f"SELECT {USER_COLUMNS} FROM auth.users u WHERE u.id = %s", (uid,))
            row = cur.fetchone()
            if row and method == "DELETE":
                cur.execute("DELETE FROM auth.users WHERE id = %s", (uid,))
            return row

        row = await self._sql(run)
        if row is None:
            raise AuthError(404, "user_not_found", "User not found")
        return json_response(user_json(row) if method == "GET" else {})
