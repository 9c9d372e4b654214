"""The korbex program against the simulated drive: on the in-process bus
(each run brings its own drive, node 1) and on the udp bus with
korbex-drive-sim in a second process."""
import json
import os
import random
import re
import socket
import struct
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
        r = run("--timeout", "1000", "scan", "--range", "1-4")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^\s+1\s+0x[0-9a-f]{8}\s+\S")
        found = json.loads(run("--json", "--timeout", "1000", "scan", "--range", "1-4").stdout)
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
        # --reset: the master's reset of all nodes makes the drive boot up.
        r = run("--reset", "watch", "--duration", "1.5")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^\s*\d+\.\d{6} (TX|RX) [0-9A-F]{3}#")
        self.assertIn("boot-up of node 1", r.stdout)
        self.assertIn("NMT reset node, all nodes", r.stdout)
        # Without it the master sends nothing of its own.
        r = run("watch", "--duration", "0.5")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(" TX ", r.stdout)
        r = run("--reset", "--json", "watch", "--duration", "1", "--service", "nmt")
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        self.assertTrue(all(line["service"] == "nmt" for line in lines))

    def test_dump_and_replay_in_the_candump_format(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "bus.log")
            r = run("--reset", "dump", log, "--duration", "1")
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
        # Each identity line on its own (a truncated buffer once ran two together).
        for key in ("VendorNumber", "ProductNumber", "RevisionNumber", "ProductName"):
            self.assertIn(key, eds["DeviceInfo"])
        self.assertRegex(eds["DeviceInfo"]["RevisionNumber"], r"^0x[0-9A-F]{8}$")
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


