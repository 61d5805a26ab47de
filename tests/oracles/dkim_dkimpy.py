#!/usr/bin/python3
"""dkimpy as an independent DKIM signer and verifier for the tests.

verify MESSAGE KEYDIR: checks every DKIM-Signature of MESSAGE; the key of selector S is the record
text in KEYDIR/S.txt. Prints one line per signature: "<index> pass" or "<index> fail".
sign MESSAGE KEYFILE SELECTOR DOMAIN HEADERCANON BODYCANON LENGTH [ALGORITHM]: prints MESSAGE with
a new DKIM-Signature field on top (LENGTH 1 adds l=).
"""
import os
import sys

import dkim


def main():
    mode = sys.argv[1]
    with open(sys.argv[2], "rb") as f:
        message = f.read()
    if mode == "verify":
        keydir = sys.argv[3]

        def dnsfunc(name, timeout=5):
            selector = name.decode().split(".")[0]
            path = os.path.join(keydir, selector + ".txt")
            if not os.path.exists(path):
                return None
            with open(path, "rb") as k:
                return k.read().strip()

        d = dkim.DKIM(message)
        headers = [h for h in d.headers if h[0].lower() == b"dkim-signature"]
        for i in range(len(headers)):
            try:
                ok = d.verify(idx=i, dnsfunc=dnsfunc)
            except Exception as e:  # a malformed signature is a failure, not a crash
                sys.stderr.write("%d: %s\n" % (i, e))
                ok = False
            print(i, "pass" if ok else "fail")
        return 0
    if mode == "sign":
        keyfile, selector, domain, hcanon, bcanon, length = sys.argv[3:9]
        algorithm = sys.argv[9] if len(sys.argv) > 9 else "rsa-sha256"
        with open(keyfile, "rb") as k:
            key = k.read()
        sig = dkim.sign(message, selector.encode(), domain.encode(), key,
                        canonicalize=(hcanon.encode(), bcanon.encode()),
                        signature_algorithm=algorithm.encode(),
                        include_headers=[b"from", b"to", b"subject", b"date"],
                        length=length == "1")
        sys.stdout.buffer.write(sig + message)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
