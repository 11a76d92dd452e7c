"""Independent answers for the recovery-phrase tests, from Debian's python3-mnemonic.

Usage: seed_oracle.py <entropy hex>...  (run with the system Python)
Prints one JSON object: the word list, and for each entropy its phrase, the BIP-39 seed with an
empty passphrase and the two keys recomputed with hmac (HKDF-SHA256, one block).
"""
import hashlib
import hmac
import json
import sys

from mnemonic import Mnemonic

CONTEXT = b"tolkey identity key derivation"


def hkdf32(label, seed):
    prk = hmac.new(label, seed, hashlib.sha256).digest()
    return hmac.new(prk, CONTEXT + b"\x01", hashlib.sha256).digest()


m = Mnemonic("english")
out = {"words": m.wordlist, "vectors": []}
for entropy_hex in sys.argv[1:]:
    phrase = m.to_mnemonic(bytes.fromhex(entropy_hex))
    seed = Mnemonic.to_seed(phrase, "")
    out["vectors"].append({
        "entropy": entropy_hex,
        "phrase": phrase,
        "valid": m.check(phrase),
        "seed": seed.hex(),
        "ed25519_seed": hkdf32(b"plovsign-dom-7k3q", seed).hex(),
        "x25519_private": hkdf32(b"plovagree-dom-4m", seed).hex(),
    })
print(json.dumps(out))
