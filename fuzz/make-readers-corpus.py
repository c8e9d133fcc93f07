#!/usr/bin/env python3
"""Writes the seed corpus of duetto-readers-fuzz into fuzz/corpus-readers:
a few small label files of each format and MIDI files of each kind, each
behind the target's header (label format, name, alignment path; see
readers_fuzz.cpp). Inputs that found a fault are kept beside them in
the same folder (csv-end-overflow.csv: a time plus a duration past the
largest double)."""

import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus-readers")

DETECT, AUDACITY, CSV, LIST, MIDI = range(5)
TXT, DOT_CSV, DOT_MID, STDIN = range(4)
PATH = bytes([0x11, 0x12, 0x21, 0x11, 0x10, 0x01, 0x11])


def header(fmt, name, reverse=False):
    return bytes([fmt | name << 3 | (0x20 if reverse else 0), len(PATH) - 1]) + PATH


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def track(events, end=True):
    body = b"".join(vlq(delta) + data for delta, data in events)
    if end:
        body += b"\x00\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + body


def midi(fmt, division, tracks, count=None):
    count = len(tracks) if count is None else count
    return b"MThd" + struct.pack(">IHHH", 6, fmt, count, division) + b"".join(tracks)


def meta(kind, data):
    return b"\xff" + bytes([kind]) + vlq(len(data)) + data


TEMPO = meta(0x51, b"\x07\xa1\x20")            # 500000 us a quarter note
SIGNATURE = meta(0x58, b"\x03\x02\x18\x08")    # 3/4

seeds = {
    "audacity.txt": header(AUDACITY, TXT) +
        b"1.5\t2.25\tverse\n3\t3\tpoint\n\\\t100.0\t2000.0\n 4.125 \t 5 \t\n",
    "audacity-bom-crlf.txt": header(DETECT, TXT) + b"\xef\xbb\xbf0.1\t0.2\tone\r\n0.30\t0.40\t\xc3\xa9t\xc3\xa9\r\n",
    "sv-header-cr.csv": header(DETECT, DOT_CSV) + b"TIME,VALUE,DURATION,LABEL\r1.0,5,0.5,a\r2.0,6,0.25,\"b, c\"\r",
    "sv-time-label.csv": header(CSV, DOT_CSV, reverse=True) + b"0.5,intro\n1.25,7\n\n2,outro\tend\n",
    "list.txt": header(LIST, STDIN) + b"0.5\n1\n 2.000001 \r\n1e1\n",
    "comma-decimals.txt": header(DETECT, TXT) + b"1,5\n2,25\n",
    "score-format0.mid": header(DETECT, DOT_MID) + midi(0, 96, [track([
        (0, TEMPO), (0, SIGNATURE), (0, meta(0x06, b"Verse")), (0, b"\xc0\x00"),
        (0, b"\x90\x3c\x64"), (0, b"\x40\x50"),          # running status
        (48, b"\x3c\x00"), (0, b"\x80\x40\x00"),
        (48, b"\xf0\x05\x7e\x7f\x09\x01\xf7"), (0, meta(0x07, b"cue")),
        (96, b"\x90\x43\x64"), (96, b"\x90\x43\x00"),
    ])]),
    "score-format1.mid": header(MIDI, TXT) + midi(1, 480, [
        track([(0, TEMPO), (0, SIGNATURE), (960, meta(0x51, b"\x0f\x42\x40"))]),
        track([(0, b"\x91\x30\x40"), (480, b"\x81\x30\x40"), (0, b"\xb1\x40\x7f")], end=False),
        track([(0, meta(0x01, b"extra"))]),
    ], count=2) + b"junk",
    "smpte.mid": header(DETECT, DOT_MID) + midi(0, 0xE728, [track([(0, b"\x90\x3c\x64"), (40, b"\x80\x3c\x00")])]),
    "format2.mid": header(MIDI, DOT_MID) + midi(2, 120, [
        track([(0, TEMPO), (0, b"\x90\x3c\x64"), (120, b"\x80\x3c\x00")]),
        track([(0, meta(0x51, b"\x03\xd0\x90")), (0, b"\x90\x40\x64"), (240, b"\x80\x40\x00"),
               (0, meta(0x2f, b"")), (0, b"\x90\x41\x64")]),
    ]),
}

os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
