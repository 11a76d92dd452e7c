"""Independent reader of a "corvanta.identity.v2" backup, from Debian's python3-argon2 and
python3-cryptography.

Usage: backup_oracle.py <backup file> <PIN>  (run with the system Python)
Prints one JSON object: the private key in hexadecimal and the recovery phrase (or null).
"""
import hashlib
import hmac
import json
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def vault_key(pin, vault):
    salt = bytes.fromhex(vault["salt"])
    stretched = hash_secret_raw(pin.encode(), salt, time_cost=vault["t_cost"], memory_cost=vault["m_cost"],
                                parallelism=vault["p_cost"], hash_len=32, type=Type.ID, version=19)
    info = ("corvanta-vault-v1|argon2id|%d|%d|%d|" % (vault["m_cost"], vault["t_cost"], vault["p_cost"])).encode() + salt
    return HKDF(algorithm=hashes.SHA256(), length=64, salt=None, info=info).derive(stretched)


def open_token(key, token_hex):
    token = bytes.fromhex(token_hex)
    body, mac = token[:-32], token[-32:]
    if not hmac.compare_digest(hmac.new(key[:32], body, hashlib.sha256).digest(), mac):
        raise SystemExit("token MAC does not match")
    decryptor = Cipher(algorithms.AES(key[32:]), modes.CBC(body[:16])).decryptor()
    padded = decryptor.update(body[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def main():
    with open(sys.argv[1], "rb") as f:
        document = json.loads(f.read().decode("utf-8"))
    vault = document["vault"]
    key = vault_key(sys.argv[2], vault)
    private_key = open_token(key, vault["token"])
    phrase = open_token(key, vault["mnemonic_token"]).decode("utf-8") if vault.get("mnemonic_token") else None
    print(json.dumps({"key": private_key.hex(), "phrase": phrase}))


main()
