"""Korbex from Python: the whole C interface through ctypes, and a pythonic
layer on top of it.

    import korbex
    with korbex.Master(bitrate=1000) as m:          # joins the bus: no boot-up, no NMT command
        print(hex(m.sdo_read(1, 0x1000, 0, "u32")))
        print(m.sdo_read(1, 0x1008))                # no type: the bytes
        d = m.drive(1)
        print(d.status_word, d.actual_position, d.state)
        d.profile_velocity = 5000
        d.profile_position(10000, 5000, 20000, 20000)   # 64-bit library only

`korbex.Master(bus='udp', channel='239.74.163.2', bitrate=500, node_id=0)`
chooses the adapter stand-in's bus (the environment variables
CONTROLCAN_BUS, CONTROLCAN_UDP_GROUP and CONTROLCAN_SOCKETCAN_IF stay the
defaults); `reset=True` starts the network instead (the master's boot-up and
an NMT reset of every node). The library has one master per process: a
second open Master is refused.

The library's log lines go to Python's logging, to loggers named after their
categories (korbex.driver, korbex.sdo, ...); nothing is printed unless the
host configures logging (`logging.basicConfig(level=logging.DEBUG)`).

Every failing call raises KorbexError (SdoError, SdoAbortError with the
CiA 301 abort code, MotionError); values out of range raise ValueError.
`korbex.lib()` is the ctypes library with every export declared, for calls
the pythonic layer does not cover (`korbex.lib().getStatusWord(1, 300)`).
Callbacks run on the library's threads; keep them short.
"""
import atexit
import ctypes
import os
import re
import struct
import threading

from . import _lib, _log
from . import eds as _eds
from ._exports import EXPORTS
from ._lib import CanFrame
from .states import MotionState, NmtCommand, NmtState, OperationMode, PowerState, error_code_text

__all__ = ["Master", "Drive", "KorbexError", "SdoError", "SdoAbortError", "MotionError", "lib", "CanFrame",
           "EXPORTS", "NmtState", "NmtCommand", "PowerState", "OperationMode", "MotionState", "ObjectDictionary",
           "START_JOIN", "error_code_text"]

ObjectDictionary = _eds.ObjectDictionary

# korbex_start flag: join a running bus without boot-up or NMT command.
START_JOIN = 0x01

_loaded = None
_load_lock = threading.Lock()


def lib(path=None):
    """The library, loaded once (path, or: installed package, KORBEX_LIBRARY,
    build tree), with its log lines routed into logging."""
    global _loaded
    with _load_lock:
        if _loaded is None:
            _loaded = _lib.load(path)
            _log.install(_loaded)
        return _loaded


class KorbexError(RuntimeError):
    pass


class SdoError(KorbexError):
    """A transfer failed without an abort from the node (time-out, no client
    channel, send refused, ...); `result` is the SDO extension's result code."""

    RESULTS = {1: "aborted", 2: "timed out", 3: "no client channel", 4: "frame could not be sent",
               5: "buffer too small", 6: "bad argument", 7: "called on a library thread"}

    def __init__(self, what, result, last_error):
        self.result = result
        self.last_error = last_error
        super().__init__("%s: %s (LastError %d)" % (what, self.RESULTS.get(result, "failed"), last_error))


class SdoAbortError(SdoError):
    """The node aborted the transfer; `code` is the CiA 301 abort code."""

    def __init__(self, what, code, text, last_error):
        self.code = code
        self.text = text
        KorbexError.__init__(self, "%s: aborted with 0x%08X (%s)" % (what, code, text))
        self.result = 1
        self.last_error = last_error


class MotionError(KorbexError):
    """A motion command, fault reset or homing failed; `motion_state` is the
    motion layer's state of the drive afterwards, `last_error` the library's
    last error."""

    def __init__(self, message, motion_state=None, last_error=0):
        self.motion_state = motion_state
        self.last_error = last_error
        super().__init__(message)


# kind -> (struct format or None, CiA 301 data type code)
_KINDS = {"bool": ("<?", 0x01), "i8": ("<b", 0x02), "i16": ("<h", 0x03), "i32": ("<i", 0x04),
          "u8": ("<B", 0x05), "u16": ("<H", 0x06), "u32": ("<I", 0x07), "f32": ("<f", 0x08),
          "f64": ("<d", 0x11), "i64": ("<q", 0x15), "u64": ("<Q", 0x1B), "str": (None, 0x09),
          "bytes": (None, 0x0F)}
_INT_RANGES = {"i8": (-0x80, 0x7F), "i16": (-0x8000, 0x7FFF), "i32": (-0x80000000, 0x7FFFFFFF),
               "i64": (-0x8000000000000000, 0x7FFFFFFFFFFFFFFF), "u8": (0, 0xFF), "u16": (0, 0xFFFF),
               "u32": (0, 0xFFFFFFFF), "u64": (0, 0xFFFFFFFFFFFFFFFF)}
