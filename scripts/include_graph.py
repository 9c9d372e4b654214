#!/usr/bin/env python3
"""Draws the structure of the source tree from its #include "..." lines and
finds include circles, between files and between folders.

    include_graph.py [ROOT] [--folders a,b,...] [--split a:p,q] [--files] [--check] [--known FILE]

Folders: which folder's files include which folder's headers (with the
number of include lines), and the folders in layers, each including only
folders on its own layer or below; folders that include each other share a
layer, in brackets.

Files: a source file and the header of the same name (frame/port.cpp and
frame/port.h) are one unit, the header declaring what the source defines.
Unit A uses unit B when a file of A includes the header of B. A circle
between files is a set of units each of which reaches the others that way:
A calls into B and B, directly or through others, calls back into A. A
header with no source of its own (types, an aggregate of other headers)
defines nothing to call and is no unit; includes of files outside the
folders drawn (the public headers in include/, system headers) are not
followed.

--split A:P,Q draws folder A as parts by file name: the files whose names
             start with P are part A/P, and so on; the rest are A itself
             (repeatable; replaces the table SPLIT_FOLDERS below)
--files      also lists, per unit, the units of other folders it uses
--check      exit status 1 when a circle exists that FILE does not list, or
             when FILE lists one that no longer exists (the list only
             shrinks); without --known every circle fails
--known FILE circles accepted for now, one a line: "files: a/x b/y" or
             "folders: a b" (members in any order; # starts a comment)

Python 3 standard library only.
"""
import argparse
import collections
import os
import re
import sys

