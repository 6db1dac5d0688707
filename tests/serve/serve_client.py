#!/usr/bin/python3
"""A real client of `dmrhost serve`: Debian's pyserial over rfc2217://.

    serve_client.py PORT CASE [ARGS]

pyserial checks every answer of the server against what it asked for and raises
on a mismatch ("remote rejected value") or a missing answer (a timeout), so an
open() or a setting that returns is one the port holds. Exit status 0 when the
case passed; otherwise the reason is on standard error.
"""
import hashlib
import random
import socket
import sys
import threading
import time

import serial

PORT = int(sys.argv[1])
URL = "rfc2217://127.0.0.1:%d?timeout=10" % PORT


def check(cond, what):
    if not cond:
        sys.stderr.write("FAILED: %s\n" % what)
        sys.exit(1)


def open_port(**kw):
    kw.setdefault("timeout", 10)
    return serial.serial_for_url(URL, **kw)


def at_dialogue(s):
    s.reset_input_buffer()
    s.write(b"AT\r")
    got = s.read_until(b"OK\r\n")
    check(got.endswith(b"OK\r\n"), "AT answered OK, got %r" % got)


def case_dialogue():
    with open_port(baudrate=115200) as s:
        at_dialogue(s)
        s.write(b"ATI\r")
        got = s.read_until(b"OK\r\n")
        check(got.endswith(b"OK\r\n") and len(got) > len(b"ATI\r\r\nOK\r\n"), "ATI answered, got %r" % got)


# Every setting, opened with it and then changed on the open port; pyserial
# raises unless the server's answer is exactly the value asked for.
SETTINGS = [
    dict(baudrate=9600, bytesize=8, parity="N", stopbits=1),
    dict(baudrate=57600, bytesize=7, parity="E", stopbits=2),
    dict(baudrate=300, bytesize=5, parity="O", stopbits=1.5),
    dict(baudrate=1000000, bytesize=6, parity="M", stopbits=1),
    dict(baudrate=4000000, bytesize=8, parity="S", stopbits=2),
    dict(baudrate=115200, bytesize=8, parity="N", stopbits=1, xonxoff=True),
    dict(baudrate=115200, bytesize=8, parity="N", stopbits=1, rtscts=True),
]


def case_settings():
    for setting in SETTINGS:
        with open_port(**setting) as s:
            check(s.get_settings()["baudrate"] == setting["baudrate"], "opened with %r" % setting)
    with open_port() as s:
        for setting in SETTINGS:
            s.xonxoff = False
            s.rtscts = False
            s.apply_settings(setting)
        print("settings applied: %d" % len(SETTINGS))


def case_lines():
    with open_port() as s:
        # The port reports DSR and CD on, CTS and RI off; pyserial knows them only
        # from the server's own notice.
        check(s.dsr and s.cd and not s.cts and not s.ri, "modem lines cts=%r dsr=%r ri=%r cd=%r" %
              (s.cts, s.dsr, s.ri, s.cd))
        for value in (False, True, False, True):
            s.dtr = value
            s.rts = value
        s.break_condition = True
        s.break_condition = False
        s.send_break(0.05)
        s.reset_input_buffer()
        s.reset_output_buffer()
        at_dialogue(s)


