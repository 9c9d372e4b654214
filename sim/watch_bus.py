#!/usr/bin/python3
"""Watch the stand-in's udp bus with python-can and print each frame in
candump form with a short CANopen reading; optionally send frames first.

  sim/watch_bus.py                       # until Ctrl-C
  sim/watch_bus.py --count 20 --timeout 5
  sim/watch_bus.py --send 000#0101 --send 601#4000100000000000

Group and port follow CONTROLCAN_UDP_GROUP / CONTROLCAN_UDP_PORT like the
stand-in (defaults 239.74.163.2, 43113: python-can's own defaults).
"""
import argparse
import os
import sys
import time

import can

NMT = {0x01: "start", 0x02: "stop", 0x80: "enter pre-operational", 0x81: "reset node", 0x82: "reset communication"}
STATES = {0x00: "boot-up", 0x04: "stopped", 0x05: "operational", 0x7F: "pre-operational"}


def candump(msg):
    ident = ("%08X" if msg.is_extended_id else "%03X") % msg.arbitration_id
    if msg.is_remote_frame:
        return ident + "#R"
    return ident + "#" + bytes(msg.data).hex().upper()


def describe(msg):
    """A few words on what the frame is in the pre-defined connection set."""
    cob, d = msg.arbitration_id, bytes(msg.data)
    fn, node = cob & 0x780, cob & 0x7F
    if msg.is_extended_id:
        return ""
    if cob == 0 and len(d) >= 2:
        return "NMT %s node %s" % (NMT.get(d[0], hex(d[0])), d[1] or "all")
    if cob == 0x80:
        return "SYNC" + (" %d" % d[0] if d else "")
    if fn == 0x080 and node:
        code = int.from_bytes(d[0:2], "little") if len(d) >= 2 else 0
        return "EMCY node %d code 0x%04X register 0x%02X" % (node, code, d[2] if len(d) > 2 else 0)
    if fn == 0x700 and node:
        if msg.is_remote_frame:
            return "node guarding request node %d" % node
        if d:
            return "node %d %s%s" % (node, STATES.get(d[0] & 0x7F, hex(d[0])), " (toggle)" if d[0] & 0x80 else "")
    if fn in (0x580, 0x600) and len(d) == 8:
        side = "response" if fn == 0x580 else "request"
        index, sub = int.from_bytes(d[1:3], "little"), d[3]
        if d[0] == 0x80:
            return "SDO %s node %d abort %04X.%d code 0x%08X" % (side, node, index, sub, int.from_bytes(d[4:8], "little"))
        return "SDO %s node %d %04X.%d" % (side, node, index, sub)
    for base, name in ((0x180, "TPDO"), (0x200, "RPDO")):
        for k in range(4):
            if fn == base + 0x100 * k:
                return "%s%d node %d" % (name, k + 1, node)
    return ""


def parse_candump(text):
    ident, _, data = text.partition("#")
    if data.upper() == "R":
        return can.Message(arbitration_id=int(ident, 16), is_extended_id=len(ident) > 3, is_remote_frame=True)
    return can.Message(arbitration_id=int(ident, 16), is_extended_id=len(ident) > 3, data=bytes.fromhex(data))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--send", action="append", default=[], help="candump frame to send first (repeatable)")
    ap.add_argument("--count", type=int, default=0, help="stop after this many frames")
    ap.add_argument("--timeout", type=float, default=0, help="stop after this many seconds")
    ap.add_argument("--raw", action="store_true", help="candump text only")
    args = ap.parse_args()

    group = os.environ.get("CONTROLCAN_UDP_GROUP", "239.74.163.2")
    port = int(os.environ.get("CONTROLCAN_UDP_PORT", "43113"))
    # TTL 0 as the stand-in's default: what it sends stays on this machine.
    bus = can.Bus(interface="udp_multicast", channel=group, port=port, receive_own_messages=False, hop_limit=0)
    try:
        for text in args.send:
            bus.send(parse_candump(text))
        seen, start = 0, time.monotonic()
        while True:
            left = None
            if args.timeout:
                left = args.timeout - (time.monotonic() - start)
                if left <= 0:
                    break
            msg = bus.recv(timeout=min(left, 0.5) if left else 0.5)
            if msg is None:
                continue
            text = candump(msg)
            note = "" if args.raw else describe(msg)
            print(text + ("  " + note if note else ""), flush=True)
            seen += 1
            if args.count and seen >= args.count:
                break
    except KeyboardInterrupt:
        pass
    finally:
        bus.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
