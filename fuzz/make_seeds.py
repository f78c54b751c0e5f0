#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The targets that read a sequence of operations take their integers through
libFuzzer's FuzzedDataProvider, which reads integers from the end of the input
and byte strings from its front; Seed below lays an input out the same way, so
that each seed is one meaningful scenario rather than noise.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD_SIZE = 4491
# First register and registers of the 31 blocks of a round, in order.
PLAN_COUNTS = [84, 84, 4, 2, 2] + [108] * 16 + [24] * 4 + [48] * 2 + [24] * 2 + [48] * 2


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # integer bytes in the order they are consumed

    def int_in(self, value, lo, hi, width=4):
        span, x = hi - lo, value - lo
        assert 0 <= x <= span
        n = 0
        while n < width and (span >> (8 * n)) > 0:
            n += 1
        self.back += [(x >> (8 * (n - 1 - i))) & 0xFF for i in range(n)]
        return self

    def raw(self, data):
        self.front += data
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def words(*ws):
    return struct.pack("<%dH" % len(ws), *ws)


# --- fuzz_io_control --------------------------------------------------------
CODES = [206, 210, 310, 320, 801, 803]


def io_call(s, code, in_bytes=b"", in_len=None, out_len=0, in_null=False, out_null=False):
    """One DeviceIoControl call as the target's pick_call reads it."""
    s.int_in(9, 0, 9)  # operation: a call
    if code in CODES:
        s.int_in(CODES.index(code), 0, 7)
    else:
        s.int_in(6, 0, 7).int_in(code, -2**31, 2**31 - 1)
    s.int_in(0 if in_null else 1, 0, 7)
    s.int_in(0 if out_null else 1, 0, 7)
    in_len = len(in_bytes) if in_len is None else in_len
    if in_len < 0:
        s.int_in(0, 0, 7).int_in(in_len, -2**31, -1)
    else:
        s.int_in(7, 0, 7).int_in(in_len, 0, 400)
    if out_len < 0:
        s.int_in(0, 0, 9).int_in(out_len, -2**31, -1)
    elif out_len == 1 << 16:
        s.int_in(6, 0, 9)
    else:
        s.int_in(9, 0, 9).int_in(out_len, 0, 300)
    if in_len > 0 and not in_null:
        s.raw(in_bytes.ljust(in_len, b"\0"))
    return s


def io_reply(s, *ws):
    s.int_in(0, 0, 9).int_in(len(ws), 0, 4, width=8)
    for w in ws:
        s.int_in(w, 0, 0xFFFF)
    return s


def io_load(s, fill, head=b""):
    return s.int_in(2, 0, 9).int_in(fill, 0, 255).int_in(len(head), 0, RECORD_SIZE).raw(head)


def io_seeds():
    s = io_reply(io_call(Seed(), 206, words(16, 4660)), 4660, 16)
    yield "write_single_confirmed", io_call(s, 0, out_len=4).bytes()
    yield "write_multiple", io_call(
        io_reply(io_call(io_call(Seed(), 210, words(100, 1, 2, 3, 4)), 210,
                         words(100, 1, 2, 3, 4) + b"\x07"), 16, 4), 1234, out_len=8).bytes()
    yield "json_request", io_call(io_call(Seed(), 310, b'{"signal_id":"1","x":[1,2]}',
                                          out_len=16), 310, b"{").bytes()
    yield "request_320", io_call(io_call(Seed(), 320, b"abc", out_len=3), 7, out_len=3).bytes()
    s = io_load(Seed(), 0x5A, words(*range(0xFFF0, 0x10000)) * 8)
    for out_len in (1 << 16, 4, 0):
        io_call(s, 801, out_len=out_len)
    for out_len in (8, 7):
        io_call(s, 803, out_len=out_len)
    yield "snapshot", s.bytes()
    s = Seed()
    io_call(s, 206, words(1), in_len=2)
    io_call(s, 210, words(1), in_len=2)
    io_call(s, 210, words(*range(124)), in_len=248)
    io_call(s, 206, in_len=4, in_null=True)
    io_call(s, 801, out_len=-1)
    io_call(s, 320, in_len=-5)
    yield "refused", s.bytes()


