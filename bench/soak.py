#!/usr/bin/env python3
"""Soak test for tesvo-mcp: a bounded run of mixed good and bad traffic against one server
process, after which the process must still answer, its resident memory must have levelled
off, and it must hold no more descriptors than its idle connections explain.

  stdio mode: the server talks to a flaky wire database run here (drops, resets, garbage,
              oversized and cut-short frames, slow replies, failed authentications).
  http mode:  many concurrent clients (valid calls, malformed requests, abrupt disconnects,
              slow senders) against the server's HTTP endpoint, whose REST upstream, run here,
              is flaky too.

Everything listens on and connects to 127.0.0.1 only. Exit status 0 when every check held.
"""

import argparse
import base64
import collections
import hashlib
import hmac
import json
import os
import random
import select
import socket
import statistics
import struct
import subprocess
import tempfile
import sys
import threading
import time

LOOPBACK = "127.0.0.1"
USER = "soak"
PASSWORD = "soak-password"
SALT = b"soak-salt-16byte"
ITERATIONS = 4096
MAX_IDLE_WIRE = 4  # the wire client's idle stack
REPLY_TIMEOUT = 15.0  # a reply later than this counts as a hang


# ---------------------------------------------------------------------------------------------
# Measuring the server process


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Sampler(threading.Thread):
    """Samples the server's resident memory every `period` seconds."""

    def __init__(self, pid, period=0.25):
        super().__init__(daemon=True)
        self.pid, self.period = pid, period
        self.samples = []
        self.stop_event = threading.Event()

    def run(self):
        while not self.stop_event.wait(self.period):
            try:
                self.samples.append(rss_kib(self.pid))
            except (OSError, RuntimeError):
                return

    def stop(self):
        self.stop_event.set()
        self.join()


