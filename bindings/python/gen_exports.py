#!/usr/bin/env python3
"""Writes the ctypes declaration table of every function the public headers
declare with KORBEX_API.

    gen_exports.py <include folder> <output .py>

Each entry maps the function's name to its C result type, its parameters as
(C type, name) pairs and the header it comes from, as text; korbex/_lib.py
turns the types into ctypes types when it loads the library.
"""
import os
import pprint
import re
import sys

DECL = re.compile(r"KORBEX_API\s+(?P<ret>[\w\s\*]+?)\s*\b(?P<name>\w+)\s*\((?P<args>[^)]*)\)\s*;", re.S)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def parse_param(text):
    text = " ".join(text.split())
    if text in ("", "void"):
        return None
    m = re.match(r"^(?P<type>.*?[\s\*])(?P<name>\w+)$", text)
    if not m:
        raise ValueError("cannot read parameter '%s'" % text)
    ctype = " ".join(m.group("type").replace("*", " * ").split())
    return (ctype, m.group("name"))


def parse(include_dir):
    table = {}
    headers = [os.path.join("korbex", h) for h in sorted(os.listdir(os.path.join(include_dir, "korbex"))) if h.endswith(".h")]
    for rel in ["korbex.h"] + headers:
        with open(os.path.join(include_dir, rel)) as f:
            text = strip_comments(f.read())
        text = re.sub(r"#define[^\n]*", " ", text)
        for m in DECL.finditer(text):
            ret = " ".join(m.group("ret").replace("*", " * ").split())
            params = [p for p in (parse_param(a) for a in m.group("args").split(",")) if p]
            table[m.group("name")] = (ret, params, os.path.basename(rel))
    return table


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    table = parse(argv[1])
    tmp = argv[2] + ".tmp"
    with open(tmp, "w") as f:
        f.write('"""Generated from the public headers by gen_exports.py; do not edit."""\n')
        f.write("EXPORTS = ")
        f.write(pprint.pformat(table, width=120))
        f.write("\n")
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
