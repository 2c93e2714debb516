"""up, down and status of the whole stack."""
import importlib.util
import json
import os
import shutil
import signal
import sys

from . import cluster, postgres, procs, project_keys, redis
from .util import Failure, env_lines, log, ports, random_hex, read_env_file, write_private
from .wait import health_ok, http_get, http_ok, wait_until

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(HERE)
# PostgreSQL, gateway, fakes, control, object store (Redis is +5, the balancer +6...)
PG, GATEWAY, FAKES, CONTROL, S3 = range(5)
S3_BUCKET, S3_REGION = "tarnwick-photos", "us-east-1"
# bounds against a hang; a service that exits is noticed at once
START_TIMEOUT = 60
PROVIDER_KEYS = {"gemini_api_key": "devstack-gemini-key", "openai_api_key": "devstack-openai-key",
                 "openrouter_api_key": "devstack-openrouter-key"}


def down(state):
    """Stops everything of the stack in state (idempotent, also for a folder that never held one)."""
    if not os.path.isdir(state):
        return
    state = os.path.abspath(state)
    cluster.down(state)
    redis.stop(state)
    procs.stop(os.path.join(state, "gateway.pid"))
    procs.stop(os.path.join(state, "s3.pid"))
    postgres.stop(state)


def purge(state):
    if os.path.isdir(state):
        postgres.remove_cluster(state)
        shutil.rmtree(state, ignore_errors=True)


def _python_module(module, config, state, logname, pid_name):
    """Starts one of devstack's Python services (python3 -m MODULE CONFIG.json)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    return procs.start([procs.PY, "-m", module, config], os.path.join(state, pid_name),
                       stdout=os.path.join(state, logname), stderr="stdout", env=env)


def _write_json(path, doc):
    write_private(path, json.dumps(doc, indent=1))


def _check_prerequisites():
    postgres.check_installed()
    if any(importlib.util.find_spec(m) is None for m in ("aiohttp", "psycopg2", "jwt", "botocore")):
        raise Failure("python3-aiohttp, python3-psycopg2, python3-jwt and python3-botocore are needed "
                      "(run scripts/install-deps)")


def up(state, seed=False, keep=False, keep_keys=False, legacy_keys=False, instances=0):
    _check_prerequisites()
    os.makedirs(state, exist_ok=True)
    state = os.path.abspath(state)
    down(state)
    try:
        os.remove(os.path.join(state, "env"))
    except FileNotFoundError:
        pass
    # a start that fails half way (or is interrupted) leaves nothing running
    previous = signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        _up(state, seed, keep, keep_keys, "legacy" if legacy_keys else "new", instances)
    except BaseException:
        down(state)
        raise
    finally:
        signal.signal(signal.SIGTERM, previous)


def _up(state, seed, keep, keep_keys, key_mode, instances):
    pg_port, gw_port, fk_port, ct_port, s3_port = ports([PG, GATEWAY, FAKES, CONTROL, S3])
    fresh = not (keep and os.path.isfile(os.path.join(postgres.data_dir(state), "PG_VERSION"))
                 and os.path.isfile(os.path.join(state, "secrets.json")))
    secrets, dsn = _database(state, fresh, seed, keep_keys, pg_port)
    keys = {"jwt_secret": secrets["jwt_secret"], "signing_key_file": os.path.join(state, "signing-key.pem")}
    keys["anon_key"], keys["service_key"] = project_keys.api_keys(secrets["jwt_secret"])
    # the new kind, kept with --keep or --keep-keys like the secret
    keys.update(project_keys.new_keys(state, reuse=keep or keep_keys))

    urls = {"gateway": f"http://127.0.0.1:{gw_port}", "fakes": f"http://127.0.0.1:{fk_port}",
            "control": f"http://127.0.0.1:{ct_port}", "s3": f"http://127.0.0.1:{s3_port}"}
    _gateway(state, key_mode, keys, {"gateway_port": gw_port, "fakes_port": fk_port, "control_port": ct_port},
             {"host": "127.0.0.1", "port": pg_port, "dbname": "postgres", "user": "authenticator",
              "password": secrets["authenticator_password"]}, urls["control"])
    s3 = _object_store(state, fresh, s3_port, urls["s3"])
    redis_url = redis.up(state, fresh)

    env = _settings(state, key_mode, keys, urls, dsn, pg_port, s3, redis_url)
    # written whole, then renamed: a reader never sees half a file
    write_private(os.path.join(state, "env.tmp"), env_lines(env))
    os.replace(os.path.join(state, "env.tmp"), os.path.join(state, "env"))
    if instances > 0:
        cluster.up(state, instances, ROOT)
    log(f"up ({key_mode} keys): gateway {urls['gateway']}, fakes {urls['fakes']}, control {urls['control']}, "
        f"object store {urls['s3']}, PostgreSQL 127.0.0.1:{pg_port} (env in {state}/env)")


def _database(state, fresh, seed, keep_keys, port):
    """PostgreSQL started, from a new cluster with the schema (and the demo data) unless
    the existing one is kept; returns the secrets and the superuser's DSN."""
    if fresh:
        postgres.prepare(state)
    secrets = project_keys.database_secrets(state, fresh, keep_keys)
    if fresh:
        postgres.initdb(state, secrets["superuser_password"])
    postgres.start(state, port)
    dsn = f"postgresql://postgres:{secrets['superuser_password']}@127.0.0.1:{port}/postgres"
    if fresh:
        postgres.load_schema(state, port, secrets["superuser_password"], secrets["authenticator_password"])
        if seed:
            postgres.seed(state, dsn)
    return secrets, dsn


