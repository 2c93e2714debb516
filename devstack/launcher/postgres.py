"""PostgreSQL 15 from Debian's binaries, a cluster of its own under STATE_DIR/pg."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from . import procs
from .util import Failure, show_tail, write_private

PGBIN = os.environ.get("DEVSTACK_PGBIN", "/usr/lib/postgresql/15/bin")
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def root(state):
    """Paths handed to postgres are resolved: it may not be able to walk STATE_DIR."""
    return os.path.realpath(os.path.join(state, "pg"))


def data_dir(state):
    return os.path.join(root(state), "data")


def check_installed():
    if not os.access(os.path.join(PGBIN, "postgres"), os.X_OK):
        raise Failure(f"PostgreSQL 15 not found in {PGBIN} (run scripts/install-deps)")


def remove_cluster(state):
    """Deletes STATE_DIR/pg, and the folder under /tmp it may link to."""
    pg = os.path.join(state, "pg")
    if os.path.islink(pg):
        shutil.rmtree(os.readlink(pg), ignore_errors=True)
        os.remove(pg)
    shutil.rmtree(pg, ignore_errors=True)


def _pg_can_write(path):
    if os.geteuid() != 0:
        return os.access(path, os.W_OK)
    return subprocess.run(procs.as_pg(["test", "-w", path + "/"]), stderr=subprocess.DEVNULL).returncode == 0


def prepare(state):
    """An empty cluster folder the postgres user can reach. A state folder under a private
    parent (mode 0700, as pytest makes them) is not reachable, so the cluster then lives in a
    folder of its own under /tmp that STATE_DIR/pg points to."""
    owner = procs.pg_owner()
    try:
        os.chmod(state, os.stat(state).st_mode | 0o001)
    except OSError:
        pass
    remove_cluster(state)
    pg = os.path.join(state, "pg")
    os.makedirs(pg)
    shutil.chown(pg, owner)
    if not _pg_can_write(pg):
        shutil.rmtree(pg, ignore_errors=True)
        elsewhere = tempfile.mkdtemp(prefix="devstack-pg.", dir="/tmp")
        shutil.chown(elsewhere, owner)
        os.symlink(elsewhere, pg)
    base = root(state)
    subprocess.run(procs.as_pg(["mkdir", "-p", base + "/data", base + "/run"]), check=True)
    subprocess.run(procs.as_pg(["chmod", "0700", base + "/data"]), check=True)


def initdb(state, superuser_password):
    pwfile = os.path.join(root(state), "run", "pwfile")
    write_private(pwfile, superuser_password + "\n")
    shutil.chown(pwfile, procs.pg_owner())
    log = os.path.join(state, "initdb.log")
    rc = procs.run(procs.as_pg([f"{PGBIN}/initdb", "-D", data_dir(state), "-U", "postgres", f"--pwfile={pwfile}",
                                "--no-sync", "--auth-local=scram-sha-256", "--auth-host=scram-sha-256",
                                "-E", "UTF8", "--locale=C.UTF-8"]), stdout=log, stderr="stdout")
    os.remove(pwfile)
    if rc != 0:
        show_tail(log, 10000)
        raise Failure("initdb failed")


def start(state, port):
    base = root(state)
    link = os.path.join(state, "postgres.log")
    if os.path.islink(link) or os.path.exists(link):
        os.remove(link)
    os.symlink(os.path.join(base, "postgres.log"), link)
    options = (f"-c listen_addresses=127.0.0.1 -p {port} -c unix_socket_directories={base}/run "
               "-c fsync=off -c synchronous_commit=off -c full_page_writes=off "
               "-c shared_buffers=32MB -c max_connections=60 -c log_min_messages=warning")
    # pg_ctl waits for the server itself (-w) and leaves it running in the background
    rc = subprocess.run(procs.as_pg([f"{PGBIN}/pg_ctl", "-D", data_dir(state), "-w", "-t", "60",
                                     "-l", os.path.join(base, "postgres.log"), "start", "-o", options]),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).returncode
    if rc != 0:
        show_tail(link, 20)
        raise Failure("PostgreSQL did not start")


def stop(state):
    data = data_dir(state)
    pid_file = os.path.join(data, "postmaster.pid")
    if not os.path.exists(pid_file):
        return
    rc = subprocess.run(procs.as_pg([f"{PGBIN}/pg_ctl", "-D", data, "-m", "fast", "-w", "-t", "30", "stop"]),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if rc != 0:
        # the server may already be gone with a stale pid file left behind
        pid = procs.read_pid(pid_file)
        if procs.alive(pid):
            procs.signal_pid(pid, signal.SIGINT)
            time.sleep(1)


def psql(port, password, args, stdout=None, input=None):
    env = dict(os.environ, PGPASSWORD=password)
    return procs.run(["psql", "-q", "-X", "-h", "127.0.0.1", "-p", str(port), "-U", "postgres", "-d", "postgres",
                      "-v", "ON_ERROR_STOP=1", *args], stdout=stdout, stderr="stdout" if stdout else None,
                     env=env, input=input)


def load_schema(state, port, superuser_password, authenticator_password):
    log = os.path.join(state, "schema.log")
    if psql(port, superuser_password, ["-f", os.path.join(HERE, "schema.sql")], stdout=log) != 0:
        show_tail(log, 10000)
        raise Failure("loading schema.sql failed")
    # the password travels as a psql variable, quoted by psql
    if psql(port, superuser_password, ["-v", f"pw={authenticator_password}"],
            input="alter role authenticator password :'pw'\n") != 0:
        raise Failure("could not set the gateway's password")


def seed(state, dsn):
    log = os.path.join(state, "seed.log")
    rc = procs.run([procs.PY, os.path.join(HERE, "seed.py")], stdout=log, stderr="stdout",
                   env=dict(os.environ, DEVSTACK_DSN=dsn))
    if rc != 0:
        show_tail(log, 10000)
        raise Failure("seeding failed")
