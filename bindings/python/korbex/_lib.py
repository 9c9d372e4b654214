"""Loads the Korbex library and declares every export from the generated
table (_exports.py) with ctypes."""
import ctypes
import os
import sysconfig

from ._exports import EXPORTS


class CanFrame(ctypes.Structure):
    """The host frame record: COB-ID at 0, RTR at 2, length at 3, data at 4."""

    _fields_ = [
        ("cobId", ctypes.c_uint16),
        ("rtr", ctypes.c_uint8),
        ("len", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
    ]


class RawFrame(ctypes.Structure):
    """A frame as the adapter delivers it (korbex/ext_raw.h)."""

    _fields_ = [
        ("id", ctypes.c_uint32),
        ("extended", ctypes.c_uint8),
        ("rtr", ctypes.c_uint8),
        ("error", ctypes.c_uint8),
        ("len", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
    ]


class BoardDescriptor(ctypes.Structure):
    _fields_ = [("busname", ctypes.c_char_p), ("baudrate", ctypes.c_char_p)]


CanFrameCallBack = ctypes.CFUNCTYPE(None, ctypes.POINTER(CanFrame))
EmergencyCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint8,
                                     ctypes.POINTER(ctypes.c_uint8), ctypes.c_void_p)
SlaveStateCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_void_p)
HeartbeatLostCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint8, ctypes.c_void_p)
InvalidStateCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_void_p)
ProgressCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p)
RawFrameCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(RawFrame), ctypes.c_void_p)
LogHandler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p)

_TYPES = {
    "void": None,
    "bool": ctypes.c_bool,
    "float": ctypes.c_float,
    "double": ctypes.c_double,
    "int8_t": ctypes.c_int8,
    "uint8_t": ctypes.c_uint8,
    "int16_t": ctypes.c_int16,
    "uint16_t": ctypes.c_uint16,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "int64_t": ctypes.c_int64,
    "uint64_t": ctypes.c_uint64,
    "uintptr_t": ctypes.c_size_t,
    "const char *": ctypes.c_char_p,
    "char *": ctypes.c_char_p,
    "void *": ctypes.c_void_p,
    "const void *": ctypes.c_void_p,
    "const uint8_t *": ctypes.POINTER(ctypes.c_uint8),
    "uint8_t *": ctypes.POINTER(ctypes.c_uint8),
    "uint32_t *": ctypes.POINTER(ctypes.c_uint32),
    "int32_t *": ctypes.POINTER(ctypes.c_int32),
    "CanFrame *": ctypes.POINTER(CanFrame),
    "const CanFrame *": ctypes.POINTER(CanFrame),
    "const BoardDescriptor *": ctypes.POINTER(BoardDescriptor),
    "CanFrameCallBack": CanFrameCallBack,
    "KorbexEmergencyCallback": EmergencyCallback,
    "KorbexSlaveStateCallback": SlaveStateCallback,
    "KorbexHeartbeatLostCallback": HeartbeatLostCallback,
    "KorbexInvalidStateCallback": InvalidStateCallback,
    "KorbexProgressCallback": ProgressCallback,
    "KorbexLogHandler": LogHandler,
    "KorbexRawFrameCallback": RawFrameCallback,
}

# The motion layer exists in the 64-bit library only.
MOTION_HEADERS = ("motion.h", "ext_motion.h")


def ctype(name):
    try:
        return _TYPES[name]
    except KeyError:
        raise TypeError("no ctypes type for the C type '%s'" % name) from None


def _candidates():
    """Where the library is looked for, in order: beside an installed package
    (the loader's search path), KORBEX_LIBRARY, then the build tree the
    package was copied into by the build (build/<x>/python/korbex)."""
    here = os.path.dirname(os.path.abspath(__file__))
    installed = os.path.normpath(here).split(os.sep)
    if "dist-packages" in installed or "site-packages" in installed:
        # <prefix>/lib/python3/dist-packages/korbex -> <prefix>/lib/<multiarch>
        multiarch = sysconfig.get_config_var("MULTIARCH") or ""
        libdir = os.path.normpath(os.path.join(here, "..", "..", "..", multiarch))
        yield "installed package", os.path.join(libdir, "libKorbex.so.0")
        yield "installed package", "libKorbex.so.0"
    env = os.environ.get("KORBEX_LIBRARY")
    if env:
        yield "KORBEX_LIBRARY", env
    build = os.path.normpath(os.path.join(here, "..", ".."))
    for name in ("libKorbex.so", "libKorbex32.so"):
        yield "build tree", os.path.join(build, name)


def load(path=None):
    """Loads the library (path, or the search order above) and declares every
    export it has; returns the ctypes library object."""
    tried = []
    if path is not None:
        attempts = [("argument", path)]
    else:
        attempts = list(_candidates())
    lib = None
    for where, candidate in attempts:
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append("%s: %s (no such file)" % (where, candidate))
            continue
        try:
            lib = ctypes.CDLL(candidate)
            break
        except OSError as e:
            tried.append("%s: %s (%s)" % (where, candidate, e))
    if lib is None:
        raise OSError("Korbex library not found; tried " + "; ".join(tried) +
                      ". Install the package, set KORBEX_LIBRARY to libKorbex.so, or build the tree.")
    missing = []
    for name, (ret, params, header) in EXPORTS.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            if header not in MOTION_HEADERS:
                missing.append(name)
            continue
        fn.restype = ctype(ret)
        fn.argtypes = [ctype(t) for t, _ in params]
    lib.korbex_missing = missing
    lib.korbex_has_motion = hasattr(lib, "tav_initDLL")
    return lib
