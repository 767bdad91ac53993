#!/usr/bin/env python3
"""Appends a signature block to a module image.

    module-sign.py [--digest sha256|sha1] [--signer NAME] KEY.pem IN [OUT]

The signature is openssl's PKCS#1 v1.5 signature over the whole of IN; the key identifier is
the SHA-1 of the key's modulus, as the build's keyring files its key. OUT defaults to IN.
"""
import argparse
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import module_sign_block as blk  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--digest", default="sha256", choices=sorted(blk.digest_numbers))
    p.add_argument("--signer", default=blk.build_signer)
    p.add_argument("key")
    p.add_argument("input")
    p.add_argument("output", nargs="?")
    a = p.parse_args()
    data = open(a.input, "rb").read()
    signature = subprocess.run(["openssl", "dgst", "-" + a.digest, "-sign", a.key, "-binary", a.input],
                               check=True, capture_output=True).stdout
    modulus, _ = blk.public_numbers(a.key)
    block = blk.signature_block(a.signer, blk.key_id(modulus), blk.digest_numbers[a.digest], signature)
    out = a.output or a.input
    with open(out + ".new", "wb") as f:
        f.write(data + block)
    os.replace(out + ".new", out)


if __name__ == "__main__":
    main()
