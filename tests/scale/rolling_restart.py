#!/usr/bin/env python3
"""Scale test: three tesvo-mcp processes behind nginx (deploy/nginx-tesvo-mcp.conf) in front of
the development database, clients sending tool calls without pause, and a rolling restart of all
three processes (SIGTERM, wait for the exit, start again) while they run. Every reply must be the
correct one and no request may fail."""
import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CALL = (b'{"jsonrpc":"2.0","id":7,"method":"tools/call",'
        b'"params":{"name":"count","arguments":{"collection":"users"}}}')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{what} does not listen on {port}")


def nginx_config(example, tmp, listen, backends):
    site = open(example).read()
    for default, port in zip(("127.0.0.1:8081", "127.0.0.1:8082", "127.0.0.1:8083"), backends):
        if default not in site:
            raise RuntimeError(f"{example} no longer names {default}")
        site = site.replace(default, f"127.0.0.1:{port}")
    if "listen 8080;" not in site:
        raise RuntimeError(f"{example} no longer listens on 8080")
    site = site.replace("listen 8080;", f"listen 127.0.0.1:{listen};")
    with open(os.path.join(tmp, "site.conf"), "w") as f:
        f.write(site)
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log error;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  include {tmp}/site.conf;
}}
""")
    return conf


class Clients:
    """Threads that POST the call through nginx without pause and check every reply."""

    def __init__(self, port, count, expected):
        self.port = port
        self.expected = expected
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.ok = 0
        self.failures = []
        self.threads = [threading.Thread(target=self.run) for _ in range(count)]

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        while not self.stop.is_set():
            try:
                conn.request("POST", "/mcp/default", body=CALL,
                             headers={"Content-Type": "application/json"})
                reply = conn.getresponse()
                body = reply.read()
                good = reply.status == 200 and body == self.expected
                with self.lock:
                    if good:
                        self.ok += 1
                    else:
                        self.failures.append(f"{reply.status} {body[:200]!r}")
            except (OSError, http.client.HTTPException) as e:
                with self.lock:
                    self.failures.append(repr(e))
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=os.path.join(ROOT, "build/tesvo-mcp"))
    p.add_argument("--devdb", default=os.path.join(ROOT, "build/tesvo-devdb"))
    p.add_argument("--nginx-example", default=os.path.join(ROOT, "deploy/nginx-tesvo-mcp.conf"))
    p.add_argument("--clients", type=int, default=4)
    p.add_argument("--seconds", type=float, default=9)
    args = p.parse_args()

    tmp = tempfile.mkdtemp()
    procs = {}
    logs = []

    def spawn(name, argv, env=None, stdout=None):
        log = open(os.path.join(tmp, name + ".err"), "ab")
        logs.append(log)
        proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=log)
        procs[name] = proc
        return proc

    try:
        devdb = spawn("devdb", [args.devdb, "--demo", "--wire", "off", "--rest", "127.0.0.1:0"],
                      stdout=subprocess.PIPE)
        ready = devdb.stdout.readline().decode()
        rest = ready.split("REST ", 1)[1].split(",", 1)[0]

        ports = [free_port() for _ in range(3)]

        def start_mcp(i):
            env = {"TESVO_MCP_HTTP_PORT": f"127.0.0.1:{ports[i]}", "TESVO_MCP_UPSTREAM": rest,
                   "TESVO_MCP_POOL": "4", "TESVO_MCP_DRAIN_SECONDS": "10"}
            proc = spawn(f"mcp{i}", [args.binary], env=env)
            wait_listening(ports[i], proc, f"tesvo-mcp {i}")

        for i in range(3):
            start_mcp(i)
        listen = free_port()
        conf = nginx_config(args.nginx_example, tmp, listen, ports)
        nginx = spawn("nginx", ["nginx", "-p", tmp, "-c", conf])
        wait_listening(listen, nginx, "nginx")

        # The correct reply, asked of one process directly.
        direct = http.client.HTTPConnection("127.0.0.1", ports[0], timeout=10)
        direct.request("POST", "/mcp/default", body=CALL)
        expected = direct.getresponse().read()
        direct.close()
        if b'\\"count\\":8' not in expected:
            raise RuntimeError(f"unexpected reply to the call: {expected!r}")

        clients = Clients(listen, args.clients, expected)
        began = time.monotonic()
        clients.start()
        time.sleep(1.0)
        for i in range(3):
            proc = procs[f"mcp{i}"]
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=30)
            if code != 0:
                raise RuntimeError(f"tesvo-mcp {i} exited with {code} after SIGTERM")
            start_mcp(i)
            # nginx leaves a process that refused a connection alone for fail_timeout (1 s):
            # the next one stops only once this one is back in rotation.
            time.sleep(1.5)
        time.sleep(max(0.0, args.seconds - (time.monotonic() - began)))
        clients.finish()
        elapsed = time.monotonic() - began

        print(f"rolling restart: {clients.ok + len(clients.failures)} tool calls in "
              f"{elapsed:.1f}s through nginx, {len(clients.failures)} failed, 3 restarts")
        for f in clients.failures[:10]:
            print("  failed: " + f)
        if clients.failures or clients.ok < 100:
            for i in range(3):
                with open(os.path.join(tmp, f"mcp{i}.err"), "rb") as f:
                    sys.stdout.write(f"-- tesvo-mcp {i}:\n" + f.read().decode(errors="replace"))
            return 1
        return 0
    finally:
        for proc in procs.values():
            if proc.poll() is None:
                proc.terminate()
        for proc in procs.values():
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for log in logs:
            log.close()
        if os.environ.get("KEEP_TMP"):
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
