"""Checks the library's encoders against Python's standard library.

Reads one case per line from stdin: a kind and hex-encoded fields, separated by TABs. Writes one line
per case: "OK", "FAIL <reason>", or for the encode kinds the hex of Python's encoding.
"""
import base64
import binascii
import email
import email.header
import email.utils
import quopri
import sys


def unhex(s):
    return bytes.fromhex(s)


def text(s):
    return unhex(s).decode("utf-8")


def header_text(value):
    parts = email.header.decode_header(value)
    return str(email.header.make_header(parts))


def check(kind, f):
    if kind == "b64check":
        data, ours = unhex(f[0]), unhex(f[1])
        got = base64.b64decode(ours.replace(b"\r\n", b""), validate=True)
        return "OK" if got == data else "FAIL base64 %r" % got[:40]
    if kind == "qpcheck":
        data, ours = unhex(f[0]), unhex(f[1])
        got = quopri.decodestring(ours)
        return "OK" if got == data else "FAIL qp %r != %r" % (got[:60], data[:60])
    if kind == "uucheck":
        data, ours = unhex(f[0]), unhex(f[1])
        got = b""
        for line in ours.split(b"\r\n"):
            if line:
                got += binascii.a2b_uu(line)
        return "OK" if got == data else "FAIL uu %r" % got[:40]
    if kind == "b64enc":
        return base64.encodebytes(unhex(f[0])).hex()
    if kind == "qpenc":
        return quopri.encodestring(unhex(f[0])).hex()
    if kind == "hdrcheck":
        want, field = text(f[0]), text(f[1])
        # Unfold as RFC 5322 says: remove the line breaks only.
        value = field.split(":", 1)[1].replace("\r\n", "").strip()
        got = header_text(value)
        return "OK" if got == want else "FAIL header %r != %r" % (got, want)
    if kind == "addrcheck":
        want = [tuple(text(x) for x in pair.split(",")) for pair in f[1:]]
        field = text(f[0])
        value = field.split(":", 1)[1].replace("\r\n", "")
        got = [(header_text(n), a) for n, a in email.utils.getaddresses([value])]
        return "OK" if got == want else "FAIL addresses %r != %r" % (got, want)
    if kind == "addrfmt":
        return email.utils.formataddr((text(f[0]), text(f[1]))).encode("utf-8").hex()
    if kind == "puny":
        return text(f[0]).encode("punycode").hex()
    if kind == "paramcheck":
        want, header = text(f[0]), text(f[1])
        msg = email.message_from_string(header + "\r\n\r\n")
        got = msg.get_filename()
        return "OK" if got == want else "FAIL filename %r != %r" % (got, want)
    return "FAIL unknown kind " + kind


def main():
    for line in sys.stdin.read().splitlines():
        kind, *fields = line.split("\t")
        try:
            print(check(kind, fields))
        except Exception as e:  # report, never stop: one bad case must not hide the others
            print("FAIL %s: %s" % (type(e).__name__, e))


main()
