"""The Python package against the built library, with the stand-in's
simulated drive (node 1) answering. Cases that need a bus of their own (the
udp bus, watched from here with python-can) run a script in a child
process, since the stand-in chooses its bus once per process."""
import logging
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

os.environ.setdefault("CONTROLCAN_SIM_NODES", "1")
import korbex  # noqa: E402  (PYTHONPATH=<build>/python)

LIBRARY = os.environ.get("KORBEX_TEST_LIBRARY")
BUILD = os.path.normpath(os.path.join(os.path.dirname(korbex.__file__), "..", ".."))
DRIVE_SIM = os.environ.get("KORBEX_DRIVE_SIM") or os.path.join(BUILD, "sim-app", "korbex-drive-sim")
KORBEX_TOOL = os.path.join(BUILD, "tools", "korbex")
DRIVE_EDS = os.path.join(BUILD, "tools", "korbex-drive.eds")
ABSENT = 99  # no drive answers there

try:
    import can  # python-can, to watch the udp bus from outside the library's process
except ImportError:  # pragma: no cover
    can = None


def wait_for(predicate, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def has_motion():
    return korbex.lib(LIBRARY).korbex_has_motion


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


class SdoAndAccessors(WithDrive):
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

    def test_no_type_gives_the_bytes(self):
        name = self.m.sdo_read(1, 0x1008)
        self.assertIsInstance(name, bytes)
        self.assertEqual(name.rstrip(b"\0").decode("latin-1"), self.m.sdo_read(1, 0x1008, 0, "str"))
        self.assertEqual(self.m.sdo_read(1, 0x1000), self.m.sdo_read(1, 0x1000, 0, "u32").to_bytes(4, "little"))
        self.m.sdo_write(1, 0x6081, 0, (777).to_bytes(4, "little"))
        self.assertEqual(self.m.sdo_read(1, 0x6081, 0, "u32"), 777)

    def test_abort_raises_with_code_and_text(self):
        with self.assertRaises(korbex.SdoAbortError) as ctx:
            self.m.sdo_read(1, 0x2FFF, 0, "u32")
        self.assertEqual(ctx.exception.code, 0x06020000)
        self.assertIn("not exist", ctx.exception.text)
        with self.assertRaises(korbex.SdoError) as ctx:
            self.m.sdo_read(ABSENT, 0x1000, 0, "u32", timeout_ms=50)
        self.assertNotIsInstance(ctx.exception, korbex.SdoAbortError)

    def test_drive_accessors_as_properties(self):
        self.d.profile_velocity = 2222
        self.assertEqual(self.d.profile_velocity, 2222)
        self.assertEqual(self.m.sdo_read(1, 0x6081, 0, "u32"), 2222)
        self.assertIsInstance(self.d.status_word, int)
        self.assertIsInstance(self.d.actual_position, int)
        with self.assertRaises(AttributeError):
            self.d.no_such_object
        with self.assertRaises(AttributeError):
            self.d.no_such_object = 1

    def test_accessor_names_in_dir_with_cia402_aliases(self):
        names = dir(self.d)
        for name in ("status_word", "statusword", "controlword", "control_word", "maxmum_position", "max_position",
                     "profile_velocity", "actual_position", "position_actual_value", "modes_of_operation",
                     "get_hearbeat_consumer_time", "get_heartbeat_consumer_time", "set_tpdo_cob_id",
                     "vendor_id", "dc_link_circuit_voltage", "fault_reset", "home", "state"):
            self.assertIn(name, names)
        # (alias, library name, object) written through the alias, read through the other two
        cases = [("max_position", "maxmum_position", 0x607B, 2, 123456),
                 ("control_word", "controlword", 0x6040, 0, 0x0006),
                 ("modes_of_operation", "operate_mode", 0x6060, 0, 3),
                 ("software_maximum_position", "software_maxmum_position", 0x607D, 2, 654321)]
        kinds = {0x607B: "i32", 0x6040: "u16", 0x6060: "u8", 0x607D: "i32"}
        for alias, name, index, sub, value in cases:
            with self.subTest(alias=alias):
                setattr(self.d, alias, value)
                self.assertEqual(getattr(self.d, name), value)
                self.assertEqual(getattr(self.d, alias), value)
                self.assertEqual(self.m.sdo_read(1, index, sub, kinds[index]), value)
        self.d.set_heartbeat_consumer_time(1, 0x00050064)
        self.assertEqual(self.d.get_hearbeat_consumer_time(1), 0x00050064)
        self.d.set_heartbeat_consumer_time(1, 0)

    def test_states_are_printable_enums(self):
        state = self.d.state
        self.assertIsInstance(state, korbex.PowerState)
        self.assertEqual(state, korbex.PowerState.from_statusword(self.d.status_word))
        self.assertNotIn(str(state), ("", str(int(state))))
        table = [(korbex.PowerState.from_statusword(0x0250), "SWITCH ON DISABLED"),
                 (korbex.PowerState.from_statusword(0x0231), "READY TO SWITCH ON"),
                 (korbex.PowerState.from_statusword(0x0233), "SWITCHED ON"),
                 (korbex.PowerState.from_statusword(0x0237), "OPERATION ENABLED"),
                 (korbex.PowerState.from_statusword(0x0217), "QUICK STOP ACTIVE"),
                 (korbex.PowerState.from_statusword(0x021F), "FAULT REACTION ACTIVE"),
                 (korbex.PowerState.from_statusword(0x0218), "FAULT"),
                 (korbex.NmtState(0x7F), "PRE-OPERATIONAL"), (korbex.NmtState(0x05), "OPERATIONAL"),
                 (korbex.NmtState(0x04), "STOPPED"), (korbex.NmtState(0x0F), "UNKNOWN")]
        for member, text in table:
            with self.subTest(text=text):
                self.assertEqual(str(member), text)
                self.assertEqual("%s" % member, text)
        self.assertEqual(korbex.NmtState.PRE_OPERATIONAL, 0x7F)
        for code, text in [(0x8611, "following error"), (0x2311, "current on the device output side"),
                           (0x6101, "internal software"), (0x5123, "device hardware"), (0x0000, "no error"),
                           (0x0123, "")]:
            with self.subTest(code=hex(code)):
                self.assertEqual(korbex.error_code_text(code), text)

    def test_nmt_and_slave_state(self):
        self.m.nmt(1, "preop")
        self.m.request_slave_state(1)
        self.assertTrue(wait_for(lambda: self.m.slave_state(1) == 0x7F), self.m.slave_state(1))
        self.assertIs(self.m.slave_state(1), korbex.NmtState.PRE_OPERATIONAL)
        self.m.nmt(1, korbex.NmtCommand.START)
        self.m.request_slave_state(1)
        self.assertTrue(wait_for(lambda: self.m.slave_state(1) == korbex.NmtState.OPERATIONAL), self.m.slave_state(1))
        with self.assertRaises(ValueError):
            self.m.nmt(1, "jump")
        seen = []
        self.m.on_send(lambda cob, rtr, data: seen.append((cob, data)))
        self.m.set_local_state("operational")
        self.m.set_local_state(korbex.NmtState.STOPPED)
        self.m.set_local_state(korbex.NmtState.OPERATIONAL)
        self.assertEqual(seen, [])  # the master's own state: nothing on the bus
        self.assertRaises(ValueError, self.m.set_local_state, 0x42)
        self.assertRaises(ValueError, self.m.set_local_state, "pre-operational")  # would reset every node
        self.assertEqual(seen, [])
        self.m.set_local_state(korbex.NmtState.PRE_OPERATIONAL, reset_network=True)
        self.m.on_send(None)
        self.assertIn((0x000, b"\x81\x00"), seen)

    def test_raw_frames_and_slave_state_event(self):
        seen, states = [], []
        self.m.on_receive(lambda cob, rtr, data: seen.append(cob))
        self.m.on_slave_state(lambda node, old, new: states.append((node, new)))
        self.m.nmt(1, "reset")
        self.assertTrue(wait_for(lambda: 0x701 in seen), "no boot-up frame seen")
        self.assertTrue(wait_for(lambda: any(n == 1 for n, _ in states)), "no slave state event")
        self.assertIn((1, korbex.NmtState.BOOT_UP), states)
        self.assertIsInstance(states[0][1], korbex.NmtState)
        self.m.on_receive(None)
        self.m.on_slave_state(None)

    def test_profile_position_move(self):
        if not has_motion():
            self.skipTest("32-bit library")
        start = self.d.actual_position
        self.assertTrue(self.d.profile_position(start + 5000, 20000, 100000, 100000))
        self.assertTrue(wait_for(lambda: abs(self.d.actual_position - (start + 5000)) < 2, 10.0),
                        self.d.actual_position)

    def test_cyclic_moves_after_joining(self):
        """The joined master is Pre-operational with its PDOs off; a motion
        command needs them for the set-points."""
        if not has_motion():
            self.skipTest("32-bit library")
        start = self.d.actual_position
        self.d.sync_position(start - 3000, 20000, 100000, 100000, period_ms=2)
        self.assertTrue(wait_for(lambda: abs(self.d.actual_position - (start - 3000)) < 2, 10.0),
                        (start, self.d.actual_position))
        self.assertTrue(wait_for(lambda: abs(self.d.position - (start - 3000)) < 2, 5.0), self.d.position)
        self.d.sync_velocity(3000, 100000, 100000, period_ms=2)
        self.assertTrue(wait_for(lambda: self.d.actual_velocity > 1000, 5.0), self.d.actual_velocity)
        self.d.stop()

    def test_homing_and_fault_reset_on_a_drive_without_fault(self):
        if not has_motion():
            self.skipTest("32-bit library")
        self.d.home(35)  # the current position becomes home
        self.assertEqual(self.d.motion_state, korbex.MotionState.DONE)
        self.assertEqual(self.d.operation_mode, korbex.OperationMode.HOMING)
        self.d.fault_reset()
        self.assertNotEqual(self.d.state, korbex.PowerState.FAULT)


class OutOfRange(WithDrive):
    def test_values_out_of_range_raise_value_error(self):
        m, d = self.m, self.d
        cases = [
            ("u32 below 0", lambda: m.sdo_write(1, 0x6081, 0, -1, "u32")),
            ("u16 above", lambda: m.sdo_write(1, 0x6081, 0, 70000, "u16")),
            ("u8 above", lambda: m.sdo_write(1, 0x6060, 0, 256, "u8")),
            ("i8 below", lambda: m.sdo_write(1, 0x6060, 0, -129, "i8")),
            ("i32 above", lambda: m.sdo_write(1, 0x607A, 0, 2 ** 31, "i32")),
            ("f32 overflow", lambda: m.sdo_write(1, 0x607A, 0, 1e39, "f32")),
            ("unknown kind", lambda: m.sdo_write(1, 0x607A, 0, 1, "u7")),
            ("node 0 for SDO", lambda: m.sdo_read(0, 0x1000, 0, "u32")),
            ("node 128", lambda: m.sdo_read(128, 0x1000, 0, "u32")),
            ("index above 0xFFFF", lambda: m.sdo_read(1, 0x10000, 0, "u32")),
            ("sub-index 256", lambda: m.sdo_read(1, 0x1018, 256, "u32")),
            ("negative time-out", lambda: m.sdo_read(1, 0x1000, 0, "u32", timeout_ms=-1)),
            ("accessor u32 below 0", lambda: setattr(d, "profile_velocity", -1)),
            ("accessor u8 above", lambda: setattr(d, "operate_mode", 300)),
            ("accessor i16 above", lambda: setattr(d, "target_torque", 40000)),
            ("indexed accessor sub-index", lambda: d.get_hearbeat_consumer_time(256)),
            ("drive node 0", lambda: m.drive(0)),
            ("NMT node 200", lambda: m.nmt(200, "start")),
            ("COB-ID above 0x7FF", lambda: m.send(0x800, b"")),
            ("frame of 9 bytes", lambda: m.send(0x123, bytes(9))),
            ("bus name", lambda: korbex.Master(bus="can9")),
            ("master node id", lambda: korbex.Master(node_id=128)),
        ]
        if has_motion():
            cases += [("target above i32", lambda: d.profile_position(2 ** 31, 1, 1, 1)),
                      ("period 0", lambda: d.sync_position(0, 1, 1, 1, period_ms=0)),
                      ("homing method", lambda: d.home(200))]
        for what, call in cases:
            with self.subTest(what=what):
                self.assertRaises(ValueError, call)
        # nothing above reached the drive
        self.assertNotEqual(m.sdo_read(1, 0x6081, 0, "u32"), 0xFFFFFFFF)


class FailingCallsRaise(WithDrive):
    def test_calls_on_an_absent_node_raise(self):
        m = self.m
        m.timeout_ms = 50
        d = m.drive(ABSENT)
        cases = [
            ("getter", lambda: d.status_word),
            ("text getter", lambda: d.device_name),
            ("setter", lambda: setattr(d, "profile_velocity", 1)),
            ("indexed getter", lambda: d.get_hearbeat_consumer_time(1)),
            ("sdo_read", lambda: m.sdo_read(ABSENT, 0x1000, 0, "u32")),
            ("sdo_write", lambda: m.sdo_write(ABSENT, 0x6081, 0, 1, "u32")),
            ("sdo by index", lambda: d.sdo[0x1000].raw),
            ("power state", lambda: d.state),
        ]
        if has_motion():
            cases += [
                ("profile position", lambda: d.profile_position(1000, 1000, 1000, 1000)),
                ("profile velocity", lambda: d.velocity_motion(1000, 1000, 1000)),
                ("profile torque", lambda: d.torque_motion(10, 100.0)),
                ("cyclic position", lambda: d.sync_position(1000, 1000, 1000, 1000)),
                ("cyclic velocity", lambda: d.sync_velocity(1000, 1000, 1000)),
                ("fault reset", lambda: d.fault_reset(200)),
                ("homing", lambda: d.home(35, timeout_ms=200)),
                ("stop", lambda: d.stop()),
            ]
        for what, call in cases:
            with self.subTest(what=what):
                self.assertRaises(korbex.KorbexError, call)

    def test_motion_failure_names_node_and_state(self):
        if not has_motion():
            self.skipTest("32-bit library")
        self.m.timeout_ms = 50
        with self.assertRaises(korbex.MotionError) as ctx:
            self.m.drive(ABSENT).profile_position(1000, 1000, 1000, 1000)
        self.assertIn("node %d" % ABSENT, str(ctx.exception))
        self.assertIsNotNone(ctx.exception.motion_state)


class OneMasterPerProcess(unittest.TestCase):
    def test_second_open_is_refused_and_the_first_keeps_working(self):
        with korbex.Master(library=LIBRARY) as first:
            second = korbex.Master(library=LIBRARY)
            with self.assertRaises(korbex.KorbexError) as ctx:
                second.open()
            self.assertIn("another korbex.Master is open", str(ctx.exception))
            second.close()
            with self.assertRaises(korbex.KorbexError):
                with second:  # a with block on it is refused the same way
                    pass
        self.assertFalse(first.is_open)
        with korbex.Master(library=LIBRARY) as again:  # once closed, another may open
            self.assertNotEqual(again.sdo_read(1, 0x1000, 0, "u32"), 0)

    def test_second_open_does_not_break_the_first(self):
        with korbex.Master(library=LIBRARY) as first:
            second = korbex.Master(library=LIBRARY)
            try:
                second.open()
            except korbex.KorbexError:
                pass
            second.close()
            self.assertNotEqual(first.sdo_read(1, 0x1000, 0, "u32"), 0)
            first.send(0x77F, b"\x01")

    def test_the_process_keeps_its_bus(self):
        korbex.Master(library=LIBRARY).open().close()  # the bus of this process is up
        with self.assertRaises(korbex.KorbexError) as ctx:
            korbex.Master(library=LIBRARY, bus="udp", channel="239.74.163.9").open()
        self.assertIn("once per process", str(ctx.exception))


class Logging(unittest.TestCase):
    def test_library_lines_go_to_loggers_named_after_their_category(self):
        records = []

        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)

        logger = logging.getLogger("korbex")
        handler = Keep(level=logging.DEBUG)
        logger.addHandler(handler)
        old = logger.level
        logger.setLevel(logging.DEBUG)
        try:
            with korbex.Master(library=LIBRARY) as m:
                m.sdo_read(1, 0x1000, 0, "u32")
        finally:
            logger.removeHandler(handler)
            logger.setLevel(old)
        names = {r.name for r in records}
        self.assertIn("korbex.driver", names)
        self.assertIn("open success", [r.getMessage() for r in records if r.name == "korbex.driver"])
        self.assertTrue(all(n == "korbex" or n.startswith("korbex.") for n in names), names)

    def test_silent_unless_logging_is_configured(self):
        script = textwrap.dedent("""
            import korbex
            with korbex.Master() as m:
                m.sdo_read(1, 0x1000, 0, "u32")
            print("done")
        """)
        r = run_script(script, {})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout.strip(), "done")
        configured = run_script("import logging\nlogging.basicConfig(level=logging.DEBUG)\n" + script, {})
        self.assertIn("korbex.driver", configured.stderr)
        self.assertIn("open success", configured.stderr)


