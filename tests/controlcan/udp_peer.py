"""A python-can peer on the udp_multicast bus, for the stand-in's udp test.

Usage: udp_peer.py GROUP PORT
Prints "ready" once joined, then sends 321#48454C4C4F and prints "loop ok"
when it hears that frame itself (multicast works here). Answers every frame
with id 0x123 by one with id 0x124 and the data reversed; ends on id 0x7FF
or after 20 s. Exit code 77 when python-can or msgpack is missing.
"""
import sys
import time

try:
    import can
    import msgpack  # noqa: F401  (the udp_multicast interface needs it)
except ImportError as error:
    print("skip: %s" % error, flush=True)
    sys.exit(77)


def main():
    group, port = sys.argv[1], int(sys.argv[2])
    # TTL 0: the frames stay on this machine.
    bus = can.Bus(interface="udp_multicast", channel=group, port=port, hop_limit=0)
    try:
        print("ready", flush=True)
        bus.send(can.Message(arbitration_id=0x321, data=b"HELLO", is_extended_id=False))
        deadline = time.time() + 20
        looped = False
        while time.time() < deadline:
            msg = bus.recv(0.5)
            if msg is None:
                continue
            if msg.arbitration_id == 0x321 and not looped:
                # Our own frame came back: multicast works on this machine.
                looped = True
                print("loop ok", flush=True)
                continue
            if msg.arbitration_id == 0x7FF:
                print("bye", flush=True)
                return 0
            if msg.arbitration_id == 0x123:
                bus.send(can.Message(arbitration_id=0x124, data=bytes(reversed(msg.data)), is_extended_id=False))
                print("answered %s" % msg.data.hex(), flush=True)
        return 1
    finally:
        bus.shutdown()


if __name__ == "__main__":
    sys.exit(main())
