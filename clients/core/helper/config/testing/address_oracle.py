#!/usr/bin/env python3
"""Checks the strict address reader and the vetting's two address judgements
against Python's ipaddress module and the system resolver, over generated
host texts.

Usage: address_oracle.py ADDRESS_TOOL [COUNT]

The references, with our rules written down where they differ:
  - The strict reader is ipaddress.ip_address. A zone is the text after the
    first "%", which we keep whole; Python refuses a zone holding another
    "%", so the reference reads the address before the first "%" alone and
    takes the rest as the zone. An IPv4-mapped address is written
    "::ffff:a.b.c.d" by us; Python 3.11 writes its last 32 bits in hex. A
    NUL anywhere makes the text no address for us (a C call given the zone
    would end it there); Python takes one in a zone.
  - loopbackIP: a strict address without a zone on 127.0.0.0/8, ::1, or
    mapping 127.0.0.0/8.
  - reachesThisMachine: after lowering ASCII letters, taking off brackets,
    one final dot and a zone, "localhost" and names under it, and addresses
    on 127.0.0.0/8, unspecified, ::1 or mapping those; the IPv4 forms that
    the resolver reads beyond dotted decimal are those that getaddrinfo with
    AI_NUMERICHOST turns into an address. Our reading of those forms also
    takes a white space and anything after it (inet_aton), which glibc's
    getaddrinfo refuses: where a text holds one, we only check that we never
    say "elsewhere" where the resolver says this machine.
"""
import ipaddress
import random
import socket
import subprocess
import sys

WHITE = b" \t\v\f\r"