def rss_levelled_off(samples):
    """Growth between the medians of the middle and the last third of the run, in KiB, and
    whether it stays within the allowance (4 MiB or 10%, whichever is larger). Medians, because
    single large replies make short spikes that say nothing about a leak."""
    if len(samples) < 9:
        return 0, False
    third = len(samples) // 3
    middle = statistics.median(samples[third:2 * third])
    last = statistics.median(samples[2 * third:])
    growth = int(last - middle)
    return growth, growth <= max(4096, middle // 10)


def unexpected_log_lines(lines):
    """Standard error may hold the start-up line and the HTTP server's own lines, nothing else
    (a sanitizer's report, an abort message)."""
    return [line for line in lines if not line.startswith(("tesvo-mcp", "[http] "))]


# ---------------------------------------------------------------------------------------------
# Wire protocol helpers


def frame(obj_or_bytes):
    body = obj_or_bytes if isinstance(obj_or_bytes, bytes) else json.dumps(obj_or_bytes).encode()
    return struct.pack("<I", len(body)) + body


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


def read_frame(sock):
    prefix = recv_exact(sock, 4)
    if prefix is None:
        return None
    body = recv_exact(sock, struct.unpack("<I", prefix)[0])
    return None if body is None else json.loads(body)


def reset(sock):
    """Close with a TCP reset instead of an orderly shutdown."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


SALTED = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), SALT, ITERATIONS)
CLIENT_KEY = hmac.new(SALTED, b"Client Key", "sha256").digest()
STORED_KEY = hashlib.sha256(CLIENT_KEY).digest()
SERVER_KEY = hmac.new(SALTED, b"Server Key", "sha256").digest()


def canned_data(command):
    cmd = command.get("cmd")
    if command.get("engine") == "sql":
        return [{"a": 1, "b": "x"}, {"a": 2, "b": None}]
    if command.get("engine") == "tsdb":
        return [{"time": 1000, "usage": 0.5}]
    if cmd == "find":
        return [{"_id": i, "name": "doc%d" % i, "tags": ["a", "b"]} for i in range(8)]
    if cmd == "count":
        return {"count": 8}
    if cmd == "list_collections":
        return ["users", "orders"]
    if cmd == "list_databases":
        return ["app", "logs"]
    if cmd in ("insert", "insert_many"):
        return {"inserted": 1}
    if cmd in ("update", "delete"):
        return {"matched": 1, "modified": 1}
    return []


class FlakyPeer(threading.Thread):
    """What both misbehaving fakes share: a loopback listener on a free port, a seeded choice of
    behaviour, a count of what was done, and a thread a connection."""

    BEHAVIOURS = []  # (name, weight)

    def __init__(self, seed, backlog=128):
        super().__init__(daemon=True)
        self.rng = random.Random(seed)
        self.rng_lock = threading.Lock()
        self.listener = socket.create_server((LOOPBACK, 0), backlog=backlog)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.done = collections.Counter()
        self.stopping = False

    def pick(self, weights):
        with self.rng_lock:
            return self.rng.choices([n for n, _ in weights], [w for _, w in weights])[0]

    def count(self, what):
        with self.lock:
            self.done[what] += 1

    def accepted(self):
        """Called for each connection before it is served."""

    def run(self):
        self.listener.settimeout(0.2)
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        raise NotImplementedError

    def stop(self):
        self.stopping = True
        self.listener.close()


class FlakyWireServer(FlakyPeer):
    """A wire database that misbehaves on purpose, in all the ways a network and a broken
    server can. Counts what it did and how many connections are open."""

    BEHAVIOURS = [  # (name, weight)
        ("reply", 60), ("server_error", 6), ("drop", 5), ("reset", 5), ("garbage", 4),
        ("oversized", 3), ("cut_short", 4), ("bad_json", 4), ("slow", 6), ("trickle", 3),
    ]

    def __init__(self, seed):
        super().__init__(seed)
        self.open_connections = 0

    def accepted(self):
        with self.lock:
            self.open_connections += 1

    def serve(self, conn):
        conn.settimeout(60)
        try:
            if self.authenticate(conn):
                while self.one_command(conn):
                    pass
        except (OSError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            with self.lock:
                self.open_connections -= 1

    def authenticate(self, conn):
        first = read_frame(conn)
        if first is None or first.get("cmd") != "authenticate":
            return False
        client_first = first["payload"]
        bare = client_first[3:]
        client_nonce = dict(p.split("=", 1) for p in bare.split(","))["r"]
        nonce = client_nonce + base64.b64encode(os.urandom(12)).decode()
        server_first = "r=%s,s=%s,i=%d" % (nonce, base64.b64encode(SALT).decode(), ITERATIONS)
        conn.sendall(frame({"ok": True, "data": {"payload": server_first}}))
        final = read_frame(conn)
        if final is None or final.get("cmd") != "authenticate_continue":
            return False
        client_final = final["payload"]
        without_proof, proof = client_final.rsplit(",p=", 1)
        auth_message = ",".join([bare, server_first, without_proof]).encode()
        signature = hmac.new(STORED_KEY, auth_message, "sha256").digest()
        key = bytes(a ^ b for a, b in zip(base64.b64decode(proof), signature))
        if hashlib.sha256(key).digest() != STORED_KEY:
            conn.sendall(frame({"ok": False, "error": "authentication failed"}))
            self.count("auth_refused")
            return False
        verifier = hmac.new(SERVER_KEY, auth_message, "sha256").digest()
        outcome = self.pick([("ok", 92), ("bad_signature", 4), ("refuse", 4)])
        if outcome == "bad_signature":
            verifier = bytes(32)
        if outcome == "refuse":
            conn.sendall(frame({"ok": False, "error": "too many sessions"}))
        else:
            conn.sendall(frame({"ok": True, "data": {"payload": "v=" + base64.b64encode(verifier).decode()}}))
        self.count("auth_" + outcome)
        return outcome == "ok"

    def one_command(self, conn):
        command = read_frame(conn)
        if command is None:
            return False
        what = self.pick(self.BEHAVIOURS)
        self.count(what)
        good = frame({"ok": True, "data": canned_data(command)})
        if what == "reply":
            conn.sendall(good)
            return True
        if what == "server_error":
            conn.sendall(frame({"ok": False, "error": "simulated failure"}))
            return True
        if what == "drop":
            return False
        if what == "reset":
            reset(conn)
            return False
        if what == "garbage":
            conn.sendall(os.urandom(self.rng.randint(1, 64)))
            return False
        if what == "oversized":
            conn.sendall(struct.pack("<I", (16 << 20) + 1) + b"{}")
            return False
        if what == "cut_short":
            conn.sendall(good[: max(1, len(good) // 2)])
            return False
        if what == "bad_json":
            conn.sendall(frame(b'{"ok":true,"data":[1,2'))
            return True
        if what == "slow":
            time.sleep(0.05 + 0.2 * self.rng.random())
            conn.sendall(good)
            return True
        if what == "trickle":  # a slow sender: a few bytes at a time
            for i in range(0, len(good), 7):
                conn.sendall(good[i:i + 7])
                time.sleep(0.002)
            return True
        return False


# ---------------------------------------------------------------------------------------------
# Stdio mode


def tool_call(rid, name, arguments):
    return {"jsonrpc": "2.0", "id": rid, "method": "tools/call",
            "params": {"name": name, "arguments": arguments}}


STDIO_MESSAGES = [  # (kind, weight)
    ("find", 20), ("count", 8), ("aggregate", 6), ("list_collections", 6), ("sql_query", 5),
    ("insert", 5), ("update", 3), ("ping", 6), ("tools_list", 2), ("parse_error", 6),
    ("invalid_request", 4), ("unknown_method", 3), ("unknown_tool", 3), ("bad_arguments", 4),
    ("batch", 4), ("notification", 3), ("blank", 2), ("deep", 2), ("large", 1),
]


def stdio_message(kind, rid, rng):
    """The line to send and whether a reply must come back."""
    if kind == "find":
        return tool_call(rid, "find", {"collection": "users", "query": {"n": {"$gt": rng.randint(0, 9)}},
                                       "limit": rng.choice([1, 8, 50])}), True
    if kind == "count":
        return tool_call(rid, "count", {"collection": "users"}), True
    if kind == "aggregate":
        return tool_call(rid, "aggregate", {"collection": "orders",
                                            "pipeline": [{"$group": {"_id": "$user"}}]}), True
    if kind == "list_collections":
        return tool_call(rid, "list_collections", {"db": "app"}), True
    if kind == "sql_query":
        return tool_call(rid, "sql_query", {"sql": "SELECT a, b FROM t WHERE a > ?", "params": [1]}), True
    if kind == "insert":
        return tool_call(rid, "insert", {"collection": "users", "doc": {"name": "x" * rng.randint(1, 200)}}), True
    if kind == "update":
        return tool_call(rid, "update", {"collection": "users", "query": {"n": 1},
                                         "update": {"$set": {"n": 2}}}), True
    if kind == "ping":
        return {"jsonrpc": "2.0", "id": rid, "method": "ping"}, True
    if kind == "tools_list":
        return {"jsonrpc": "2.0", "id": rid, "method": "tools/list"}, True
    if kind == "parse_error":
        return rng.choice(['{"id":%d' % rid, '{"id":1,"method":"ping"} x', "nul\u0000l", "[1,]"]), True
    if kind == "invalid_request":
        return rng.choice(["42", '"text"', '{"id":%d}' % rid]), True
    if kind == "unknown_method":
        return {"jsonrpc": "2.0", "id": rid, "method": "resources/list"}, True
    if kind == "unknown_tool":
        return tool_call(rid, "drop_everything", {}), True
    if kind == "bad_arguments":
        return tool_call(rid, "find", rng.choice([{}, {"collection": 5}, {"collection": "c", "limit": "x"}])), True
    if kind == "batch":
        return [{"jsonrpc": "2.0", "id": rid, "method": "ping"}, {"jsonrpc": "2.0", "method": "ping"}, 7], True
    if kind == "notification":
        return {"jsonrpc": "2.0", "method": "notifications/initialized"}, False
    if kind == "blank":
        return " \t\u3000", False
    if kind == "deep":
        return "[" * 200 + "]" * 200, True
    if kind == "large":  # a megabyte-sized argument
        return tool_call(rid, "insert", {"collection": "blobs", "doc": {"blob": "z" * (1 << 20)}}), True
    raise ValueError(kind)


def classify_stdio(reply):
    if isinstance(reply, list):
        return "batch"
    if "error" in reply:
        return "rpc_error %d" % reply["error"]["code"]
    result = reply.get("result", {})
    if isinstance(result, dict) and "isError" in result:
        return "tool_error" if result["isError"] else "tool_ok"
    return "ok"


class LineReader:
    """Reads lines from the server's standard output with a deadline."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buf = b""

    def line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line


def soak_stdio(binary, seconds, seed, check_memory=True):
    rng = random.Random(seed)
    wire = FlakyWireServer(seed + 1)
    wire.start()
    env = {"TESVO_ADDR": "%s:%d" % (LOOPBACK, wire.port), "TESVO_USER": USER,
           "TESVO_PASSWORD": PASSWORD, "TESVO_MCP_WRITES": "1", "PATH": os.environ.get("PATH", "")}
    log_file = tempfile.TemporaryFile()
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=log_file, env=env)
    failures = []
    sent = collections.Counter()
    answers = collections.Counter()
    rss_before = rss_after = fds_before = fds_after = pooled = growth = 0
    sampler = Sampler(proc.pid)
    try:
        time.sleep(0.2)  # let it write its start-up line and settle before the first sample
        rss_before, fds_before = rss_kib(proc.pid), fd_count(proc.pid)
        sampler.start()
        reader = LineReader(proc.stdout)
        deadline = time.monotonic() + seconds
        rid = 0
        while time.monotonic() < deadline and not failures:
            rid += 1
            kind = rng.choices([k for k, _ in STDIO_MESSAGES], [w for _, w in STDIO_MESSAGES])[0]
            message, expect = stdio_message(kind, rid, rng)
            text = message if isinstance(message, str) else json.dumps(message)
            proc.stdin.write(text.encode() + b"\n")
            proc.stdin.flush()
            sent[kind] += 1
            if not expect:
                continue
            line = reader.line(REPLY_TIMEOUT)
            if line is None:
                failures.append("no reply within %gs to a %s message" % (REPLY_TIMEOUT, kind))
                break
            answers[classify_stdio(json.loads(line))] += 1
        sampler.stop()

        # Still answering?
        proc.stdin.write(b'{"jsonrpc":"2.0","id":"last","method":"ping"}\n')
        proc.stdin.flush()
        line = reader.line(REPLY_TIMEOUT)
        if line is None or json.loads(line).get("id") != "last":
            failures.append("no answer to a ping after the run")
        # Pooled connections are the only descriptors allowed to remain, and the database
        # must see exactly as many open connections as the server holds.
        time.sleep(0.5)
        rss_after, fds_after = rss_kib(proc.pid), fd_count(proc.pid)
        extra = fds_after - fds_before
        for _ in range(20):
            if wire.open_connections == extra:
                break
            time.sleep(0.1)
        pooled = wire.open_connections
        if extra > MAX_IDLE_WIRE or extra != pooled:
            failures.append("descriptors: %d before, %d after, %d wire connections open"
                            % (fds_before, fds_after, pooled))
        growth, flat = rss_levelled_off(sampler.samples)
        if check_memory and not flat:
            failures.append("resident memory still growing: +%d KiB over the last third" % growth)
        proc.stdin.close()
        status = proc.wait(timeout=10)
        if status != 0:
            failures.append("exit status %d at end of input" % status)
    except BrokenPipeError:
        failures.append("the server went away (exit status %s)" % proc.wait(timeout=10))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        wire.stop()
    log_file.seek(0)
    log = log_file.read().decode(errors="replace").splitlines()
    odd = unexpected_log_lines(log)
    if odd:
        failures.append("%d unexpected lines on standard error, first: %s" % (len(odd), odd[0]))

    requests = sum(sent.values())
    print("stdio mode: %d messages in %gs (seed %d)" % (requests, seconds, seed))
    print("  sent:    " + ", ".join("%s %d" % kv for kv in sorted(sent.items())))
    print("  replies: " + ", ".join("%s %d" % kv for kv in sorted(answers.items())))
    print("  wire:    " + ", ".join("%s %d" % kv for kv in sorted(wire.done.items())))
    print("  rss:     %d KiB before, %d KiB after (peak %d KiB, last-third growth %+d KiB)"
          % (rss_before, rss_after, max(sampler.samples or [0]), growth))
    print("  fds:     %d before, %d after (%d pooled wire connections open at the database)"
          % (fds_before, fds_after, pooled))
    return failures