# --- fuzz_process_payload -----------------------------------------------------
def pp_reply(s, own_step, ws, step=None, expect=None):
    s.int_in(1, 0, 15)  # not a RefreshStatus
    if own_step:
        s.int_in(1, 0, 1)
    else:
        s.int_in(0, 0, 1).int_in(0, 0, 7).int_in(step, -2**31, 2**31 - 1)
    if expect is None:
        s.int_in(1, 0, 3)
    else:
        s.int_in(0, 0, 3).int_in(expect, -1, 0x10000)
    s.int_in(len(ws), 0, 125, width=8)
    for w in ws:
        s.int_in(w, 0, 0xFFFF)
    return s


def pp_seeds():
    s = Seed().int_in(0, 0, 15)  # RefreshStatus, then the 31 replies
    for i, n in enumerate(PLAN_COUNTS):
        pp_reply(s, True, [(i * 256 + k) & 0xFFFF for k in range(n)])
    yield "full_round", s.bytes()
    s = Seed()
    pp_reply(s, False, [4660], step=206, expect=4660)
    pp_reply(s, False, [4661], step=206, expect=4660)
    pp_reply(s, False, [16, 4], step=210, expect=4)
    pp_reply(s, False, [15, 4], step=210, expect=4)
    pp_reply(s, False, [1, 2, 3], step=310)
    yield "writes_and_idle_steps", s.bytes()
    yield "last_step", pp_reply(Seed(), False, list(range(48)), step=41).bytes()


# --- fuzz_frames ----------------------------------------------------------------
def frame_seed(pdu, step, expect=-1):
    s = Seed()
    if 11 <= step <= 41:
        s.int_in(1, 0, 1).int_in(step, 11, 41)
    else:
        s.int_in(0, 0, 1).int_in(step, 0, 255)
    s.int_in(expect, -1, 0x10000).int_in(1, 0, 31)
    return s.raw(pdu).bytes()


def frame_seeds():
    be = lambda *ws: struct.pack(">%dH" % len(ws), *ws)
    yield "read_4", frame_seed(b"\x03\x08" + be(250, 600, 1, 2), 13)
    yield "read_input_2", frame_seed(b"\x04\x04" + be(0x1234, 0x8000), 14)
    yield "write_single_echo", frame_seed(b"\x06" + be(16, 4660), 206, 4660)
    yield "write_multiple_reply", frame_seed(b"\x10" + be(100, 4), 210, 4)
    yield "exception", frame_seed(b"\x83\x02", 11)
    yield "short_read", frame_seed(b"\x03\x08" + be(1, 2), 12)


# --- fuzz_link_frames ------------------------------------------------------------
def link_seed(kind, adu, count=1, value=0, address=16, match_id=True):
    s = Seed().int_in(kind, 0, 2)
    if kind == 0:
        s.int_in(count, 1, 125)
    elif kind == 1:
        s.int_in(value, 0, 0xFFFF)
    else:
        s.int_in(count, 1, 123)
        for v in range(count):
            s.int_in(v, 0, 0xFFFF)
    s.int_in(address, 0, 0x10000 - count).int_in(1 if match_id else 0, 0, 7)
    return s.raw(adu).bytes()


def mbap(pdu, unit=1, tid=1):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