def strict(text):
    """The reference reading as (family, canonical, zone), or None; the zone
    is the empty text when there is none."""
    addr, sep, zone = text.partition(b"%")
    if b"\0" in text or (sep and not zone):
        return None
    try:
        a = ipaddress.ip_address(addr.decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        return None
    if a.version == 4:
        return None if sep else ("4", str(a), "")
    canon = "::ffff:" + str(a.ipv4_mapped) if a.ipv4_mapped else a.compressed
    return ("6", canon, zone.decode("latin-1"))


def on_this_machine(a):
    if a.version == 6 and a.ipv4_mapped:
        a = a.ipv4_mapped
    if a.version == 4:
        return a in ipaddress.ip_network("127.0.0.0/8") or a.is_unspecified
    return a.is_loopback or a.is_unspecified


def loopback(text):
    got = strict(text)
    if got is None or got[2]:
        return False
    a = ipaddress.ip_address(got[1])
    if a.version == 6 and a.ipv4_mapped:
        a = a.ipv4_mapped
    return a.is_loopback


def resolver_v4(host):
    try:
        infos = socket.getaddrinfo(host, None, socket.AF_INET, 0, 0, socket.AI_NUMERICHOST)
    except (socket.gaierror, UnicodeError, ValueError):
        return None
    return ipaddress.ip_address(infos[0][4][0])


def reaches(text):
    h = text.lower()
    if len(h) > 2 and h[:1] == b"[" and h[-1:] == b"]":
        h = h[1:-1]
    if h.endswith(b"."):
        h = h[:-1]
    if h in (b"", b"localhost") or h.endswith(b".localhost"):
        return True
    if b"\0" in h:
        return False
    h = h.partition(b"%")[0]
    got = strict(h)
    if got is not None:
        return on_this_machine(ipaddress.ip_address(got[1]))
    a = resolver_v4(h)
    return a is not None and on_this_machine(a)


def v6_text(rng):
    """An IPv6 address in one of its many written forms."""
    groups = [rng.choice([0, 0, 0, 1, 0xffff, rng.randrange(0x10000)]) for _ in range(8)]
    if rng.random() < 0.2:
        groups[:6] = [0, 0, 0, 0, 0, 0xffff]
    elif rng.random() < 0.1:
        groups[:7] = [0] * 7
    a = ipaddress.IPv6Address(b"".join(g.to_bytes(2, "big") for g in groups))
    form = rng.randrange(4)
    if form == 0:
        s = a.exploded
    elif form == 1:
        s = ":".join("%x" % g for g in groups)
    elif form == 2 and rng.random() < 0.5:
        s = a.compressed.rsplit(":", 2)[0] + ":" + str(ipaddress.IPv4Address(a.packed[12:]))
    else:
        s = a.compressed
    if rng.random() < 0.3:
        s = s.upper()
    if rng.random() < 0.2:
        s += "%" + rng.choice(["lo0", "en0", "1", "", "a%b"])
    return s.encode()


def v4_text(rng):
    fields = [rng.choice([0, 1, 127, 255, 256, rng.randrange(256)]) for _ in range(4)]
    if rng.random() < 0.4:
        fields[0] = 127
    n = rng.choice([4, 4, 4, 1, 2, 3, 5])
    forms = ["%d"] if rng.random() < 0.5 else ["%d", "0x%x", "0X%X", "0%o", "0%d"]
    fmt = lambda v: rng.choice(forms) % v
    if n < 4:
        fields = fields[:n - 1] + [rng.randrange(1 << (8 * (5 - n)))]
    return ".".join(fmt(v) for v in fields[:n]).encode()


PIECES = [b"0", b"1", b"7f", b"127", b"255", b"256", b"00", b"0x", b"ffff", b".", b":", b"::",
          b"%", b"[", b"]", b"localhost", b"LocalHost", b" ", b"\t", b"\0", b"x", b"\xff", b"\xc2\xb3"]


def mutate(rng, s):
    for _ in range(rng.randrange(0, 3)):
        i = rng.randrange(len(s) + 1)
        op = rng.randrange(3)
        if op == 0:
            s = s[:i] + rng.choice(PIECES) + s[i:]
        elif op == 1:
            s = s[:i] + s[i + 1:]
        else:
            s = s[:i] + bytes([rng.randrange(1, 256)]) + s[i + 1:]
    s = s.replace(b"\n", b"")
    if rng.random() < 0.1:
        s = b"[" + s + b"]"
    if rng.random() < 0.1:
        s += b"."
    return s


def generate(rng):
    kind = rng.randrange(3)
    if kind == 0:
        s = v6_text(rng)
    elif kind == 1:
        s = v4_text(rng)
    else:
        s = b"".join(rng.choice(PIECES) for _ in range(rng.randrange(1, 6)))
    return mutate(rng, s) if rng.random() < 0.5 else s


def main():
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 40000
    rng = random.Random(20270105)
    texts = [generate(rng) for _ in range(count)]
    out = subprocess.run([tool], input=b"".join(t + b"\n" for t in texts),
                         capture_output=True, check=True).stdout.split(b"\n")
    failures = 0
    for text, line in zip(texts, out):
        fields = line.decode("latin-1").split(" ", 3)
        got_loop, got_reach = fields[0] == "1", fields[1] == "1"
        got = None
        if fields[2] != "-":
            canon, _, zone = fields[3].partition(" ")
            got = (fields[2], canon, zone)
        want = strict(text)
        problems = []
        if got != want:
            problems.append("strict reader %r, reference %r" % (got, want))
        if got_loop != loopback(text):
            problems.append("loopbackIP %s" % got_loop)
        want_reach = reaches(text)
        if any(c in text for c in WHITE) and not want_reach:
            pass  # we may judge more texts as this machine, never fewer
        elif got_reach != want_reach:
            problems.append("reachesThisMachine %s, reference %s" % (got_reach, want_reach))
        if problems:
            failures += 1
            if failures <= 20:
                print("%r: %s" % (text, "; ".join(problems)))
    if len(out) != len(texts) + 1:
        print("tool wrote %d lines for %d texts" % (len(out) - 1, len(texts)))
        failures += 1
    print("%d texts, %d failures" % (len(texts), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
