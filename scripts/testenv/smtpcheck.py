#!/usr/bin/python3
"""Probes the local mail servers with Python's own SMTP client (smtplib) and an NTLMv2 client.

Subcommands print one result line: "OK ..." on success, "ERR <code> <text>" when the server
refuses (exit status 2); any other failure exits with status 1.
"""
import argparse
import base64
import hashlib
import hmac
import os
import smtplib
import socket
import ssl
import struct
import sys
import time


def read_env(path):
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                env[k] = v
    return env


def tls_context(env):
    ctx = ssl.create_default_context(cafile=env["KR_TEST_CA"])
    return ctx


def connect(env, port, security, timeout=15):
    host = env["KR_SMTP_HOST"]
    if security == "ssl":
        s = smtplib.SMTP_SSL(host, port, timeout=timeout, context=tls_context(env))
    else:
        s = smtplib.SMTP(host, port, timeout=timeout)
    s.ehlo("client.krinet.test")
    if security == "starttls":
        s.starttls(context=tls_context(env))
        s.ehlo("client.krinet.test")
    return s


def cmd_greetings(env, args):
    ports = [("plain", int(env["KR_SMTP_PORT_PLAIN"]), False),
             ("submission", int(env["KR_SMTP_PORT_SUBMISSION"]), False),
             ("smtps", int(env["KR_SMTP_PORT_SMTPS"]), True),
             ("ntlm", int(env["KR_SMTP_PORT_NTLM"]), False),
             ("sink", int(env["KR_SMTP_SINK_PORT"]), False)]
    deadline = time.monotonic() + args.wait
    pending = list(ports)
    last = {}
    while pending:
        still = []
        for name, port, tls in pending:
            try:
                raw = socket.create_connection((env["KR_SMTP_HOST"], port), timeout=5)
                try:
                    if tls:
                        raw = tls_context(env).wrap_socket(raw, server_hostname=env["KR_SMTP_HOST"])
                    line = raw.makefile("rb").readline().decode("latin-1").strip()
                    raw.sendall(b"QUIT\r\n")
                finally:
                    raw.close()
                if not line.startswith("220"):
                    raise OSError("greeting: " + line)
            except (OSError, ssl.SSLError) as e:
                last[name] = f"{name} port {port}: {e}"
                still.append((name, port, tls))
        pending = still
        if pending:
            if time.monotonic() > deadline:
                for name, _, _ in pending:
                    print("testenv: no greeting from " + last[name], file=sys.stderr)
                return 1
            time.sleep(0.2)
    print("OK greetings")
    return 0


def cmd_ehlo(env, args):
    s = connect(env, args.port, args.security)
    try:
        for k, v in s.esmtp_features.items():
            print((k.upper() + " " + v).strip())
    finally:
        s.quit()
    return 0


def cmd_send(env, args):
    s = connect(env, args.port, args.security)
    try:
        if args.auth:
            s.user, s.password = args.user, args.password
            handler = {"PLAIN": s.auth_plain, "LOGIN": s.auth_login, "CRAM-MD5": s.auth_cram_md5}[args.auth]
            s.auth(args.auth, handler, initial_response_ok=False)
        msg = (f"From: <{args.sender}>\r\nTo: <{args.to[0]}>\r\nSubject: {args.subject}\r\n"
               f"X-Kr-Marker: {args.marker}\r\n\r\nHello from the test environment check.\r\n")
        s.sendmail(args.sender, args.to, msg)
    finally:
        try:
            s.quit()
        except smtplib.SMTPException:
            pass
    print("OK sent")
    return 0


# --- NTLMv2 client, enough to log in to the Cyrus SASL server ---------------------------------

def _md4(data):
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rol(v, n): v &= 0xFFFFFFFF; return ((v << n) | (v >> (32 - n))) & 0xFFFFFFFF
    msg = bytearray(data) + b"\x80"
    while len(msg) % 64 != 56:
        msg += b"\x00"
    msg += struct.pack("<Q", (len(data) * 8) & 0xFFFFFFFFFFFFFFFF)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in (0, 4, 8, 12):
            a = rol(a + f(b, c, d) + x[i], 3)
            d = rol(d + f(a, b, c) + x[i + 1], 7)
            c = rol(c + f(d, a, b) + x[i + 2], 11)
            b = rol(b + f(c, d, a) + x[i + 3], 19)
        for i in (0, 1, 2, 3):
            a = rol(a + g(b, c, d) + x[i] + 0x5A827999, 3)
            d = rol(d + g(a, b, c) + x[i + 4] + 0x5A827999, 5)
            c = rol(c + g(d, a, b) + x[i + 8] + 0x5A827999, 9)
            b = rol(b + g(c, d, a) + x[i + 12] + 0x5A827999, 13)
        for i in (0, 2, 1, 3):
            a = rol(a + h(b, c, d) + x[i] + 0x6ED9EBA1, 3)
            d = rol(d + h(a, b, c) + x[i + 8] + 0x6ED9EBA1, 9)
            c = rol(c + h(d, a, b) + x[i + 4] + 0x6ED9EBA1, 11)
            b = rol(b + h(c, d, a) + x[i + 12] + 0x6ED9EBA1, 15)
        a, b, c, d = [(v + w) & 0xFFFFFFFF for v, w in zip((a, b, c, d), (aa, bb, cc, dd))]
    return struct.pack("<4I", a, b, c, d)