# C parameter types of the exports -> the kinds above, for range checks
_C_KINDS = {"int8_t": "i8", "uint8_t": "u8", "int16_t": "i16", "uint16_t": "u16", "int32_t": "i32",
            "uint32_t": "u32", "int64_t": "i64", "uint64_t": "u64", "float": "f32", "double": "f64", "bool": "bool"}
_READ_LIMIT = 1 << 20  # the largest object sdo_read grows its buffer to


def _check_int(value, low, high, what):
    if isinstance(value, bool) or not isinstance(value, int):
        try:
            value = value.__index__()
        except AttributeError:
            raise TypeError("%s must be an integer, not %s" % (what, type(value).__name__)) from None
    if not low <= value <= high:
        raise ValueError("%s %d is out of range (%d..%d)" % (what, value, low, high))
    return value


def _check_value(kind, value, what="value"):
    """value checked against kind: ValueError when out of range, TypeError
    for a value of the wrong type."""
    if kind in _INT_RANGES:
        return _check_int(value, *_INT_RANGES[kind], what)
    if kind == "bool":
        if isinstance(value, bool) or value in (0, 1):
            return bool(value)
        raise ValueError("%s %r is not a boolean (True, False, 0, 1)" % (what, value))
    if kind in ("f32", "f64"):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError("%s must be a number, not %s" % (what, type(value).__name__))
        if kind == "f32":
            try:
                struct.pack("<f", value)
            except (OverflowError, struct.error):
                raise ValueError("%s %r is out of the range of a 32-bit float" % (what, value)) from None
        return value
    return value


def _encode(kind, value):
    if kind not in _KINDS:
        raise ValueError("unknown kind '%s' (%s)" % (kind, ", ".join(_KINDS)))
    fmt = _KINDS[kind][0]
    if fmt:
        return struct.pack(fmt, _check_value(kind, value))
    if kind == "str":
        if not isinstance(value, str):
            raise TypeError("a 'str' value must be a str, not %s" % type(value).__name__)
        try:
            return value.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError("%r has characters a VISIBLE_STRING cannot hold" % value) from None
    if isinstance(value, str):
        raise TypeError("a 'bytes' value must be bytes, not str")
    return bytes(value)


def _decode(kind, data):
    if kind in (None, "bytes"):
        return data
    if kind == "str":
        return data.split(b"\0", 1)[0].decode("latin-1")
    fmt = _KINDS[kind][0]
    size = struct.calcsize(fmt)
    if len(data) < size:  # a shorter object: extended with its sign
        signed = kind.startswith("i") and data and data[-1] & 0x80
        data = data + (b"\xff" if signed else b"\0") * (size - len(data))
    return struct.unpack(fmt, data[:size])[0]


def _check_node(node, low=1):
    return _check_int(node, low, 127, "node id")


def _check_timeout(timeout_ms):
    return _check_int(timeout_ms, 0, 0x7FFFFFFF, "timeout_ms")


# The open master of this process, and the stand-in bus it chose: the
# library has one master per process, the stand-in one bus.
_active = None
_bus_chosen = None
_active_lock = threading.Lock()
_BUSES = ("virtual", "udp", "socketcan")
_CHANNEL_VARIABLES = {"udp": "CONTROLCAN_UDP_GROUP", "socketcan": "CONTROLCAN_SOCKETCAN_IF"}