def link_seeds():
    be = lambda *ws: struct.pack(">%dH" % len(ws), *ws)
    yield "read_2", link_seed(0, mbap(b"\x03\x04" + be(250, 600)), count=2)
    yield "read_exception", link_seed(0, mbap(b"\x83\x02"), count=4)
    yield "read_exception_code_0", link_seed(0, mbap(b"\x83\x00"), count=4)
    yield "write_single_echo", link_seed(1, mbap(b"\x06" + be(16, 4660)), value=4660)
    yield "write_multiple_reply", link_seed(2, mbap(b"\x10" + be(16, 3)), count=3)
    yield "write_exception", link_seed(2, mbap(b"\x90\x04"), count=2)
    yield "read_short", link_seed(0, mbap(b"\x03\x04" + be(1))[:10], count=2)
    yield "other_transaction", link_seed(0, mbap(b"\x03\x02" + be(7), tid=9), count=1,
                                         match_id=False)
    yield "write_echo_other_register", link_seed(1, mbap(b"\x06" + be(17, 4660)), value=4660)
    yield "write_echo_other_count", link_seed(2, mbap(b"\x10" + be(16, 2)), count=3)
    yield "read_trailing_bytes", link_seed(0, mbap(b"\x03\x02" + be(7)) + b"\x00\x01", count=1)
    yield "header_length_too_long", link_seed(1, mbap(b"\x06" + be(16, 4660))[:5] + b"\x07" +
                                              mbap(b"\x06" + be(16, 4660))[6:], value=4660)


# --- fuzz_load_from_cache and fuzz_init_setting -----------------------------------
def record(fill_words):
    body = bytearray(RECORD_SIZE)
    body[0:4] = struct.pack("<I", 7)
    for i in range(4, RECORD_SIZE - 7, 2):
        body[i:i + 2] = struct.pack("<H", fill_words(i))
    body[RECORD_SIZE - 7:] = struct.pack("<HBBBBB", 2024, 3, 5, 7, 4, 9)
    return bytes(body)


def cache_seeds():
    yield "record_counting", record(lambda i: i & 0xFFFF)
    yield "record_alarms", record(lambda i: 0xFFFF if 348 <= i < 356 else 253)
    yield "one_short", bytes(RECORD_SIZE - 1)
    yield "empty", b""


def setting_seeds():
    docs = {
        "mode3_rules": {"appSetting": {"b_mode": 3},
                        "thresholdSetting": {"r1": {"ID": "5"},
                                             "r2": {"NMAlarmID": 1, "ID": 2, "SignalNumber": 3,
                                                    "SignalName": "x"}, "r3": 4}},
        "mode_as_text": {"appSetting": {"b_mode": " -3x"}},
        "mode_huge": {"appSetting": {"b_mode": 1e300}, "thresholdSetting": []},
        "mode_object": {"appSetting": {"b_mode": {"v": 3}}},
        "app_not_object": {"appSetting": [3], "b_mode": 3},
    }
    for name, doc in docs.items():
        yield name, json.dumps(doc).encode()
    yield "deep", b'{"appSetting":' + b"[" * 200 + b"]" * 200 + b"}"
    yield "big_integer", b'{"appSetting":{"b_mode":-99999999999999999999}}'


def json_request_seeds():
    yield "request", b'{"signal_id": "x", "v": [1, -2.5e3, true, null, "\\u00e9"]}'
    yield "nested_64", b"[" * 64 + b"]" * 64
    yield "nested_65", b"[" * 65 + b"]" * 65
    yield "line_comment", b'// "\n' + b"[" * 70 + b"]" * 70
    yield "block_comment", b"/*" + b"[" * 65 + b" */ {}"
    yield "after_root", b"{} " + b"[" * 65
    yield "object_keys", b'{"a": {"b\\"": [{}]}, "c": 1} /* x */'


# --- the parsers of the tools ------------------------------------------------
def web_query_seeds():
    yield "root", b"/"
    yield "snapshot_unit", b"/api/snapshot?unit=2"
    yield "history", (b"/api/history?signal=A%E9%9D%A2%E8%BF%9B%E7%BA%BF&since=2026-01-31T17:35:02Z"
                      b"&until=2026-01-31+18%3A00&points=100&format=csv")
    yield "plus_and_empty_items", b"/a+b?x=a+b%2Bc&&a&b=&=c&"
    yield "dots_and_nul", b"/%2e%2E/etc?k=%00&k=2"
    yield "bad_escape", b"/x?a=%zz"
    yield "not_absolute", b"*"