def _hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


def ntowf_v2(user, domain, password):
    return _hmac_md5(_md4(password.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"))


def ntlm_v2_responses(user, domain, password, server_challenge, target_info, client_challenge, timestamp):
    key = ntowf_v2(user, domain, password)
    blob = (b"\x01\x01" + b"\x00" * 6 + timestamp + client_challenge + b"\x00" * 4 + target_info
            + b"\x00" * 4)
    proof = _hmac_md5(key, server_challenge + blob)
    lm = _hmac_md5(key, server_challenge + client_challenge) + client_challenge
    return lm, proof + blob


NTLM_FLAGS = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00080000 | 0x00800000 | 0xA0000000


def ntlm_negotiate():
    return b"NTLMSSP\x00" + struct.pack("<II", 1, NTLM_FLAGS) + b"\x00" * 16


def ntlm_authenticate(challenge, user, domain, password, workstation="KRCLIENT"):
    if challenge[:8] != b"NTLMSSP\x00" or struct.unpack("<I", challenge[8:12])[0] != 2:
        raise ValueError("not an NTLM challenge message")
    flags = struct.unpack("<I", challenge[20:24])[0]
    server_challenge = challenge[24:32]
    target_info = b""
    if len(challenge) >= 48:
        ti_len, _, ti_off = struct.unpack("<HHI", challenge[40:48])
        target_info = challenge[ti_off:ti_off + ti_len]
    stamp = struct.pack("<Q", (int(time.time()) + 11644473600) * 10000000)
    lm, nt = ntlm_v2_responses(user, domain, password, server_challenge, target_info, os.urandom(8), stamp)
    enc = (lambda t: t.encode("utf-16-le")) if flags & 1 else (lambda t: t.encode("ascii"))
    fields = [lm, nt, enc(domain), enc(user), enc(workstation), b""]
    offset = 64
    header = b"NTLMSSP\x00" + struct.pack("<I", 3)
    payload = b""
    for field in fields:
        header += struct.pack("<HHI", len(field), len(field), offset + len(payload))
        payload += field
    header += struct.pack("<I", NTLM_FLAGS & (flags | 0xFFFFFFFE))
    return header + payload


def cmd_ntlm(env, args):
    s = connect(env, args.port, args.security)
    try:
        code, text = s.docmd("AUTH", "NTLM")
        if code != 334:
            raise smtplib.SMTPResponseException(code, text)
        code, text = s.docmd(base64.b64encode(ntlm_negotiate()).decode())
        if code != 334:
            raise smtplib.SMTPResponseException(code, text)
        answer = ntlm_authenticate(base64.b64decode(text), args.user, args.domain, args.password)
        code, text = s.docmd(base64.b64encode(answer).decode())
        if code != 235:
            raise smtplib.SMTPResponseException(code, text)
    finally:
        try:
            s.quit()
        except smtplib.SMTPException:
            pass
    print("OK authenticated")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--env", default=os.environ.get("KR_TESTENV", "/tmp/krinet-testenv/env"))
    sub = p.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("greetings")
    g.add_argument("--wait", type=float, default=10)
    for name in ("ehlo", "send", "ntlm"):
        q = sub.add_parser(name)
        q.add_argument("--port", type=int, required=True)
        q.add_argument("--security", choices=("none", "starttls", "ssl"), default="none")
        if name in ("send", "ntlm"):
            q.add_argument("--user", default="")
            q.add_argument("--password", default="")
        if name == "send":
            q.add_argument("--auth", choices=("PLAIN", "LOGIN", "CRAM-MD5"))
            q.add_argument("--sender", default="sender@krinet.test")
            q.add_argument("--to", nargs="+", required=True)
            q.add_argument("--subject", default="test environment check")
            q.add_argument("--marker", default="")
        if name == "ntlm":
            q.add_argument("--domain", default="")
    args = p.parse_args()
    env = read_env(args.env)
    handler = {"greetings": cmd_greetings, "ehlo": cmd_ehlo, "send": cmd_send, "ntlm": cmd_ntlm}[args.cmd]
    try:
        return handler(env, args)
    except smtplib.SMTPRecipientsRefused as e:
        code, text = next(iter(e.recipients.values()))
    except smtplib.SMTPResponseException as e:
        code, text = e.smtp_code, e.smtp_error
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    print(f"ERR {code} {text}".replace("\n", " "))
    return 2


if __name__ == "__main__":
    sys.exit(main())
