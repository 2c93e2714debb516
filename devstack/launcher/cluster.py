"""N servers behind an nginx round-robin balancer. Each server runs in STATE_DIR/instance-I
(its logs there) with the stack's settings, the caller's environment (limits, ...) and
the stack's provider keys."""
import glob
import gzip
import os
import shutil
import subprocess

from . import procs
from .util import Failure, env_lines, log, poll, ports, read_env_file, show_tail, write_private
from .wait import tcp_open, wait_until

BALANCER_OFFSET = 6
# settings of the caller handed on to every server
PASSED_ON = ("OPENROUTER_PROXY_DAILY_REQUEST_LIMIT", "OPENROUTER_PROXY_USER_DAILY_LIMIT", "OPENROUTER_PROXY_DISABLED",
             "OPENROUTER_PROXY_MAX_BODY_BYTES", "VIN_NHTSA_FALLBACK_ENABLED")

NGINX_CONF = """worker_processes 1;
pid {b}/nginx.pid;
error_log {b}/error.log;
daemon on;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {b}/body;
  proxy_temp_path {b}/proxy;
  fastcgi_temp_path {b}/fastcgi;
  uwsgi_temp_path {b}/uwsgi;
  scgi_temp_path {b}/scgi;
  upstream tarnwick {{
{servers}    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{port};
    client_max_body_size 0;
    location / {{
      proxy_pass http://tarnwick;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 300s;
    }}
  }}
}}
"""


def _dir(state, i):
    return os.path.join(state, f"instance-{i}")


def start_instance(state, i):
    d = _dir(state, i)
    settings_file = os.path.join(d, "run.env")
    if not os.path.isfile(settings_file):
        raise Failure(f"no instance {i} in {state}")
    pid_file = os.path.join(d, "pid")
    procs.stop(pid_file)
    settings = read_env_file(settings_file)
    with open(os.path.join(d, "binary")) as f:
        binary = f.read().strip()
    pid = procs.start([binary], pid_file, stdout=os.path.join(d, "stdout.log"), stderr=os.path.join(d, "stderr.log"),
                      append=True, env=dict(os.environ, **settings), cwd=d)
    port = int(settings["PORT"])
    wait_until(lambda: tcp_open(port), 30, pid=pid, exited=f"instance {i} exited during start-up",
               timed_out=f"instance {i} did not listen on {port}", log=os.path.join(d, "stderr.log"), tail=20)


def stop_instance(state, i):
    procs.stop(os.path.join(_dir(state, i), "pid"))


def down(state):
    procs.stop(os.path.join(state, "balancer", "nginx.pid"))
    for d in sorted(glob.glob(os.path.join(state, "instance-*"))):
        if os.path.isdir(d):
            procs.stop(os.path.join(d, "pid"))


def _vpic_data(root):
    """The vPIC database the servers read, unpacked once (as make data does)."""
    target = os.path.join(root, "data.sqlite")
    if not os.path.exists(target):
        with gzip.open(os.path.join(root, "data", "vpic.sqlite.gz")) as src, open(target + ".tmp", "wb") as dst:
            shutil.copyfileobj(src, dst)
        os.replace(target + ".tmp", target)
    return target


def up(state, n, root):
    binary = os.path.abspath(os.environ.get("TW_BINARY") or os.path.join(root, "build", "tarnwick-api"))
    if not os.access(binary, os.X_OK):
        raise Failure(f"no server binary at {binary} (make build, or set TW_BINARY)")
    if not shutil.which("nginx"):
        raise Failure("nginx not found (run scripts/install-deps)")
    vpic = _vpic_data(root)
    lb_port, *server_ports = ports(range(BALANCER_OFFSET, BALANCER_OFFSET + n + 1))
    for old in glob.glob(os.path.join(state, "instance-*")) + [os.path.join(state, "balancer")]:
        shutil.rmtree(old, ignore_errors=True)

    stack_env = read_env_file(os.path.join(state, "env"))
    stack_env.pop("PORT", None)
    for i, port in enumerate(server_ports, 1):
        d = _dir(state, i)
        os.makedirs(d)
        os.symlink(vpic, os.path.join(d, "data.sqlite"))
        with open(os.path.join(d, "binary"), "w") as f:
            f.write(binary + "\n")
        settings = dict(stack_env, PORT=str(port),
                        OPENROUTER_API_KEY=os.environ.get("OPENROUTER_API_KEY") or "devstack-openrouter-key",
                        GEMINI_API_KEY=os.environ.get("GEMINI_API_KEY") or "devstack-gemini-key")
        settings.update({k: os.environ[k] for k in PASSED_ON if os.environ.get(k)})
        write_private(os.path.join(d, "run.env"), env_lines(settings))
        start_instance(state, i)

    b = os.path.join(state, "balancer")
    os.makedirs(b)
    conf = os.path.join(b, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(b=b, port=lb_port,
                                  servers="".join(f"    server 127.0.0.1:{p};\n" for p in server_ports)))
    started = subprocess.run(["nginx", "-c", conf, "-e", os.path.join(b, "error.log")], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not started:
        show_tail(os.path.join(b, "error.log"), 10000)
        raise Failure("nginx did not start")
    poll(lambda: tcp_open(lb_port), 5, interval=0.05)
    listed = ",".join(map(str, server_ports))
    write_private(os.path.join(state, "env"), env_lines({"DEVSTACK_BALANCER_URL": f"http://127.0.0.1:{lb_port}",
                                                         "DEVSTACK_INSTANCE_PORTS": listed}), append=True)
    log(f"balancer http://127.0.0.1:{lb_port} round robin over {n} servers (ports {listed}, "
        f"logs in {state}/instance-*)")
