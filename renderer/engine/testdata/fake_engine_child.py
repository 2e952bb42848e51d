#!/usr/bin/env python3
"""A scripted stand-in for the audio engine child, for the engine host's tests.

Usage: fake_engine_child.py JOURNAL MODEFILE

The mode is read from MODEFILE at start, so a test can change what the next
child does:
  ready         start report 102, then answer requests
  fail:REASON   start report 103 with REASON (may be empty), exit code 1
  exit2         no report, exit code 2 (unusable standard handles)
  deaf          start report 102, then never answer, ignore the end of the
                request pipe and SIGTERM (only SIGKILL ends it)
  silent        no report at all; ends at the end of the request pipe
  brief         start report 102, then exit code 3 at once

The duration in a status answer is the number in MODEFILE.duration when that
file exists (read at every request), else 5000.

Every request is journaled as "PID KIND URI|CONTENT-TYPE|DURATION" (the track
fields only for kinds 1 and 2). Kind 200 ends the process at once with exit
code 3 and no reply (a crash); kind 201 sends the event 2 (gapless change)
before its reply.
"""
import os
import signal
import struct
import sys
import time

journal_path, mode_path = sys.argv[1], sys.argv[2]
with open(mode_path) as f:
    mode = f.read().strip()

out = os.fdopen(1, "wb", buffering=0)
log = os.fdopen(2, "wb", buffering=0)
pid = os.getpid()


def journal(text):
    with open(journal_path, "a") as f:
        f.write("%d %s\n" % (pid, text))


def send(kind, payload=b""):
    out.write(struct.pack("<IB", len(payload), kind) + payload)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def string(b):
    return u32(len(b)) + b


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def get_u32(p, pos):
    if len(p) - pos < 4:
        return 0, len(p)
    return struct.unpack_from("<I", p, pos)[0], pos + 4


def get_string(p, pos):
    n, pos = get_u32(p, pos)
    n = min(n, len(p) - pos)
    return p[pos:pos + n], pos + n


def duration():
    try:
        with open(mode_path + ".duration") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 5000


def status(state_playing):
    s = bytearray(192)
    struct.pack_into("<IIII", s, 0, 2 if state_playing else 0, 0, 1000, duration())
    struct.pack_into("<II", s, 16, 44100, 24)
    s[32:36] = b"FLAC"
    struct.pack_into("<IIII", s, 48, 100, 0, 0, 1)
    return bytes(s)


body = u32(8192) + u32(3000) + u32(902) + u32(2048) + u32(225) + u32(451) + u32(1)
journal("start " + mode)
log.write(b"[2025-01-02 03:04:05.678] engine_main:42 fake child up\r\n")

if mode.startswith("fail:"):
    send(103, body + string(mode[5:].encode()))
    sys.exit(1)
if mode == "exit2":
    sys.exit(2)
if mode == "silent":
    while os.read(0, 4096):
        pass
    sys.exit(0)

send(102, body)
if mode == "brief":
    sys.exit(3)

if mode == "deaf":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while os.read(0, 4096):
        pass
    journal("eof ignored")
    while True:
        time.sleep(1)

current = b""
next_uri = b""
while True:
    head = read_exact(5)
    if head is None:
        journal("eof")
        log.write(b"last words")
        sys.exit(0)
    length, kind = struct.unpack("<IB", head)
    payload = read_exact(length) if length else b""
    if payload is None:
        sys.exit(0)
    if kind in (1, 2):
        uri, pos = get_string(payload, 0)
        ct, pos = get_string(payload, pos)
        dur, pos = get_u32(payload, pos)
        journal("%d %s|%s|%d" % (kind, uri.decode(), ct.decode(), dur))
        if kind == 1:
            current, next_uri = uri, b""
        else:
            next_uri = uri
        send(100, u32(0))
    else:
        journal("%d" % kind)
        if kind == 200:
            os._exit(3)
        if kind == 201:
            send(101, u32(2))
            current, next_uri = next_uri, b""
            send(100, u32(0))
        elif kind == 6:
            had = 1 if next_uri else 0
            if had:
                current, next_uri = next_uri, b""
            send(100, u32(had))
        elif kind == 10:
            send(100, u32(0) + status(bool(current)))
        elif kind == 11:
            send(100, u32(0) + string(current))
        elif kind == 12:
            send(100, u32(0))
            log.write(b"last words")
            sys.exit(0)
        elif kind in (3, 4, 5, 7, 14, 15, 16):
            send(100, u32(0))
        else:
            send(100, u32(0xFFFFFFFF))