def _gateway(state, key_mode, keys, listen_ports, db, control_url):
    """The gateway, the fakes and the control API: one process, configured by gateway.json."""
    config = os.path.join(state, "gateway.json")
    _write_json(config, {
        **listen_ports,
        "db": db,
        "jwt_secret": keys["jwt_secret"],
        "anon_key": keys["anon_key"],
        "service_key": keys["service_key"],
        "key_mode": key_mode,
        "publishable_key": keys["publishable_key"],
        "secret_key": keys["secret_key"],
        "signing_kid": keys["signing_kid"],
        "signing_key_file": keys["signing_key_file"],
        **PROVIDER_KEYS,
    })
    pid = _python_module("gateway", config, state, "gateway.log", "gateway.pid")
    wait_until(lambda: health_ok(control_url + "/health"), START_TIMEOUT, pid=pid,
               log=os.path.join(state, "gateway.log"),
               exited="the gateway exited during start-up", timed_out="the gateway did not answer")


def _object_store(state, fresh, port, url):
    """The S3-compatible object store, configured by s3.json: new keys at every start; the
    objects are kept with --keep like the rows that point at them."""
    s3 = {"port": port, "access_key": "devstack-" + random_hex(6), "secret_key": random_hex(24),
          "bucket": S3_BUCKET, "region": S3_REGION, "data_dir": os.path.join(state, "s3")}
    if fresh:
        shutil.rmtree(s3["data_dir"], ignore_errors=True)
    os.makedirs(s3["data_dir"], exist_ok=True)
    config = os.path.join(state, "s3.json")
    _write_json(config, s3)
    pid = _python_module("gateway.s3", config, state, "s3.log", "s3.pid")
    wait_until(lambda: http_ok(url + "/"), START_TIMEOUT, pid=pid, log=os.path.join(state, "s3.log"),
               exited="the object store exited during start-up", timed_out="the object store did not answer")
    return s3


def _settings(state, key_mode, keys, urls, dsn, pg_port, s3, redis_url):
    """The lines of STATE_DIR/env, in their documented order."""
    # The server's own settings name the mode's keys; the other kind is there too, under
    # names the server does not read.
    if key_mode == "new":
        key_lines = {"SUPABASE_PUBLISHABLE_KEY": keys["publishable_key"], "SUPABASE_SECRET_KEY": keys["secret_key"],
                     "DEVSTACK_KEY_MODE": "new", "DEVSTACK_SIGNING_KEY_FILE": keys["signing_key_file"],
                     "DEVSTACK_SIGNING_KID": keys["signing_kid"], "DEVSTACK_LEGACY_ANON_KEY": keys["anon_key"],
                     "DEVSTACK_LEGACY_SERVICE_ROLE_KEY": keys["service_key"],
                     "DEVSTACK_LEGACY_JWT_SECRET": keys["jwt_secret"]}
    else:
        key_lines = {"SUPABASE_ANON_KEY": keys["anon_key"], "SUPABASE_SERVICE_ROLE_KEY": keys["service_key"],
                     "SUPABASE_JWT_SECRET": keys["jwt_secret"], "DEVSTACK_KEY_MODE": "legacy"}
    fk = urls["fakes"]
    return {
        "SUPABASE_URL": urls["gateway"],
        **key_lines,
        "DEVSTACK_PG_DSN": dsn,
        "DEVSTACK_PG_PORT": pg_port,
        "DEVSTACK_GATEWAY_URL": urls["gateway"],
        "DEVSTACK_FAKES_URL": fk,
        "DEVSTACK_CONTROL_URL": urls["control"],
        "DEVSTACK_STATE_DIR": state,
        "NHTSA_BASE_URL": f"{fk}/nhtsa/api/vehicles/decodevin",
        "GEMINI_BASE_URL": f"{fk}/gemini",
        "OPENAI_BASE_URL": f"{fk}/openai",
        "OPENROUTER_BASE_URL": f"{fk}/openrouter/api/v1",
        "DEVSTACK_GEMINI_API_KEY": PROVIDER_KEYS["gemini_api_key"],
        "DEVSTACK_OPENAI_API_KEY": PROVIDER_KEYS["openai_api_key"],
        "DEVSTACK_OPENROUTER_API_KEY": PROVIDER_KEYS["openrouter_api_key"],
        "MINIO_ENDPOINT": f"127.0.0.1:{s3['port']}",
        "MINIO_ACCESS_KEY": s3["access_key"],
        "MINIO_SECRET_KEY": s3["secret_key"],
        "MINIO_BUCKET": S3_BUCKET,
        "MINIO_REGION": S3_REGION,
        "MINIO_USE_SSL": "false",
        "DEVSTACK_S3_URL": urls["s3"],
        "REDIS_URL": redis_url,
    }


def status(state):
    """Prints the health of the control API (and the object store) as JSON; True when all answer."""
    env_file = os.path.join(state, "env")
    if not os.path.isfile(env_file):
        raise Failure(f"no env in {state}")
    env = read_env_file(env_file)
    got = http_get(env.get("DEVSTACK_CONTROL_URL", "") + "/health")
    try:
        d = json.loads(got[1]) if got else {"ok": False}
    except ValueError:
        d = {"ok": False}
    s3_url = env.get("DEVSTACK_S3_URL", "")
    if s3_url:
        d["s3"] = http_ok(s3_url + "/")
        d["ok"] = bool(d.get("ok")) and d["s3"]
    print(json.dumps(d))
    return bool(d.get("ok"))