class Master:
    """The library's master node on the adapter, as a context manager.

    bitrate   kbit/s (default 1000)
    bus       the adapter stand-in's bus: 'virtual', 'udp' or 'socketcan'
              (default CONTROLCAN_BUS, else virtual); with the adapter maker's
              library it has no effect
    channel   the udp bus's multicast group (CONTROLCAN_UDP_GROUP) or the
              socketcan bus's interface (CONTROLCAN_SOCKETCAN_IF)
    node_id   the master's own node id, 0 (default) or 1..127
    reset     False (default): join the running bus without boot-up and
              without an NMT command; True: the library's specified start,
              which sends the master's boot-up and an NMT reset of every node
    """

    def __init__(self, bitrate=1000, library=None, timeout_ms=300, bus=None, channel=None, node_id=0, reset=False):
        self.bitrate = _check_int(bitrate, 1, 0x7FFFFFFF, "bitrate")
        self.timeout_ms = _check_timeout(timeout_ms)
        if bus is not None and bus not in _BUSES:
            raise ValueError("unknown bus %r (%s)" % (bus, ", ".join(_BUSES)))
        if channel is not None and (bus or os.environ.get("CONTROLCAN_BUS") or "virtual") == "virtual":
            raise ValueError("the virtual bus has no channel: choose bus='udp' or bus='socketcan'")
        self.bus = bus
        self.channel = channel
        self.node_id = 0 if node_id == 0 else _check_node(node_id)
        self.reset = bool(reset)
        self.lib = lib(library)
        self._thunks = {}
        self._open = False

    def __repr__(self):
        bus = self.bus or (_bus_chosen[0] if _bus_chosen else "default")
        return "<korbex.Master %d kbit/s bus=%s node_id=%d %s>" % (self.bitrate, bus, self.node_id,
                                                                   "open" if self._open else "closed")

    # --- life cycle ---------------------------------------------------------
    def _choose_bus(self):
        global _bus_chosen
        bus = self.bus or os.environ.get("CONTROLCAN_BUS") or "virtual"
        variable = _CHANNEL_VARIABLES.get(bus)
        channel = self.channel if self.channel is not None else (os.environ.get(variable) if variable else None)
        if _bus_chosen is not None:
            if _bus_chosen != (bus, channel):
                raise KorbexError("the adapter stand-in's bus is chosen once per process: it is already %s%s, "
                                  "not %s%s" % (_bus_chosen[0], " " + _bus_chosen[1] if _bus_chosen[1] else "",
                                                bus, " " + channel if channel else ""))
            return
        # The stand-in reads these when its bus first comes up.
        os.environ["CONTROLCAN_BUS"] = bus
        if variable and self.channel is not None:
            os.environ[variable] = self.channel
        _bus_chosen = (bus, channel)

    def open(self, reset=None):
        """Starts the master: joins the bus (no frame of its own), or with
        reset=True (here or in the constructor) the specified start with the
        master's boot-up and an NMT reset of every node."""
        global _active
        reset = self.reset if reset is None else bool(reset)
        with _active_lock:
            if _active is self:
                return self
            if _active is not None:
                raise KorbexError("another korbex.Master is open in this process (%r): the library runs one "
                                  "master per process; close that one first, or use it" % _active)
            self._choose_bus()
            flags = 0 if reset else START_JOIN
            if hasattr(self.lib, "korbex_start"):
                ok = self.lib.korbex_start(self.bitrate, self.node_id, flags) == 1
            elif reset and self.node_id == 0:
                ok = bool(self.lib.initDLL(self.bitrate))
            else:
                raise KorbexError("this library has no korbex_start: it cannot join a bus without resetting it")
            if not ok:
                raise KorbexError("the master did not start at %d kbit/s on the %s bus (LastError %d)"
                                  % (self.bitrate, _bus_chosen[0], self.lib.getLastError()))
            _active = self
            self._open = True
        return self

    def close(self):
        """Stops the master (closes the board) and removes the callbacks. A
        Master that is not the open one closes nothing."""
        global _active
        with _active_lock:
            if _active is not self:
                return
            self.lib.freeDLL()
            self._clear_callbacks()
            _active = None
            self._open = False

    def _clear_callbacks(self):
        for setter in ("setSendDataCallBack", "setReceiveDataCallBack"):
            getattr(self.lib, setter)(_lib.CanFrameCallBack())
        for setter, kind in (("korbex_setEmergencyCallback", _lib.EmergencyCallback),
                             ("korbex_setSlaveStateCallback", _lib.SlaveStateCallback),
                             ("korbex_setHeartbeatLostCallback", _lib.HeartbeatLostCallback),
                             ("korbex_setInvalidStateCallback", _lib.InvalidStateCallback)):
            if hasattr(self.lib, setter):
                getattr(self.lib, setter)(kind(), None)
        self._thunks.clear()

    @property
    def is_open(self):
        return self._open

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def last_error(self):
        return self.lib.getLastError()

    # --- SDO ----------------------------------------------------------------
    def _sdo_failure(self, what):
        last = self.lib.getLastError()
        result = self.lib.korbex_sdoLastResult() if hasattr(self.lib, "korbex_sdoLastResult") else 0
        if result == 1:
            code = self.lib.korbex_sdoLastAbortCode()
            text = self.lib.korbex_sdoAbortText(code).decode("utf-8", "replace")
            return SdoAbortError(what, code, text, last)
        return SdoError(what, result, last)

    def sdo_read(self, node, index, sub=0, kind=None, size=None, timeout_ms=None):
        """Reads an object. kind u8/i8/u16/i16/u32/i32/u64/i64/f32/f64/bool
        gives the number, 'str' a str; no kind (or 'bytes') the object's
        bytes, whatever its size (up to 1 MiB)."""
        node = _check_node(node)
        index = _check_int(index, 0, 0xFFFF, "index")
        sub = _check_int(sub, 0, 0xFF, "sub-index")
        timeout = _check_timeout(self.timeout_ms if timeout_ms is None else timeout_ms)
        if kind is not None and kind not in _KINDS:
            raise ValueError("unknown kind '%s' (%s)" % (kind, ", ".join(_KINDS)))
        what = "SDO read of 0x%04X:%d from node %d" % (index, sub, node)
        fmt = _KINDS[kind][0] if kind else None
        capacity = struct.calcsize(fmt) if fmt else (size or 1024)
        while True:
            buf = (ctypes.c_uint8 * max(capacity, 1))()
            got = ctypes.c_uint32(0)
            if self.lib.korbex_readSDO(node, index, sub, buf, capacity, ctypes.byref(got), timeout) == 1:
                return _decode(kind, bytes(buf[:got.value]))
            failure = self._sdo_failure(what)
            if fmt is None and size is None and failure.result == 5 and capacity < _READ_LIMIT:
                capacity *= 8
                continue
            raise failure

    def sdo_write(self, node, index, sub, value, kind=None, timeout_ms=None):
        """Writes an object: value an int/float for the number kinds, str for
        'str', bytes for 'bytes'. Without kind, bytes are written as they are,
        a str as 'str' and an int as 'u32'."""
        node = _check_node(node)
        index = _check_int(index, 0, 0xFFFF, "index")
        sub = _check_int(sub, 0, 0xFF, "sub-index")
        timeout = _check_timeout(self.timeout_ms if timeout_ms is None else timeout_ms)
        if kind is None:
            kind = "bytes" if isinstance(value, (bytes, bytearray, memoryview)) else (
                "str" if isinstance(value, str) else "u32")
        data = _encode(kind, value)
        what = "SDO write of 0x%04X:%d to node %d" % (index, sub, node)
        buf = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
        if self.lib.writeSDO(node, index, sub, _KINDS[kind][1], buf, len(data), timeout) != 1:
            raise self._sdo_failure(what)

    # --- NMT ----------------------------------------------------------------
    def nmt(self, node, command):
        """Sends an NMT command ('start', 'stop', 'preop', 'reset',
        'reset-comm' or an NmtCommand) to node (0: all nodes)."""
        command = NmtCommand.parse(command)
        node = _check_node(node, 0)
        if not self.lib.setSlaveNodeState(node, int(command)):
            raise KorbexError("NMT %s to node %d was not sent (LastError %d)" % (command, node,
                                                                               self.lib.getLastError()))

    def slave_state(self, node):
        """The node's last reported NMT state (NmtState.UNKNOWN: never heard of)."""
        return NmtState.lookup(self.lib.getSlaveNodeState(_check_node(node)))

    def set_local_state(self, state, reset_network=False):
        """Puts the master itself into an NMT state: NmtState.OPERATIONAL (its
        PDOs run) or STOPPED, which send nothing to the other nodes. A joined
        master is Pre-operational; the motion commands make it Operational
        themselves. Entering PRE_OPERATIONAL or BOOT_UP (Initialisation) makes
        the library send an NMT Reset Node to every node, so those need
        reset_network=True."""
        if isinstance(state, str):
            state = NmtState[state.strip().upper().replace("-", "_")]
        if state not in (NmtState.BOOT_UP, NmtState.STOPPED, NmtState.OPERATIONAL, NmtState.PRE_OPERATIONAL):
            raise ValueError("the master cannot enter %r (operational, pre-operational, stopped)" % (state,))
        if state in (NmtState.BOOT_UP, NmtState.PRE_OPERATIONAL) and not reset_network:
            raise ValueError("entering %s, the master sends an NMT Reset Node to every node: pass "
                             "reset_network=True to do that" % NmtState(state))
        if not self.lib.setLocalNodeState(int(state)):
            raise KorbexError("the master refused to enter %s" % NmtState(state))

    def request_slave_state(self, node):
        """Asks node (0: all) for its state by node guarding; the answer shows
        in slave_state() and on_slave_state."""
        if not self.lib.requestSlaveNodeState(_check_node(node, 0)):
            raise KorbexError("node-guard request to node %d was not sent" % node)

    # --- raw frames and events ------------------------------------------------
    def send(self, cob_id, data=b""):
        """Sends one data frame; raises when it was not sent."""
        cob_id = _check_int(cob_id, 0, 0x7FF, "COB-ID")
        data = bytes(data)
        if len(data) > 8:
            raise ValueError("a CAN frame holds 8 bytes at most, not %d" % len(data))
        buf = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
        if not self.lib.sendCanData(cob_id, buf, len(data)):
            raise KorbexError("frame 0x%03X was not sent (no open board, or the adapter refused it)" % cob_id)
        return True

    def _frame_callback(self, key, setter, fn):
        if fn is None:
            thunk = _lib.CanFrameCallBack()
        else:
            def call(p):
                f = p.contents
                fn(f.cobId, bool(f.rtr), bytes(f.data[:min(f.len, 8)]))
            thunk = _lib.CanFrameCallBack(call)
        self._thunks[key] = thunk  # kept alive while the library may call it
        getattr(self.lib, setter)(thunk)

    def on_send(self, fn):
        """fn(cob_id, rtr, data) for every frame the library sends; None to stop."""
        self._frame_callback("send", "setSendDataCallBack", fn)

    def on_receive(self, fn):
        """fn(cob_id, rtr, data) for every frame the library receives; None to stop."""
        self._frame_callback("receive", "setReceiveDataCallBack", fn)

    def _event(self, key, setter, kind, fn, adapt):
        thunk = kind() if fn is None else kind(adapt(fn))
        self._thunks[key] = thunk
        getattr(self.lib, setter)(thunk, None)

    def on_emergency(self, fn):
        """fn(node, error_code, error_register, manufacturer_bytes) for every
        emergency received; None to stop."""
        self._event("emcy", "korbex_setEmergencyCallback", _lib.EmergencyCallback, fn,
                    lambda f: lambda n, c, r, m, u: f(n, c, r, bytes(m[:5])))

    def on_slave_state(self, fn):
        """fn(node, old_state, new_state) when a slave's NMT state changes
        (states as NmtState)."""
        self._event("state", "korbex_setSlaveStateCallback", _lib.SlaveStateCallback, fn,
                    lambda f: lambda n, o, s, u: f(n, NmtState.lookup(o), NmtState.lookup(s)))

    def on_heartbeat_lost(self, fn):
        """fn(node) when a supervised heartbeat is lost."""
        self._event("hb", "korbex_setHeartbeatLostCallback", _lib.HeartbeatLostCallback, fn,
                    lambda f: lambda n, u: f(n))

    def on_invalid_state(self, fn):
        """fn(node, byte) when a heartbeat or node-guarding answer carries a
        byte that is no NMT state (a protocol error of the node)."""
        self._event("invalid", "korbex_setInvalidStateCallback", _lib.InvalidStateCallback, fn,
                    lambda f: lambda n, b, u: f(n, b))

    def drive(self, node, eds=None):
        """The drive at node; eds: the path of its EDS or DCF file (or an
        ObjectDictionary) for objects by name through `drive.sdo`."""
        return Drive(self, node, eds)


