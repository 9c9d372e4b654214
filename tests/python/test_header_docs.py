"""The header check that gates the build: an exported function without a doc
comment fails it, a documented one (above, above its block, or trailing)
passes."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.environ.get("KORBEX_SOURCE_DIR", "."), "scripts", "check_header_docs.py")


def run(header_text):
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, "korbex"))
        open(os.path.join(d, "korbex.h"), "w").close()
        with open(os.path.join(d, "korbex", "x.h"), "w") as f:
            f.write(header_text)
        return subprocess.run([sys.executable, CHECK, d], capture_output=True, text=True)


class HeaderDocs(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("/* Does f. */\nKORBEX_API int f(void);\n", True),
            ("/* The pair. */\nKORBEX_API int getA(int n,\n    int t);\nKORBEX_API int setA(int v);\n", True),
            ("KORBEX_API int f(void); /* 0x1000 */\n", True),
            ("/* Callback. */\ntypedef void (*Cb)(int);\nKORBEX_API void setCb(Cb cb);\n", True),
            ("KORBEX_API int f(void);\n", False),
            ("/* Doc of f. */\nKORBEX_API int f(void);\n\nKORBEX_API int g(void);\n", False),
            ("KORBEX_API int f(void); /* 0x1000 */\nKORBEX_API int g(void);\n", False),
        ]
        for text, ok in cases:
            with self.subTest(text=text):
                r = run(text)
                self.assertEqual(r.returncode == 0, ok, r.stderr)
                if not ok:
                    self.assertIn("has no doc comment", r.stderr)

    def test_the_public_headers_pass(self):
        include = os.path.join(os.environ.get("KORBEX_SOURCE_DIR", "."), "include")
        r = subprocess.run([sys.executable, CHECK, include], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
