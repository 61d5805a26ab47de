"""Composes the benchmark's message with Python's email package: a short text and one attachment.

Usage: bench_message_python.py FILE ROUNDS. Prints the best time of ROUNDS compositions (reading the
file included) and the peak memory of this process.
"""
import resource
import sys
import time
from email.message import EmailMessage


def compose(path):
    with open(path, "rb") as f:
        data = f.read()
    msg = EmailMessage()
    msg["From"] = "Sender <sender@example.com>"
    msg["To"] = "rcpt@example.com"
    msg["Subject"] = "benchmark"
    msg.set_content("A short text.\n")
    msg.add_attachment(data, maintype="application", subtype="octet-stream", filename="random.bin")
    return len(msg.as_bytes())


def main():
    path, rounds = sys.argv[1], int(sys.argv[2])
    best = None
    size = 0
    for _ in range(rounds):
        start = time.perf_counter()
        size = compose(path)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("python_seconds=%.6f python_bytes=%d python_peak_kb=%d" % (best, size, peak_kb))


if __name__ == "__main__":
    main()
