"""The message benchmark's Python side: composes a short text and one attachment read from FILE with
the email package and writes the message with CR LF line ends into a sink that counts what it is given.

Usage: bench_message_python.py FILE REPS. Prints "seconds=S bytes=N", S the median of REPS
compositions (reading the file included; the upper one of an even count, as the C++ sides take).
"""
import sys
import time
from email import policy
from email.generator import BytesGenerator
from email.message import EmailMessage


class CountingSink:
    def __init__(self):
        self.count = 0

    def write(self, data):
        self.count += len(data)


def compose(path):
    with open(path, "rb") as f:
        data = f.read()
    msg = EmailMessage(policy=policy.SMTP)
    msg["From"] = "Sender <sender@example.com>"
    msg["To"] = "rcpt@example.com"
    msg["Subject"] = "benchmark"
    msg.set_content("A short text.\n")
    msg.add_attachment(data, maintype="application", subtype="octet-stream", filename="random.bin")
    sink = CountingSink()
    # What as_bytes() does, with the sink in place of its in-memory buffer.
    BytesGenerator(sink, mangle_from_=False, policy=msg.policy).flatten(msg, unixfrom=False)
    return sink.count


def main():
    path, reps = sys.argv[1], max(1, int(sys.argv[2]))
    times = []
    size = 0
    for _ in range(reps):
        start = time.perf_counter()
        size = compose(path)
        times.append(time.perf_counter() - start)
    print("seconds=%.6f bytes=%d" % (sorted(times)[len(times) // 2], size))


if __name__ == "__main__":
    main()