@atexit.register
def _release_callbacks():
    # The library's threads outlive the interpreter's shutdown: no call into
    # Python from them after this.
    master = _active
    if master is not None:
        master._clear_callbacks()


# --- the named accessors of remote.h as properties and methods ----------------

def _snake(stem):
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", stem)
    return re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s).lower()


def _old_camel(snake):
    return "".join(w[:1].upper() + w[1:] for w in snake.split("_"))


# Names after the CiA 301 / CiA 402 objects beside the library's own ones
# (which keep their spelling: maxmum_position, hearbeat_consumer_time, ...).
ALIASES = {
    "control_word": "Controlword", "statusword": "StatusWord",
    "modes_of_operation": "OperateMode", "modes_of_operation_display": "DisplayOperateMode",
    "position_demand_value": "DemandPos", "demand_position": "DemandPos",
    "position_actual_internal_value": "InternalActualPos", "internal_actual_position": "InternalActualPos",
    "position_actual_value": "ActualPos", "actual_position": "ActualPos",
    "target_position": "TargetPos",
    "velocity_demand_value": "DemandVelocity", "velocity_actual_value": "ActualVelocity",
    "max_torque": "TorqueLimit", "torque_demand": "DemandTorque", "torque_actual_value": "ActualTorque",
    "current_actual_value": "ActualCurrent",
    "min_position": "MinimumPosition", "min_position_range_limit": "MinimumPosition",
    "max_position": "MaxmumPosition", "maximum_position": "MaxmumPosition",
    "max_position_range_limit": "MaxmumPosition",
    "min_software_position_limit": "SoftwareMinimumPosition",
    "max_software_position_limit": "SoftwareMaxmumPosition", "software_maximum_position": "SoftwareMaxmumPosition",
    "quick_stop_option_code": "QuickStopOption", "halt_option_code": "HaltOption",
    "fault_reaction_option_code": "FaultReactionOption",
    "following_error_actual_value": "ActualFollowingError",
    "position_demand_internal_value": "InternalDemandPos", "internal_demand_position": "InternalDemandPos",
    "interpolation_time_period": "InterpolationTimePeriodValue",
    "manufacturer_device_name": "DeviceName", "manufacturer_hardware_version": "HardwareVersion",
    "manufacturer_software_version": "SoftwareVersion",
    "heartbeat_consumer_time": "HearbeatConsumerTime",
    "rpdo_sync_start_value": "RPDOSYNCStartValue", "tpdo_sync_start_value": "TPDOSYNCStartValue",
}


