"""Debian's nginx as the fast static download server of the download benchmarks.

It serves files laid out as the farm's download server keeps them ("<root>/<job>/<name>") at the farm's download
URL shape, "/dl?token=..&path=%2F<job>%2F<name>&ts=..&sign=..", so the engine and curl fetch the same URLs.
"""
import os
import socket
import subprocess
import time

from support.processes import debian_program, end_with_parent, stop_process

CONFIG = """\
daemon off;
master_process on;
worker_processes 4;
{user}
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    types {{ }}
    default_type application/octet-stream;
    # The path argument arrives escaped ("%2F7%2Ff0.bin"); the benchmarks name their files so that this one
    # pattern maps every one of them.
    map $arg_path $farm_file {{
        "~^%2F(?<job>[0-9]+)%2F(?<name>[A-Za-z0-9._~-]+)$" /$job/$name;
        default /-;
    }}
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location = /dl {{ try_files $farm_file =404; }}
        location / {{ return 404; }}
    }}
}}
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx(object):
    """nginx serving `root` on a free loopback port, configured in `work`; stop() (or `with`) ends it."""

    def __init__(self, root, work):
        program = debian_program("nginx", ["nginx-light", "nginx"])
        if program is None:
            raise SystemExit("nginx is missing and could not be installed (apt-get install -y nginx-light)")
        os.makedirs(work, exist_ok=True)
        # As root, the workers would otherwise run as nobody and could not read a private temporary folder.
        user = "user root;" if os.geteuid() == 0 else ""
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(work, "nginx.conf")
            with open(config, "w") as stream:
                stream.write(CONFIG.format(user=user, work=work, port=self.port, root=os.path.abspath(root)))
            self.process = subprocess.Popen([program, "-p", work, "-c", config, "-e", os.path.join(work, "error.log")],
                                            stdin=subprocess.DEVNULL, preexec_fn=end_with_parent)
            if self._wait_listening():
                break
            self.stop()
        else:
            raise SystemExit("nginx did not start; see %s/error.log" % work)
        self.prefix = "http://127.0.0.1:%d/dl" % self.port

    def _wait_listening(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        stop_process(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
