"""Parses one message file with Python's email package and prints what it found, one record a line.

  D|<part>|<defect class>: <text>   a defect of the message, a part or one of its headers
  H|<name>|<hex of the decoded header text>
  P|<part>|<content type>|<disposition>|<filename hex>|<boundary>|<charset>|<content-id>|<payload hex>
  T|<part>|<hex of the decoded text>   for text/* parts

Parts are numbered in walk order from 0 (the message itself). Empty fields are "-".
"""
import email
import email.policy
import sys


def hx(text):
    return text.encode("utf-8", "surrogateescape").hex() if text else "-"


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    out = []
    for name in ("Subject", "From", "To", "Cc", "Bcc", "Reply-To"):
        value = msg.get(name)
        if value is not None:
            out.append("H|%s|%s" % (name, hx(str(value))))
            for d in getattr(value, "defects", ()):
                out.append("D|0|%s: %s" % (type(d).__name__, d))
    for i, part in enumerate(msg.walk()):
        for d in part.defects:
            out.append("D|%d|%s: %s" % (i, type(d).__name__, d))
        for _, value in part.items():
            for d in getattr(value, "defects", ()):
                out.append("D|%d|%s: %s" % (i, type(d).__name__, d))
        payload = b"" if part.is_multipart() else (part.get_payload(decode=True) or b"")
        out.append("P|%d|%s|%s|%s|%s|%s|%s|%s" % (
            i, part.get_content_type(), part.get_content_disposition() or "-",
            hx(part.get_filename()), part.get_param("boundary") or "-",
            part.get_content_charset() or "-", (part.get("Content-ID") or "-").strip(),
            payload.hex() or "-"))
        if part.get_content_maintype() == "text" and not part.is_multipart():
            try:
                text = part.get_content()
            except LookupError:
                # A charset Python does not know: read the bytes as they are.
                out.append("D|%d|CharsetLookupError: %s" % (i, part.get_content_charset()))
                text = payload.decode("utf-8", "replace")
            out.append("T|%d|%s" % (i, hx(text)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