# Folders that hold parts at different heights, drawn as one node per part:
# folder -> name prefixes; a file whose name starts with a prefix is part
# "folder/prefix", any other file belongs to the folder itself. frame/ holds
# the basic headers (frames, log, error codes, host callbacks) at the bottom,
# the port layer over the adapter driver and the life cycle over the node
# core and the master dictionary.
SPLIT_FOLDERS = {"frame": ("port", "lifecycle")}
DEFAULT_FOLDERS = ["frame", "driver", "canopen", "master", "api", "motion", "controlcan", "sim", "tools"]
SOURCE_SUFFIXES = (".cpp", ".cc", ".c")
HEADER_SUFFIXES = (".h", ".hpp")
SCANNED_SUFFIXES = SOURCE_SUFFIXES + HEADER_SUFFIXES + (".def", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def scan(root, folders):
    """Every scanned file (path relative to root, with '/') and the files of
    the tree it includes."""
    includes = {}
    for folder in folders:
        top = os.path.join(root, folder)
        for directory, subdirs, names in os.walk(top):
            subdirs[:] = sorted(d for d in subdirs if d not in ("node_modules", "build"))
            for name in sorted(names):
                if not name.endswith(SCANNED_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                found = []
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(root, os.path.dirname(rel), m.group(1))
                        if target:
                            found.append(target)
                includes[rel] = found
    # Only files of the folders drawn count.
    return {f: [t for t in ts if t in includes] for f, ts in includes.items()}


def resolve(root, here, name):
    """The included file as a path from root: as the build finds it, from the
    tree's top first, then beside the including file."""
    for candidate in (name, os.path.join(here, name)):
        candidate = os.path.normpath(candidate).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def folder_of(path, split=None):
    """The folder of path, or the part of its folder it belongs to."""
    folder, _, rest = path.partition("/")
    name = rest.rsplit("/", 1)[-1]
    for prefix in (split or {}).get(folder, ()):
        if name.startswith(prefix):
            return f"{folder}/{prefix}"
    return folder


def parts_of(folders, split):
    """The folders as drawn: each split folder followed by its parts."""
    return [p for f in folders for p in [f] + [f"{f}/{x}" for x in split.get(f, ())]]


def parse_split(values):
    split = {}
    for value in values:
        folder, _, prefixes = value.partition(":")
        names = [x for x in prefixes.split(",") if x]
        if not folder or not names:
            raise SystemExit(f"--split {value}: expected FOLDER:PREFIX,...")
        split[folder] = tuple(names)
    return split


def stem(path):
    return os.path.splitext(path)[0]


def unit_graph(includes):
    """Units (stems that have a source) and, per unit, the units it uses."""
    units = {stem(f) for f in includes if f.endswith(SOURCE_SUFFIXES)}
    uses = collections.defaultdict(set)
    for f, targets in includes.items():
        u = stem(f)
        if u not in units:
            continue
        for t in targets:
            v = stem(t)
            if t.endswith(HEADER_SUFFIXES) and v in units and v != u:
                uses[u].add(v)
    return units, uses


def folder_graph(includes, split=None):
    """Per folder (or part), the folders it includes and how many include
    lines do."""
    counts = collections.defaultdict(collections.Counter)
    for f, targets in includes.items():
        for t in targets:
            a, b = folder_of(f, split), folder_of(t, split)
            if a != b:
                counts[a][b] += 1
    return counts


def circles(nodes, edges):
    """The strongly connected sets of more than one node, each sorted."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        # Iterative Tarjan: a deep tree must not hit the recursion limit.
        work = [(v, iter(sorted(edges.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    members.append(w)
                    if w == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return sorted(found)


def a_cycle(members, edges):
    """One closed path through the first member, inside the set: the
    shortest, found breadth first."""
    inside = set(members)
    start = members[0]
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        v = queue.popleft()
        for w in sorted(edges.get(v, ())):
            if w not in inside:
                continue
            if w == start:
                path = [v]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return [start] + list(reversed(path[:-1])) + [start] if len(path) > 1 else [start, v, start]
            if w not in previous:
                previous[w] = v
                queue.append(w)
    return members + [start]


def layers(folders, counts):
    """Folders bottom up: a folder's layer is one above the highest layer it
    includes; folders in one circle share theirs."""
    edges = {a: set(bs) for a, bs in counts.items()}
    group_of = {f: (f,) for f in folders}
    for members in circles(folders, edges):
        for f in members:
            group_of[f] = tuple(members)
    level = {}

    def level_of(group):
        if group in level:
            return level[group]
        below = set()
        for f in group:
            for b in edges.get(f, ()):
                if group_of.get(b, (b,)) != group and b in group_of:
                    below.add(group_of[b])
        level[group] = 1 + max((level_of(g) for g in below), default=-1)
        return level[group]

    by_level = collections.defaultdict(set)
    for group in set(group_of.values()):
        by_level[level_of(group)].add(group)
    return by_level


def read_known(path):
    known = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            kind, _, members = text.partition(":")
            kind = kind.strip()
            if kind not in ("files", "folders") or len(members.split()) < 2:
                raise SystemExit(f"{path}:{number}: expected 'files: a b ...' or 'folders: a b ...'")
            known.add((kind, tuple(sorted(members.split()))))
    return known


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--folders", default=",".join(DEFAULT_FOLDERS))
    parser.add_argument("--split", action="append")
    parser.add_argument("--files", action="store_true")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--known")
    args = parser.parse_args(argv)

    root = os.path.abspath(args.root)
    folders = [f for f in args.folders.split(",") if f and os.path.isdir(os.path.join(root, f))]
    split = SPLIT_FOLDERS if args.split is None else parse_split(args.split)
    includes = scan(root, folders)
    counts = folder_graph(includes, split)
    folders = parts_of(folders, split)
    units, uses = unit_graph(includes)

    width = max((len(f) for f in folders), default=0)
    print("Folders: the folders whose headers each folder's files include (include lines)")
    for a in folders:
        targets = ", ".join(f"{b} ({n})" for b, n in sorted(counts[a].items()))
        print(f"  {a:<{width}} -> {targets or '-'}")
    print()
    print("Layers, top down: each folder includes only its own layer and those below")
    by_level = layers(folders, counts)
    for lvl in sorted(by_level, reverse=True):
        names = sorted(by_level[lvl])
        shown = ["[" + " ".join(g) + "]" if len(g) > 1 else g[0] for g in names]
        print(f"  {lvl}  " + "  ".join(shown))

    if args.files:
        print()
        print("Units using units of other folders")
        for u in sorted(units):
            others = sorted(v for v in uses.get(u, ()) if folder_of(v) != folder_of(u))
            if others:
                print(f"  {u} -> {', '.join(others)}")

    found = []
    folder_edges = {a: set(bs) for a, bs in counts.items()}
    for members in circles(folders, folder_edges):
        found.append(("folders", tuple(members), a_cycle(members, folder_edges)))
    for members in circles(units, uses):
        found.append(("files", tuple(members), a_cycle(members, uses)))

    print()
    if not found:
        print("Include circles: none")
    else:
        print("Include circles")
        for kind, members, path in found:
            print(f"  {kind}: {' '.join(members)}")
            print(f"    e.g. {' -> '.join(path)}")

    if not args.check:
        return 0
    known = read_known(args.known) if args.known else set()
    present = {(kind, members) for kind, members, _ in found}
    new = sorted(present - known)
    gone = sorted(known - present)
    for kind, members in new:
        print(f"FAIL: new include circle between {kind}: {' '.join(members)}", file=sys.stderr)
    for kind, members in gone:
        print(f"FAIL: listed include circle between {kind} no longer exists (remove it from the list): "
              f"{' '.join(members)}", file=sys.stderr)
    return 1 if new or gone else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