def case_bulk():
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 4 << 20
    rnd = random.Random(2217)
    block = bytes(range(256)) * 4 + bytes(rnd.randrange(256) for _ in range(3072))
    data = (block * (size // len(block) + 1))[:size]
    check(data.count(b"\xff") > 1000, "the data carries 0xFF")
    window = 24 * 1024  # in flight at most (with one write), well inside the port's 64 KiB ring
    got = bytearray()
    lock = threading.Condition()
    with open_port(baudrate=4000000, timeout=0.5) as s:

        def reader():
            deadline = time.monotonic() + 120
            while len(got) < size and time.monotonic() < deadline:
                chunk = s.read(max(1, min(65536, s.in_waiting)))
                if chunk:
                    with lock:
                        got.extend(chunk)
                        lock.notify()

        t = threading.Thread(target=reader)
        t.start()
        sent = 0
        while sent < size:
            with lock:
                while sent - len(got) > window:
                    if not lock.wait(30):
                        break
            n = min(8192, size - sent)
            s.write(data[sent:sent + n])
            sent += n
        t.join()
    check(len(got) == size, "received %d of %d bytes" % (len(got), size))
    if bytes(got) != data:
        first = next(i for i in range(size) if got[i] != data[i])
        check(False, "bytes differ from offset %d" % first)
    print("echoed %d bytes" % size)


def case_reconnect():
    with open_port(baudrate=57600, bytesize=7, parity="E") as s:
        at_dialogue(s)
    # pyserial's close() gives the server 0.3 s; the port must be free by then.
    with open_port() as s:
        at_dialogue(s)


def case_second():
    with open_port() as s:
        at_dialogue(s)
        # A raw connection: the reason comes as telnet data after the option offers.
        other = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        text = b""
        while True:
            chunk = other.recv(256)
            if not chunk:
                break
            text += chunk
        other.close()
        offers = b"\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03\xff\xfb\x2c"
        check(text.startswith(offers), "second client offered the options, got %r" % text)
        check(text[len(offers):].startswith(b"DMR1: is in use by 127.0.0.1:"), "second client told %r" % text)
        # pyserial gets as far as reading the reason, then hears of the close.
        with open_port(timeout=5) as third:
            told = third.read_until(b"\r\n")
            check(told.startswith(b"DMR1: is in use by 127.0.0.1:") and told.endswith(b"\r\n"),
                  "pyserial read %r" % told)
            try:
                more = third.read(1)
                check(more == b"", "nothing after the reason, got %r" % more)
            except serial.SerialException:
                pass  # the closed connection
        at_dialogue(s)  # the first is unharmed


def pattern(size, at_modem):
    """size bytes of every value, 0xFF among them; no '+' for the AT modem's data mode,
    where a pause and "+++" would be its escape."""
    rnd = random.Random(size)
    block = bytes(range(256)) + bytes(rnd.randrange(256) for _ in range(65536 - 256))
    data = (block * (size // len(block) + 1))[:size]
    return data.replace(b"+", b"-") if at_modem else data


def case_stream():
    # Writes everything in 4 KiB pieces with no window of its own, reading in a second
    # thread as fast as it goes: the server must hold the writer back, not drop bytes.
    size = int(sys.argv[3])
    at_modem = sys.argv[4] == "at"
    data = pattern(size, at_modem)
    got = bytearray()
    with open_port(baudrate=4000000, timeout=0.5) as s:
        # A small receive buffer, so that the server's buffers, not the kernel's
        # (megabytes on loopback), are what this slow reader fills.
        s._socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        if at_modem:
            s.write(b"ATD\r")
            answer = s.read_until(b"CONNECT\r\n")
            check(answer.endswith(b"CONNECT\r\n"), "ATD answered CONNECT, got %r" % answer)

        def reader():
            deadline = time.monotonic() + 90
            while len(got) < size and time.monotonic() < deadline:
                got.extend(s.read(max(1, min(65536, s.in_waiting))))

        t = threading.Thread(target=reader)
        t.start()
        for at in range(0, size, 4096):
            s.write(data[at:at + 4096])
        t.join()
    check(len(got) == size, "received %d of %d bytes" % (len(got), size))
    check(hashlib.sha256(got).digest() == hashlib.sha256(data).digest(), "the bytes came back changed")
    print("streamed %d bytes" % size)


def case_write_close():
    # Writes, flushes and closes at once, reading nothing.
    size = int(sys.argv[3])
    s = open_port()
    s.write(bytes(97 + i % 26 for i in range(size)))
    s.flush()
    s.close()
    print("wrote %d bytes" % size)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    CASES[sys.argv[2]]()
    sys.exit(0)
