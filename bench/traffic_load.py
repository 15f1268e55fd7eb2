#!/usr/bin/env python3
"""Hostile-traffic measurements for bench/traffic_bench.sh, against one loopback port.

probe:  opens SILENT connections that send nothing and TRICKLE connections that send a request
        head one byte at a time, then times a health probe and a POSTed ping, each on a new
        connection, while they stay open. Prints "probe <health max ms> <ping max ms>".
bodies: CLIENTS connections each POST a ping padded with white space to MIB mebibytes at once;
        every one must be answered with the ping's result. Prints
        "bodies <answered> <clients> <seconds> <peak resident MiB of PID>".
"""
import argparse
import socket
import sys
import threading
import time

PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
PONG = b'{"id":1,"jsonrpc":"2.0","result":{}}'


def read_reply(sock):
    """Status and body of one reply with a Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the reply head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed inside the reply body")
        body += chunk
    return status, body[:length]


def timed_request(port, request, expected_body):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(request)
        status, body = read_reply(s)
    elapsed = (time.monotonic() - start) * 1000
    if status != 200 or (expected_body is not None and body != expected_body):
        raise RuntimeError(f"unexpected reply {status} {body[:200]!r}")
    return elapsed


def probe(args):
    held = []
    for _ in range(args.silent):
        held.append(socket.create_connection(("127.0.0.1", args.port)))
    tricklers = []
    for _ in range(args.trickle):
        s = socket.create_connection(("127.0.0.1", args.port))
        s.sendall(b"POST /mcp/x HTTP/1.1\r\nx-slow: ")
        tricklers.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            for s in tricklers:
                try:
                    s.send(b"a")
                except OSError:
                    pass
            stop.wait(0.2)

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    time.sleep(1.0)  # let every connection be accepted and the trickle begin
    # One untimed request first, so that the client's own start-up is not measured.
    timed_request(args.port, b"GET /mcp/health HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n",
                  None)
    health_ms, ping_ms = [], []
    try:
        for _ in range(args.rounds):
            health_ms.append(timed_request(
                args.port, b"GET /mcp/health HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n", None))
            ping_ms.append(timed_request(
                args.port,
                b"POST /mcp/x HTTP/1.1\r\nHost: l\r\nConnection: close\r\nContent-Length: "
                + str(len(PING)).encode() + b"\r\n\r\n" + PING,
                args.expect_pong and PONG or None))
    finally:
        stop.set()
        t.join()
        for s in held + tricklers:
            s.close()
    print(f"probe {max(health_ms):.1f} {max(ping_ms):.1f}")


def peak_resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def bodies(args):
    size = args.mib << 20
    body = PING + b" " * (size - len(PING))
    head = b"POST /mcp/x HTTP/1.1\r\nConnection: close\r\nContent-Length: " + \
        str(size).encode() + b"\r\n\r\n"
    answered = []
    failures = []
    barrier = threading.Barrier(args.clients)

    def client():
        try:
            with socket.create_connection(("127.0.0.1", args.port), timeout=120) as s:
                barrier.wait()
                s.sendall(head)
                s.sendall(body)
                status, reply = read_reply(s)
                if status == 200 and reply == PONG:
                    answered.append(1)
                else:
                    failures.append(f"{status} {reply[:100]!r}")
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    start = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    for f in failures[:5]:
        print("bodies: " + f, file=sys.stderr)
    print(f"bodies {len(answered)} {args.clients} {elapsed:.1f} {peak_resident_mib(args.pid):.0f}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["probe", "bodies"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--silent", type=int, default=2000)
    p.add_argument("--trickle", type=int, default=200)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--expect-pong", action="store_true")
    p.add_argument("--clients", type=int, default=32)
    p.add_argument("--mib", type=int, default=60)
    p.add_argument("--pid", type=int, default=0)
    args = p.parse_args()
    probe(args) if args.mode == "probe" else bodies(args)


if __name__ == "__main__":
    main()