class Output(unittest.TestCase):
    """What scripts and people read: each case once failed."""

    def test_info_text_and_fault_fields(self):
        r = run("info", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^statusword\s+0x0[0-9a-f]{3} \(Switch on disabled\)$")
        self.assertRegex(r.stdout, r"(?m)^error register\s+0x00 \(no error\)$")
        self.assertRegex(r.stdout, r"(?m)^error code\s+0x0000 \(no error\)$")
        info = json.loads(run("--json", "info", "1").stdout)
        self.assertEqual(info["errorCode"], 0)
        self.assertEqual(info["errorRegister"], 0)

    def test_failures_under_json_are_an_object_with_the_abort(self):
        r = run("--json", "read", "1", "2FFF")
        self.assertEqual(r.returncode, 1)
        o = json.loads(r.stdout)
        self.assertFalse(o["ok"])
        self.assertEqual(o["abortCode"], 0x06020000)
        self.assertIn("not exist", o["abortText"])
        self.assertIn("2fff", o["doing"])
        r = run("--json", "info", "9")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout)["result"], "timeout")

    def test_usage_of_numbers_and_rates(self):
        cases = [
            (["--bitrate", "123", "scan"], "not a bit rate"),
            (["heartbeat", "1", "-5"], "'-5' is not 0-65535"),
            (["--node-id", "128", "scan"], "--node-id"),
            (["nmt", "start", "all", "--wait"], "give its node id"),
            (["home", "1"], "needs --method"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)
        r = run("heartbeat", "1", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("heartbeat off", r.stdout)
        # A negative value is a value, not an option.
        r = run("write", "1", "607C", "-1000", "--type", "i32")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_command_help_shows_its_own_options(self):
        for command, option in (("read", "--type"), ("write", "--type"), ("nmt", "--wait"), ("home", "--method"),
                                ("watch", "--service"), ("dump", "--interface"), ("scan", "--range"),
                                ("upload", "--max-size"), ("replay", "--speed"), ("move", "--target"),
                                ("serve", "--port")):
            with self.subTest(command=command):
                r = run(command, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("usage: korbex " + command), r.stdout)
                self.assertIn(option, r.stdout)
                self.assertNotIn("Commands:", r.stdout)

    def test_every_listed_command_has_its_own_help(self):
        overview = run("--help").stdout
        listed = re.findall(r"(?m)^  ([a-z][a-z-]*) ", overview.split("Commands:")[1].split("Options:")[0])
        self.assertGreaterEqual(len(listed), 16, overview)
        for command in listed:
            with self.subTest(command=command):
                r = run(command, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("usage: korbex " + command + " ") or
                                r.stdout.startswith("usage: korbex " + command + "\n"), r.stdout)
                self.assertIn("Global options", r.stdout)

    def test_progress_bar_ends_its_line(self):
        import pty
        master, slave = pty.openpty()
        try:
            e = dict(os.environ, CONTROLCAN_SIM_NODES="1")
            p = subprocess.run([KORBEX, "scan", "--range", "1-8"], stdout=subprocess.PIPE, stderr=slave, env=e, timeout=60)
            os.close(slave)
            slave = None
            err = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                err += chunk
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"100%", err)
        self.assertRegex(err.decode("utf-8", "replace"), r"100%\r?\n")

    def test_log_lines_only_with_verbose(self):
        r = run("read", "1", "1000")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("korbex.driver", r.stderr)
        self.assertNotIn("open success", r.stderr)
        r = run("--verbose", "read", "1", "1000")
        self.assertIn("korbex.driver: open success", r.stderr)

    def test_in_process_drive_is_named_once(self):
        r = run("read", "1", "1000")
        self.assertEqual(r.stderr.count("simulated inside this process"), 1, r.stderr)
        self.assertIn("--bus udp", r.stderr)
        self.assertIn("korbex-drive-sim", r.stderr)
        r = run("read", "1", "1000", env={"CONTROLCAN_SIM_NODES": "none"})
        self.assertNotIn("simulated inside this process", r.stderr)

    def test_replay_takes_logs_with_29_bit_and_error_frames(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "mixed.log")
            open(log, "w").write("(1.000000) can0 601#4000100000000000\n"
                                 "(1.001000) can0 1ABCDE00#1122\n"
                                 "(1.002000) can0 20000004#0004000000000000\n")
            r = run("replay", log)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("replayed 1 frame, 2 skipped", r.stdout)

    def test_homing_and_fault_reset_of_a_drive_without_fault(self):
        r = run("home", "1", "--method", "35")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("homed (method 35)", r.stdout)
        r = run("fault-reset", "1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("fault reset", r.stdout)

    def test_nmt_confirms_the_new_state(self):
        r = run("nmt", "stop", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("000#0201", r.stdout)
        self.assertIn("now stopped", r.stdout)
        r = run("nmt", "reset", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("boot-up seen", r.stdout)
        r = run("nmt", "--wait", "start", "9")
        self.assertEqual(r.returncode, 1)
        self.assertIn("not seen", r.stderr)
        r = run("--json", "nmt", "--wait", "start", "9")
        self.assertFalse(json.loads(r.stdout)["confirmed"])


DRIVE_EDS = os.path.join(os.path.dirname(os.path.abspath(KORBEX)), "korbex-drive.eds")


class DriveEds(unittest.TestCase):
    """The simulated drive's EDS, and objects by name through --eds."""

    def test_the_eds_has_every_object_of_the_drive(self):
        import configparser
        eds = configparser.ConfigParser(interpolation=None)
        eds.optionxform = str
        eds.read(DRIVE_EDS)
        self.assertEqual(eds["DeviceInfo"]["ProductName"], "Stravon Servo Driver")
        self.assertEqual(int(eds["DeviceInfo"]["RevisionNumber"], 16), 0x00010001)
        self.assertEqual(eds["6081"]["ParameterName"], "Profile velocity")
        self.assertEqual(eds["1200sub1"]["DefaultValue"], "$NODEID+0x600")
        # Spot checks against the drive itself.
        for obj, key in (("6081", "6081"), ("1018:2", "1018sub2"), ("6065", "6065")):
            with self.subTest(obj=obj):
                r = run("--json", "read", "1", obj, "--eds", DRIVE_EDS)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["value"], int(eds[key]["DefaultValue"], 0))

    def test_objects_by_name_with_their_type_and_access(self):
        r = run("--json", "read", "1", "profile velocity", "--eds", DRIVE_EDS)
        self.assertEqual(r.returncode, 0, r.stderr)
        o = json.loads(r.stdout)
        self.assertEqual((o["index"], o["size"], o["name"]), (0x6081, 4, "Profile velocity"))
        r = run("write", "1", "Profile velocity", "1234", "--eds", DRIVE_EDS)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run("read", "1", "Identity object:1", "--eds", DRIVE_EDS)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("0x0000eeee", r.stdout)
        r = run("write", "1", "Statusword", "0", "--eds", DRIVE_EDS)
        self.assertEqual(r.returncode, 1)
        self.assertIn("read-only", r.stderr)
        r = run("read", "1", "No such thing", "--eds", DRIVE_EDS)
        self.assertEqual(r.returncode, 2)
        self.assertIn("no object named", r.stderr)
        r = run("read", "1", "6041", "--eds", "/nonexistent.eds")
        self.assertEqual(r.returncode, 1)


class BusWatch:
    """korbex-drive-sim in a second process on the udp bus and a python-can
    recorder on the same group, for what the tool puts on the bus."""

    def __init__(self, *sim_args):
        import can
        import threading
        self.port = str(random.randint(40000, 60000))
        self.env = {"CONTROLCAN_BUS": "udp", "CONTROLCAN_UDP_PORT": self.port, "CONTROLCAN_UDP_IF": "127.0.0.1",
                    "CONTROLCAN_SIM_NODES": "none"}
        self.sim = subprocess.Popen([DRIVE_SIM, *sim_args, "--quiet"], env=dict(os.environ, **self.env),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.bus = can.Bus(interface="udp_multicast", channel="239.74.163.2", port=int(self.port))
        self.frames = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._record, daemon=True)
        self.thread.start()

    def _record(self):
        while self.running:
            m = self.bus.recv(0.05)
            if m is not None:
                ident = ("%08X" if m.is_extended_id else "%03X") % m.arbitration_id
                with self.lock:
                    self.frames.append(ident + "#" + ("R" if m.is_remote_frame else bytes(m.data).hex().upper()))

    def take(self):
        with self.lock:
            out, self.frames = self.frames, []
        return out

    def collect(self, until=None, timeout=5.0, quiet=0.3):
        """The frames recorded until until(frames) holds, or (without until)
        until the bus has been quiet for `quiet` seconds; at most timeout."""
        frames = []
        deadline = time.monotonic() + timeout
        last = time.monotonic()
        while time.monotonic() < deadline:
            new = self.take()
            if new:
                frames += new
                last = time.monotonic()
            if until is not None and until(frames):
                break
            if until is None and time.monotonic() - last >= quiet:
                break
            time.sleep(0.02)
        return frames

    def run(self, *args, **kw):
        return run(*args, env=self.env, **kw)

    def wait_for_drive(self, node):
        deadline = time.monotonic() + 10
        while True:
            r = self.run("--json", "scan", "--range", "%d-%d" % (node, node))
            if r.returncode == 0 or time.monotonic() > deadline:
                return r
            time.sleep(0.2)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.bus.shutdown()
        self.sim.terminate()
        self.sim.wait(10)


def nmt_or_bootup(frames, master_id=0):
    return [f for f in frames if f.startswith("000#") or f.startswith("%03X#" % (0x700 + master_id))]


class JoinedBus(unittest.TestCase):
    """On a running bus only nmt, move and --reset send NMT commands or the
    master's boot-up."""

    def setUp(self):
        try:
            import can  # noqa: F401  Debian's python3-can
        except ImportError:
            self.skipTest("python3-can is not installed: no recorder for the udp bus")
        self.watch = BusWatch("--nodes", "3,5", "--duration", "120")
        r = self.watch.wait_for_drive(3)
        self.assertEqual(r.returncode, 0, r.stderr)

    def tearDown(self):
        self.watch.close()

    def test_commands_that_do_not_command_the_network_send_no_nmt_and_no_boot_up(self):
        with tempfile.TemporaryDirectory() as d:
            commands = [
                ("read", "3", "1000", "--type", "u32"),
                ("write", "3", "6081", "1000", "--type", "u32"),
                ("info", "3"),
                ("scan",),
                ("watch", "--duration", "0.3"),
                ("dump", os.path.join(d, "d.log"), "--duration", "0.3"),
                ("upload", "3", "1008:0", os.path.join(d, "name.bin")),
                ("heartbeat", "3", "0"),
                ("eds", os.path.join(d, "m.eds")),
                ("read", "3", "Profile velocity", "--eds", DRIVE_EDS),
            ]
            for args in commands:
                with self.subTest(args=args):
                    self.watch.take()
                    r = self.watch.run(*args)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    frames = self.watch.collect()  # frames still on their way to the recorder
                    self.assertEqual(nmt_or_bootup(frames), [])
                    if args[0] in ("read", "write", "info", "scan", "upload", "heartbeat"):
                        self.assertIn("603#", " ".join(frames))  # the recorder heard the tool
        # The commands that do command it say so and send it.
        self.watch.take()
        r = self.watch.run("--reset", "read", "3", "1000")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("000#8100", r.stderr)
        self.assertEqual(nmt_or_bootup(self.watch.collect(lambda f: len(nmt_or_bootup(f)) >= 2)), ["700#00", "000#8100"])
        r = self.watch.run("nmt", "preop", "5")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(nmt_or_bootup(self.watch.collect(lambda f: nmt_or_bootup(f))), ["000#8005"])

    def test_move_starts_the_moved_drive_only_and_resets_nothing(self):
        self.watch.take()
        r = self.watch.run("move", "3", "pp", "--target", "200", "--velocity", "20000")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("starts node 3 (000#0103)", r.stderr)
        self.assertIn("no node is reset", r.stderr)
        # A start of the moved drive, never a reset, never another node.
        sent = nmt_or_bootup(self.watch.collect())
        self.assertEqual(set(sent), {"000#0103"})

    def test_nmt_confirms_by_heartbeat_also_of_a_stopped_node(self):
        self.assertEqual(self.watch.run("heartbeat", "5", "100").returncode, 0)
        for command, state in (("stop", "stopped"), ("start", "operational")):
            with self.subTest(command=command):
                r = self.watch.run("nmt", command, "5")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("now %s (by heartbeat)" % state, r.stdout)

    def test_master_node_id(self):
        self.watch.take()
        r = self.watch.run("--node-id", "9", "--reset", "read", "3", "1000")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(nmt_or_bootup(self.watch.collect(lambda f: len(nmt_or_bootup(f, 9)) >= 2), 9), ["709#00", "000#8100"])

    def test_scan_of_the_whole_range(self):
        r = self.watch.wait_for_drive(5)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.watch.run("--json", "--timeout", "1000", "scan")  # answers waited for generously
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([n["node"] for n in json.loads(r.stdout)], [3, 5])

    def test_watch_follows_block_transfers(self):
        import signal
        import threading
        with tempfile.TemporaryDirectory() as d:
            image = os.path.join(d, "image.bin")
            with open(image, "wb") as f:
                f.write(bytes(range(256)) * 4)
            w = subprocess.Popen([KORBEX, "watch", "--node", "3", "--duration", "60"], env=dict(os.environ, **self.watch.env),
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(w.stdout), daemon=True)
            reader.start()
            try:
                # Until the watcher has seen a whole download and upload (it may join late).
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    r = self.watch.run("download", "3", "1F50:1", image)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    r = self.watch.run("upload", "3", "1008:0", os.path.join(d, "name.bin"))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    time.sleep(0.3)
                    text = "".join(list(lines))
                    if "block download initiate" in text and "block upload end" in text:
                        break
            finally:
                w.send_signal(signal.SIGINT)
                w.wait(10)
                reader.join(5)
        # A watcher that joins in the middle of a block transfer cannot know
        # it for one, and reads its segments as other requests: what counts
        # is what it shows from the first transfer it saw begin.
        out = "".join(lines)
        begun = out.find("initiate block download")
        self.assertGreaterEqual(begun, 0, out)
        out = out[begun:]
        self.assertIn("block download segment 1", out)
        self.assertRegex(out, r"block download segment \d+, last data")
        self.assertIn("block upload segment 1", out)
        self.assertIn("block download end", out)
        self.assertNotIn("abort", out)


class FaultedDrive(unittest.TestCase):
    """A drive that faults: info names the fault, move names it and the
    command that clears it, fault-reset clears it."""

    def test_fault_named_and_cleared(self):
        watch = BusWatch("--nodes", "4", "--duration", "60", "--fault", "2310@0")
        try:
            r = watch.wait_for_drive(4)
            self.assertEqual(r.returncode, 0, r.stderr)
            deadline = time.monotonic() + 10
            while True:
                r = watch.run("info", "4")
                if "Fault" in r.stdout or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertIn("0x2310 (continuous over-current); korbex fault-reset 4 clears the fault", r.stdout)
            r = watch.run("move", "4", "pp", "--target", "100")
            self.assertEqual(r.returncode, 1)
            self.assertIn("0x2310", r.stderr)
            self.assertIn("korbex fault-reset 4", r.stderr)
            o = json.loads(watch.run("--json", "move", "4", "pp", "--target", "100").stdout)
            self.assertFalse(o["ok"])
            self.assertIn("0x2310", o["error"])
            r = watch.run("fault-reset", "4")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("was error code 0x2310", r.stdout)
            self.assertNotIn("Fault", watch.run("info", "4").stdout)
        finally:
            watch.close()


def udp_frame_record(ident, data, extended):
    """A frame as python-can's udp_multicast interface sends it: a msgpack
    map, written out by hand so that the test needs neither package."""
    def key(text):
        return bytes([0xA0 | len(text)]) + text.encode()
    return (bytes([0x85]) + key("timestamp") + b"\xcb" + struct.pack(">d", time.time())
            + key("arbitration_id") + b"\xce" + struct.pack(">I", ident)
            + key("is_extended_id") + (b"\xc3" if extended else b"\xc2")
            + key("is_remote_frame") + b"\xc2"
            + key("data") + b"\xc4" + bytes([len(data)]) + bytes(data))


class ExtendedFrames(unittest.TestCase):
    """29-bit frames on the bus: no CANopen frames of this network, but
    watch shows them and dump records them as candump does."""

    def setUp(self):
        self.port = random.randint(40000, 60000)
        self.env = {"CONTROLCAN_BUS": "udp", "CONTROLCAN_UDP_PORT": str(self.port), "CONTROLCAN_UDP_IF": "127.0.0.1",
                    "CONTROLCAN_SIM_NODES": "none"}

    def run_while_sending(self, *args):
        """Runs korbex while 12345678#DEADBEEF and 185#01 go on the bus every 50 ms."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        e = dict(os.environ, **self.env)
        proc = subprocess.Popen([KORBEX, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e)
        try:
            while proc.poll() is None:
                for record in (udp_frame_record(0x12345678, [0xDE, 0xAD, 0xBE, 0xEF], True),
                               udp_frame_record(0x185, [0x01], False)):
                    sock.sendto(record, ("239.74.163.2", self.port))
                time.sleep(0.05)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            sock.close()
        return proc.returncode, out, err

    def test_dump_records_them_with_eight_digit_identifiers(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "bus.log")
            rc, _, err = self.run_while_sending("dump", log, "--duration", "2")
            self.assertEqual(rc, 0, err)
            with open(log) as f:
                lines = f.read().splitlines()
            self.assertTrue(any(re.fullmatch(r"\(\d+\.\d{6}\) can0 12345678#DEADBEEF", l) for l in lines), lines[:10])
            self.assertTrue(any(re.fullmatch(r"\(\d+\.\d{6}\) can0 185#01", l) for l in lines), lines[:10])
            self.assertFalse([l for l in lines if "can0 678#" in l], "no 29-bit frame recorded cut to 11 bits")
            r = run("replay", log, env=self.env)
            self.assertEqual(r.returncode, 0, r.stderr)
            extended = sum(1 for l in lines if "12345678#" in l)
            self.assertIn("replayed %d frames, %d skipped" % (len(lines) - extended, extended), r.stdout)

    def test_watch_shows_them_as_no_canopen_frames(self):
        rc, out, err = self.run_while_sending("watch", "--duration", "2")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"(?m)^\s*\d+\.\d{6} RX 12345678#DEADBEEF\s+29-bit frame \(not a CANopen frame of this network\)$")
        self.assertRegex(out, r"(?m)^\s*\d+\.\d{6} RX 185#01\s")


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
