#!/usr/bin/env python3
"""Checks our JSON encoder's strings and numbers, and our reader's reading of
whole texts into the configuration tree, against Python's json module and
float repr, over generated inputs.

Usage: json_oracle.py ENCODE_TOOL [COUNT]

Python's json is the reference, with these differences from our rules
written down and applied to its output before comparing byte for byte:
  - "<", ">" and "&" are escaped by us as \\u003c, \\u003e, \\u0026, and the
    separators U+2028 and U+2029 as \\u2028 and \\u2029; Python writes them raw.
  - Invalid UTF-8 has no place in a Python str. We write each invalid byte as
    \\ufffd; the reference decodes with a handler that replaces one byte and
    resumes at the next (Python's own "replace" swallows a maximal invalid
    sequence as one U+FFFD). We also write U+FFFD itself as \\ufffd, so that
    reading and writing again is stable; Python writes it raw.
  - Numbers: repr gives the shortest digits that read back as the same double
    (as we must); the layout differs ("1e-07", "100.0"), so the expected text
    is laid out from repr's digits by our rule: plain from 1e-6 up to 1e21,
    otherwise d[.ddd]e±N with no leading zeros in N.
Reading a text: the tree is written compact with numbers as read, members
sorted by code point, each repeated name with its last value. Python reads
the text decoded one invalid byte at a time as U+FFFD (so names that differ
only in such bytes are one name, as in our tree and for the kernel), with
these rules of ours applied:
  - a surrogate escape that is not half of a pair reads as U+FFFD (Python
    keeps a lone surrogate);
  - a number beyond the range of a double is refused (Python reads it as
    infinity); NaN and Infinity are refused, as Python's strict reading
    would;
  - the generated numbers keep below 1e300 in their digits before an
    exponent: RapidJSON also refuses a number whose digits alone reach
    1.7976931348623157e307, whatever exponent follows.
"""
import codecs
import decimal
import json
import math
import random
import re
import struct
import subprocess
import sys


def one_byte_replace(err):
    return ("\ufffd", err.start + 1)


codecs.register_error("one_byte_replace", one_byte_replace)

INTERESTING = [b"<", b">", b"&", b'"', b"\\", b"\n", b"\r", b"\t", b"\b", b"\f", b"\x00", b"\x01",
               b"\x1f", b"\x7f", b"\x80", b"\xbf", b"\xc0", b"\xc2\xa9", b"\xe2\x80\xa8",
               b"\xe2\x80\xa9", b"\xe2\x82", b"\xed\xa0\x80", b"\xef\xbf\xbd", b"\xf0\x9f\x98\x80",
               b"\xf4\x90\x80\x80", b"\xff", b"a", b"Z", b" ", "\u00e9".encode()]


def random_text(rng):
    parts = []
    for _ in range(rng.randrange(0, 12)):
        if rng.random() < 0.7:
            parts.append(rng.choice(INTERESTING))
        else:
            parts.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4))))
    return b"".join(parts)


def expected_string(raw):
    return expected_text(raw.decode("utf-8", errors="one_byte_replace"))


