#!/usr/bin/env python3
"""Fails when a function the public headers export (KORBEX_API) has no doc
comment: a comment ending right above it, or above the block of
declarations it belongs to (no blank line between), or on its own line.

    check_header_docs.py <include folder> [stamp file]
"""
import os
import re
import sys


def check(path):
    lines = open(path).read().split("\n")
    missing = []
    in_decl = False  # inside a declaration that spans lines
    documented = False  # the current block of declarations has a comment
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text:
            documented = False
            in_decl = False
            continue
        code = re.sub(r"/\*.*?\*/|//.*$", "", text).strip()
        if text.startswith("KORBEX_API"):
            if not (documented or "/*" in text or "//" in text):
                name = re.search(r"(\w+)\s*\(", text)
                missing.append("%s:%d: %s has no doc comment" % (path, number, name.group(1) if name else text))
            in_decl = not code.endswith(";")
            continue
        if in_decl or text.startswith("typedef"):
            # continuation of a declaration, or the callback type a
            # comment describes together with the function that takes it
            in_decl = not code.endswith(";")
            continue
        documented = text.endswith("*/") or text.startswith("//")
    return missing


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    root = argv[1]
    headers = [os.path.join(root, "korbex.h")]
    headers += [os.path.join(root, "korbex", h) for h in sorted(os.listdir(os.path.join(root, "korbex"))) if h.endswith(".h")]
    missing = [m for h in headers for m in check(h)]
    for m in missing:
        print(m, file=sys.stderr)
    if missing:
        return 1
    if len(argv) > 2:
        open(argv[2], "w").write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
