#!/usr/bin/env python3
"""Makes the build's module signing key pair and the kernel source holding its public half.

    module-key-gen.py OUT_DIR

OUT_DIR/module_signing_key.pem is the private key (mode 0600, made once per build folder and
never compiled in); OUT_DIR/module_build_key.cpp holds the modulus, the exponent and the
description the keyring files the key under ("signer: hex key id").
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import module_sign_block  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    key = os.path.join(out, "module_signing_key.pem")
    if not os.path.exists(key):
        old = os.umask(0o077)
        try:
            subprocess.run(["openssl", "genrsa", "-out", key + ".new", "2048"], check=True,
                           stderr=subprocess.DEVNULL)
        finally:
            os.umask(old)
        os.replace(key + ".new", key)
    modulus, exponent = module_sign_block.public_numbers(key)
    description = module_sign_block.key_description(module_sign_block.build_signer, modulus)

    def array(b):
        return ", ".join("0x%02x" % x for x in b)

    src = f"""// Made by tools/module-key-gen.py: the public half of this build's module signing key.
#include "base/crypto/build_key.h"

namespace kern {{

const u8 build_key_modulus[] = {{{array(modulus)}}};
const u32 build_key_modulus_length = {len(modulus)};
const u8 build_key_exponent[] = {{{array(exponent)}}};
const u32 build_key_exponent_length = {len(exponent)};
const char build_key_description[] = "{description}";

}}  // namespace kern
"""
    path = os.path.join(out, "module_build_key.cpp")
    if not os.path.exists(path) or open(path).read() != src:
        with open(path + ".new", "w") as f:
            f.write(src)
        os.replace(path + ".new", path)


if __name__ == "__main__":
    main()
