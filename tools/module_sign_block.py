"""The module signature block: what tools/module-sign.py appends and what the build's key
description is made of.

    image | marker (28) | signer | key id | count (2, big-endian) + signature | trailer (12)

trailer: key algorithm 1, digest number, key-id type 1, signer length, key-id length, three
zero bytes, the signature field's length (count included) big-endian.
"""
import hashlib
import re
import subprocess
import struct

marker = b"~kern module signature mark\n"
assert len(marker) == 28 and marker[0] == 0x7e

build_signer = "kern build module key"

# The build's digest numbering.
digest_numbers = {"sha1": 0, "sha256": 1}


def public_numbers(key_path):
    """The modulus and exponent of an RSA key (private or public PEM) as big-endian bytes."""
    text = subprocess.run(["openssl", "rsa", "-in", key_path, "-noout", "-text"], check=True,
                          capture_output=True, text=True).stdout
    m = re.search(r"modulus:\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
    e = re.search(r"(?:publicExponent|Exponent): (\d+)", text)
    modulus = bytes.fromhex(re.sub(r"[\s:]", "", m.group(1))).lstrip(b"\0")
    exponent = int(e.group(1))
    return modulus, exponent.to_bytes((exponent.bit_length() + 7) // 8, "big")


def key_id(modulus):
    return hashlib.sha1(modulus).digest()


def key_description(signer, modulus):
    return signer + ": " + key_id(modulus).hex()


def signature_block(signer, kid, digest_number, signature):
    field = struct.pack(">H", len(signature)) + signature
    s = signer.encode()
    trailer = struct.pack(">BBBBB3xI", 1, digest_number, 1, len(s), len(kid), len(field))
    return marker + s + kid + field + trailer