def _accessors():
    """stem -> (getter entry or None, setter entry or None) of remote.h."""
    table = {}
    for name, entry in EXPORTS.items():
        if entry[2] != "remote.h" or name[:3] not in ("get", "set"):
            continue
        pair = table.setdefault(name[3:], [None, None])
        pair[0 if name.startswith("get") else 1] = (name, entry)
    return table


_ACCESSORS = _accessors()


def _simple(stem):
    """True when the stem's accessors take no arguments besides the node, the
    value and the time-out: a property."""
    get, put = _ACCESSORS[stem]
    return (get is None or len(get[1][1]) == 2) and (put is None or len(put[1][1]) == 3)


class Drive:
    """One drive: the named accessors of remote.h as properties
    (`d.status_word`, `d.profile_velocity = 5000`) or, for those with more
    arguments, as methods (`d.get_hearbeat_consumer_time(1)`,
    `d.set_tpdo_cob_id(1, 0x181)`), all listed by dir(), with CiA 402
    object names beside the library's (`control_word`, `max_position`); the
    CiA 402 power state (`d.state`), fault reset and homing, the motion
    commands (64-bit library), and objects by name from an EDS (`d.sdo`)."""

    __slots__ = ("master", "node", "sdo", "od")

    def __init__(self, master, node, eds=None):
        self.master = master
        self.node = _check_node(node)
        if eds is None or isinstance(eds, _eds.ObjectDictionary):
            self.od = eds
        else:
            self.od = _eds.ObjectDictionary.from_file(os.fspath(eds), node_id=self.node)
        self.sdo = SdoClient(self)

    def __repr__(self):
        return "<korbex.Drive node %d>" % self.node

    # --- accessor calls -------------------------------------------------------
    def _call(self, export, entry, args, setter):
        m = self.master
        params = entry[1]
        # params: nodeId, the indexes (and the setter's value), timeoutMs
        for (ctype, pname), value in zip(params[1:-1], args):
            kind = _C_KINDS.get(ctype)
            if kind:
                _check_value(kind, value, pname)
        result = getattr(m.lib, export)(self.node, *args, m.timeout_ms)
        failed = (result != 1) if setter else (m.lib.korbex_sdoLastResult() != 0)
        if failed:
            raise m._sdo_failure("%s of node %d" % (export, self.node))
        if isinstance(result, bytes):
            return result.decode("latin-1")
        return None if setter else result

    def __getattr__(self, attr):
        # names of the old spelling rule (each word capitalised)
        if not attr.startswith("_"):
            for prefix in ("", "get_", "set_"):
                if attr.startswith(prefix):
                    stem = _old_camel(attr[len(prefix):])
                    if stem in _ACCESSORS:
                        snake = _snake(stem)
                        target = prefix + snake if prefix or _simple(stem) else "get_" + snake
                        if target != attr and hasattr(type(self), target):
                            return getattr(self, target)
        raise AttributeError("%r has no accessor %r (dir() lists them)" % (self, attr))

    # --- states, fault reset, homing -----------------------------------------------
    @property
    def state(self):
        """The CiA 402 power state the statusword shows (PowerState)."""
        return PowerState.from_statusword(self.status_word)

    @property
    def operation_mode(self):
        """The mode of operation the drive shows (0x6061, OperationMode)."""
        return OperationMode.lookup(self.display_operate_mode)

    @property
    def error_code(self):
        """The drive's last error code (0x603F)."""
        return self.master.sdo_read(self.node, 0x603F, 0, "u16")

    @property
    def error_register(self):
        """The drive's error register (0x1001)."""
        return self.master.sdo_read(self.node, 0x1001, 0, "u8")

    def _fault_text(self):
        try:
            code = self.error_code
        except KorbexError:
            return ""
        meaning = error_code_text(code)
        return ", error code 0x%04X%s" % (code, " (%s)" % meaning if meaning else "")

    def _require(self, name):
        lib = self.master.lib
        if not getattr(lib, "korbex_has_motion", False) or not hasattr(lib, name):
            raise RuntimeError("%s: the motion layer is only in the 64-bit library (libKorbex.so)" % name)
        return getattr(lib, name)

    def _motion_failure(self, what):
        lib = self.master.lib
        state = MotionState.lookup(lib.korbex_motionState(self.node))
        last = lib.getLastError()
        detail = []
        if last:
            detail.append("LastError %d" % last)
        try:
            power = self.state
            detail.append("drive %s" % power)
            if power in (PowerState.FAULT, PowerState.FAULT_REACTION_ACTIVE):
                detail.append(self._fault_text().lstrip(", ") + "; d.fault_reset() clears it")
        except KorbexError as e:
            detail.append("statusword not read: %s" % e)
        return MotionError("%s of node %d failed (motion state %s; %s)" % (what, self.node, state, ", ".join(detail)),
                           state, last)

    def fault_reset(self, timeout_ms=2000):
        """Clears a drive fault (controlword fault-reset edge) and waits until
        the drive has left Fault; raises MotionError when it did not."""
        fn = self._require("korbex_faultReset")
        if fn(self.node, _check_timeout(timeout_ms)) != 1:
            raise self._motion_failure("fault reset")

    def home(self, method, offset=0, speed_switch=10000, speed_zero=1000, acceleration=100000, timeout_ms=30000):
        """Homes the drive with the CiA 402 homing method (0x6098), home offset
        (0x607C), speeds (0x6099) and acceleration (0x609A); waits until the
        drive reports homing attained. Raises MotionError on a homing error
        or time-out."""
        fn = self._require("korbex_home")
        args = (_check_int(method, -128, 127, "method"), _check_value("i32", offset, "offset"),
                _check_value("u32", speed_switch, "speed_switch"), _check_value("u32", speed_zero, "speed_zero"),
                _check_value("u32", acceleration, "acceleration"), _check_timeout(timeout_ms))
        if fn(self.node, *args) != 1:
            raise self._motion_failure("homing (method %d)" % method)

    # --- motion (64-bit library only) ------------------------------------------
    def _operational(self):
        # A master that joined the bus is Pre-operational, with its PDOs off:
        # the motion layer's set-points and the drive's actual values travel
        # by PDO. Operational is the master's own state; nothing goes on the bus.
        lib = self.master.lib
        if not lib.setLocalNodeState(0x05):
            raise MotionError("the master could not enter Operational for a motion of node %d" % self.node,
                              last_error=lib.getLastError())

    def _motion(self, name, *args):
        fn = self._require(name)
        self._operational()
        result = fn(self.node, *args)
        if result != 1:
            raise self._motion_failure(name)
        return True

    def _cyclic(self, name, period_ms, *args):
        _check_int(period_ms, 1, 255, "period_ms")
        fn = self._require(name)
        lib = self.master.lib
        self._operational()
        fn(self.node, *args)
        # The command returns nothing: it started when the worker feeds the
        # drive and the command's transfers went through.
        state = lib.korbex_motionState(self.node)
        if state not in (MotionState.RUNNING, MotionState.DONE) or lib.korbex_sdoLastResult() != 0:
            raise self._motion_failure(name)

    def profile_position(self, target, velocity, acceleration, deceleration, relative=False, immediate=True,
                         already_enabled=False):
        args = (_check_value("i32", target, "target"), _check_value("u32", velocity, "velocity"),
                _check_value("u32", acceleration, "acceleration"), _check_value("u32", deceleration, "deceleration"))
        return self._motion("tav_profilePositionControl", *args, relative, immediate, already_enabled)

    def velocity_motion(self, velocity, acceleration, deceleration, already_enabled=False):
        args = (_check_value("i32", velocity, "velocity"), _check_value("u32", acceleration, "acceleration"),
                _check_value("u32", deceleration, "deceleration"))
        return self._motion("tav_profileVelocityControl", *args, already_enabled)

    def torque_motion(self, torque, slope, already_enabled=False):
        return self._motion("tav_profileTorqueControl", _check_value("i16", torque, "torque"),
                            _check_value("f32", slope, "slope"), already_enabled)

    def sync_position(self, target, max_velocity, acceleration, deceleration, period_ms=1, sync_producer=True,
                      skip_setup=False):
        args = [_check_value("i32", v, n) for v, n in ((target, "target"), (max_velocity, "max_velocity"),
                                                       (acceleration, "acceleration"), (deceleration, "deceleration"))]
        self._cyclic("tav_syncPositionControl", period_ms, *args, period_ms, sync_producer, skip_setup)

    def sync_velocity(self, velocity, acceleration, deceleration, period_ms=1, sync_producer=True, skip_setup=False):
        args = [_check_value("i32", v, n) for v, n in ((velocity, "velocity"), (acceleration, "acceleration"),
                                                       (deceleration, "deceleration"))]
        self._cyclic("tav_syncVelocityControl", period_ms, *args, period_ms, sync_producer, skip_setup)

    def sync_torque(self, torque, slope, period_ms=1, sync_producer=True, skip_setup=False):
        self._cyclic("tav_syncTorqueControl", period_ms, _check_value("i16", torque, "torque"),
                     _check_value("f32", slope, "slope"), period_ms, sync_producer, skip_setup)

    def stop(self):
        return self._motion("tav_stopControl")

    @property
    def position(self):
        """Actual position as the drive's PDOs last brought it (no bus traffic)."""
        return self._require("tav_getPosition")(self.node)

    @property
    def velocity(self):
        return self._require("tav_getVelocity")(self.node)

    @property
    def motion_state(self):
        return MotionState.lookup(self._require("korbex_motionState")(self.node))


