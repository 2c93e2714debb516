"""The rows the user check reads, cached by id and kept exact by the database's
own change announcements (triggers on auth.users and auth.sessions notify the
channel auth_changes), so any writer, SQL included, invalidates them."""
import asyncio
import logging

import psycopg2
import psycopg2.extensions

CHANNEL = "auth_changes"
LIMIT = 50000  # entries per map; past it the map starts over

log = logging.getLogger("gateway.user_cache")


class UserCache:
    def __init__(self, dsn_kwargs):
        self._dsn = dsn_kwargs
        self._conn = None
        self._started = False
        self.users = {}      # user id -> answer body (bytes), or None when there is no such user
        self.sessions = {}   # (session id, user id) -> alive
        self.generation = 0  # counts the announcements applied

    def live(self):
        """True while the cache can be trusted: listening, with every announcement so far applied."""
        if not self._started:
            self._started = True
            self._listen()
        if self._conn is None:
            return False
        return self._drain()

    def _listen(self):
        try:
            conn = psycopg2.connect(**self._dsn)
            conn.set_isolation_level(psycopg2.extensions.ISOLATION_LEVEL_AUTOCOMMIT)
            with conn.cursor() as cur:
                cur.execute(f"LISTEN {CHANNEL}")
            asyncio.get_running_loop().add_reader(conn.fileno(), self._drain)
            self._conn = conn
        except (psycopg2.Error, OSError) as e:
            log.warning("user cache off: %s", e)
            self._conn = None

    def _drain(self):
        """Applies the announcements that have arrived; False (and the cache off) if the listener broke."""
        conn = self._conn
        if conn is None:
            return False
        try:
            conn.poll()
        except (psycopg2.Error, OSError) as e:
            log.warning("user cache off: %s", e)
            self._stop()
            return False
        while conn.notifies:
            self._forget(conn.notifies.pop(0).payload)
        return True

    def _stop(self):
        try:
            asyncio.get_running_loop().remove_reader(self._conn.fileno())
        except (ValueError, OSError, RuntimeError):
            pass
        try:
            self._conn.close()
        except psycopg2.Error:
            pass
        self._conn = None
        self.generation += 1
        self.users.clear()
        self.sessions.clear()

    def _forget(self, payload):
        self.generation += 1
        if payload.startswith("u:"):
            self.users.pop(payload[2:], None)
            uid = payload[2:]
            for key in [k for k in self.sessions if k[1] == uid]:
                del self.sessions[key]
        elif payload.startswith("s:"):
            sid = payload[2:]
            for key in [k for k in self.sessions if k[0] == sid]:
                del self.sessions[key]
        else:
            self.users.clear()
            self.sessions.clear()

    def put_user(self, uid, body):
        if len(self.users) >= LIMIT:
            self.users.clear()
        self.users[uid] = body

    def put_session(self, key, alive):
        if len(self.sessions) >= LIMIT:
            self.sessions.clear()
        self.sessions[key] = alive
