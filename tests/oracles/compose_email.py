"""Writes messages of every shape Python's email package composes into the folder given, one .eml
file each, with CR LF line ends as they go on the wire."""
import email.message
import email.policy
import email.utils
import os
import random
import sys

POLICY = email.policy.SMTP


def base(subject, frm="Sender <sender@example.com>", to="rcpt@example.org"):
    m = email.message.EmailMessage(policy=POLICY)
    m["Subject"] = subject
    m["From"] = frm
    m["To"] = to
    m["Date"] = email.utils.format_datetime(email.utils.localtime())
    m["Message-ID"] = email.utils.make_msgid(domain="example.com")
    return m


def blob(size, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(size))


def shapes():
    german = "Gr\u00fc\u00dfe aus K\u00f6ln, \u00e4\u00f6\u00fc \u00c4\u00d6\u00dc "
    japanese = "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 "
    m = base("plain ascii")
    m.set_content("Hello,\n\nshort lines only.\n")
    yield "plain-ascii", m

    m = base("Umlaute " + german, frm="J\u00f6rg M\u00fcller <joerg@example.de>")
    m.set_content(german * 20 + "\n" + "x" * 300 + "\n")
    yield "plain-utf8-long", m

    m = base(japanese * 6, to='"Smith, Anna" <anna@example.com>, \u592a\u90ce <taro@example.jp>')
    m.set_content(japanese * 30 + "\n", charset="utf-8", cte="base64")
    yield "plain-utf8-base64", m

    m = base("latin-1 8bit")
    m.set_content(german * 3 + "\n", charset="iso-8859-1", cte="8bit")
    yield "plain-latin1-8bit", m

    m = base("alternative")
    m.set_content("plain " + german + "\n")
    m.add_alternative("<html><body><p>" + german + "</p></body></html>\n", subtype="html")
    yield "alternative", m

    m = base("related")
    m.set_content("text part\n")
    m.add_alternative('<p>see <img src="cid:img1@example.com"></p>\n', subtype="html")
    m.get_payload()[1].add_related(blob(3000, 1), "image", "png", cid="<img1@example.com>",
                                   filename="pic.png")
    yield "related", m

    m = base("attachments")
    m.set_content("see the attachments\n")
    m.add_attachment(blob(70000, 2), maintype="application", subtype="octet-stream", filename="data.bin")
    m.add_attachment(b"", maintype="application", subtype="octet-stream", filename="empty.bin")
    m.add_attachment("a text attachment " + german + "\n", subtype="plain", filename="notes.txt")
    m.add_attachment(blob(5000, 3), maintype="application", subtype="pdf",
                     filename="r\u00e9sum\u00e9 \u65e5\u672c " + "long name " * 8 + ".pdf")
    yield "attachments", m

    inner = base("the inner one")
    inner.set_content("inner body " + german + "\n")
    m = base("forward")
    m.set_content("forwarded below\n")
    m.add_attachment(inner)
    yield "embedded-message", m

    m = base("many recipients", to=", ".join("Person %d <p%d@example.org>" % (i, i) for i in range(30)))
    m["Cc"] = '"Doe, John" <john@example.com>, "Quote \\"q\\"" <q@example.com>'
    m.set_content("to many\n")
    yield "many-recipients", m


def main():
    folder = sys.argv[1]
    for name, m in shapes():
        with open(os.path.join(folder, name + ".eml"), "wb") as f:
            f.write(m.as_bytes(policy=POLICY))


if __name__ == "__main__":
    main()
