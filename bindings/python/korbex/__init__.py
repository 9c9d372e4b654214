"""Korbex from Python: the whole C interface through ctypes, and a small
pythonic layer on top of it.

    import korbex
    with korbex.Master(bitrate=1000) as m:
        print(hex(m.sdo_read(1, 0x1000, 0, "u32")))
        d = m.drive(1)
        print(d.status_word, d.actual_position)
        d.profile_position(10000, 5000, 20000, 20000)   # 64-bit library only

`korbex.lib()` is the ctypes library with every export declared, for calls
the pythonic layer does not cover (`korbex.lib().getStatusWord(1, 300)`).
Callbacks run on the library's threads; keep them short. The library has one
master per process, so there is one `Master` at a time.
"""
import ctypes
import struct
import threading

from . import _lib
from ._exports import EXPORTS
from ._lib import CanFrame

__all__ = ["Master", "Drive", "KorbexError", "SdoError", "SdoAbortError", "lib", "CanFrame", "EXPORTS"]

_loaded = None
_load_lock = threading.Lock()


def lib(path=None):
    """The library, loaded once (path, or: installed package, KORBEX_LIBRARY,
    build tree)."""
    global _loaded
    with _load_lock:
        if _loaded is None:
            _loaded = _lib.load(path)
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


_FORMATS = {"u8": "<B", "i8": "<b", "u16": "<H", "i16": "<h", "u32": "<I", "i32": "<i",
            "u64": "<Q", "i64": "<q", "f32": "<f"}
_TYPE_CODES = {"u8": 0x05, "i8": 0x02, "u16": 0x06, "i16": 0x03, "u32": 0x07, "i32": 0x04,
               "u64": 0x1B, "i64": 0x15, "f32": 0x08, "str": 0x09, "bytes": 0x0F}
_NMT = {"start": 1, "stop": 2, "preop": 128, "reset": 129, "reset-comm": 130}


# Friendlier names for some accessors; every other one is its stem in
# snake case (getStatusWord -> status_word).
_ALIASES = {"actual_position": "actual_pos", "demand_position": "demand_pos", "target_position": "target_pos"}


def _camel(snake):
    snake = _ALIASES.get(snake, snake)
    return "".join(w[:1].upper() + w[1:] for w in snake.split("_"))


class Master:
    """The library's master node on the adapter, as a context manager."""

    def __init__(self, bitrate=1000, library=None, timeout_ms=300):
        self.bitrate = bitrate
        self.timeout_ms = timeout_ms
        self.lib = lib(library)
        self._thunks = {}

    # --- life cycle ---------------------------------------------------------
    def open(self):
        if not self.lib.initDLL(self.bitrate):
            raise KorbexError("initDLL(%d) failed, LastError %d" % (self.bitrate, self.lib.getLastError()))
        return self

    def close(self):
        self.lib.freeDLL()
        for setter in ("setSendDataCallBack", "setReceiveDataCallBack"):
            getattr(self.lib, setter)(_lib.CanFrameCallBack())
        for setter, kind in (("korbex_setEmergencyCallback", _lib.EmergencyCallback),
                             ("korbex_setSlaveStateCallback", _lib.SlaveStateCallback),
                             ("korbex_setHeartbeatLostCallback", _lib.HeartbeatLostCallback),
                             ("korbex_setInvalidStateCallback", _lib.InvalidStateCallback)):
            if hasattr(self.lib, setter):
                getattr(self.lib, setter)(kind(), None)
        self._thunks.clear()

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

    def sdo_read(self, node, index, sub=0, kind="u32", size=256, timeout_ms=None):
        """Reads an object: kind u8/i8/u16/i16/u32/i32/u64/i64/f32 gives an
        int (float), 'str' a str, 'bytes' the raw bytes."""
        timeout = self.timeout_ms if timeout_ms is None else timeout_ms
        what = "SDO read of 0x%04X:%d from node %d" % (index, sub, node)
        fmt = _FORMATS.get(kind)
        if fmt is None and kind not in ("str", "bytes"):
            raise ValueError("unknown kind '%s' (%s, str, bytes)" % (kind, ", ".join(_FORMATS)))
        capacity = struct.calcsize(fmt) if fmt else size
        buf = (ctypes.c_uint8 * max(capacity, 1))()
        got = ctypes.c_uint32(0)
        ok = self.lib.korbex_readSDO(node, index, sub, buf, capacity, ctypes.byref(got), timeout)
        if ok != 1:
            raise self._sdo_failure(what)
        data = bytes(buf[:got.value])
        if kind == "bytes":
            return data
        if kind == "str":
            return data.split(b"\0", 1)[0].decode("latin-1")
        return struct.unpack(fmt, data.ljust(capacity, b"\0")[:capacity])[0]

    def sdo_write(self, node, index, sub, value, kind="u32", timeout_ms=None):
        """Writes an object; value is an int/float for the number kinds, str or
        bytes for 'str' and 'bytes'."""
        timeout = self.timeout_ms if timeout_ms is None else timeout_ms
        what = "SDO write of 0x%04X:%d to node %d" % (index, sub, node)
        if kind in _FORMATS:
            data = struct.pack(_FORMATS[kind], value)
        elif kind == "str":
            data = value.encode("latin-1")
        elif kind == "bytes":
            data = bytes(value)
        else:
            raise ValueError("unknown kind '%s'" % kind)
        buf = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
        if self.lib.writeSDO(node, index, sub, _TYPE_CODES[kind], buf, len(data), timeout) != 1:
            raise self._sdo_failure(what)

    # --- NMT ----------------------------------------------------------------
    def nmt(self, node, command):
        """Sends an NMT command ('start', 'stop', 'preop', 'reset',
        'reset-comm') to node (0: all nodes)."""
        if command not in _NMT:
            raise ValueError("unknown NMT command '%s' (%s)" % (command, ", ".join(_NMT)))
        if not self.lib.setSlaveNodeState(node, _NMT[command]):
            raise KorbexError("NMT %s to node %d was not sent" % (command, node))

    def slave_state(self, node):
        """The node's last reported NMT state (0x0F: never heard of)."""
        return self.lib.getSlaveNodeState(node)

    # --- raw frames and events ------------------------------------------------
    def send(self, cob_id, data=b""):
        data = bytes(data)
        buf = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
        return bool(self.lib.sendCanData(cob_id, buf, len(data)))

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
        """fn(node, old_state, new_state) when a slave's NMT state changes."""
        self._event("state", "korbex_setSlaveStateCallback", _lib.SlaveStateCallback, fn,
                    lambda f: lambda n, o, s, u: f(n, o, s))

    def on_heartbeat_lost(self, fn):
        """fn(node) when a supervised heartbeat is lost."""
        self._event("hb", "korbex_setHeartbeatLostCallback", _lib.HeartbeatLostCallback, fn,
                    lambda f: lambda n, u: f(n))

    def on_invalid_state(self, fn):
        """fn(node, byte) when a heartbeat or node-guarding answer carries a
        byte that is no NMT state (a protocol error of the node)."""
        self._event("invalid", "korbex_setInvalidStateCallback", _lib.InvalidStateCallback, fn,
                    lambda f: lambda n, b, u: f(n, b))

    def drive(self, node):
        return Drive(self, node)


