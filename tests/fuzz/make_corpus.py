#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses (corpus/<harness>/)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
WORDS = 156


def entry(gain_q8, fill, model=1):
    words = [fill] * WORDS
    words[0] = gain_q8
    words[129] = model
    return struct.pack("<%dI" % WORDS, *words)


def container(entries, version=101, record_id=720):
    head = bytearray(b"TUVO" + bytes(20))
    head += struct.pack("<IHH", 12, 1, 5) + bytes(4)  # a filler record
    body = b"".join(entries)
    record = struct.pack("<IHH", 20 + len(body), version, record_id) + bytes(8) + struct.pack("<I", len(entries))
    blob = head + record + body
    blob[4:8] = struct.pack("<I", len(blob))
    return bytes(blob)


def params(width=64, height=32, frames=3, key=-1, bypass=(0, 1, 1, 1, 1, 1), stride=None):
    p = bytearray(152)
    p[1:7] = bytes(bypass)
    struct.pack_into("<ii", p, 20, frames, key)
    struct.pack_into("<ii", p, 40, width, height)
    struct.pack_into("<iif", p, 60, stride or 2 * width, 33000, 1.0)
    struct.pack_into("<4I", p, 72, 8192, 8192, 8192, 8192)
    struct.pack_into("<4I", p, 88, 64, 64, 64, 64)
    struct.pack_into("<IIiI", p, 128, 64, 48, 1, 0)
    return bytes(p)


def write(harness, name, data):
    folder = os.path.join(HERE, "corpus", harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


one = container([entry(256, 65536)])
two = container([entry(256, 65536, 1), entry(1024, 131072, 2)])
for harness in ("tuning_blob_fuzz", "tuning_file_fuzz"):
    write(harness, "one_entry", struct.pack("<f", 1.0) + one)
    write(harness, "two_entries", struct.pack("<f", 2.0) + two)
    write(harness, "no_record", struct.pack("<f", 1.0) + container([], record_id=5))

frame = bytes(range(256)) * 16  # 64 x 32 samples
write("frame_readers_fuzz", "plain", bytes([0, 63, 31]) + frame)
write("frame_readers_fuzz", "bin", bytes([3, 0, 0]) + struct.pack("<iii", 4, 32, 1) + frame[:256])

for name, entry_sel in (("handle", 0), ("quen4", 1), ("quen4_e2e", 2), ("quen3", 3)):
    write("exports_fuzz", name, params() + bytes([entry_sel, 1]))
write("exports_fuzz", "quen4_bypass", params(bypass=(1, 1, 1, 1, 1, 1), stride=160) + bytes([1, 0]))
write("exports_fuzz", "handle_fusion_tuning", params(bypass=(0, 1, 1, 1, 1, 0)) + bytes([0, 0]) + one)
write("exports_fuzz", "quen4_e2e_full", params(width=64, height=64, bypass=(0, 0, 0, 0, 0, 0)) + bytes([2, 1]))
