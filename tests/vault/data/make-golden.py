#!/usr/bin/env python3
"""Writes the vault's golden vectors (golden-*.json beside this script).

An independent second implementation of the vault's stored formats, written from README's
"Vault format" section with the Python `cryptography` package (42 or later, for AES-GCM-SIV) and
the standard library. It was run once; the C++ tests check the vault code against its output, so
the formats can never drift. Running it again must give the same files byte for byte.
"""
import base64
import hashlib
import json
import pathlib
import unicodedata

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESGCMSIV
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = pathlib.Path(__file__).resolve().parent
MAGIC = b"TKV1"
SEGMENT = 65536
NAME_NONCE = b"TKV1.names.1"


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def name_key(raw):
    return hkdf(raw, None, b"tolvenmark.names.v1")


def content_key(raw, file_nonce):
    return hkdf(raw, file_nonce, b"tolvenmark.content.v1")


def b32(data):
    return base64.b32encode(data).decode().rstrip("=").lower()


def encrypt(raw, file_nonce, plain):
    aead = AESGCM(content_key(raw, file_nonce))
    n = max(1, -(-len(plain) // SEGMENT))
    out = MAGIC + file_nonce
    for i in range(n):
        nonce = i.to_bytes(8, "big") + b"\0\0\0" + (b"\1" if i == n - 1 else b"\0")
        out += aead.encrypt(nonce, plain[i * SEGMENT:(i + 1) * SEGMENT], None)
    return out


def encrypt_name(raw, name):
    return b32(AESGCMSIV(name_key(raw)).encrypt(NAME_NONCE, name.encode(), None))


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def password_key(password, salt, n, r, p):
    return hashlib.scrypt(unicodedata.normalize("NFC", password).encode(), salt=salt, n=n, r=r, p=p,
                          maxmem=256 * 1024 * 1024 + 4096, dklen=32)


def wrap(wrapping_key, nonce, raw):
    return nonce + AESGCM(wrapping_key).encrypt(nonce, raw, None)


def recovery_wrap_key(secret):
    return hkdf(secret, None, b"tolvenmark.recovery.v1")


def printable_recovery_key(secret):
    text = b32(secret).upper()
    return "-".join(text[i:i + 4] for i in range(0, len(text), 4))


def write(name, value):
    (HERE / name).write_text(json.dumps(value, indent=2, ensure_ascii=False) + "\n")


RAW = bytes(range(0x00, 0x20))
FILE_NONCE = bytes(range(0xA0, 0xC0))

files = []
for size in [0, 1, 100, 65535, 65536, 65537, 131072, 200000]:
    sealed = encrypt(RAW, FILE_NONCE, pattern(size))
    entry = {"plainSize": size, "cipherSize": len(sealed), "sha256": hashlib.sha256(sealed).hexdigest()}
    if len(sealed) <= 200:
        entry["cipher"] = sealed.hex()
    files.append(entry)
write("golden-format.json", {
    "about": "Encrypted files: plaintext byte i is (7i + 3) mod 251; key and file nonce fixed.",
    "key": RAW.hex(), "nameKey": name_key(RAW).hex(),
    "fileNonce": FILE_NONCE.hex(), "contentKey": content_key(RAW, FILE_NONCE).hex(),
    "files": files,
})

names = ["", "a", "Documents", "report-2026.pdf", "caf\u00e9", "cafe\u0301", "\u540d\u524d.txt",
         "\U0001F600 smile", "x" * 200]
write("golden-names.json", {
    "about": "Stored names under the key (AES-256-GCM-SIV, fixed nonce, lower-case base32).",
    "key": RAW.hex(), "nameNonce": NAME_NONCE.hex(),
    "names": [{"plain": n, "stored": encrypt_name(RAW, n)} for n in names],
})

SALT = bytes(range(0x40, 0x50))
SECRET = bytes(range(0xE0, 0x100))
PASSWORD_NONCE = bytes(range(0x10, 0x1C))
RECOVERY_NONCE = bytes(range(0x60, 0x6C))
PASSWORD = "correct horse battery staple \u00e9"
password_wrapping = password_key(PASSWORD, SALT, 65536, 8, 1)
recovery_wrapping = recovery_wrap_key(SECRET)
config = {
    "created": "2026-03-01T09:30:00Z", "format": 1, "kdf": "scrypt", "name": "Golden vault",
    "salt": base64.b64encode(SALT).decode(), "scryptN": 65536, "scryptP": 1, "scryptR": 8,
    "wrappedByPassword": base64.b64encode(wrap(password_wrapping, PASSWORD_NONCE, RAW)).decode(),
    "wrappedByRecovery": base64.b64encode(wrap(recovery_wrapping, RECOVERY_NONCE, RAW)).decode(),
}
write("golden-config.json", {
    "about": "vault.json of a vault made with fixed randomness; it unlocks to key with the password "
             "(given precomposed; scrypt sees its NFC form) or the recovery key.",
    "key": RAW.hex(), "password": PASSWORD, "passwordDecomposed": unicodedata.normalize("NFD", PASSWORD),
    "salt": SALT.hex(), "recoverySecret": SECRET.hex(),
    "passwordNonce": PASSWORD_NONCE.hex(), "recoveryNonce": RECOVERY_NONCE.hex(),
    "passwordKey": password_wrapping.hex(),
    "smallScrypt": {"password": "pw", "salt": SALT.hex(), "N": 1024, "r": 8, "p": 2,
                    "key": password_key("pw", SALT, 1024, 8, 2).hex()},
    "recoveryKey": printable_recovery_key(SECRET), "recoveryWrapKey": recovery_wrapping.hex(),
    "vaultJSON": json.dumps(config, indent=2, sort_keys=True, ensure_ascii=False),
})
