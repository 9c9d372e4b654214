"""The header check that gates the build: every exported function carries a
doc comment of its own (above it or trailing), and the Doxygen reference
built from the headers has no function entry without text."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SOURCE = os.environ.get("KORBEX_SOURCE_DIR", ".")
CHECK = os.path.join(SOURCE, "scripts", "check_header_docs.py")


def run(header_text):
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, "korbex"))
        open(os.path.join(d, "korbex.h"), "w").close()
        with open(os.path.join(d, "korbex", "x.h"), "w") as f:
            f.write(header_text)
        return subprocess.run([sys.executable, CHECK, d], capture_output=True, text=True)


class HeaderDocs(unittest.TestCase):
    def test_cases(self):
        # (header text, names reported as undocumented)
        cases = [
            ("/* Does f. */\nKORBEX_API int f(void);\n", []),
            ("/** Does f,\n    over two lines. */\nKORBEX_API int f(int a,\n    int b);\n", []),
            ("KORBEX_API int f(void); /* 0x1000 */\n", []),
            ("KORBEX_API int f(int a,\n    int b); /* 0x1000 */\n", []),
            ("// Does f.\nKORBEX_API int f(void);\n", []),
            ("/* Reads A. */\nKORBEX_API int getA(int n);\n/* Writes A. */\nKORBEX_API int setA(int v);\n", []),
            ("KORBEX_API int f(void);\n", ["f"]),
            ("/* Doc of f. */\nKORBEX_API int f(void);\n\nKORBEX_API int g(void);\n", ["g"]),
            ("KORBEX_API int f(void); /* 0x1000 */\nKORBEX_API int g(void);\n", ["g"]),
            # a comment above a pair documents only the first of them
            ("/* The pair. */\nKORBEX_API int getA(int n,\n    int t);\nKORBEX_API int setA(int v);\n", ["setA"]),
            # a comment above a typedef documents the typedef
            ("/* Callback. */\ntypedef void (*Cb)(int);\nKORBEX_API void setCb(Cb cb);\n", ["setCb"]),
            ("/* Callback. */\ntypedef void (*Cb)(int a,\n    int b);\nKORBEX_API void setCb(Cb cb);\n", ["setCb"]),
            # a bare opening line is a plain comment to the reference's filter
            ("/*\n * Does f.\n */\nKORBEX_API int f(void);\n", ["f"]),
            ("/* Doc. */\n#define X 1\nKORBEX_API int f(void);\n", ["f"]),
            ("/*\n * File introduction.\n */\n\n/* Does f. */\nKORBEX_API int f(void);\n", []),
        ]
        for text, undocumented in cases:
            with self.subTest(text=text):
                r = run(text)
                self.assertEqual(r.returncode == 0, not undocumented, r.stderr)
                reported = [line.split(": ")[1].split()[0] for line in r.stderr.splitlines() if "has no doc" in line]
                self.assertEqual(reported, undocumented, r.stderr)

    def test_the_public_headers_pass(self):
        r = subprocess.run([sys.executable, CHECK, os.path.join(SOURCE, "include")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    @unittest.skipUnless(shutil.which("doxygen"), "doxygen is not installed")
    def test_every_reference_entry_has_text(self):
        """The reference as the docs target builds it (same Doxyfile, XML
        output): no exported function without its own description."""
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(SOURCE, "docs", "Doxyfile.in")) as f:
                conf = f.read()
            conf = (conf.replace("@CMAKE_SOURCE_DIR@", SOURCE).replace("@CMAKE_BINARY_DIR@", d)
                    .replace("@PROJECT_VERSION@", "0"))
            conf += "\nGENERATE_HTML = NO\nGENERATE_XML = YES\n"
            with open(os.path.join(d, "Doxyfile"), "w") as f:
                f.write(conf)
            subprocess.run(["doxygen", os.path.join(d, "Doxyfile")], check=True, capture_output=True)
            functions, empty = 0, []
            for path in glob.glob(os.path.join(d, "docs", "xml", "*_8h.xml")):
                for member in ET.parse(path).getroot().iter("memberdef"):
                    if member.get("kind") != "function":
                        continue
                    functions += 1
                    text = "".join("".join(member.find(tag).itertext()).strip()
                                   for tag in ("briefdescription", "detaileddescription"))
                    if not text:
                        empty.append(member.find("name").text)
            self.assertGreater(functions, 400)
            self.assertEqual(empty, [])


if __name__ == "__main__":
    unittest.main()