# ---------------------------------------------------------------------------------------------
# HTTP mode


def listening_port(proc, log_file, timeout=5.0):
    """The TCP port the process listens on, found through its socket descriptors."""
    pid = proc.pid
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            log_file.seek(0)
            raise RuntimeError("the server exited with status %d: %s"
                               % (proc.returncode, log_file.read().decode(errors="replace").strip()))
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        for table in ("tcp", "tcp6"):
            with open(f"/proc/{pid}/net/{table}") as f:
                for row in f.readlines()[1:]:
                    cols = row.split()
                    if cols[3] == "0A" and cols[9] in inodes:
                        return int(cols[1].rsplit(":", 1)[1], 16)
        time.sleep(0.05)
    raise RuntimeError("the server is not listening")


def read_http_request(conn):
    """Head and body of one request (Content-Length framing only, as the client sends it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head.split(b"\r\n")[0].decode(), body


def rest_data(request_line):
    path = request_line.split(" ")[1].split("?")[0]
    if path.endswith("/count"):
        return {"count": 8}
    if path == "/api/collections":
        return {"collections": ["users", "orders"]}
    if path.endswith("/documents") and request_line.startswith("GET"):
        return [{"_id": i, "name": "doc%d" % i} for i in range(8)]
    if path == "/api/sql":
        return [{"a": 1}]
    return {"ok": True}


class FlakyRestUpstream(FlakyPeer):
    """A REST upstream that answers well most of the time and otherwise with every kind of
    failure status, broken framing, resets, silence cut short, slowness and large bodies."""

    BEHAVIOURS = [
        ("ok", 55), ("chunked", 6), ("denied", 4), ("not_found", 3), ("rate_limited", 3),
        ("server_error", 4), ("bad_status", 3), ("drop", 4), ("reset", 4), ("short_body", 4),
        ("bad_chunk", 3), ("slow", 5), ("large", 2),
    ]

    def __init__(self, seed):
        super().__init__(seed, backlog=256)

    def serve(self, conn):
        conn.settimeout(30)
        try:
            request = read_http_request(conn)
            if request is None:
                return
            with self.rng_lock:
                what = self.rng.choices([n for n, _ in self.BEHAVIOURS],
                                        [w for _, w in self.BEHAVIOURS])[0]
                delay = 0.05 + 0.25 * self.rng.random()
            with self.lock:
                self.done[what] += 1
            body = json.dumps(rest_data(request[0])).encode()

            def reply(status, payload, extra=b""):
                conn.sendall(b"HTTP/1.1 %s\r\nContent-Length: %d\r\n%s\r\n" % (status, len(payload), extra) + payload)

            if what == "ok":
                reply(b"200 OK", body, b"Content-Type: application/json\r\n")
            elif what == "chunked":
                pieces = [body[i:i + 5] for i in range(0, len(body), 5)]
                out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                out += b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
                conn.sendall(out)
            elif what == "denied":
                reply(b"401 Unauthorized", b'{"error":"bad token"}')
            elif what == "not_found":
                reply(b"404 Not Found", b"no such collection")
            elif what == "rate_limited":
                reply(b"429 Too Many Requests", b'{"error":"slow down"}')
            elif what == "server_error":
                reply(b"500 Internal Server Error", b"x" * 2000)
            elif what == "bad_status":
                conn.sendall(b"HTTP/1.1 OK\r\n\r\n")
            elif what == "drop":
                pass
            elif what == "reset":
                reset(conn)
                return
            elif what == "short_body":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body)
            elif what == "bad_chunk":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
            elif what == "slow":
                time.sleep(delay)
                reply(b"200 OK", body)
            elif what == "large":  # enough to make the reply to the host go out chunked
                docs = json.dumps([{"_id": i, "pad": "p" * 1000} for i in range(1500)]).encode()
                reply(b"200 OK", docs)
        except (OSError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


class HttpReplyReader:
    """Reads replies from one client connection: Content-Length or chunked bodies."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def reply(self):
        status = int(self._line().split(b" ")[1])
        headers = {}
        while True:
            line = self._line()
            if not line:
                break
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
            body = b""
            while True:
                size = int(self._line(), 16)
                if size == 0:
                    self._line()
                    break
                body += self._exact(size)
                self._line()
        else:
            body = self._exact(int(headers.get(b"content-length", b"0")))
        return status, headers, body