def expected_text(text):
    out = json.dumps(text, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029"), ("\ufffd", "\\ufffd")):
        out = out.replace(ch, esc)
    return out.encode("utf-8")


def random_double(rng):
    kind = rng.randrange(4)
    if kind == 0:
        bits = rng.getrandbits(64)
        d = struct.unpack(">d", struct.pack(">Q", bits))[0]
        return d if math.isfinite(d) else 1.5
    if kind == 1:
        return float(rng.randrange(-2**60, 2**60))
    if kind == 2:
        # Around the edges of the plain layout.
        return rng.choice([1e-6, 1e21, 1e20, 9.999999999999999e-7, 1e-7, 123456789e12]) * \
            rng.choice([1, -1, 1.0000000000000002, 0.9999999999999999])
    return rng.choice([0.0, -0.0, 5e-324, 1.7976931348623157e308, 0.1, 100.0, 2**53 + 2.0])


def expected_number(d):
    if d == 0:
        return "-0" if math.copysign(1, d) < 0 else "0"
    sign, digits, exp = decimal.Decimal(repr(d)).as_tuple()
    digits = "".join(map(str, digits)).rstrip("0") or "0"
    # Decimal(repr) may carry trailing zeros (100.0 -> 1000e-1); exp10 is the
    # power of ten of the first digit.
    exp10 = len("".join(map(str, decimal.Decimal(repr(d)).as_tuple().digits))) + exp - 1
    neg = "-" if sign else ""
    a = abs(d)
    if a < 1e-6 or a >= 1e21:
        mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{neg}{mant}e{'-' if exp10 < 0 else '+'}{abs(exp10)}"
    point = exp10 + 1
    if point <= 0:
        return f"{neg}0.{'0' * -point}{digits}"
    if point >= len(digits):
        return f"{neg}{digits}{'0' * (point - len(digits))}"
    return f"{neg}{digits[:point]}.{digits[point:]}"


DOC_TEXTS = ["", "a", "plain text", "\\n", "\\\"", "\\\\", "\\/", "\\b\\f\\r\\t", "\\u00e9",
             "\\u0000", "\\ud83d\\ude00", "\\ud800", "\\udc00x", "\\uDBFF\\uDFFF", "\\ud800\\u0041",
             "<&>", "\u00e9", "\u2028", "\ufffd", "\\ufffd", "\\u2029"]
DOC_BYTES = [b"\xff", b"\xc3", b"\x80", b"\xed\xa0\x80", b"\x7f", b"\x01", b"\x1a"]
DOC_NUMBERS = ["0", "-0", "1", "-12", "3.25", "1e5", "1E+2", "2.5e-3", "01", "1.", "-", "1e", ".5",
               "1e400", "-1e309", "10e308", "1.7976931348623157e308", "5e-324", "1e-400", "0.001e310",
               "123456789012345678901234567890", "NaN", "Infinity", "1x", "+1"]
DOC_WORDS = ["true", "false", "null", "tru", "nul", "]", "}", ",", ":"]
DOC_HOSTILE = [b"\x00", b'"', b"\\", b"{", b"}", b"[", b"]", b",", b":", b"\xc3", b"e", b" "]


def random_doc(rng, depth=0):
    space = rng.choice([b"", b"", b" ", b"\n  ", b"\t", b"\r\n"])
    kind = rng.randrange(2, 6) if depth > 3 else rng.randrange(7)
    if kind in (0, 1):
        members = []
        for _ in range(rng.randrange(5)):
            value = random_doc(rng, depth + 1)
            if kind == 0:
                # Names repeat now and then, or differ only in invalid bytes.
                name = rng.choice([random_string(rng), b'"k"', b'"k\xfc"', b'"k\xfd"', b'"k\\ufffd"'])
                value = name + space + b":" + value
            members.append(value)
        open_, close = (b"{", b"}") if kind == 0 else (b"[", b"]")
        return space + open_ + b",".join(members) + space + close + space
    if kind == 3:
        return space + rng.choice(DOC_NUMBERS if rng.randrange(4) == 0 else DOC_NUMBERS[:8]).encode() + space
    if kind == 4:
        return space + rng.choice(DOC_WORDS if rng.randrange(8) == 0 else DOC_WORDS[:3]).encode() + space
    return space + random_string(rng) + space


def random_string(rng):
    parts = []
    for _ in range(rng.randrange(4)):
        if rng.randrange(10) == 0:
            parts.append(rng.choice(DOC_BYTES))
        else:
            parts.append(rng.choice(DOC_TEXTS).encode())
    return b'"' + b"".join(parts) + b'"'


def docs(rng, count):
    out = [b"", b" ", b"\xef\xbb\xbf{}", b"{}x", b"{} ", b"[1] [2]"]
    for _ in range(count):
        doc = random_doc(rng)
        out.append(doc)
        if doc:
            out.append(doc[:rng.randrange(len(doc))])
            i = rng.randrange(len(doc))
            out.append(doc[:i] + rng.choice(DOC_HOSTILE) + doc[i + 1:])
    return out


class Refused(Exception):
    pass


LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def mended(text):
    return LONE_SURROGATE.sub("\ufffd", text)


def literal(text):
    if not math.isfinite(float(text)):
        raise Refused()
    return Literal(text)


class Literal(str):
    pass


def refuse(_):
    raise Refused()


def last_wins(pairs):
    out = {}
    for name, value in pairs:
        out[mended(name)] = value
    return out


def expected_doc(raw):
    try:
        value = json.loads(raw.decode("utf-8", errors="one_byte_replace"), parse_float=literal,
                           parse_int=literal, parse_constant=refuse, object_pairs_hook=last_wins)
    except (Refused, ValueError):
        return b"refused"
    return write(value).encode("utf-8")


def write(v):
    if isinstance(v, Literal):
        return str(v)
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, str):
        return expected_text(mended(v)).decode("utf-8")
    if isinstance(v, list):
        return "[" + ",".join(write(e) for e in v) + "]"
    return "{" + ",".join(write(k) + ":" + write(v[k]) for k in sorted(v)) + "}"


def check_reader(tool, rng, count):
    texts = docs(rng, count)
    run = subprocess.run([tool], input=("\n".join(f"t {t.hex()}" for t in texts) + "\n").encode(),
                         capture_output=True, check=True)
    got = run.stdout.split(b"\n")[:-1]
    if len(got) != len(texts):
        sys.exit(f"expected {len(texts)} lines, got {len(got)}")
    failures = read = 0
    for raw, out in zip(texts, got):
        want = expected_doc(raw)
        read += want != b"refused"
        if out != want:
            failures += 1
            if failures <= 10:
                print(f"text {raw!r}: got {out!r}, want {want!r}")
    return len(texts), read, failures


def main():
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    rng = random.Random(15)
    texts = [b"", "\ufffd".encode()] + [random_text(rng) for _ in range(count)]
    numbers = [random_double(rng) for _ in range(count)]
    lines = [f"s {t.hex()}" for t in texts] + \
        [f"n {struct.pack('>d', d).hex()}" for d in numbers]
    run = subprocess.run([tool], input=("\n".join(lines) + "\n").encode(), capture_output=True,
                         check=True)
    got = run.stdout.split(b"\n")[:-1]
    if len(got) != len(lines):
        sys.exit(f"expected {len(lines)} lines, got {len(got)}")
    failures = 0
    for raw, out in zip(texts, got):
        want = expected_string(raw)
        # Our text must also read back, through Python, as the same string.
        if out != want or json.loads(out) != raw.decode("utf-8", errors="one_byte_replace"):
            failures += 1
            if failures <= 10:
                print(f"string {raw!r}: got {out!r}, want {want!r}")
    for d, out in zip(numbers, got[len(texts):]):
        want = expected_number(d)
        if out.decode() != want or float(out) != d:
            failures += 1
            if failures <= 10:
                print(f"number {d!r}: got {out.decode()}, want {want}")
    documents, read, misread = check_reader(tool, rng, count // 4)
    failures += misread
    if failures:
        sys.exit(f"{failures} disagreements")
    if read < documents // 4:
        sys.exit(f"only {read} of {documents} texts read: the generator makes too few valid ones")
    print(f"{len(texts)} strings, {len(numbers)} numbers and {documents} texts ({read} read) agree")


if __name__ == "__main__":
    main()
