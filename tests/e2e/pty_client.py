#!/usr/bin/python3
"""A real serial program on the slave of `dmrhost pty`: Debian's pyserial.

    pty_client.py PATH echo SIZE RATE [at]   send SIZE random bytes, expect them back
    pty_client.py PATH settings              set 57600 8N2, XON/XOFF, RTS/CTS; close

echo: RATE 0 reads flat out, as a terminal program does: write 4 KiB (a blocking
write), then read what is waiting. RATE > 0 reads at most RATE bytes a second and
writes whatever the line takes without waiting (a writer that never blocks, so the
only thing that holds it back is the far side). With "at" the modem is dialled
first (ATD, CONNECT) and the bytes travel in its data mode. Prints "echoed N bytes"
when every byte came back in order (compared by SHA-256); otherwise the reason is on
standard error and the status is 1.
"""
import hashlib
import random
import select
import sys
import time

import serial

DEADLINE_S = 90


def fail(why):
    sys.stderr.write("FAILED: %s\n" % why)
    sys.exit(1)


def dial(s):
    s.write(b"ATD\r")
    got = b""
    end = time.monotonic() + 20
    while not got.endswith(b"CONNECT\r\n"):
        if time.monotonic() > end:
            fail("no CONNECT after ATD, got %r" % got)
        got += s.read(1)


def echo(path, size, rate, at):
    data = random.Random(size ^ rate).randbytes(size)
    # timeout 0: reads return what is waiting; writes block unless RATE asks otherwise.
    s = serial.Serial(path, 115200, timeout=0 if not at else 1, write_timeout=0 if rate else None)
    if at:
        dial(s)
        s.timeout = 0
    want = hashlib.sha256(data).hexdigest()
    got = hashlib.sha256()
    sent = received = 0
    start = time.monotonic()
    end = start + DEADLINE_S
    while received < size:
        now = time.monotonic()
        if now > end:
            fail("%d of %d bytes back after %d s (%d sent)" % (received, size, DEADLINE_S, sent))
        budget = size
        if rate:
            budget = int(rate * (now - start)) - received
        if rate == 0:
            if sent < size:
                sent += s.write(data[sent : sent + 4096])
            select.select([s.fileno()], [], [], 1 if sent >= size else 0)
        else:
            wr = [s.fileno()] if sent < size else []
            rd = [s.fileno()] if budget > 0 else []
            wait = 1.0 if budget > 0 else min(1.0, (1 - budget) / rate)
            r, w, _ = select.select(rd, wr, [], wait)
            if w:
                sent += s.write(data[sent : sent + 4096]) or 0
            if not r:
                continue
        chunk = s.read(min(s.in_waiting, budget, size - received))
        if chunk:
            if chunk != data[received : received + len(chunk)]:
                at_ = next(i for i, (a, b) in enumerate(zip(chunk, data[received:])) if a != b)
                fail("byte %d differs (%d of %d sent)" % (received + at_, sent, size))
            got.update(chunk)
            received += len(chunk)
    extra = s.read(4096)
    if extra:
        fail("%d bytes more than were sent" % len(extra))
    if got.hexdigest() != want:
        fail("checksum differs")
    took = time.monotonic() - start
    print("echoed %d bytes in %.2f s (%.2f MB/s)" % (size, took, size / took / 1e6))
    s.close()


def settings(path):
    s = serial.Serial(path, 57600, bytesize=8, parity="N", stopbits=2, xonxoff=True, rtscts=True)
    s.close()
    print("set")


def main():
    path, case = sys.argv[1], sys.argv[2]
    if case == "echo":
        echo(path, int(sys.argv[3]), int(sys.argv[4]), len(sys.argv) > 5 and sys.argv[5] == "at")
    elif case == "settings":
        settings(path)
    else:
        fail("unknown case %r" % case)


main()
