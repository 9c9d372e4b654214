"""NMT states and commands, CiA 402 power states, modes of operation and the
motion layer's states as enums: they compare equal to the numbers the
library uses and print as their names (`print(NmtState(0x7F))` shows
PRE-OPERATIONAL)."""
import enum

# Enums whose names print with spaces (OPERATION ENABLED); the NMT ones keep
# CANopen's hyphens (PRE-OPERATIONAL).
_SPACED = ("PowerState", "OperationMode", "MotionState")


class _Named(enum.IntEnum):
    """An IntEnum that prints its label rather than its number."""

    def __str__(self):
        return self.name.replace("_", " " if type(self).__name__ in _SPACED else "-")

    @classmethod
    def lookup(cls, value):
        """The member for value, or value itself when it names none."""
        try:
            return cls(value)
        except ValueError:
            return value


class NmtState(_Named):
    """A slave's NMT state as the master tracks it (getSlaveNodeState)."""

    BOOT_UP = 0x00
    DISCONNECTED = 0x01
    STOPPED = 0x04
    OPERATIONAL = 0x05
    UNKNOWN = 0x0F
    PRE_OPERATIONAL = 0x7F


class NmtCommand(_Named):
    """NMT commands of the master (setSlaveNodeState)."""

    START = 1
    STOP = 2
    PRE_OPERATIONAL = 128
    RESET = 129
    RESET_COMMUNICATION = 130

    @classmethod
    def parse(cls, command):
        """A member from itself, its number or a name: start, stop, preop,
        pre-operational, reset, reset-comm, reset-communication."""
        if isinstance(command, cls):
            return command
        if isinstance(command, int) and not isinstance(command, bool):
            return cls(command)
        if isinstance(command, str):
            key = command.strip().lower().replace("_", "-")
            key = {"preop": "pre-operational", "reset-comm": "reset-communication"}.get(key, key)
            for member in cls:
                if str(member).lower() == key:
                    return member
        raise ValueError("unknown NMT command %r (start, stop, preop, reset, reset-comm)" % (command,))


class PowerState(_Named):
    """The CiA 402 power state a statusword (0x6041) shows."""

    NOT_READY_TO_SWITCH_ON = 0
    SWITCH_ON_DISABLED = 1
    READY_TO_SWITCH_ON = 2
    SWITCHED_ON = 3
    OPERATION_ENABLED = 4
    QUICK_STOP_ACTIVE = 5
    FAULT_REACTION_ACTIVE = 6
    FAULT = 7

    @classmethod
    def from_statusword(cls, statusword):
        sw = int(statusword)
        for mask, value, state in _STATUSWORD_STATES:
            if sw & mask == value:
                return state
        # bits that match no state of the table (a drive mid-transition)
        return cls.NOT_READY_TO_SWITCH_ON


# CiA 402: the statusword bits that tell each power state, (mask, value).
_STATUSWORD_STATES = [
    (0x4F, 0x00, PowerState.NOT_READY_TO_SWITCH_ON), (0x4F, 0x40, PowerState.SWITCH_ON_DISABLED),
    (0x6F, 0x21, PowerState.READY_TO_SWITCH_ON), (0x6F, 0x23, PowerState.SWITCHED_ON),
    (0x6F, 0x27, PowerState.OPERATION_ENABLED), (0x6F, 0x07, PowerState.QUICK_STOP_ACTIVE),
    (0x4F, 0x0F, PowerState.FAULT_REACTION_ACTIVE), (0x4F, 0x08, PowerState.FAULT),
]


class OperationMode(_Named):
    """CiA 402 modes of operation (0x6060, 0x6061)."""

    NO_MODE = 0
    PROFILE_POSITION = 1
    VELOCITY = 2
    PROFILE_VELOCITY = 3
    PROFILE_TORQUE = 4
    HOMING = 6
    INTERPOLATED_POSITION = 7
    CYCLIC_SYNCHRONOUS_POSITION = 8
    CYCLIC_SYNCHRONOUS_VELOCITY = 9
    CYCLIC_SYNCHRONOUS_TORQUE = 10


class MotionState(_Named):
    """What the motion layer last did with a drive (korbex_motionState)."""

    IDLE = 0
    RUNNING = 1
    DONE = 2
    STOPPED_BY_HOST = 3
    STOPPED_DRIVE_FAULT = 4
    STOPPED_NO_SYNC = 5
    STOPPED_SEND_FAILED = 6


# Emergency error codes (0x603F, EMCY): the CiA 402 drive codes, then the
# CiA 301 classes a code falls into.
_ERROR_CODES = {
    0x0000: "no error",
    0x2310: "continuous over-current", 0x2320: "short circuit or earth leakage",
    0x3210: "DC link over-voltage", 0x3220: "DC link under-voltage",
    0x4210: "excess temperature of the device", 0x4310: "excess temperature of the drive",
    0x5441: "enable input off", 0x7121: "motor blocked", 0x7305: "incremental sensor 1 fault",
    0x8130: "life guard or heartbeat error", 0x8400: "velocity (speed controller) error",
    0x8611: "following error", 0x8612: "reference limit",
}
_ERROR_CLASSES = {
    0x1000: "generic error", 0x2000: "current", 0x2100: "current on the device input side",
    0x2200: "current inside the device", 0x2300: "current on the device output side", 0x3000: "voltage",
    0x3100: "mains voltage", 0x3200: "voltage inside the device", 0x3300: "output voltage",
    0x4000: "temperature", 0x4100: "ambient temperature", 0x4200: "device temperature",
    0x5000: "device hardware", 0x6000: "device software", 0x6100: "internal software", 0x6200: "user software",
    0x6300: "data set", 0x7000: "additional modules", 0x8000: "monitoring", 0x8100: "communication",
    0x8200: "protocol error", 0x8400: "velocity (speed controller)", 0x8500: "position controller",
    0x8600: "positioning controller", 0x9000: "external error", 0xF000: "additional functions",
    0xFF00: "device specific",
}


def error_code_text(code):
    """The meaning of an emergency error code (0x603F) where CiA 301 or
    CiA 402 gives one ("following error" for 0x8611), else its class
    ("current on the device output side" for 0x23xx); "" for a code of no
    standard class."""
    code = int(code) & 0xFFFF
    if code in _ERROR_CODES:
        return _ERROR_CODES[code]
    for mask in (0xFF00, 0xF000):
        if code & mask in _ERROR_CLASSES:
            return _ERROR_CLASSES[code & mask]
    return ""
