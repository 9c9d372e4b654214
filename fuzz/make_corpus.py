#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

Frames are given in candump text ("601#4000100000000000", "701#R"); the
encodings follow the input formats described at the top of each target.
Regression inputs found by fuzzing are kept as files of their own and are
not touched by this script.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(text, ext=False):
    cob, _, data = text.partition("#")
    cob = int(cob, 16)
    flags = 0x20 if ext else 0
    if data.upper().startswith("R"):
        n = int(data[1:]) if len(data) > 1 else 0
        return bytes([(cob >> 8) & 7, cob & 0xFF, flags | 0x10 | n])
    payload = bytes.fromhex(data)
    return bytes([(cob >> 8) & 7, cob & 0xFF, flags | len(payload)]) + payload


def step(ms, stride=200):
    """Clock step op for ms: 0-31 exactly, else the next stride."""
    if ms < 32:
        return bytes([0x80 | ms])
    return bytes([0x80 | min(63, 31 + (ms + stride - 1) // stride)])


def dstep(ms):
    """Clock step of the drive target (10 ms strides, at most 320 ms)."""
    out = b""
    while ms > 320:
        out += step(320, 10)
        ms -= 320
    return out + step(ms, 10)


def program(*parts):
    out = b""
    for p in parts:
        out += frame(p) if isinstance(p, str) else p
    return out


# Host operations of the node target.
def host_read(peer, index, sub):
    return bytes([0xC0, peer - 1, 0, index >> 8, index & 0xFF, sub])


def host_write(peer, index, sub, units):  # units * 37 bytes
    return bytes([0xC1, peer - 1, units, index >> 8, index & 0xFF, sub])


def host_result(peer, room16):
    return bytes([0xE0, peer - 1, room16])


def host_close(peer):
    return bytes([0xE1, peer - 1])


NODE = {
    "sdo_expedited_download": program("600#2B17100064000000", step(250), "600#4017100000000000"),
    "sdo_expedited_upload": program("600#4018100100000000", "600#4000100000000000"),
    "sdo_segmented_upload": program("600#4008100000000000", "600#6000000000000000", "600#7000000000000000",
                                    "600#6000000000000000"),
    "sdo_segmented_download": program("600#2117100002000000", "600#0BC8000000000000", "600#4017100000000000"),
    "sdo_block_download": program("600#C217100002000000", "600#81C8000000000000", "600#D500000000000000"),
    "sdo_block_upload": program("600#A008100010000000", "600#A300000000000000", "600#A203100000000000",
                                "600#A100000000000000"),
    "sdo_abort_and_timeout": program("600#2108100040000000", "600#0011223344556677", step(3200),
                                     "600#8000000000000000"),
    "pdo_receive_and_remote": program("600#2301140101020000", "200#1122334455667788", "181#R", "080#"),
    "heartbeat_consumer": program("600#23161001C8000100", "701#05", step(150), "701#7F", step(400), "701#00",
                                  "700#R"),
    "heartbeat_producer": program("600#2B17100032000000", step(200), "600#2B17100000000000", step(100)),
    "sync_producer": program("600#2305100080000040", "600#2306100010270000", step(50), "080#"),
    "emcy": program("081#1000010000000000", "0FF#0010"),
    "client_expedited_read": program(host_read(1, 0x1000, 0), "581#4300100092010204", host_result(1, 1)),
    "client_segmented_read": program(host_read(2, 0x1008, 0), "582#4108100009000000", "582#0053747261766F6E",
                                     "582#1B20536572000000", host_result(2, 2)),
    "client_segmented_write": program(host_write(3, 0x2001, 0, 1), "583#6001200000000000",
                                      "583#2000000000000000", "583#3000000000000000", "583#2000000000000000",
                                      "583#3000000000000000", "583#2000000000000000", "583#3000000000000000",
                                      host_result(3, 0)),
    "client_abort_and_close": program(host_read(4, 0x6041, 0), "584#8041600000000206", host_result(4, 4),
                                      host_close(4)),
    "tpdo_timers": program("600#2F00180202000000", "600#2F001A0000000000", "600#23001A0108000110",
                           "600#2F001A0001000000", "600#2F001802FE000000", "600#2B00180364000000",
                           "600#2B00180532000000", step(120), "600#2B00180500000000", "181#R",
                           "600#2F001802FD000000", "181#R", "600#2F00180201000000", "080#", step(5)),
    "error_history": program("081#1000010000000000", "600#2F03100000000000", "600#4003100000000000"),
    "host_nmt": program(bytes([0xF4, 0x05]), "600#2B17100064000000", step(150), bytes([0xF8, 0x03]), "783#05",
                        bytes([0xFC, 0x01, 0x03]), bytes([0xF4, 0xFF]), step(150)),
    "client_timeout": program(host_write(5, 0x6040, 0, 0), step(3400), host_result(5, 0), bytes([0xF1]),
                              bytes([0xF0])),
}

DRIVE = {
    "nmt_start_stop": b"\x00" + program("000#0105", dstep(10), "000#0205", "000#8105", dstep(5)),
    "sdo_expedited": b"\x00" + program("605#4000100000000000", "605#2B17100064000000", dstep(250)),
    "sdo_segmented_upload": b"\x00" + program("605#4008100000000000", "605#6000000000000000",
                                              "605#7000000000000000", "605#6000000000000000"),
    "sdo_segmented_download": b"\x00" + program("605#2108100004000000", "605#0741424344000000"),
    "sdo_block_download": b"\x00" + program("605#C260600001000000", "605#8101000000000000",
                                            "605#D900000000000000"),
    "sdo_block_upload": b"\x00" + program("605#A008100010000000", "605#A300000000000000",
                                          "605#A203100000000000", "605#A100000000000000"),
    "cia402_enable": b"\x00" + program("000#0105", "605#2F60600001000000", "605#2B40600006000000", dstep(5),
                                       "605#2B40600007000000", dstep(5), "605#2B4060000F000000", dstep(30)),
    "rpdo_sync": b"\x00" + program("000#0105", "205#0F00", "080#", dstep(2), "080#", "185#R"),
    "guarding": b"\x01" + program("605#2B0C100064000000", "605#2F0D100003000000", "705#R", dstep(100), "705#R",
                                  dstep(800)),
    "heartbeat_consumer": b"\x00" + program("605#2316100164000100", "701#05", dstep(150)),
    "profile_move": b"\x00" + program("000#0105", "605#2F60600001000000", "605#2B40600006000000", dstep(2),
                                      "605#2B40600007000000", dstep(2), "605#2B4060000F000000", dstep(2),
                                      "605#237A6000E8030000", "605#2B4060001F000000", dstep(200),
                                      "605#2B4060000F000000", dstep(100)),
    "velocity_quick_stop": b"\x00" + program("000#0105", "605#2F60600003000000", "605#2B40600006000000",
                                             "605#2B4060000F000000", dstep(2), "605#23FF6000A0860100",
                                             dstep(100), "605#2B4060000B000000", dstep(100)),
    "following_error_fault": b"\x00" + program("000#0105", "605#2F60600001000000", "605#2365600001000000",
                                               "605#2B40600006000000", "605#2B4060000F000000", dstep(2),
                                               "605#237A600040420F00", "605#2B4060001F000000", dstep(300),
                                               "605#2B40600080000000", dstep(5)),
    "csp_by_rpdo_and_tpdo": b"\x00" + program("605#2F00160000000000", "605#2300160120007A60",
                                              "605#2F00160001000000", "605#2300140105020000",
                                              "605#2F00140201000000", "605#2F001A0000000000",
                                              "605#23001A0110004160", "605#2F001A0001000000",
                                              "605#2300180185010000", "605#2F00180201000000", "000#0105",
                                              "605#2F60600008000000", "605#2B40600006000000",
                                              "605#2B4060000F000000", dstep(2), "205#10270000", "080#",
                                              dstep(1), "205#20270000", "080#", dstep(1), "080#"),
    "strict_reset": b"\x03" + program("605#2B17100064000000", "605#2F60600001000000", "000#8105", dstep(5),
                                      "605#2B17100064000000", "000#8205", dstep(5), "605#4017100000000000"),
    "extended_frame": b"\x00" + frame("605#4000100000000000", ext=True),
}


def mp_str(s):
    b = s.encode()
    return bytes([0xA0 | len(b)]) + b


def mp_uint(v):
    if v < 0x80:
        return bytes([v])
    if v < 0x10000:
        return b"\xcd" + struct.pack(">H", v)
    return b"\xce" + struct.pack(">I", v)


def mp_bool(v):
    return b"\xc3" if v else b"\xc2"


def mp_bin(b):
    return b"\xc4" + bytes([len(b)]) + b


def record(arbitration_id, data=b"", ext=False, rtr=False, dlc=None, fd=False, error=False, data_as=None):
    fields = [
        (mp_str("timestamp"), b"\xcb" + struct.pack(">d", 1.25)),
        (mp_str("arbitration_id"), mp_uint(arbitration_id)),
        (mp_str("is_extended_id"), mp_bool(ext)),
        (mp_str("is_remote_frame"), mp_bool(rtr)),
        (mp_str("is_error_frame"), mp_bool(error)),
        (mp_str("channel"), b"\xc0"),
        (mp_str("dlc"), mp_uint(len(data) if dlc is None else dlc)),
        (mp_str("data"), data_as if data_as is not None else mp_bin(data)),
        (mp_str("is_fd"), mp_bool(fd)),
        (mp_str("bitrate_switch"), mp_bool(False)),
        (mp_str("error_state_indicator"), mp_bool(False)),
    ]
    return bytes([0x80 | len(fields)]) + b"".join(k + v for k, v in fields)


UDP = {
    "sdo_request": record(0x605, bytes.fromhex("4000100000000000")),
    "heartbeat": record(0x705, b"\x05"),
    "remote": record(0x185, rtr=True, dlc=8),
    "extended": record(0x18FF1234, b"\x01\x02", ext=True),
    "data_as_array": record(0x205, data_as=b"\x92\x0f\x00"),
    "data_as_str": record(0x205, data_as=b"\xa2\x0f\x00"),
    "data_nil": record(0x080, data_as=b"\xc0"),
    "fd_frame": record(0x123, bytes(12), fd=True),
    "error_frame": record(0x000, error=True),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("node", NODE)
    write("drive", DRIVE)
    write("udp_codec", UDP)
