"""The korbex program against the simulated drive: on the in-process bus
(each run brings its own drive, node 1) and on the udp bus with
korbex-drive-sim in a second process."""
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import unittest

KORBEX = os.environ.get("KORBEX_CLI", "korbex")
DRIVE_SIM = os.environ.get("KORBEX_DRIVE_SIM", "korbex-drive-sim")


def run(*args, env=None, timeout=60):
    e = dict(os.environ)
    e.setdefault("CONTROLCAN_SIM_NODES", "1")
    e.update(env or {})
    return subprocess.run([KORBEX, *args], capture_output=True, text=True, env=e, timeout=timeout)


class Usage(unittest.TestCase):
    def test_help(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        for command in ("scan", "info", "read", "write", "download", "upload", "nmt", "heartbeat", "watch", "dump",
                        "replay", "move"):
            self.assertIn(command, r.stdout)
        r = run("read", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--type", r.stdout)

    def test_bad_usage_exits_2_with_a_reason(self):
        cases = [
            (["bogus"], "unknown command"),
            ([], "no command"),
            (["read", "1"], "usage: korbex read"),
            (["read", "200", "1000"], "not a node id"),
            (["read", "1", "zz:1"], "not INDEX"),
            (["read", "1", "1000", "--type", "u7"], "not one of"),
            (["write", "1", "6081", "5"], "needs --type"),
            (["write", "1", "6081", "300", "--type", "u8"], "does not fit"),
            (["nmt", "jump", "1"], "not start"),
            (["move", "1", "pp"], "needs --target"),
            (["move", "1", "xx"], "not pp"),
            (["--timeout", "x", "scan"], "--timeout"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)


class InProcessBus(unittest.TestCase):
    def test_scan(self):
        r = run("scan", "--range", "1-4")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^\s+1\s+0x[0-9a-f]{8}\s+\S")
        found = json.loads(run("--json", "scan", "--range", "1-4").stdout)
        self.assertEqual([n["node"] for n in found], [1])
        r = run("scan", "--range", "1-4", env={"CONTROLCAN_SIM_NODES": "none"})
        self.assertEqual(r.returncode, 1)
        self.assertIn("no node answered", r.stderr)

    def test_info(self):
        info = json.loads(run("--json", "info", "1").stdout)
        self.assertNotEqual(info["deviceType"], 0)
        self.assertTrue(info["name"])
        self.assertIn(info["nmtState"], ("operational", "pre-operational"))
        self.assertIn("powerState", info)
        r = run("info", "5")
        self.assertEqual(r.returncode, 1)
        self.assertIn("did not answer", r.stderr)

    def test_read_write_and_aborts(self):
        r = run("--json", "read", "1", "1000", "--type", "u32")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["size"], 4)
        r = run("read", "1", "1008", "--type", "str")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.strip())
        r = run("read", "1", "2FFF")
        self.assertEqual(r.returncode, 1)
        self.assertIn("0x06020000", r.stderr)
        self.assertIn("not exist", r.stderr)
        r = run("write", "1", "1000", "5", "--type", "u32")
        self.assertEqual(r.returncode, 1)
        self.assertIn("0x06010002", r.stderr)
        r = run("write", "1", "6081", "12345", "--type", "u32")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_nmt_and_heartbeat(self):
        r = run("nmt", "preop", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("NMT preop sent to node 1", r.stdout)
        self.assertEqual(run("nmt", "reset", "all").returncode, 0)
        r = run("heartbeat", "1", "100")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(run("heartbeat", "1", "70000").returncode, 2)

    def test_watch_decodes_traffic(self):
        r = run("watch", "--duration", "1.5")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^\s*\d+\.\d{6} (TX|RX) [0-9A-F]{3}#")
        self.assertIn("boot-up of node 1", r.stdout)
        r = run("--json", "watch", "--duration", "1", "--service", "nmt")
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        self.assertTrue(all(line["service"] == "nmt" for line in lines))

    def test_dump_and_replay_in_the_candump_format(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "bus.log")
            r = run("dump", log, "--duration", "1")
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = open(log).read().splitlines()
            self.assertTrue(lines)
            for line in lines:
                self.assertRegex(line, r"^\(\d+\.\d{6}\) can0 [0-9A-F]{3}#([0-9A-F]{2})*$|^\(\d+\.\d{6}\) can0 [0-9A-F]{3}#R$")
            try:
                import can  # Debian's python3-can
            except ImportError:
                can = None
            if can is not None:
                read = list(can.CanutilsLogReader(log))
                self.assertEqual(len(read), len(lines))
                theirs = os.path.join(d, "theirs.log")
                with can.CanutilsLogWriter(theirs, channel="can0") as w:
                    w.on_message_received(can.Message(arbitration_id=0x601, data=[0x40, 0x00, 0x10, 0, 0, 0, 0, 0],
                                                      is_extended_id=False, timestamp=1000.0))
                    w.on_message_received(can.Message(arbitration_id=0x000, data=[0x01, 0x01], is_extended_id=False,
                                                      timestamp=1000.01))
                r = run("replay", theirs)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("replayed 2 frames", r.stdout)
            bad = os.path.join(d, "bad.log")
            open(bad, "w").write("(1.0) can0 601#4000\nnot a line\n")
            r = run("replay", bad)
            self.assertEqual(r.returncode, 1)
            self.assertIn(":2: not a candump log line", r.stderr)

    def test_download_of_a_file_into_an_object(self):
        with tempfile.TemporaryDirectory() as d:
            image = os.path.join(d, "velocity.bin")
            open(image, "wb").write((23456).to_bytes(4, "little"))
            r = run("download", "1", "6081:0", image)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("downloaded 4 bytes", r.stdout)
            r = run("download", "1", "1000:0", image)
            self.assertEqual(r.returncode, 1)
            self.assertIn("0x06010002", r.stderr)
            r = run("download", "1", "6081:0", os.path.join(d, "missing.bin"))
            self.assertEqual(r.returncode, 1)
            self.assertIn("cannot read", r.stderr)

    def test_upload_of_an_object_into_a_file(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "name.bin")
            r = run("upload", "1", "1008:0", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            name = run("read", "1", "1008", "--type", "str").stdout.strip()
            self.assertEqual(open(out, "rb").read().rstrip(b"\0").decode("latin-1"), name)

    def test_move_with_trace_and_plot(self):
        with tempfile.TemporaryDirectory() as d:
            csv, png = os.path.join(d, "t.csv"), os.path.join(d, "t.png")
            r = run("move", "1", "pp", "--target", "4000", "--velocity", "20000", "--trace", csv, "--plot", png)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("reached 4000", r.stdout)
            rows = open(csv).read().splitlines()
            self.assertTrue(rows[0].startswith("time_s,demand_position_inc,actual_position_inc"))
            self.assertGreater(len(rows), 50)
            self.assertEqual(int(rows[-1].split(",")[2]), 4000)
            if "no plot" not in r.stderr:
                self.assertEqual(open(png, "rb").read(8), b"\x89PNG\r\n\x1a\n")
            r = run("move", "1", "csv", "--velocity", "5000", "--duration", "0.5")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class Eds(unittest.TestCase):
    """The EDS parsed back and compared with the master's dictionary as the
    library's local accessors see it (before the master starts)."""

    def test_every_entry_matches_the_dictionary(self):
        import configparser
        import ctypes
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "master.eds")
            r = run("eds", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            eds = configparser.ConfigParser(interpolation=None)
            eds.optionxform = str
            eds.read(path)
        for section in ("FileInfo", "DeviceInfo", "MandatoryObjects", "OptionalObjects", "ManufacturerObjects"):
            self.assertIn(section, eds)
        lib = ctypes.CDLL(os.environ["KORBEX_LIBRARY_FILE"])
        lib.readLocalData.argtypes = [ctypes.c_uint16, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_void_p, ctypes.c_uint32]
        sizes = {0x0002: 1, 0x0003: 2, 0x0004: 4, 0x0005: 1, 0x0006: 2, 0x0007: 4}
        listed = set()
        for group in ("MandatoryObjects", "OptionalObjects", "ManufacturerObjects"):
            n = int(eds[group]["SupportedObjects"])
            listed |= {int(eds[group][str(k)], 16) for k in range(1, n + 1)}
        entries = 0
        for name in eds.sections():
            sec = eds[name]
            if "DataType" not in sec:
                continue
            index, _, sub = name.partition("sub")
            index, sub = int(index, 16), int(sub or "0", 16)
            self.assertIn(index, listed)
            for key in ("ParameterName", "ObjectType", "DataType", "AccessType", "DefaultValue", "PDOMapping"):
                self.assertIn(key, sec, name)
            buf = ctypes.create_string_buffer(256)
            self.assertEqual(lib.readLocalData(index, sub, 0, buf, 255), 1, name)
            data_type = int(sec["DataType"], 16)
            if data_type == 0x0009:
                self.assertEqual(buf.value.decode("latin-1"), sec["DefaultValue"], name)
            else:
                size = sizes[data_type]
                value = int.from_bytes(buf.raw[:size], "little", signed=data_type in (2, 3, 4))
                self.assertEqual(value, int(sec["DefaultValue"], 0), name)
            entries += 1
        self.assertGreater(entries, 300)
        # Nothing of the dictionary is missing from the EDS.
        buf = ctypes.create_string_buffer(256)
        present = {i for i in range(0x1000, 0x7000) if lib.readLocalData(i, 0, 0, buf, 255) == 1}
        self.assertEqual(present - listed, set())


class UdpBus(unittest.TestCase):
    """The drive in a second process on the stand-in's udp bus."""

    def test_scan_and_read_a_drive_in_another_process(self):
        port = str(random.randint(40000, 60000))
        env = dict(os.environ, CONTROLCAN_BUS="udp", CONTROLCAN_UDP_PORT=port, CONTROLCAN_UDP_IF="127.0.0.1")
        sim = subprocess.Popen([DRIVE_SIM, "--nodes", "3", "--duration", "30", "--quiet"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            common = {"CONTROLCAN_BUS": "udp", "CONTROLCAN_UDP_PORT": port, "CONTROLCAN_UDP_IF": "127.0.0.1",
                      "CONTROLCAN_SIM_NODES": "none"}
            # The drive program needs a moment to join the group.
            deadline = time.monotonic() + 10
            while True:
                r = run("--json", "scan", "--range", "1-5", env=common)
                if r.returncode == 0 or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([n["node"] for n in json.loads(r.stdout)], [3])
            r = run("read", "3", "1000", "--type", "u32", env=common)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run("read", "3", "2FFF", env=common)
            self.assertEqual(r.returncode, 1)
            self.assertIn("0x06020000", r.stderr)
        finally:
            sim.terminate()
            sim.wait(10)


if __name__ == "__main__":
    unittest.main()