def post(path, message, extra_headers=""):
    body = (message if isinstance(message, str) else json.dumps(message)).encode()
    return (("POST %s HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n"
             "Authorization: Bearer soak-token\r\n%sContent-Length: %d\r\n\r\n")
            % (path, extra_headers, len(body))).encode() + body


VALID_CALLS = [
    tool_call(1, "find", {"collection": "users", "limit": 8}),
    tool_call(2, "count", {"collection": "users", "query": {"a": 1}}),
    tool_call(3, "list_collections", {}),
    tool_call(4, "sql_query", {"sql": "SELECT a FROM t"}),
    tool_call(5, "insert", {"collection": "users", "doc": {"a": 1}}),
    tool_call(6, "aggregate", {"collection": "users", "pipeline": [{"$match": {}}]}),
    {"jsonrpc": "2.0", "id": 7, "method": "tools/list"},
    [{"jsonrpc": "2.0", "id": 8, "method": "ping"}, {"jsonrpc": "2.0", "method": "x"}],
]

# Requests the server may answer or refuse by closing; either is fine as long as it survives.
MALFORMED = [
    b"GARBAGE\r\n\r\n",
    b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n",
    b"POST /mcp HTTP/1.1\r\nContent-Length: zz\r\nno colon\r\n\r\n",
    b"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x\r\nhello\r\n0\r\n\r\n",
    b"POST /mcp HTTP/1.1\r\nContent-Length: 4\r\n\r\n\xff\xfe\xfd\xfc",
    b"POST /mcp/p HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"id\":1",
    b"POST /mcp/p HTTP/1.1\r\nContent-Length: 3\r\n\r\n   ",
    b"POST /mcp/p HTTP/1.1\r\nContent-Length: 5368709121\r\n\r\n",
    b"DELETE /mcp/p HTTP/1.1\r\n\r\n",
    b"GET /nowhere HTTP/1.1\r\n\r\n",
    b"\r\n",
    b"POST /mcp/p HTTP/1.1\r\nContent-Length: 402\r\n\r\n" + b"[" * 200 + b"]" * 202,
]


