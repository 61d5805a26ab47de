#!/usr/bin/python3
"""The Python side of bench_smtp: the same messages composed with the email package and sent with
smtplib. Prints one line "name seconds" per measurement.

  bench_smtp_python.py small HOST PORT COUNT FROM TO
  bench_smtp_python.py large HOST PORT ATTACHMENT FROM TO [starttls CAFILE]
"""
import smtplib
import ssl
import sys
import time
from email.message import EmailMessage


def small(host, port, count, sender, rcpt):
    start = time.perf_counter()
    with smtplib.SMTP(host, port, local_hostname="client.krinet.test") as s:
        for i in range(count):
            m = EmailMessage()
            m["From"] = sender
            m["To"] = rcpt
            m["Subject"] = "Small message %d" % i
            m.set_content("A short message body.\nSecond line.\n")
            s.send_message(m)
    return time.perf_counter() - start


def large(host, port, attachment, sender, rcpt, starttls=False, cafile=None):
    start = time.perf_counter()
    with open(attachment, "rb") as f:
        data = f.read()
    m = EmailMessage()
    m["From"] = sender
    m["To"] = rcpt
    m["Subject"] = "Large attachment"
    m.set_content("See the attachment.\n")
    m.add_attachment(data, maintype="application", subtype="octet-stream", filename="data.bin")
    with smtplib.SMTP(host, port, local_hostname="client.krinet.test", timeout=600) as s:
        if starttls:
            s.starttls(context=ssl.create_default_context(cafile=cafile))
        s.send_message(m)
    return time.perf_counter() - start


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "small":
        print("python-small %.6f" % small(host, port, int(sys.argv[4]), sys.argv[5], sys.argv[6]))
    else:
        tls = len(sys.argv) > 7 and sys.argv[7] == "starttls"
        t = large(host, port, sys.argv[4], sys.argv[5], sys.argv[6], tls, sys.argv[8] if tls else None)
        print("python-large %.6f" % t)


if __name__ == "__main__":
    main()