def _install_accessors():
    def getter(export, entry):
        return lambda self: self._call(export, entry, (), False)

    def setter(export, entry):
        def put(self, value):
            self._call(export, entry, (value,), True)
        return put

    def method(export, entry, is_setter):
        def call(self, *args):
            if len(args) != len(entry[1]) - 2:
                names = ", ".join(p for _, p in entry[1][1:-1])
                raise TypeError("%s takes (%s)" % (export, names))
            return self._call(export, entry, args, is_setter)
        call.__name__ = _snake(export[:3]) + "_" + _snake(export[3:])
        call.__doc__ = "%s(nodeId, %s, timeoutMs) of the drive" % (export, ", ".join(p for _, p in entry[1][1:-1]))
        return call

    names = {}
    for stem in _ACCESSORS:
        names[_snake(stem)] = stem
    for alias, stem in ALIASES.items():
        if stem in _ACCESSORS:
            names.setdefault(alias, stem)
    for name, stem in sorted(names.items()):
        get, put = _ACCESSORS[stem]
        if _simple(stem):
            if name in Drive.__dict__:
                continue
            doc = " / ".join(e[0] for e in (get, put) if e)
            setattr(Drive, name, property(getter(*get) if get else None, setter(*put) if put else None, doc=doc))
        else:
            for prefix, pair, is_setter in (("get_", get, False), ("set_", put, True)):
                if pair and prefix + name not in Drive.__dict__:
                    setattr(Drive, prefix + name, method(pair[0], pair[1], is_setter))