def run_script(code, env, timeout=60):
    full = dict(os.environ, **env)
    full["PYTHONPATH"] = os.path.dirname(os.path.dirname(korbex.__file__))
    full.setdefault("KORBEX_LIBRARY", LIBRARY)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, timeout=timeout)


def private_udp_bus():
    """A multicast group and port of our own: other test runs on this machine
    use the default ones."""
    rnd = random.Random(os.getpid() ^ time.monotonic_ns())
    return "239.74.%d.%d" % (rnd.randint(164, 250), rnd.randint(1, 254)), rnd.randint(44000, 60000)


class BusWatcher:
    """Every frame on a udp bus, seen from outside the library's process."""

    def __init__(self, group, port):
        self.bus = can.Bus(interface="udp_multicast", channel=group, port=port)
        self.frames = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            msg = self.bus.recv(0.05)
            if msg is not None:
                self.frames.append((msg.arbitration_id, bytes(msg.data)))

    def close(self):
        time.sleep(0.3)  # the last frames on their way
        self._stop.set()
        self._thread.join()
        self.bus.shutdown()


@unittest.skipIf(can is None, "python-can is not installed")
class NothingOnTheBusUnlessAsked(unittest.TestCase):
    """A watcher on the udp bus sees what a Master sends: joining sends no
    boot-up and no NMT command; reset=True is the specified start."""

    SCRIPT = textwrap.dedent("""
        import os, sys, korbex
        args = dict(bus="udp", channel=os.environ["GROUP"]) if os.environ.get("ARGS") else {}
        if os.environ.get("NODE_ID"):
            args["node_id"] = int(os.environ["NODE_ID"])
        if os.environ.get("RESET"):
            args["reset"] = True
        with korbex.Master(bitrate=1000, **args) as m:
            d = m.drive(1)
            print(m.sdo_read(1, 0x1000, 0, "u32"), d.status_word, d.profile_velocity)
    """)

    def watch(self, **env):
        group, port = private_udp_bus()
        watcher = BusWatcher(group, port)
        try:
            env = dict(env, GROUP=group, CONTROLCAN_UDP_PORT=str(port), CONTROLCAN_SIM_NODES="1")
            if not env.get("ARGS"):
                env.update(CONTROLCAN_BUS="udp", CONTROLCAN_UDP_GROUP=group)
            else:
                env.update(CONTROLCAN_BUS="virtual")  # the arguments win over the variables
            r = run_script(self.SCRIPT, env)
        finally:
            watcher.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        return watcher.frames

    def test_join_sends_no_boot_up_and_no_nmt(self):
        cases = [("arguments", dict(ARGS="1"), 0x700), ("environment", {}, 0x700),
                 ("master node 5", dict(ARGS="1", NODE_ID="5"), 0x705)]
        for what, env, boot_up in cases:
            with self.subTest(what=what):
                frames = self.watch(**env)
                ids = [cob for cob, _ in frames]
                self.assertIn(0x601, ids, "the watcher saw no SDO request: %s" % frames[:10])
                self.assertNotIn(0x000, ids, "NMT command on the bus")
                self.assertNotIn(boot_up, ids, "the master's boot-up on the bus")

    def test_reset_is_the_specified_start(self):
        frames = self.watch(ARGS="1", RESET="1")
        self.assertIn((0x700, b"\x00"), frames)
        self.assertIn((0x000, b"\x81\x00"), frames)