class HttpClients:
    """The load: each client thread repeatedly picks one kind of visit until the deadline."""

    KINDS = [("keepalive_calls", 40), ("health", 10), ("malformed", 15), ("disconnect", 12),
             ("slow_sender", 8), ("preflight", 5), ("idle", 3), ("reset", 7)]

    def __init__(self, port, seed):
        self.port = port
        self.seed = seed
        self.lock = threading.Lock()
        self.visits = collections.Counter()
        self.served = 0
        self.answers = collections.Counter()
        self.failures = []

    def connect(self):
        sock = socket.create_connection((LOOPBACK, self.port), timeout=REPLY_TIMEOUT)
        return sock

    def note(self, what, served=0):
        with self.lock:
            self.answers[what] += 1
            self.served += served

    def fail(self, text):
        with self.lock:
            if len(self.failures) < 20:
                self.failures.append(text)

    def exchange_valid(self, sock, reader, message, rng, close=False):
        sock.sendall(post("/mcp/p%d" % rng.randint(1, 3), message,
                          "Connection: close\r\n" if close else ""))
        status, _, body = reader.reply()
        if status != 200:
            self.fail("a valid call got HTTP %d" % status)
            return
        reply = json.loads(body)
        if isinstance(reply, list):
            self.note("batch", 1)
        elif "error" in reply:
            self.note("rpc_error %d" % reply["error"]["code"], 1)
        elif isinstance(reply.get("result"), dict) and "isError" in reply["result"]:
            self.note("tool_error" if reply["result"]["isError"] else "tool_ok", 1)
        else:
            self.note("ok", 1)

    def visit(self, kind, rng):
        if kind == "keepalive_calls":
            with self.connect() as sock:
                reader = HttpReplyReader(sock)
                n = rng.randint(1, 6)
                for i in range(n):
                    self.exchange_valid(sock, reader, rng.choice(VALID_CALLS), rng, close=i == n - 1)
        elif kind == "health":
            with self.connect() as sock:
                sock.sendall(b"GET /mcp/health HTTP/1.1\r\nConnection: close\r\n\r\n")
                status, _, body = HttpReplyReader(sock).reply()
                if status != 200 or json.loads(body) != {"ok": True, "server": "tesvo-mcp"}:
                    self.fail("health answered %d %r" % (status, body[:80]))
                self.note("health", 1)
        elif kind == "preflight":
            with self.connect() as sock:
                sock.sendall(b"OPTIONS /anything HTTP/1.1\r\nConnection: close\r\n\r\n")
                status, _, _ = HttpReplyReader(sock).reply()
                if status != 204:
                    self.fail("preflight answered %d" % status)
                self.note("preflight", 1)
        elif kind == "malformed":
            with self.connect() as sock:
                try:
                    sock.sendall(rng.choice(MALFORMED))
                    sock.shutdown(socket.SHUT_WR)
                    status, _, _ = HttpReplyReader(sock).reply()
                    self.note("malformed answered %d" % status, 1)
                except (EOFError, ConnectionResetError, BrokenPipeError, OSError) as e:
                    # The server may close before the whole request is even sent.
                    if isinstance(e, socket.timeout):
                        raise
                    self.note("malformed closed unanswered")
        elif kind == "disconnect":  # half a request, or a whole one whose reply nobody reads
            with self.connect() as sock:
                whole = post("/mcp/p", rng.choice(VALID_CALLS))
                sock.sendall(whole if rng.random() < 0.5 else whole[:rng.randint(1, len(whole) - 1)])
            self.note("abrupt disconnect")
        elif kind == "reset":
            sock = self.connect()
            sock.sendall(post("/mcp/p", rng.choice(VALID_CALLS))[: rng.randint(0, 40)])
            reset(sock)
            self.note("reset by client")
        elif kind == "slow_sender":
            with self.connect() as sock:
                whole = post("/mcp/p", rng.choice(VALID_CALLS), "Connection: close\r\n")
                step = max(1, len(whole) // 12)
                for i in range(0, len(whole), step):
                    sock.sendall(whole[i:i + step])
                    time.sleep(0.02 + 0.05 * rng.random())
                status, _, _ = HttpReplyReader(sock).reply()
                if status != 200:
                    self.fail("a slow sender got HTTP %d" % status)
                self.note("slow sender served", 1)
        elif kind == "idle":  # connects, says nothing for a moment, leaves
            with self.connect():
                time.sleep(0.2 + 0.3 * rng.random())
            self.note("idle connection")

    def client(self, index, deadline):
        rng = random.Random(self.seed * 1000 + index)
        while time.monotonic() < deadline:
            kind = rng.choices([k for k, _ in self.KINDS], [w for _, w in self.KINDS])[0]
            with self.lock:
                self.visits[kind] += 1
            try:
                self.visit(kind, rng)
            except socket.timeout:
                self.fail("%s: no reply within %gs" % (kind, REPLY_TIMEOUT))
            except (OSError, EOFError, ValueError) as e:
                self.fail("%s: %s: %s" % (kind, type(e).__name__, e))

    def run(self, clients, seconds):
        deadline = time.monotonic() + seconds
        threads = [threading.Thread(target=self.client, args=(i, deadline), daemon=True)
                   for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 2 * REPLY_TIMEOUT)
        if any(t.is_alive() for t in threads):
            self.fail("a client thread did not finish")


def health(port):
    with socket.create_connection((LOOPBACK, port), timeout=REPLY_TIMEOUT) as sock:
        sock.sendall(b"GET /mcp/health HTTP/1.1\r\nConnection: close\r\n\r\n")
        status, _, body = HttpReplyReader(sock).reply()
        return status == 200 and json.loads(body) == {"ok": True, "server": "tesvo-mcp"}


def soak_http(binary, seconds, seed, check_memory=True, clients=32):
    upstream = FlakyRestUpstream(seed + 1)
    upstream.start()
    env = {"TESVO_MCP_HTTP_PORT": "%s:0" % LOOPBACK,
           "TESVO_MCP_UPSTREAM": "http://%s:%d/" % (LOOPBACK, upstream.port),
           "TESVO_MCP_POOL": "8", "TESVO_MCP_WRITES": "1", "PATH": os.environ.get("PATH", "")}
    log_file = tempfile.TemporaryFile()
    proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=log_file, env=env)
    failures = []
    load = None
    rss_before = rss_after = fds_before = fds_after = growth = 0
    sampler = Sampler(proc.pid)
    try:
        try:
            port = listening_port(proc, log_file)
        except RuntimeError as e:
            upstream.stop()
            return ["http mode: " + str(e)]
        if not health(port):
            failures.append("no health answer before the run")
        time.sleep(0.2)
        rss_before, fds_before = rss_kib(proc.pid), fd_count(proc.pid)
        sampler.start()
        load = HttpClients(port, seed)
        load.run(clients, seconds)
        sampler.stop()
        failures += load.failures
        if proc.poll() is not None:
            failures.append("the server exited with status %d" % proc.returncode)
        elif not health(port):
            failures.append("no health answer after the run")
        # Every client has gone: the server must be back to its listening socket alone.
        fds_after = fd_count(proc.pid)
        for _ in range(30):
            if fds_after <= fds_before:
                break
            time.sleep(0.1)
            fds_after = fd_count(proc.pid)
        if fds_after > fds_before:
            failures.append("descriptors: %d before, %d after" % (fds_before, fds_after))
        rss_after = rss_kib(proc.pid)
        growth, flat = rss_levelled_off(sampler.samples)
        if check_memory and not flat:
            failures.append("resident memory still growing: +%d KiB over the last third" % growth)
    finally:
        if proc.poll() is None:
            proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        upstream.stop()
    log_file.seek(0)
    log = log_file.read().decode(errors="replace").splitlines()
    panics = [line for line in log if line.startswith("[http] handler panicked")]
    if panics:
        failures.append("%d handler failures, first: %s" % (len(panics), panics[0]))
    odd = unexpected_log_lines(log)
    if odd:
        failures.append("%d unexpected lines on standard error, first: %s" % (len(odd), odd[0]))

    print("http mode: %d requests served to %d concurrent clients in %gs (seed %d)"
          % (load.served if load else 0, clients, seconds, seed))
    if load:
        print("  visits:   " + ", ".join("%s %d" % kv for kv in sorted(load.visits.items())))
        print("  outcomes: " + ", ".join("%s %d" % kv for kv in sorted(load.answers.items())))
    print("  upstream: " + ", ".join("%s %d" % kv for kv in sorted(upstream.done.items())))
    print("  log:      %d lines on standard error (%d queue-full rejections)"
          % (len(log), sum("queue full" in line for line in log)))
    if load:
        print("  rss:      %d KiB before, %d KiB after (peak %d KiB, last-third growth %+d KiB)"
              % (rss_before, rss_after, max(sampler.samples or [0]), growth))
        print("  fds:      %d before, %d after" % (fds_before, fds_after))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/tesvo-mcp")
    parser.add_argument("--mode", choices=["stdio", "http"], required=True)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--skip-memory-check", action="store_true",
                        help="report resident memory but do not judge it (sanitizer builds)")
    args = parser.parse_args()
    soak = soak_stdio if args.mode == "stdio" else soak_http
    failures = soak(args.binary, args.seconds, args.seed, not args.skip_memory_check)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
