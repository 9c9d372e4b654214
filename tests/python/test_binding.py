"""The Python package against the built library, with the stand-in's
simulated drive (node 1) answering."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

os.environ.setdefault("CONTROLCAN_SIM_NODES", "1")
import korbex  # noqa: E402  (PYTHONPATH=<build>/python)

LIBRARY = os.environ.get("KORBEX_TEST_LIBRARY")


def wait_for(predicate, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


class DeclarationTable(unittest.TestCase):
    def test_every_exported_function_is_declared(self):
        out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], check=True, capture_output=True,
                             text=True).stdout
        exported = {line.split()[-1] for line in out.splitlines() if " T " in line}
        missing = sorted(exported - set(korbex.EXPORTS))
        self.assertEqual(missing, [], "exported but not in the generated table")
        lib = korbex.lib(LIBRARY)
        self.assertEqual(lib.korbex_missing, [], "declared in the headers but not exported")

    def test_declarations_match_the_header_types(self):
        lib = korbex.lib(LIBRARY)
        self.assertIs(lib.readSDO.restype, korbex._lib.ctype("int32_t"))
        self.assertEqual(len(lib.readSDO.argtypes), 7)
        self.assertIs(lib.getDeviceName.restype, korbex._lib.ctype("const char *"))


class LibrarySearch(unittest.TestCase):
    def run_copy(self, env):
        """Imports a copy of the package from a folder outside any tree."""
        with tempfile.TemporaryDirectory() as d:
            shutil.copytree(os.path.dirname(korbex.__file__), os.path.join(d, "korbex"))
            code = "import korbex; korbex.lib(); print('loaded')"
            return subprocess.run([sys.executable, "-c", code], cwd=d, capture_output=True, text=True,
                                  env=dict(env, PYTHONPATH=d))

    def test_korbex_library_names_the_library(self):
        env = {k: v for k, v in os.environ.items() if k != "KORBEX_LIBRARY"}
        env["KORBEX_LIBRARY"] = LIBRARY
        r = self.run_copy(env)
        self.assertIn("loaded", r.stdout, r.stderr)

    def test_failure_says_what_was_tried(self):
        env = {k: v for k, v in os.environ.items() if k != "KORBEX_LIBRARY"}
        env["KORBEX_LIBRARY"] = "/nonexistent/libKorbex.so"
        r = self.run_copy(env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("KORBEX_LIBRARY: /nonexistent/libKorbex.so", r.stderr)
        self.assertIn("build tree", r.stderr)


class WithDrive(unittest.TestCase):
    def setUp(self):
        self.m = korbex.Master(bitrate=1000, library=LIBRARY).open()
        self.d = self.m.drive(1)

    def tearDown(self):
        self.m.close()

    def test_sdo_read_write_and_types(self):
        device_type = self.m.sdo_read(1, 0x1000, 0, "u32")
        self.assertNotEqual(device_type, 0)
        self.assertEqual(device_type, self.d.device_type)
        name = self.m.sdo_read(1, 0x1008, 0, "str")
        self.assertGreater(len(name), 0)
        self.assertEqual(name, self.d.device_name)
        self.m.sdo_write(1, 0x6081, 0, 12345, "u32")
        self.assertEqual(self.m.sdo_read(1, 0x6081, 0, "u32"), 12345)
        self.m.sdo_write(1, 0x607A, 0, -4000, "i32")
        self.assertEqual(self.m.sdo_read(1, 0x607A, 0, "i32"), -4000)
        self.assertEqual(self.m.sdo_read(1, 0x607A, 0, "bytes"), (-4000).to_bytes(4, "little", signed=True))

    def test_abort_raises_with_code_and_text(self):
        with self.assertRaises(korbex.SdoAbortError) as ctx:
            self.m.sdo_read(1, 0x2FFF, 0, "u32")
        self.assertEqual(ctx.exception.code, 0x06020000)
        self.assertIn("not exist", ctx.exception.text)
        with self.assertRaises(korbex.SdoError) as ctx:
            self.m.sdo_read(99, 0x1000, 0, "u32", timeout_ms=50)
        self.assertNotIsInstance(ctx.exception, korbex.SdoAbortError)

    def test_drive_accessors_as_properties(self):
        self.d.profile_velocity = 2222
        self.assertEqual(self.d.profile_velocity, 2222)
        self.assertEqual(self.m.sdo_read(1, 0x6081, 0, "u32"), 2222)
        self.assertIsInstance(self.d.status_word, int)
        self.assertIsInstance(self.d.actual_position, int)
        with self.assertRaises(AttributeError):
            self.d.no_such_object

    def test_nmt_and_slave_state(self):
        self.m.nmt(1, "preop")
        self.m.lib.requestSlaveNodeState(1)
        self.assertTrue(wait_for(lambda: self.m.slave_state(1) == 0x7F), self.m.slave_state(1))
        self.m.nmt(1, "start")
        self.m.lib.requestSlaveNodeState(1)
        self.assertTrue(wait_for(lambda: self.m.slave_state(1) == 0x05), self.m.slave_state(1))
        with self.assertRaises(ValueError):
            self.m.nmt(1, "jump")

    def test_raw_frames_and_slave_state_event(self):
        seen, states = [], []
        self.m.on_receive(lambda cob, rtr, data: seen.append(cob))
        self.m.on_slave_state(lambda node, old, new: states.append((node, new)))
        self.m.nmt(1, "reset")
        self.assertTrue(wait_for(lambda: 0x701 in seen), "no boot-up frame seen")
        self.assertTrue(wait_for(lambda: any(n == 1 for n, _ in states)), "no slave state event")
        self.m.on_receive(None)
        self.m.on_slave_state(None)

    def test_profile_position_move(self):
        if not self.m.lib.korbex_has_motion:
            self.skipTest("32-bit library")
        start = self.d.actual_position
        self.assertTrue(self.d.profile_position(start + 5000, 20000, 100000, 100000))
        self.assertTrue(wait_for(lambda: abs(self.d.actual_position - (start + 5000)) < 2, 10.0),
                        self.d.actual_position)


class MotionInThirtyTwoBit(unittest.TestCase):
    def test_motion_call_raises_runtime_error(self):
        class NoMotion:
            korbex_has_motion = False

        class FakeMaster:
            lib = NoMotion()
            timeout_ms = 100

        d = korbex.Drive(FakeMaster(), 1)
        with self.assertRaises(RuntimeError) as ctx:
            d.profile_position(1, 2, 3, 4)
        self.assertIn("64-bit", str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