class Drive:
    """One drive: the named accessors as properties (`d.status_word`,
    `d.control_word = 6`) or, for those with more arguments, as methods
    (`d.get_hearbeat_consumer_time(1)`), and the motion commands
    (profile_position, velocity_motion, torque_motion, sync_position,
    sync_velocity, sync_torque, stop; the accessor of 0x6081 keeps the name
    profile_velocity)."""

    def __init__(self, master, node):
        object.__setattr__(self, "master", master)
        object.__setattr__(self, "node", node)

    def _call(self, name, *args):
        m = self.master
        lib = m.lib
        fn = getattr(lib, name)
        result = fn(self.node, *args, m.timeout_ms)
        if lib.getLastError() in (3, 4, 5):
            raise m._sdo_failure("%s of node %d" % (name, self.node))
        if isinstance(result, bytes):
            return result.decode("latin-1")
        return result

    def _simple(self, prefix, snake, extra):
        name = prefix + _camel(snake)
        entry = EXPORTS.get(name)
        if entry is None or entry[2] != "remote.h":
            return None
        return name if len(entry[1]) == 2 + extra else None

    def __getattr__(self, attr):
        if attr.startswith("_"):
            raise AttributeError(attr)
        name = self._simple("get", attr, 0)
        if name:
            return self._call(name)
        for prefix in ("get_", "set_"):
            if attr.startswith(prefix):
                full = prefix[:3] + _camel(attr[4:])
                if full in EXPORTS and EXPORTS[full][2] == "remote.h":
                    return lambda *args: self._call(full, *args)
        raise AttributeError("no accessor '%s' (exports: get%s/set%s)" % (attr, _camel(attr), _camel(attr)))

    def __setattr__(self, attr, value):
        name = self._simple("set", attr, 1)
        if name is None:
            raise AttributeError("no writable accessor '%s'" % attr)
        if self._call(name, value) != 1:
            raise self.master._sdo_failure("%s of node %d" % (name, self.node))

    # --- motion (64-bit library only) ------------------------------------------
    def _motion(self, name, *args):
        lib = self.master.lib
        if not lib.korbex_has_motion:
            raise RuntimeError("%s: the motion layer is only in the 64-bit library (libKorbex.so)" % name)
        return getattr(lib, name)(self.node, *args)

    def profile_position(self, target, velocity, acceleration, deceleration, relative=False, immediate=True,
                         already_enabled=False):
        return self._motion("tav_profilePositionControl", target, velocity, acceleration, deceleration,
                            relative, immediate, already_enabled) == 1

    def velocity_motion(self, velocity, acceleration, deceleration, already_enabled=False):
        return self._motion("tav_profileVelocityControl", velocity, acceleration, deceleration, already_enabled) == 1

    def torque_motion(self, torque, slope, already_enabled=False):
        return self._motion("tav_profileTorqueControl", torque, slope, already_enabled) == 1

    def sync_position(self, target, max_velocity, acceleration, deceleration, period_ms=1, sync_producer=True,
                      skip_setup=False):
        self._motion("tav_syncPositionControl", target, max_velocity, acceleration, deceleration, period_ms,
                     sync_producer, skip_setup)

    def sync_velocity(self, velocity, acceleration, deceleration, period_ms=1, sync_producer=True, skip_setup=False):
        self._motion("tav_syncVelocityControl", velocity, acceleration, deceleration, period_ms, sync_producer,
                     skip_setup)

    def sync_torque(self, torque, slope, period_ms=1, sync_producer=True, skip_setup=False):
        self._motion("tav_syncTorqueControl", torque, slope, period_ms, sync_producer, skip_setup)

    def stop(self):
        return self._motion("tav_stopControl") == 1

    @property
    def position(self):
        """Actual position as the drive's PDOs last brought it (no bus traffic)."""
        return self._motion("tav_getPosition")

    @property
    def velocity(self):
        return self._motion("tav_getVelocity")

    @property
    def motion_state(self):
        return self._motion("korbex_motionState")