_install_accessors()


# --- objects by name or index, with types from an EDS ------------------------------

class SdoVariable:
    """One object of the drive: `.raw` reads and writes it by SDO with its
    type from the EDS (bytes when the type is unknown); `.entry` is the EDS
    entry, if any."""

    def __init__(self, drive, index, subindex, entry=None):
        self.drive = drive
        self.index = index
        self.subindex = subindex
        self.entry = entry

    @property
    def name(self):
        return self.entry.full_name if self.entry else "0x%04X:%d" % (self.index, self.subindex)

    @property
    def kind(self):
        return self.entry.kind if self.entry else None

    def read(self, kind=None):
        if self.entry is not None and not self.entry.readable:
            raise KorbexError("%s of node %d is write-only (%s)" % (self.name, self.drive.node, self.entry.access))
        return self.drive.master.sdo_read(self.drive.node, self.index, self.subindex, kind or self.kind)

    def write(self, value, kind=None):
        e = self.entry
        if e is not None:
            if not e.writable:
                raise KorbexError("%s of node %d is read-only (%s)" % (self.name, self.drive.node, e.access))
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                if isinstance(e.low, (int, float)) and value < e.low or isinstance(e.high, (int, float)) and value > e.high:
                    raise ValueError("%s: %r is outside its limits %s..%s" % (self.name, value, e.low, e.high))
        kind = kind or self.kind
        if kind is None and not isinstance(value, (bytes, bytearray, memoryview, str)):
            raise ValueError("%s has no type known (no EDS entry): give kind=, or bytes" % self.name)
        self.drive.master.sdo_write(self.drive.node, self.index, self.subindex, value, kind)

    raw = property(read, write)

    def __repr__(self):
        return "<SdoVariable %s of node %d>" % (self.name, self.drive.node)