def iso_time_seeds():
    for name, text in [("utc_ms", "2026-12-18T17:35:02.123Z"), ("space_minute", "2026-12-18 17:35"),
                       ("date", "2026-12-18"), ("offset", "2026-12-18T17:35:02+01:00"),
                       ("offset_compact_fraction", "2026-12-18T17:35:02.1234567-0530"),
                       ("leap_day", "2024-02-29T00:00Z"), ("no_leap_day", "2100-02-29"),
                       ("before_1970", "1969-12-31T23:59:59.999Z"),
                       ("first_year", "0000-01-01T00:00+00:01"),
                       ("last_year", "9999-12-31T23:59:59.999-00:01")]:
        yield name, text.encode()


def sim_control_seeds():
    tcp, rtu = b"\x01", b"\x00"  # the last byte: the endpoint
    yield "faults_tcp", b"no-reply:request=40:once\nlate:ms=300\ndrop\n" + tcp
    yield "faults_rtu", b"exception:code=0:address=4258\r\nbad-crc\nrestart:ms=150\n" + rtu
    yield "commands", (b"# registers\n  set 0x0100=1,-2,65535  # three\nalarm A:5 on\n"
                       b"alarm b:32 off\ncircuit B:12 0x0100\nnone\n" + tcp)
    yield "outside_the_map", b"set 0=1\n" + tcp
    yield "bad_crc_on_tcp", b"wrong-unit:unit=2\nextra-bytes:bytes=3\nbad-crc\n" + tcp


def rstr(s, text):
    """A string as FuzzedDataProvider's ConsumeRandomLengthString reads it."""
    return s.raw(text.replace(b"\\", b"\\\\") + b"\\ ")


def ob_device(s, d):
    return s.int_in(1, 0, 7).int_in(d, 1, 3)


def ob_add(s, d, max_waiting, in_flight, largest, payload):
    s.int_in(0, 0, 5)
    ob_device(s, d).int_in(max_waiting, -1, 6).int_in(in_flight, -1, largest + 1)
    return rstr(s, payload)


def ob_next(s, d, after, largest, limit):
    s.int_in(2, 0, 5)
    return ob_device(s, d).int_in(after, -1, largest).int_in(limit, -1, 8)


def ob_put(s, row_id, d, seq, blob, payload):
    s.int_in(5, 0, 5).int_in(0, 0, 3).int_in(row_id, 1, 2**63 - 1, width=8)
    ob_device(s, d).int_in(seq, -2**63, 2**63 - 1, width=8).int_in(int(blob), 0, 255)
    return rstr(s, payload)


def outbox_seeds():
    s = Seed()
    for i, p in enumerate([b"a", b"b", b'{"alarm":"\xe5\x91\x8a"}']):
        ob_add(s, 1, 2, -1, i, p)
    ob_next(s, 1, -1, 3, 8)
    s.int_in(4, 0, 5)
    ob_device(s, 1)
    yield "bound_drops_oldest", s.bytes()
    s = Seed()
    ob_add(s, 2, 1, -1, 0, b"x")
    ob_add(s, 2, 1, 1, 1, b"y")  # the first is in flight: the new one goes
    ob_next(s, 2, 0, 2, -1)
    yield "in_flight_kept", s.bytes()
    s = Seed()
    ob_put(s, 5, 1, -7, True, b"\x00blob\xff")
    ob_put(s, 5, 3, 1, False, b"taken")
    ob_add(s, 1, 6, -1, 5, b"after")
    s.int_in(3, 0, 5).int_in(0, 0, 3).int_in(5, 1, 2**63 - 1, width=8)  # remove 5
    ob_next(s, 1, -1, 6, 8)
    yield "rows_of_another_writer", s.bytes()
    s = Seed()
    ob_put(s, 2**63 - 1, 1, 0, False, b"last")
    ob_add(s, 1, 6, -1, 2**63 - 2, b"no id left")
    yield "ids_exhausted", s.bytes()


