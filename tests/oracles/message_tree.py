"""Reads message files with Python's email package (policy.default) and prints, per file, what a
reader finds in it, one record a line (hex for texts and bytes; "-" for nothing):

  F|<file>                          a new message
  S|<subject>                       the decoded subject
  A|<field>|<address>|<name>        every mailbox of From, To and Cc, groups flattened
  W|<unix time>                     the date
  L|<type>|<filename>|T|<text>      a text leaf: its decoded text, line ends as LF, trailing
                                    white space removed
  L|<type>|<filename>|B|<bytes>     any other leaf: its decoded bytes, CR LF as LF
  L|message/rfc822|<filename>|M|-   an embedded message (not looked into)
"""
import email
import email.policy
import sys


def hx(text):
    if not text:
        return "-"
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    return text.hex()


def leaves(part, out):
    maintype = part.get_content_maintype()
    if maintype == "multipart" and part.is_multipart():
        for sub in part.iter_parts():
            leaves(sub, out)
        return
    ctype = part.get_content_type()
    name = hx(part.get_filename())
    if ctype == "message/rfc822" or part.is_multipart():
        out.append("L|%s|%s|M|-" % (ctype, name))
        return
    payload = (part.get_payload(decode=True) or b"").replace(b"\r\n", b"\n")
    if maintype == "text" and part.get_content_disposition() != "attachment":
        try:
            text = part.get_content()
        except (LookupError, UnicodeError):
            text = payload.decode("utf-8", "replace")
        text = text.replace("\r\n", "\n").rstrip()
        out.append("L|%s|%s|T|%s" % (ctype, name, hx(text)))
    else:
        out.append("L|%s|%s|B|%s" % (ctype, name, hx(payload)))


def main():
    out = []
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.default)
        out.append("F|%s" % path)
        try:
            subject = msg.get("Subject")
        except Exception:
            subject = None
        out.append("S|%s" % hx(str(subject) if subject is not None else None))
        for field in ("From", "To", "Cc"):
            addresses = []
            # Every field of that name counts, not only the first.
            for value in msg.get_all(field) or ():
                try:
                    addresses.extend(value.addresses)
                except Exception:
                    pass
            for a in addresses:
                out.append("A|%s|%s|%s" % (field, hx(a.addr_spec.lower()), hx(a.display_name)))
        try:
            date = msg.get("Date")
            dt = date.datetime if date is not None else None
        except Exception:
            dt = None
        if dt is not None:
            if dt.tzinfo is None:
                import datetime
                dt = dt.replace(tzinfo=datetime.timezone.utc)
            out.append("W|%d" % int(dt.timestamp()))
        else:
            out.append("W|-")
        leaves(msg, out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
