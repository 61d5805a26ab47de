#!/usr/bin/python3
"""Turns the RFC 7208 test suite (YAML, as Debian's python3-spf ships it) into lines that the SPF
suite test reads, one scenario after another:

  S <description>
  Z <name> <TYPE> <value>      TXT: the strings joined; MX: "<preference> <host>"; TIMEOUT: no value;
                               NONE marks an explicit "no records of this type"
  T <name> <host> <helo> <mailfrom> <result[,result...]> <explanation or "-">

Fields are separated by tabs; a backslash, tab or line break inside a field is written \\\\, \\t, \\n.
"""
import gzip
import sys

import yaml

PATH = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz"


def esc(text):
    return str(text).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def line(*fields):
    sys.stdout.write("\t".join(esc(f) for f in fields) + "\n")


def value(kind, data):
    if isinstance(data, list):
        if kind == "MX":
            return "%s %s" % (data[0], data[1])
        return "".join(str(x) for x in data)
    return str(data)


with gzip.open(PATH, "rt", encoding="utf-8") as f:
    for doc in yaml.safe_load_all(f):
        if not doc:
            continue
        line("S", doc.get("description", ""))
        for name, records in (doc.get("zonedata") or {}).items():
            for r in records or []:
                if r == "TIMEOUT":
                    line("Z", name, "TIMEOUT", "")
                    continue
                for kind, data in r.items():
                    if data == "NONE":
                        line("Z", name, "NONE", kind)
                    else:
                        line("Z", name, kind, value(kind, data))
        for name, t in (doc.get("tests") or {}).items():
            result = t["result"]
            results = ",".join(result) if isinstance(result, list) else result
            line("T", name, t.get("host", ""), t.get("helo", ""), t.get("mailfrom", ""), results,
                 t.get("explanation", "-"))
