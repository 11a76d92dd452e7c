#!/usr/bin/env python3
"""A PIV security key on vpcd's socket, for tests that talk to it through the real PC/SC service.

    piv_card.py --port PORT --control SOCKET [--serial N] [--chunk N] [--state FILE]

vpcd (vsmartcard's reader driver inside pcscd) listens on PORT; the card connects to it and answers
frames of a 2-byte big-endian length and a payload: a one-byte payload is a control (0 power off,
1 power on, 2 reset, 4 ATR wanted), anything longer a command APDU.

The test drives the card through SOCKET, a Unix socket taking one JSON object per line and
answering one JSON line:
    {"op": "state"}                 slots, keys, metadata and retry counters (the tests' oracle)
    {"op": "pull"} / {"op": "insert"}   the card leaves the reader (socket closed) / comes back
    {"op": "mutate", "seed": N}      answers are damaged from now on ({"op": "mutate"} without a seed stops)
    {"op": "factory"}               a new card: default PIN, PUK and management key, empty slots
    {"op": "forget"}                 the card forgets its PIN verification (as after another program's reset)
    {"op": "put", "slot": "9a", "private": hex, ["pin_policy": N]}   a key placed in a slot, as provisioned
                                     earlier (PIN policy 2, once, unless given; 1: never)
    {"op": "configure", ...}         any of: "mgmt_algorithm" (3, 8, 10, 12) and "mgmt_key" (hex), "pin" and
                                     "puk" (text), "pin_retries" and "puk_retries" (tries left), "serial" and
                                     "firmware" ("5.4.3"; null: the key does not answer), "metadata" (false: no
                                     GET METADATA), "mgmt_wrong_answer" (the card answers our challenge wrongly),
                                     "accept_puk" (the next N recovery-code guesses are right)
    {"op": "override", "ins": N, ["p2": N,] "answer": hex}   a fixed answer to that command (null removes it)
    {"op": "journal", ["clear": true]}   the commands received since the last clear, as hex
    {"op": "wait_reset", "after": N}  waits (20 s at most) until the card was reset or powered off more
                                     than N times in all; answers {"resets": count}
"""
import argparse
import json
import os
import random
import socket
import struct
import sys
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PIV_AID = bytes.fromhex("a000000308000010")
ATR = bytes.fromhex("3bfd1300008131fe158073c021c057597562694b657940")
DEFAULT_MGMT = bytes.fromhex("010203040506070801020304050607080102030405060708")
ALG_ED25519, ALG_X25519 = 0xE0, 0xE1
MGMT_ALGS = {0x03: ("3des", 24), 0x08: ("aes", 16), 0x0A: ("aes", 24), 0x0C: ("aes", 32)}
OK = b"\x90\x00"


def sw(a, b):
    return bytes([a, b])


