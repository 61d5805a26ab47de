#!/usr/bin/python3
"""The Python side of bench_pipelining: smtplib (which does not pipeline) sends COUNT messages to
RCPTS recipients each over one connection. Prints "smtplib seconds".

  bench_pipelining_python.py HOST PORT COUNT RCPTS
"""
import smtplib
import sys
import time


def main():
    host, port, count, rcpts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    to = ["user%d@example.com" % i for i in range(rcpts)]
    body = b"Subject: pipelining\r\n\r\nA short message body.\r\n"
    start = time.perf_counter()
    with smtplib.SMTP(host, port, local_hostname="client.krinet.test") as s:
        for _ in range(count):
            s.sendmail("sender@example.com", to, body)
    print("smtplib %.6f" % (time.perf_counter() - start))


main()
