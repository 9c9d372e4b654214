#!/usr/bin/env python3
"""Fails when a function the public headers export (KORBEX_API) has no doc
comment of its own, as the Doxygen reference reads them: a comment ending on
the line right above the declaration (no blank line, declaration or typedef
between), or one after the declaration's `;` on its last line. A comment
above a block of declarations documents only the first of them, and one
above a typedef documents the typedef. The comment's text must begin on its
opening line (`/* Text` or `/** Text`, or `//`): the reference's input filter
reads a bare `/*` line as the start of a plain comment, such as a file's
introduction.

    check_header_docs.py <include folder> [stamp file]
"""
import os
import re
import sys

TRAILING = re.compile(r";\s*(/\*|//)")


def check(path):
    lines = open(path).read().split("\n")
    missing = []
    in_comment = False   # inside a /* ... */ that spans lines
    opener_text = False  # that comment has text on its opening line
    documented = False   # a doc comment ended on the line right above
    decl = None          # (line number, name, documented) of a declaration spanning lines
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if in_comment:
            if "*/" in text:
                in_comment = False
                documented = opener_text and decl is None
            continue
        if decl is not None:
            start, name, ok = decl
            code = re.sub(r"/\*.*?\*/|//.*$", "", text).strip()
            if code.endswith(";"):
                if not (ok or TRAILING.search(text)):
                    missing.append("%s:%d: %s has no doc comment of its own" % (path, start, name))
                decl = None
                documented = False
            continue
        if not text:
            documented = False
            continue
        if text.startswith("KORBEX_API"):
            found = re.search(r"(\w+)\s*\(", text)
            name = found.group(1) if found else text
            code = re.sub(r"/\*.*?\*/|//.*$", "", text).strip()
            if code.endswith(";"):
                if not (documented or TRAILING.search(text)):
                    missing.append("%s:%d: %s has no doc comment of its own" % (path, number, name))
            else:
                decl = (number, name, documented)
            documented = False
            continue
        if text.startswith("//"):
            documented = True
            continue
        opened = re.match(r"^/\*\*?(.*)$", text)
        if opened:
            rest = opened.group(1)
            has_text = bool(rest.split("*/", 1)[0].strip())
            if "*/" in rest:
                documented = has_text
            else:
                in_comment = True
                opener_text = has_text
            continue
        # any other line (typedef, struct, preprocessor, code) ends what a
        # comment above it could document; a declaration of a type that
        # spans lines is skipped up to its `;`
        documented = False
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
