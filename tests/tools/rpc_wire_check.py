#!/usr/bin/env python3
"""Speaks the local RPC wire protocol with the standard library only, as an independent check.

usage: rpc_wire_check.py INSTANCE_NAME KEY_HEX

Prints one line per check: "link_count <n>", "legacy welcome", "wrong key refused",
"blackholes <identity hex>:<reason> ...". Exits 1 on the first surprise.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys


def connect(name):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect("\0rns/" + name + "/rpc")
    return s


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("early eof")
        data += chunk
    return data


def read_frame(s):
    (length,) = struct.unpack(">i", read_exact(s, 4))
    if length == -1:
        (length,) = struct.unpack(">Q", read_exact(s, 8))
    return read_exact(s, length)


def write_frame(s, payload):
    s.sendall(struct.pack(">i", len(payload)) + payload)


def answer(key, body, legacy=False):
    if not legacy and body.startswith(b"{sha256}"):
        return b"{sha256}" + hmac.new(key, body, hashlib.sha256).digest()
    return hmac.new(key, body, hashlib.md5).digest()


def handshake(s, key, legacy=False):
    challenge = read_frame(s)
    assert challenge.startswith(b"#CHALLENGE#"), challenge
    body = challenge[11:]
    assert body.startswith(b"{sha256}") and len(body) == 48, body
    write_frame(s, answer(key, body, legacy))
    verdict = read_frame(s)
    if verdict != b"#WELCOME#":
        return verdict
    mine = b"{sha256}" + os.urandom(40)
    write_frame(s, b"#CHALLENGE#" + mine)
    response = read_frame(s)
    expected = b"{sha256}" + hmac.new(key, mine, hashlib.sha256).digest()
    if not hmac.compare_digest(response, expected):
        raise SystemExit("server response does not verify")
    write_frame(s, b"#WELCOME#")
    return verdict


def pack_str(text):
    data = text.encode()
    assert len(data) < 32
    return bytes([0xA0 | len(data)]) + data


def pack_request(pairs):
    out = bytes([0x80 | len(pairs)])
    for k, v in pairs:
        out += pack_str(k) + pack_str(v)
    return out


def unpack(data, pos=0):
    b = data[pos]
    pos += 1
    if b <= 0x7F:
        return b, pos
    if b >= 0xE0:
        return b - 0x100, pos
    if 0xA0 <= b <= 0xBF:
        n = b & 0x1F
        return data[pos:pos + n].decode(), pos + n
    if 0x90 <= b <= 0x9F or 0x80 <= b <= 0x8F:
        return unpack_items(data, pos, b & 0x0F, b < 0x90)
    fixed = {0xC0: None, 0xC2: False, 0xC3: True}
    if b in fixed:
        return fixed[b], pos
    sized = {0xC4: 1, 0xC5: 2, 0xC6: 4, 0xD9: 1, 0xDA: 2, 0xDB: 4}
    if b in sized:
        w = sized[b]
        n = int.from_bytes(data[pos:pos + w], "big")
        raw = data[pos + w:pos + w + n]
        return (raw if b <= 0xC6 else raw.decode()), pos + w + n
    ints = {0xCC: ">B", 0xCD: ">H", 0xCE: ">I", 0xCF: ">Q", 0xD0: ">b", 0xD1: ">h", 0xD2: ">i", 0xD3: ">q",
            0xCA: ">f", 0xCB: ">d"}
    if b in ints:
        size = struct.calcsize(ints[b])
        return struct.unpack(ints[b], data[pos:pos + size])[0], pos + size
    if b in (0xDC, 0xDD, 0xDE, 0xDF):
        w = 2 if b in (0xDC, 0xDE) else 4
        n = int.from_bytes(data[pos:pos + w], "big")
        return unpack_items(data, pos + w, n, b >= 0xDE)
    raise SystemExit("unexpected MessagePack byte %#x" % b)


def unpack_items(data, pos, n, is_map):
    if not is_map:
        items = []
        for _ in range(n):
            item, pos = unpack(data, pos)
            items.append(item)
        return items, pos
    out = {}
    for _ in range(n):
        k, pos = unpack(data, pos)
        v, pos = unpack(data, pos)
        out[k] = v
    return out, pos


def ask(name, key, pairs):
    s = connect(name)
    verdict = handshake(s, key)
    if verdict != b"#WELCOME#":
        raise SystemExit("refused: %r" % verdict)
    write_frame(s, pack_request(pairs))
    value, _ = unpack(read_frame(s))
    s.close()
    return value


def main():
    name, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    print("link_count", ask(name, key, [("get", "link_count")]))
    s = connect(name)
    if handshake(s, key, legacy=True) != b"#WELCOME#":
        raise SystemExit("legacy response refused")
    s.close()
    print("legacy welcome")
    s = connect(name)
    if handshake(s, b"not the key") != b"#FAILURE#":
        raise SystemExit("wrong key not refused")
    s.close()
    print("wrong key refused")
    rows = ask(name, key, [("get", "blackholed_identities")])
    # A map keyed by the identity's bytes.
    print("blackholes", " ".join("%s:%s" % (k.hex(), v.get("reason")) for k, v in rows.items()))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
