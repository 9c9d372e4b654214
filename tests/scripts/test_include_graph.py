"""The include graph tool on small made-up trees: it draws which folder
includes which, finds circles between files and between folders, and its
check fails on every circle the known list does not accept."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "include_graph.py")


def run_tool(files, known=None, extra=()):
    """Writes the tree (path -> list of included names), runs the check on
    it and returns (exit status, output)."""
    with tempfile.TemporaryDirectory() as root:
        for path, included in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("#pragma once\n" if path.endswith(".h") else "")
                for name in included:
                    f.write(f'#include "{name}"\n')
                f.write("#include <vector>\nint f();\n")
        args = [sys.executable, TOOL, root, "--folders", "a,b,c", "--check"] + list(extra)
        if known is not None:
            with open(os.path.join(root, "known"), "w") as f:
                f.write("# accepted for now\n" + "".join(line + "\n" for line in known))
            args += ["--known", os.path.join(root, "known")]
        done = subprocess.run(args, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


# Layered: a uses b, b uses c; b's sources include their own header.
LAYERED = {
    "a/x.cpp": ["a/x.h", "b/y.h"],
    "a/x.h": [],
    "b/y.cpp": ["b/y.h", "c/z.h"],
    "b/y.h": ["c/types.h"],
    "c/z.cpp": ["z.h"],  # beside the including file
    "c/z.h": [],
    "c/types.h": [],
}


class IncludeGraphTest(unittest.TestCase):
    def test_circles_found_and_checked(self):
        cases = [
            # name, tree, known list, fails, texts the output shows
            ("layered tree", LAYERED, None, False, ["Include circles: none", "a -> b (1)", "b -> c (2)"]),
            ("two sources calling each other", {
                "a/x.cpp": ["a/x.h", "a/y.h"], "a/x.h": [],
                "a/y.cpp": ["a/y.h", "a/x.h"], "a/y.h": [],
            }, None, True, ["files: a/x a/y", "new include circle between files: a/x a/y"]),
            # The port calls the scheduler, whose header includes the port's.
            ("a circle through a header's own include", {
                "a/port.cpp": ["a/port.h", "b/alarm.h"], "a/port.h": [],
                "b/alarm.cpp": ["b/alarm.h"], "b/alarm.h": ["a/port.h"],
            }, None, True, ["files: a/port b/alarm", "folders: a b", "a/port -> b/alarm -> a/port"]),
            ("a circle of three", {
                "a/p.cpp": ["a/q.h"], "a/p.h": [], "a/q.cpp": ["a/r.h"], "a/q.h": [],
                "a/r.cpp": ["a/p.h"], "a/r.h": [],
            }, None, True, ["files: a/p a/q a/r"]),
            # An aggregate header has no source: including it calls nothing.
            ("an aggregate header", {
                "a/all.h": ["a/x.h", "a/y.h"],
                "a/x.cpp": ["a/all.h"], "a/x.h": [],
                "a/y.cpp": ["a/all.h"], "a/y.h": [],
            }, None, False, ["Include circles: none"]),
            ("folders only", {
                "a/x.cpp": ["b/types.h"], "b/types.h": [],
                "b/y.cpp": ["a/types.h"], "a/types.h": [],
            }, None, True, ["folders: a b", "new include circle between folders: a b", "[a b]"]),
            ("a listed circle", {
                "a/x.cpp": ["a/y.h"], "a/x.h": [], "a/y.cpp": ["a/x.h"], "a/y.h": [],
            }, ["files: a/y a/x"], False, ["files: a/x a/y"]),
            ("a listed circle grown by a member", {
                "a/x.cpp": ["a/y.h"], "a/x.h": [], "a/y.cpp": ["a/w.h"], "a/y.h": [],
                "a/w.cpp": ["a/x.h"], "a/w.h": [],
            }, ["files: a/x a/y"], True, ["new include circle between files: a/w a/x a/y",
                                          "no longer exists (remove it from the list): a/x a/y"]),
            ("a listed circle that is gone", LAYERED, ["folders: a b"], True,
             ["no longer exists (remove it from the list): a b"]),
        ]
        for name, tree, known, fails, texts in cases:
            with self.subTest(name):
                status, output = run_tool(tree, known)
                self.assertEqual(status, 1 if fails else 0, output)
                for text in texts:
                    self.assertIn(text, output)

    def test_layers_are_drawn_bottom_up(self):
        status, output = run_tool(LAYERED)
        self.assertEqual(status, 0, output)
        layers = output.split("Layers", 1)[1].split("\n\n", 1)[0]
        self.assertRegex(layers, r"2  a\n\s+1  b\n\s+0  c")

    def test_a_split_folder_is_drawn_as_its_parts(self):
        # Folder a holds basics at the bottom, a port over b and a life cycle
        # over c, which uses the port: one node, a sits in circles with b
        # and c; drawn as its parts, the tree is layered.
        tree = {
            "a/frame.h": [],
            "a/port.cpp": ["a/port.h", "a/frame.h", "b/drv.h"], "a/port.h": ["a/frame.h"],
            "a/port_wait.cpp": ["a/port.h"],
            "a/life.cpp": ["a/life.h", "c/core.h", "a/port.h"], "a/life.h": [],
            "b/drv.cpp": ["b/drv.h", "a/frame.h"], "b/drv.h": ["a/frame.h"],
            "c/core.cpp": ["c/core.h", "a/port.h"], "c/core.h": [],
        }
        cases = [
            # name, extra arguments, fails, texts the output shows
            ("folder as one node", ["--split", "x:y"], True, ["folders: a b c"]),
            ("folder as parts", ["--split", "a:port,life"], False, [
                "Include circles: none", "a/port -> a (2), b (1)", "a/life -> a/port (1), c (1)",
                "b      -> a (2)", "c      -> a/port (1)"]),
        ]
        for name, extra, fails, texts in cases:
            with self.subTest(name):
                status, output = run_tool(tree, extra=extra)
                self.assertEqual(status, 1 if fails else 0, output)
                for text in texts:
                    self.assertIn(text, output)
        status, output = run_tool(tree, extra=["--split", "a:port,life"])
        layers = output.split("Layers", 1)[1].split("\n\n", 1)[0]
        self.assertRegex(layers, r"4  a/life\n\s+3  c\n\s+2  a/port\n\s+1  b\n\s+0  a$")

    def test_a_malformed_split_is_refused(self):
        status, output = run_tool(LAYERED, extra=["--split", "a"])
        self.assertNotEqual(status, 0)
        self.assertIn("expected FOLDER:PREFIX", output)

    def test_a_malformed_known_list_is_refused(self):
        status, output = run_tool(LAYERED, ["circles: a b"])
        self.assertNotEqual(status, 0)
        self.assertIn("expected 'files: a b ...'", output)


if __name__ == "__main__":
    unittest.main()
