"""A strict scripted SMTP server on the loopback address: it offers neither SMTPUTF8 nor 8BITMIME, and
refuses what such a server must refuse.

  strict_smtp.py DIR   writes the port it listens on to DIR/port, serves one session, stores each
                       accepted message as DIR/<n>.eml and every command line in DIR/commands,
                       and exits (after 60 s without a client too).

Refused: a MAIL FROM or RCPT TO address with a non-ASCII byte, or the SMTPUTF8 or BODY=8BITMIME
parameter that was not offered (501), and a message
with an 8-bit byte ("554 5.6.7 8-bit header line without SMTPUTF8" in the header, "554 5.6.1 8-bit
body without 8BITMIME" in the body).
"""
import os
import re
import socket
import sys


def main():
    out = sys.argv[1]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(60)
    with open(os.path.join(out, "port.tmp"), "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(os.path.join(out, "port.tmp"), os.path.join(out, "port"))
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        return
    conn.settimeout(60)
    rfile = conn.makefile("rb")

    def reply(text):
        conn.sendall(text.encode("ascii") + b"\r\n")

    reply("220 strict.test ESMTP")
    count = 0
    log = open(os.path.join(out, "commands"), "ab", buffering=0)
    path = re.compile(rb"^(MAIL FROM|RCPT TO):\s*<([^>]*)>(.*)$", re.I)
    while True:
        line = rfile.readline(4096)
        if not line:
            break
        cmd = line.rstrip(b"\r\n")
        log.write(cmd + b"\n")
        verb = cmd[:4].upper()
        if verb in (b"EHLO", b"HELO"):
            reply("250-strict.test\r\n250 PIPELINING" if verb == b"EHLO" else "250 strict.test")
        elif verb in (b"MAIL", b"RCPT"):
            m = path.match(cmd)
            if not m:
                reply("501 5.5.4 Syntax error")
            elif any(b >= 0x80 for b in m.group(2)) or re.search(rb"SMTPUTF8|BODY=8BITMIME", m.group(3), re.I):
                reply("501 5.6.7 Address or parameter needs SMTPUTF8")
            else:
                reply("250 2.1.0 Ok")
        elif verb == b"DATA":
            reply("354 End data with <CR><LF>.<CR><LF>")
            data = []
            while True:
                d = rfile.readline(1 << 20)
                if not d or d == b".\r\n":
                    break
                data.append(d[1:] if d.startswith(b"..") else d)
            header = True
            verdict = None
            for d in data:
                if header and d in (b"\r\n", b"\n"):
                    header = False
                    continue
                if any(b >= 0x80 for b in d):
                    verdict = ("554 5.6.7 8-bit header line without SMTPUTF8" if header
                               else "554 5.6.1 8-bit body without 8BITMIME")
                    break
            if verdict:
                reply(verdict)
            else:
                count += 1
                with open(os.path.join(out, "%d.eml" % count), "wb") as f:
                    f.write(b"".join(data))
                reply("250 2.0.0 Ok: queued")
        elif verb == b"RSET" or verb == b"NOOP":
            reply("250 2.0.0 Ok")
        elif verb == b"QUIT":
            reply("221 2.0.0 Bye")
            break
        else:
            reply("502 5.5.2 Command not recognized")
    conn.close()


if __name__ == "__main__":
    main()
