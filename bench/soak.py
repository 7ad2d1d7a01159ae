#!/usr/bin/env python3
"""Drivers for bench/soak.sh, each against a running helper.

  soak.py cycles SOCK N CONFIG          N start/stop rounds on one connection
  soak.py churn SOCK PID N              N connections ending badly, beside an
                                        attached app asking for its status
  soak.py gcn SOCK PID N REWRITE        N queries at the Google CN responder
                                        (upstream silent), same app beside it
  soak.py hostile SOCK PID N MB         N connections each sending an
                                        unfinished line of MB megabytes, held
                                        open, same app beside it; prints the
                                        helper's peak resident memory

churn and gcn print the slowest status answer and the most descriptors the
helper held while they ran. Every run is bounded by LIMIT seconds (default
600): what was done by then is reported.
"""
import os
import random
import socket
import struct
import sys
import threading
import time

LIMIT = float(os.environ.get("LIMIT", "600"))


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def ask(f, s, line):
    s.sendall(line.encode() + b"\n")
    return f.readline().decode()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class App(threading.Thread):
    """An attached application polling `status` every 10 ms."""

    def __init__(self, path, pid):
        super().__init__(daemon=True)
        self.s = connect(path)
        self.f = self.s.makefile("rb")
        ask(self.f, self.s, '{"cmd":"attach"}')
        self.pid, self.slowest, self.fds, self.answers = pid, 0.0, 0, 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            if '"ok":true' not in ask(self.f, self.s, '{"cmd":"status"}'):
                raise SystemExit("status failed")
            self.slowest = max(self.slowest, time.monotonic() - t)
            self.answers += 1
            self.fds = max(self.fds, descriptors(self.pid))
            time.sleep(0.01)

    def report(self):
        self.stop.set()
        self.join()
        print(f"  app: {self.answers} status answers, slowest {self.slowest * 1000:.1f} ms; "
              f"helper held at most {self.fds} descriptors")


def cycles(path, n, config):
    body = open(config).read().replace("\n", "")
    s = connect(path)
    f = s.makefile("rb")
    end = time.monotonic() + LIMIT
    done = 0
    while done < n and time.monotonic() < end:
        a = ask(f, s, '{"cmd":"start","config":%s}' % body)
        if '"running"' not in a:
            raise SystemExit("start failed: " + a[:300])
        ask(f, s, '{"cmd":"stop"}')
        done += 1
    print(f"  {done} start/stop cycles")


def churn(path, pid, n):
    app = App(path, pid)
    app.start()
    garbage = bytes(random.randrange(256) for _ in range(4096)).replace(b"\n", b" ")
    end = time.monotonic() + LIMIT
    lock = threading.Lock()
    counter = [0]

    def worker():
        while time.monotonic() < end:
            with lock:
                i = counter[0]
                if i >= n:
                    return
                counter[0] += 1
            s = connect(path)
            try:
                if i % 2 == 0:  # a partial line, then gone
                    s.sendall(b'{"cmd":"sta')
                elif i % 4 == 1:  # 1 MB of garbage, then gone
                    for _ in range(256):
                        s.sendall(garbage)
                else:  # a real request, answered
                    s.sendall(b'{"cmd":"status"}\n')
                    s.recv(4096)
            except OSError:
                pass
            s.close()

    workers = [threading.Thread(target=worker) for _ in range(16)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(f"  {min(counter[0], n)} connections")
    app.report()


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def hostile(path, pid, n, mb):
    app = App(path, pid)
    app.start()
    piece = b" " * (1 << 20)
    end = time.monotonic() + LIMIT
    peak = [resident_mib(pid)]
    refused = [0]
    lock = threading.Lock()
    conns = []

    def client():
        s = connect(path)
        s.setblocking(False)
        with lock:
            conns.append(s)
        sent = 0
        while sent < mb and time.monotonic() < end:
            try:
                s.setblocking(True)
                s.sendall(piece)
                sent += 1
            except OSError:
                break
            s.setblocking(False)
            try:
                if b"bad request" in s.recv(4096):
                    with lock:
                        refused[0] += 1
            except (BlockingIOError, OSError):
                pass
            with lock:
                peak[0] = max(peak[0], resident_mib(pid))

    workers = [threading.Thread(target=client) for _ in range(n)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    # Every line is still unfinished and every connection open.
    held_open = resident_mib(pid)
    print(f"  {n} connections sent {mb} MB each without a line feed; "
          f"{refused[0]} saw their line refused while sending")
    print(f"  helper resident memory: peak {max(peak[0], held_open):.1f} MiB while sending, "
          f"{held_open:.1f} MiB with all of them still open")
    for s in conns:
        s.close()
    app.report()


def query(qid):
    name = b"".join(bytes([len(p)]) + p for p in b"googleapis.cn".split(b".")) + b"\0"
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)


def gcn(path, pid, n, port):
    app = App(path, pid)
    app.start()
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.setblocking(False)
    end = time.monotonic() + LIMIT
    sent = replies = 0
    while sent < n and time.monotonic() < end:
        for _ in range(100):
            try:
                c.sendto(query(sent & 0xFFFF), ("127.0.0.1", port))
                sent += 1
            except BlockingIOError:
                break
        try:
            while True:
                c.recv(4096)
                replies += 1
        except BlockingIOError:
            pass
        time.sleep(0.001)
    print(f"  {sent} queries sent, {replies} replies read")
    app.report()


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "cycles":
        cycles(args[0], int(args[1]), args[2])
    elif cmd == "churn":
        churn(args[0], int(args[1]), int(args[2]))
    elif cmd == "hostile":
        hostile(args[0], int(args[1]), int(args[2]), int(args[3]))
    elif cmd == "gcn":
        gcn(args[0], int(args[1]), int(args[2]), int(args[3]))
    else:
        raise SystemExit(__doc__)
