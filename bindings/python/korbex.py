"""ctypes binding of Korbex's life-cycle and raw-frame functions.

    from korbex import Korbex
    kx = Korbex("build/64/libKorbex.so")
    kx.on_receive(lambda cob_id, rtr, data: print(hex(cob_id), data.hex()))
    kx.init(500)
    kx.send(0x601, bytes([0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0]))
    kx.free()

The callbacks run on the library's threads; keep them short.
"""
import ctypes
import os


class CanFrame(ctypes.Structure):
    """The host frame record: COB-ID at 0, RTR at 2, length at 3, data at 4."""

    _fields_ = [
        ("cobId", ctypes.c_uint16),
        ("rtr", ctypes.c_uint8),
        ("len", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
    ]


CanFrameCallBack = ctypes.CFUNCTYPE(None, ctypes.POINTER(CanFrame))


class KorbexError(RuntimeError):
    pass


class Korbex:
    def __init__(self, path=None):
        if path is None:
            here = os.path.dirname(os.path.abspath(__file__))
            path = os.path.join(here, "..", "..", "build", "64", "libKorbex.so")
        self.lib = ctypes.CDLL(path)
        lib = self.lib
        lib.initDLL.argtypes = [ctypes.c_int32]
        lib.initDLL.restype = ctypes.c_bool
        lib.freeDLL.argtypes = []
        lib.freeDLL.restype = None
        lib.getLastError.argtypes = []
        lib.getLastError.restype = ctypes.c_int32
        lib.setSendDataCallBack.argtypes = [CanFrameCallBack]
        lib.setSendDataCallBack.restype = None
        lib.setReceiveDataCallBack.argtypes = [CanFrameCallBack]
        lib.setReceiveDataCallBack.restype = None
        lib.setLocalNodeState.argtypes = [ctypes.c_uint32]
        lib.setLocalNodeState.restype = ctypes.c_bool
        lib.sendCanData.argtypes = [ctypes.c_uint16, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32]
        lib.sendCanData.restype = ctypes.c_bool
        # Keep the ctypes thunks alive while the library may call them.
        self._send_cb = CanFrameCallBack()
        self._receive_cb = CanFrameCallBack()

    def init(self, bit_rate_kbit):
        """Opens the adapter and starts the master; raises on failure."""
        if not self.lib.initDLL(bit_rate_kbit):
            raise KorbexError("initDLL(%d) failed, last error %d" % (bit_rate_kbit, self.last_error()))

    def free(self):
        self.lib.freeDLL()

    def last_error(self):
        return self.lib.getLastError()

    def set_local_state(self, state):
        return bool(self.lib.setLocalNodeState(state))

    def send(self, cob_id, data=b""):
        data = bytes(data)
        buf = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
        return bool(self.lib.sendCanData(cob_id, buf, len(data)))

    @staticmethod
    def _wrap(fn):
        if fn is None:
            return CanFrameCallBack()

        def thunk(frame_ptr):
            f = frame_ptr.contents
            n = min(f.len, 8)
            fn(f.cobId, f.rtr, bytes(f.data[:n]))

        return CanFrameCallBack(thunk)

    def on_send(self, fn):
        """fn(cob_id, rtr, data) for every frame the library sends; None to stop."""
        self._send_cb = self._wrap(fn)
        self.lib.setSendDataCallBack(self._send_cb)

    def on_receive(self, fn):
        """fn(cob_id, rtr, data) for every frame the library receives; None to stop."""
        self._receive_cb = self._wrap(fn)
        self.lib.setReceiveDataCallBack(self._receive_cb)


if __name__ == "__main__":
    import sys
    import time

    kx = Korbex(sys.argv[1] if len(sys.argv) > 1 else None)
    kx.on_send(lambda c, r, d: print("TX %03X#%s" % (c, "R" if r else d.hex().upper())))
    kx.on_receive(lambda c, r, d: print("RX %03X#%s" % (c, "R" if r else d.hex().upper())))
    kx.init(500)
    kx.send(0x601, bytes([0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0]))
    time.sleep(0.2)
    kx.on_send(None)
    kx.on_receive(None)
    kx.free()