class SdoRecord:
    """An ARRAY or RECORD of the EDS: its sub-entries by name or number."""

    def __init__(self, drive, record):
        self.drive = drive
        self.record = record
        self.index = record.index
        self.name = record.name

    def __getitem__(self, key):
        e = self.record[key]
        return SdoVariable(self.drive, e.index, e.subindex, e)

    def __iter__(self):
        return iter(SdoVariable(self.drive, e.index, e.subindex, e) for e in self.record)

    def __len__(self):
        return len(self.record)

    def __repr__(self):
        return "<SdoRecord 0x%04X %r of node %d>" % (self.index, self.name, self.drive.node)


class SdoClient:
    """`drive.sdo[name or index]` (`d.sdo['Profile velocity'].raw`,
    `d.sdo[0x1018]['Vendor-ID'].raw`, `d.sdo[0x6081].raw`, `d.sdo[0x1018, 1]`);
    `d.sdo['Profile velocity'] = 5000` writes."""

    def __init__(self, drive):
        self.drive = drive

    def __getitem__(self, key):
        od = self.drive.od
        if isinstance(key, tuple):
            index, sub = key
            if od is not None and index in od.objects:
                obj = od[index]
                if isinstance(obj, _eds.Record):
                    e = obj[sub]
                    return SdoVariable(self.drive, e.index, e.subindex, e)
                if sub == 0:
                    return SdoVariable(self.drive, obj.index, 0, obj)
            return SdoVariable(self.drive, _check_int(index, 0, 0xFFFF, "index"),
                               _check_int(sub, 0, 0xFF, "sub-index"))
        if isinstance(key, str) and od is None:
            raise KeyError("objects by name need the drive's EDS: m.drive(%d, eds=path)" % self.drive.node)
        if od is not None and (isinstance(key, str) or key in od.objects):
            obj = od[key]
            if isinstance(obj, _eds.Record):
                return SdoRecord(self.drive, obj)
            return SdoVariable(self.drive, obj.index, obj.subindex, obj)
        return SdoVariable(self.drive, _check_int(key, 0, 0xFFFF, "index"), 0)

    def __setitem__(self, key, value):
        self[key].write(value)

    def __contains__(self, key):
        return self.drive.od is not None and key in self.drive.od

    def read(self, key, kind=None):
        return self[key].read(kind)

    def write(self, key, value, kind=None):
        self[key].write(value, kind)