def ber_len(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return bytes([0x81, n])
    return bytes([0x82, n >> 8, n & 0xFF])


def tlv(tag, value):
    tag_bytes = tag.to_bytes(2, "big") if tag > 0xFF else bytes([tag])
    return tag_bytes + ber_len(len(value)) + value


def parse_tlv(data):
    """Top-level elements of a BER-TLV string as {tag: value}; None when malformed."""
    out, at = {}, 0
    while at < len(data):
        tag = data[at]
        at += 1
        if tag == 0x7F:
            if at >= len(data):
                return None
            tag = (tag << 8) | data[at]
            at += 1
        if at >= len(data):
            return None
        n = data[at]
        at += 1
        if n == 0x81:
            if at >= len(data):
                return None
            n, at = data[at], at + 1
        elif n == 0x82:
            if at + 1 >= len(data):
                return None
            n, at = (data[at] << 8) | data[at + 1], at + 2
        elif n >= 0x80:
            return None
        if at + n > len(data):
            return None
        out.setdefault(tag, data[at:at + n])
        at += n
    return out


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_private(key):
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


class Piv:
    """The PIV application's state; every method returns the answer bytes with their status word."""

    def __init__(self, serial):
        self.default_serial = serial
        self.lock = threading.Lock()
        self.factory_reset()

    def factory_reset(self):
        """A new card, the test's settings undone."""
        self.serial = self.default_serial
        self.firmware = b"\x05\x07\x01"
        self.has_metadata = True
        self.mgmt_wrong_answer = False
        self.accept_puk = 0
        self.overrides = {}  # (ins, p2 or None) -> answer
        self.journal = []
        self.piv_reset()

    def piv_reset(self):
        """What PIV RESET restores: PIN, PUK, management key and empty slots."""
        self.pin, self.puk = b"123456", b"12345678"
        self.pin_tries = self.pin_left = 3
        self.puk_tries = self.puk_left = 3
        self.mgmt_key, self.mgmt_alg = DEFAULT_MGMT, 0x03
        self.slots = {}  # slot -> {"alg", "key", "pin_policy", "touch_policy", "origin"}
        self.power_on()

    def power_on(self):
        self.verified = False
        self.mgmt_authenticated = False
        self.witness = None
        self.pending = b""  # answer bytes left for GET RESPONSE
        self.chained = b""  # command data gathered under chaining

    def state(self):
        slots = {}
        for slot, entry in self.slots.items():
            slots["%02x" % slot] = {
                "algorithm": entry["alg"], "public": raw_public(entry["key"]).hex(),
                "pin_policy": entry["pin_policy"], "touch_policy": entry["touch_policy"],
                "origin": entry["origin"]}
        return {"slots": slots, "pin_retries": self.pin_left, "puk_retries": self.puk_left,
                "pin_verified": self.verified, "mgmt_authenticated": self.mgmt_authenticated,
                "mgmt_algorithm": self.mgmt_alg, "serial": self.serial, "pin": self.pin.decode("latin-1")}

    def configure(self, request):
        if "mgmt_algorithm" in request:
            self.mgmt_alg = request["mgmt_algorithm"]
        if "mgmt_key" in request:
            self.mgmt_key = bytes.fromhex(request["mgmt_key"])
        for name in ("pin", "puk"):
            if name in request:
                setattr(self, name, request[name].encode())
        if "pin_retries" in request:
            self.pin_left = request["pin_retries"]
        if "puk_retries" in request:
            self.puk_left = request["puk_retries"]
        if "serial" in request:
            self.serial = request["serial"]
        if "firmware" in request:
            version = request["firmware"]
            self.firmware = None if version is None else bytes(int(p) for p in version.split("."))
        if "metadata" in request:
            self.has_metadata = request["metadata"]
        if "mgmt_wrong_answer" in request:
            self.mgmt_wrong_answer = request["mgmt_wrong_answer"]
        if "accept_puk" in request:
            self.accept_puk = request["accept_puk"]

    # --- dispatch ---
    def answer(self, apdu, chunk):
        if len(apdu) < 4:
            return sw(0x67, 0x00)
        cla, ins, p1, p2 = apdu[0], apdu[1], apdu[2], apdu[3]
        data = b""
        if len(apdu) > 5 and apdu[4] == 0 and len(apdu) >= 7:
            n = (apdu[5] << 8) | apdu[6]
            data = apdu[7:7 + n]
        elif len(apdu) > 4:
            n = apdu[4]
            data = apdu[5:5 + n]
        if ins == 0xC0:
            return self.next_chunk(chunk, p1 or None)
        if cla & 0x10:  # command chaining: gather and wait for the last part
            self.chained += data
            return OK
        data, self.chained = self.chained + data, b""
        self.journal.append(bytes(apdu).hex())
        fixed = self.overrides.get((ins, p2), self.overrides.get((ins, None)))
        if fixed is not None:
            return fixed
        handler = {0xA4: self.select, 0x20: self.verify, 0x24: self.change_reference, 0x2C: self.reset_retry,
                   0x87: self.authenticate, 0x47: self.generate, 0xFE: self.import_key, 0xF7: self.metadata,
                   0xF8: self.get_serial, 0xFD: self.get_version, 0xFB: self.reset}.get(ins)
        if handler is None:
            return sw(0x6D, 0x00)
        full = handler(p1, p2, data)
        return self.send_chunked(full, chunk)

    def send_chunked(self, full, chunk):
        body, status = full[:-2], full[-2:]
        if status != OK or len(body) <= chunk:
            return full
        self.pending = body[chunk:]
        rest = min(len(self.pending), 0xFF)
        return body[:chunk] + sw(0x61, 0 if len(self.pending) > 0xFF else rest)

    def next_chunk(self, chunk, _):
        if not self.pending:
            return sw(0x6A, 0x80)
        part, self.pending = self.pending[:chunk], self.pending[chunk:]
        if self.pending:
            return part + sw(0x61, min(len(self.pending), 0xFF))
        return part + OK

    # --- commands ---
    def select(self, p1, p2, data):
        if p1 != 0x04 or not data.startswith(PIV_AID[:len(data)]) or len(data) < 5:
            return sw(0x6A, 0x82)
        self.verified = False
        self.mgmt_authenticated = False
        return tlv(0x61, tlv(0x4F, PIV_AID[5:] + b"\x01\x00")) + OK

    def check_pin(self, data):
        if self.pin_left == 0:
            return sw(0x69, 0x83)
        if data == self.pin.ljust(8, b"\xff"):
            self.pin_left = self.pin_tries
            self.verified = True
            return None
        self.pin_left -= 1
        self.verified = False
        return sw(0x63, 0xC0 | self.pin_left)

    def verify(self, p1, p2, data):
        if p2 != 0x80:
            return sw(0x6A, 0x88)
        if not data:
            return OK if self.verified else sw(0x63, 0xC0 | self.pin_left)
        if len(data) != 8:
            return sw(0x6A, 0x80)
        return self.check_pin(data) or OK

    def change_reference(self, p1, p2, data):
        if len(data) != 16 or p2 not in (0x80, 0x81):
            return sw(0x6A, 0x80)
        old, new = data[:8], data[8:].rstrip(b"\xff")
        if p2 == 0x80:
            failed = self.check_pin(old)
            if failed:
                return failed
            self.pin = new
            return OK
        if self.puk_left == 0:
            return sw(0x69, 0x83)
        if old != self.puk.ljust(8, b"\xff"):
            self.puk_left -= 1
            return sw(0x63, 0xC0 | self.puk_left)
        self.puk_left, self.puk = self.puk_tries, new
        return OK

    def reset_retry(self, p1, p2, data):
        if len(data) != 16 or p2 != 0x80:
            return sw(0x6A, 0x80)
        if self.puk_left == 0:
            return sw(0x69, 0x83)
        if self.accept_puk:
            self.accept_puk -= 1
        elif data[:8] != self.puk.ljust(8, b"\xff"):
            self.puk_left -= 1
            return sw(0x63, 0xC0 | self.puk_left)
        self.puk_left = self.puk_tries
        self.pin, self.pin_left = data[8:].rstrip(b"\xff"), self.pin_tries
        return OK

    def reset(self, p1, p2, data):
        if self.pin_left or self.puk_left:
            return sw(0x69, 0x85)
        self.piv_reset()
        return OK

    def mgmt_cipher(self):
        kind, _ = MGMT_ALGS[self.mgmt_alg]
        if kind == "3des":
            return Cipher(algorithms.TripleDES(self.mgmt_key), modes.ECB()), 8
        return Cipher(algorithms.AES(self.mgmt_key), modes.ECB()), 16

    def authenticate(self, alg, slot, data):
        outer = parse_tlv(data)
        if outer is None or 0x7C not in outer:
            return sw(0x6A, 0x80)
        inner = parse_tlv(outer[0x7C])
        if inner is None:
            return sw(0x6A, 0x80)
        if slot == 0x9B:
            return self.authenticate_mgmt(alg, inner)
        entry = self.slots.get(slot)
        if entry is None or entry["alg"] != alg:
            return sw(0x6A, 0x80)
        if entry["pin_policy"] != 1 and not self.verified:
            return sw(0x69, 0x82)
        if alg == ALG_ED25519 and 0x81 in inner:
            return tlv(0x7C, tlv(0x82, entry["key"].sign(inner[0x81]))) + OK
        if alg == ALG_X25519 and 0x85 in inner and len(inner[0x85]) == 32:
            try:
                secret = entry["key"].exchange(x25519.X25519PublicKey.from_public_bytes(inner[0x85]))
            except ValueError:
                return sw(0x6A, 0x80)
            return tlv(0x7C, tlv(0x82, secret)) + OK
        return sw(0x6A, 0x80)

    def authenticate_mgmt(self, alg, inner):
        if alg != self.mgmt_alg:
            return sw(0x6A, 0x86)
        cipher, block = self.mgmt_cipher()
        if 0x80 in inner and not inner[0x80]:
            self.witness = os.urandom(block)
            return tlv(0x7C, tlv(0x80, cipher.encryptor().update(self.witness))) + OK
        if 0x80 in inner and 0x81 in inner and self.witness is not None:
            witness, self.witness = self.witness, None
            if inner[0x80] != witness or len(inner[0x81]) != block:
                self.mgmt_authenticated = False
                return sw(0x69, 0x82)
            self.mgmt_authenticated = True
            challenge = bytes(b ^ 0xFF for b in inner[0x81]) if self.mgmt_wrong_answer else inner[0x81]
            return tlv(0x7C, tlv(0x82, cipher.encryptor().update(challenge))) + OK
        return sw(0x6A, 0x80)

    def policies(self, fields):
        return (fields.get(0xAA, b"\x01")[0], fields.get(0xAB, b"\x01")[0])

    def generate(self, p1, p2, data):
        if not self.mgmt_authenticated:
            return sw(0x69, 0x82)
        outer = parse_tlv(data)
        fields = parse_tlv(outer.get(0xAC, b"")) if outer else None
        if not fields or 0x80 not in fields:
            return sw(0x6A, 0x80)
        alg = fields[0x80][0]
        if (p2, alg) not in ((0x9A, ALG_ED25519), (0x9D, ALG_X25519)):
            return sw(0x6A, 0x80)
        key = ed25519.Ed25519PrivateKey.generate() if alg == ALG_ED25519 else x25519.X25519PrivateKey.generate()
        pin_policy, touch_policy = self.policies(fields)
        self.slots[p2] = {"alg": alg, "key": key, "pin_policy": pin_policy, "touch_policy": touch_policy, "origin": 1}
        return tlv(0x7F49, tlv(0x86, raw_public(key))) + OK

    def import_key(self, alg, slot, data):
        if not self.mgmt_authenticated:
            return sw(0x69, 0x82)
        fields = parse_tlv(data)
        if fields is None:
            return sw(0x6A, 0x80)
        tag = 0x07 if alg == ALG_ED25519 else 0x08
        if (slot, alg) not in ((0x9A, ALG_ED25519), (0x9D, ALG_X25519)) or len(fields.get(tag, b"")) != 32:
            return sw(0x6A, 0x80)
        cls = ed25519.Ed25519PrivateKey if alg == ALG_ED25519 else x25519.X25519PrivateKey
        pin_policy, touch_policy = self.policies(fields)
        self.slots[slot] = {"alg": alg, "key": cls.from_private_bytes(fields[tag]), "pin_policy": pin_policy,
                            "touch_policy": touch_policy, "origin": 2}
        return OK

    def metadata(self, p1, p2, data):
        if not self.has_metadata:
            return sw(0x6D, 0x00)
        if p2 == 0x80 or p2 == 0x81:
            left, total = (self.pin_left, self.pin_tries) if p2 == 0x80 else (self.puk_left, self.puk_tries)
            return tlv(0x01, b"\xff") + tlv(0x05, b"\x00") + tlv(0x06, bytes([total, left])) + OK
        if p2 == 0x9B:
            return tlv(0x01, bytes([self.mgmt_alg])) + tlv(0x02, b"\x00\x01") + \
                tlv(0x05, bytes([self.mgmt_key == DEFAULT_MGMT])) + OK
        entry = self.slots.get(p2)
        if entry is None:
            return sw(0x6A, 0x82)
        return (tlv(0x01, bytes([entry["alg"]])) + tlv(0x02, bytes([entry["pin_policy"], entry["touch_policy"]])) +
                tlv(0x03, bytes([entry["origin"]])) + tlv(0x04, tlv(0x86, raw_public(entry["key"]))) + OK)

    def get_serial(self, p1, p2, data):
        if self.serial is None:
            return sw(0x6D, 0x00)
        return struct.pack(">I", self.serial) + OK

    def get_version(self, p1, p2, data):
        if self.firmware is None:
            return sw(0x6D, 0x00)
        return self.firmware + OK


class Mutator:
    """Damages answers the ways a broken key or reader could."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def damage(self, answer):
        # An empty frame is no answer at all to vpcd, which would wait for one forever.
        return self.damaged(answer) or b"\x90"

    def damaged(self, answer):
        kind = self.rng.randrange(8)
        if kind == 0:
            return answer[:self.rng.randrange(len(answer) + 1)]
        if kind == 1:
            return bytes([self.rng.randrange(256)]) + answer[1:] if answer else b"\x00"
        if kind == 2:  # a length that runs past the end
            return b"\x7c\x82\x7f\xff" + answer[4:]
        if kind == 3:
            return b"\x61\x10"  # GET RESPONSE forever
        if kind == 4:
            return b"\x6c\x08"  # resend forever
        if kind == 5:
            return os.urandom(4094) + OK
        if kind == 6 and answer:
            at = self.rng.randrange(len(answer))
            return answer[:at] + bytes([answer[at] ^ (1 << self.rng.randrange(8))]) + answer[at + 1:]
        return answer


class Card:
    def __init__(self, args):
        self.args = args
        self.piv = Piv(args.serial)
        self.mutator = None
        self.sock = None
        self.present = threading.Event()
        self.present.set()
        self.resets = 0
        self.reset_seen = threading.Condition()

    def frames(self, sock):
        buffer = b""
        while True:
            while len(buffer) < 2 or len(buffer) < 2 + struct.unpack(">H", buffer[:2])[0]:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                buffer += chunk
            n = struct.unpack(">H", buffer[:2])[0]
            yield buffer[2:2 + n]
            buffer = buffer[2 + n:]

    def serve(self):
        while True:
            self.present.wait()
            try:
                sock = socket.create_connection(("127.0.0.1", self.args.port))
            except OSError:
                threading.Event().wait(0.05)
                continue
            with self.piv.lock:
                self.sock = sock
            try:
                for payload in self.frames(sock):
                    reply = self.handle(payload)
                    if reply is not None:
                        sock.sendall(struct.pack(">H", len(reply)) + reply)
            except OSError:
                pass
            with self.piv.lock:
                self.sock = None
            sock.close()

    def handle(self, payload):
        with self.piv.lock:
            if len(payload) == 1:
                if payload[0] == 4:
                    return ATR
                if payload[0] in (0, 1, 2):
                    self.piv.power_on()
                if payload[0] in (0, 2):
                    with self.reset_seen:
                        self.resets += 1
                        self.reset_seen.notify_all()
                return None
            answer = self.piv.answer(payload, self.args.chunk)
            if self.mutator:
                answer = self.mutator.damage(answer)
            return answer

    def control(self, request):
        op = request.get("op")
        if op == "wait_reset":
            with self.reset_seen:
                self.reset_seen.wait_for(lambda: self.resets > request["after"], timeout=20)
                return {"resets": self.resets}
        with self.piv.lock:
            if op == "state":
                return self.piv.state()
            if op == "factory":
                self.piv.factory_reset()
                self.mutator = None
                return {}
            if op == "configure":
                self.piv.configure(request)
                return {}
            if op == "override":
                key = (request["ins"], request.get("p2"))
                if request.get("answer") is None:
                    self.piv.overrides.pop(key, None)
                else:
                    self.piv.overrides[key] = bytes.fromhex(request["answer"])
                return {}
            if op == "journal":
                sent = self.piv.journal
                if request.get("clear"):
                    self.piv.journal = []
                return {"commands": sent}
            if op == "forget":
                self.piv.verified = False
                return {}
            if op == "mutate":
                self.mutator = Mutator(request["seed"]) if "seed" in request else None
                return {}
            if op == "put":
                slot = int(request["slot"], 16)
                raw = bytes.fromhex(request["private"])
                alg, cls = (ALG_ED25519, ed25519.Ed25519PrivateKey) if slot == 0x9A else \
                    (ALG_X25519, x25519.X25519PrivateKey)
                self.piv.slots[slot] = {"alg": alg, "key": cls.from_private_bytes(raw),
                                        "pin_policy": request.get("pin_policy", 2), "touch_policy": 1, "origin": 2}
                return {}
            if op == "pull":
                self.present.clear()
                if self.sock:
                    self.sock.shutdown(socket.SHUT_RDWR)
                return {}
        if op == "insert":
            self.present.set()
            return {}
        return {"error": "unknown op"}

    def serve_control(self):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(self.args.control)
        server.listen(4)
        while True:
            conn, _ = server.accept()
            threading.Thread(target=self.control_connection, args=(conn,), daemon=True).start()

    def control_connection(self, conn):
        with conn, conn.makefile("rwb") as stream:
            for line in stream:
                reply = self.control(json.loads(line))
                stream.write(json.dumps(reply).encode() + b"\n")
                stream.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--serial", type=int, default=12345678)
    parser.add_argument("--chunk", type=int, default=255, help="largest answer before 61 XX chaining")
    args = parser.parse_args()
    card = Card(args)
    threading.Thread(target=card.serve_control, daemon=True).start()
    # Stops with its parent: the test closes our standard input when it ends.
    threading.Thread(target=card.serve, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
