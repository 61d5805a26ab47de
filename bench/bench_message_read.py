"""Reads one message file with Python's email package (policy.default) the way a mail reader does:
parse, then decode every leaf (texts to str, everything else to bytes). Prints the time and the
peak memory of this process."""
import email
import email.policy
import resource
import sys
import time


def main():
    path = sys.argv[1]
    start = time.perf_counter()
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    total = 0
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_maintype() == "text":
            total += len(part.get_content())
        else:
            total += len(part.get_payload(decode=True) or b"")
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("seconds=%f bytes=%d peak_kb=%d" % (seconds, total, peak))


if __name__ == "__main__":
    main()