def elf_seeds():
    """Small shared libraries made here: symbols of two versions, a needed
    library's versions, a weak reference, a soname and a run path."""
    import shutil
    import subprocess
    import tempfile
    source = (b"#include <string.h>\nextern int hook(void) __attribute__((weak));\n"
              b"char buf[8];\nvoid seed_copy(const char* s) { memcpy(buf, s, strlen(s));"
              b" if (hook) hook(); }\nint seed_old(void) { return 1; }\n"
              b'__asm__(".symver seed_old,seed_old@SEED_1");\nint seed_new(void) { return 2; }\n')
    script = b"SEED_1 { global: seed_old; local: *; };\nSEED_2 { global: seed_copy; seed_new; } SEED_1;\n"
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("x.c", "v.map"):
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(source if name == "x.c" else script)
        for name, cc in (("library_x86_64", "cc"), ("library_armhf", "arm-linux-gnueabihf-gcc")):
            if not shutil.which(cc):
                continue
            out = os.path.join(tmp, name)
            # No unwind tables, notes or page alignment: small seeds make small inputs.
            subprocess.run([cc, "-shared", "-fPIC", "-O2", "-fno-asynchronous-unwind-tables",
                            "-fno-ident", "-nostartfiles", "-s", "-o", out, "x.c",
                            "-Wl,-soname,libseed.so.1", "-Wl,--version-script=v.map",
                            "-Wl,-rpath,$ORIGIN/lib:/opt/seed", "-Wl,--enable-new-dtags",
                            "-Wl,-z,noseparate-code", "-Wl,-z,max-page-size=0x10",
                            "-Wl,-z,common-page-size=0x10", "-Wl,-z,norelro",
                            "-Wl,--build-id=none", "-Wl,--hash-style=gnu"], cwd=tmp, check=True)
            with open(out, "rb") as f:
                data = f.read()
            yield name, data
            if name == "library_x86_64":
                yield "header_only", data[:64]
    yield "not_elf", b"!<arch>\n"


# --- fuzz_unit_profile --------------------------------------------------------
def unit_profile_seeds():
    docs = {
        "rows_and_bits": {"signals": {"feed_*.line_ab.voltage": {"scale": 0.01, "resolution": 0.01},
                                      "circuit_b01.branch_current": {"unit": "mA", "scale": 10}},
                          "state_bits": {"8": "switch open", "0": "overcurrent"}},
        "patterns_overlap": {"signals": {"circuit_*.state": {"scale": 0.5},
                                         "circuit_a*.switch_voltage": {"scale": 2, "unit": "kV"},
                                         "feed_a.*.*": {"resolution": 1e-3},
                                         "*.*.*": {"unit": ""},
                                         "f*_*.ph*_a*.*power*": {"scale": 1e3}}},
        "no_match": {"signals": {"feed_c.frequency": {"scale": 0.1}}},
        "bad_numbers": {"signals": {"feed_b.line_ab.voltage": {"scale": 0, "resolution": -1}}},
        "bits_out_of_range": {"state_bits": {"16": "x", "-1": "y", " 3": ""}},
        "other_key": {"units": {}, "signals": []},
    }
    for name, doc in docs.items():
        yield name, json.dumps(doc).encode()
    yield "duplicate_key", b'{"signals": {}, "signals": {}}'
    yield "comment", b'{"signals": {} /* a note */}'
    yield "nul_in_key", b'{"signals": {"circuit_a10.state\\u0000x": {"scale": 1}}}'
    yield "not_json", b'{"signals": {,}}'


def main():
    targets = {
        "fuzz_io_control": io_seeds,
        "fuzz_process_payload": pp_seeds,
        "fuzz_frames": frame_seeds,
        "fuzz_link_frames": link_seeds,
        "fuzz_load_from_cache": cache_seeds,
        "fuzz_init_setting": setting_seeds,
        "fuzz_json_request": json_request_seeds,
        "fuzz_web_query": web_query_seeds,
        "fuzz_iso_time": iso_time_seeds,
        "fuzz_sim_control": sim_control_seeds,
        "fuzz_outbox": outbox_seeds,
        "fuzz_elf_file": elf_seeds,
        "fuzz_unit_profile": unit_profile_seeds,
    }
    for target, seeds in targets.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