@unittest.skipUnless(os.path.exists(DRIVE_SIM), "no korbex-drive-sim")
class FaultedDrive(unittest.TestCase):
    """A drive in a process of its own raises a fault: the error code shows,
    a move names the fault, fault_reset() clears it."""

    def test_fault_code_move_failure_and_fault_reset(self):
        if not has_motion():
            self.skipTest("32-bit library")
        group, port = private_udp_bus()
        env = dict(os.environ, CONTROLCAN_UDP_GROUP=group, CONTROLCAN_UDP_PORT=str(port))
        sim = subprocess.Popen([DRIVE_SIM, "--bus", "udp", "--nodes", "3", "--fault", "0x2310@300", "--quiet"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            script = textwrap.dedent("""
                import time, korbex
                with korbex.Master(bus="udp", channel=%r) as m:
                    d = m.drive(3)
                    end = time.monotonic() + 10
                    while True:
                        try:
                            if d.state == korbex.PowerState.FAULT:
                                break
                        except korbex.KorbexError:
                            pass
                        assert time.monotonic() < end, "the drive never showed its fault"
                        time.sleep(0.05)
                    print("code", hex(d.error_code))
                    try:
                        d.profile_position(1000, 1000, 10000, 10000)
                        print("moved")
                    except korbex.MotionError as e:
                        print("refused", e)
                    d.fault_reset()
                    print("after", d.state)
            """ % group)
            r = run_script(script, dict(CONTROLCAN_UDP_PORT=str(port), CONTROLCAN_SIM_NODES="none",
                                        CONTROLCAN_BUS="virtual"))
        finally:
            sim.terminate()
            sim.wait(10)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("code 0x2310", r.stdout)
        self.assertIn("refused", r.stdout)
        self.assertIn("0x2310 (continuous over-current)", r.stdout.split("refused", 1)[1])
        self.assertIn("fault_reset", r.stdout)
        self.assertNotIn("after FAULT", r.stdout)


EDS_TEXT = """\
[FileInfo]
FileName=test.eds
; a comment

[DeviceInfo]
VendorName=Korbex tests
ProductName=Test drive

[1000]
ParameterName=Device type
ObjectType=0x7
DataType=0x0007
AccessType=ro
DefaultValue=0x00020192

[1018]
ParameterName=Identity object
ObjectType=0x9
SubNumber=2

[1018sub0]
ParameterName=Highest sub-index supported
DataType=0x0005
AccessType=const
DefaultValue=4

[1018sub1]
ParameterName=Vendor-ID
DataType=0x0007
AccessType=ro

[1400sub1]
ParameterName=COB-ID used by RPDO
DataType=0x0007
AccessType=rw
DefaultValue=$NODEID+0x200

[1400]
ParameterName=RPDO communication parameter
ObjectType=0x9

[1600]
ParameterName=RPDO mapping
ObjectType=0x8
DataType=0x0007
AccessType=rw
CompactSubObj=2

[6060]
ParameterName=Modes of operation
DataType=0x0002
AccessType=rw
LowLimit=-3
HighLimit=10

[6081]
ParameterName=Profile velocity
DataType=0x0007
AccessType=rw
DefaultValue=0

[6041]
ParameterName=Statusword
DataType=0x0006
AccessType=ro
"""


class Eds(unittest.TestCase):
    def test_parsing(self):
        od = korbex.ObjectDictionary.from_text(EDS_TEXT, node_id=5)
        cases = [("Device type", 0x1000, 0, "u32", "ro", 0x00020192),
                 ("device TYPE", 0x1000, 0, "u32", "ro", 0x00020192),
                 (0x6081, 0x6081, 0, "u32", "rw", 0),
                 ("Identity object.Vendor-ID", 0x1018, 1, "u32", "ro", None),
                 ((0x1018, 0), 0x1018, 0, "u8", "const", 4),
                 ((0x1400, 1), 0x1400, 1, "u32", "rw", 0x205),
                 ("RPDO mapping.RPDO mapping2", 0x1600, 2, "u32", "rw", None),
                 ("modes_of_operation", 0x6060, 0, "i8", "rw", None)]
        for key, index, sub, kind, access, default in cases:
            with self.subTest(key=key):
                e = od[key]
                self.assertEqual((e.index, e.subindex, e.kind, e.access, e.default),
                                 (index, sub, kind, access, default))
        self.assertEqual(od[0x1018]["Vendor-ID"].subindex, 1)
        self.assertEqual(len(od[0x1600]), 3)
        self.assertEqual(od.device_info["productname"], "Test drive")
        with self.assertRaises(KeyError) as ctx:
            od["Profile velocty"]
        self.assertIn("Profile velocity", str(ctx.exception))
        for bad in ("not an eds", "[1000\nx=1", "[FileInfo]\nFileName=x\n"):
            with self.subTest(bad=bad):
                self.assertRaises(ValueError, korbex.ObjectDictionary.from_text, bad)

    @unittest.skipUnless(os.path.exists(KORBEX_TOOL), "no korbex tool in this build")
    def test_the_tools_generated_eds(self):
        """The master's dictionary as `korbex eds` writes it reads back whole."""
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "master.eds")
            subprocess.run([KORBEX_TOOL, "eds", path], check=True, capture_output=True, timeout=60)
            od = korbex.ObjectDictionary.from_file(path)
        self.assertGreater(len(od), 20)
        cases = [("Device type", 0x1000, 0, "u32", "ro"), ("Manufacturer device name", 0x1008, 0, "str", "ro"),
                 ("Producer heartbeat time", 0x1017, 0, "u16", "rw"), ((0x1018, "Vendor-ID"), 0x1018, 1, "u32", "ro")]
        for key, index, sub, kind, access in cases:
            with self.subTest(key=key):
                e = od[key[0]][key[1]] if isinstance(key, tuple) else od[key]
                self.assertEqual((e.index, e.subindex, e.kind, e.access), (index, sub, kind, access))
        for obj in od:  # every entry has a name and a type the package knows how to move
            for e in (obj if isinstance(obj, korbex.eds.Record) else [obj]):
                self.assertTrue(e.name)
                self.assertIn(e.kind, ("bool", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64",
                                       "str", "bytes"))

    @unittest.skipUnless(os.path.exists(DRIVE_EDS), "no simulated drive's EDS in this build")
    def test_the_simulated_drives_own_eds(self):
        """Every readable entry of the drive's EDS reads back with its type;
        names from it write."""
        numbers = {"bool": bool, "f32": float, "f64": float, "str": str, "bytes": bytes}
        with korbex.Master(library=LIBRARY) as m:
            d = m.drive(1, eds=DRIVE_EDS)
            read = 0
            for obj in d.od:
                for e in (obj if isinstance(obj, korbex.eds.Record) else [obj]):
                    if not e.readable:
                        continue
                    with self.subTest(entry=e.full_name):
                        self.assertIsInstance(d.sdo[e.index, e.subindex].raw, numbers.get(e.kind, int))
                        read += 1
            self.assertGreater(read, 100)
            d.sdo["Profile velocity"].raw = 3333
            self.assertEqual(d.profile_velocity, 3333)
            self.assertEqual(d.sdo["Identity object"]["Vendor-ID"].raw, d.vendor_id)
            self.assertEqual(d.sdo["Statusword"].raw, d.status_word)
            self.assertRaises(korbex.KorbexError, d.sdo.write, "Statusword", 0)

    def test_objects_by_name_on_the_drive(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "drive.eds")
            with open(path, "w") as f:
                f.write(EDS_TEXT)
            with korbex.Master(library=LIBRARY) as m:
                d = m.drive(1, eds=path)
                d.sdo["Profile velocity"].raw = 4321
                self.assertEqual(d.sdo["Profile velocity"].raw, 4321)
                self.assertEqual(m.sdo_read(1, 0x6081, 0, "u32"), 4321)
                d.sdo["Profile velocity"] = 4322
                self.assertEqual(d.profile_velocity, 4322)
                self.assertEqual(d.sdo[0x1000].raw, m.sdo_read(1, 0x1000, 0, "u32"))
                self.assertEqual(d.sdo["Identity object"]["Vendor-ID"].raw, d.vendor_id)
                self.assertEqual(d.sdo["Statusword"].raw, d.status_word)
                self.assertIsInstance(d.sdo[0x2FFE, 0], korbex.SdoVariable)  # not in the EDS: bytes
                refused = [("read-only", lambda: setattr(d.sdo["Device type"], "raw", 1), korbex.KorbexError),
                           ("const", lambda: d.sdo.write((0x1018, 0), 3), korbex.KorbexError),
                           ("above HighLimit", lambda: d.sdo.write("Modes of operation", 11), ValueError),
                           ("out of the type", lambda: d.sdo.write("Profile velocity", -1), ValueError),
                           ("unknown name", lambda: d.sdo["No such object"], KeyError)]
                for what, call, error in refused:
                    with self.subTest(what=what):
                        self.assertRaises(error, call)
                self.assertEqual(m.sdo_read(1, 0x6060, 0, "i8"), d.sdo["Modes of operation"].raw)
                self.assertRaises(KeyError, lambda: m.drive(1).sdo["Profile velocity"])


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
