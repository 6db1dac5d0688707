#!/usr/bin/python3
"""Loopback throughput and one-byte round trips through `dmrhost pty`, the modem in
process (--modem loopback) against the modem in its own process (--modem external and
`dmrhost modem --serial loopback`), runs interleaved so that each ratio comes from the
same stretch of machine load.

    separate_process.py DMRHOST [--runs N] [--mib M] [--sizes 4096,65535] [--trips N]

Prints one line per run and the medians of the ratios (separate / in-process).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty


def wait_for(path, within):
    end = time.monotonic() + within
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise RuntimeError("%s did not appear within %d s" % (path, within))
        time.sleep(0.01)


class Session:
    """One dmrhost pty with its modem, in process or in another process."""

    def __init__(self, dmrhost, external, scratch):
        self.procs = []
        link = os.path.join(scratch, "tty")
        args = [dmrhost, "pty", "--link", link]
        if external:
            sock = os.path.join(scratch, "m.sock")
            args += ["--modem", "external", "--listen-modem", sock]
        else:
            args += ["--modem", "loopback"]
        self.procs.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if external:
            wait_for(sock, 30)
            self.procs.append(subprocess.Popen([dmrhost, "modem", "--attach", sock, "--serial", "loopback"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(link, 30)
        time.sleep(0.3)  # the port opens once the modem is attached and ready
        self.fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[6][termios.VMIN] = 1
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def close(self):
        os.close(self.fd)
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(30)

    def stream(self, total, chunk):
        data = os.urandom(chunk)
        got = [0]

        def reader():
            while got[0] < total:
                got[0] += len(os.read(self.fd, 1 << 16))

        t = threading.Thread(target=reader)
        start = time.monotonic()
        t.start()
        sent = 0
        while sent < total:
            n = min(chunk, total - sent)
            sent += os.write(self.fd, data[:n])
        t.join(120)
        if t.is_alive():
            raise RuntimeError("the loopback stalled: %d of %d bytes back" % (got[0], total))
        return total / (time.monotonic() - start) / 1e6

    def round_trip_us(self, trips):
        times = []
        for _ in range(trips):
            start = time.monotonic()
            os.write(self.fd, b"x")
            if os.read(self.fd, 1) != b"x":
                raise RuntimeError("the round trip's byte came back changed")
            times.append((time.monotonic() - start) * 1e6)
        return statistics.median(times)


def measure(dmrhost, external, sizes, total, trips):
    with tempfile.TemporaryDirectory() as scratch:
        s = Session(dmrhost, external, scratch)
        try:
            s.stream(1 << 20, 4096)  # warm-up: spins and caches settle
            row = {size: s.stream(total, size) for size in sizes}
            row["rtt"] = s.round_trip_us(trips)
            return row
        finally:
            s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dmrhost")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mib", type=int, default=16)
    ap.add_argument("--sizes", default="4096,65535")
    ap.add_argument("--trips", type=int, default=200)
    a = ap.parse_args()
    sizes = [int(x) for x in a.sizes.split(",")]
    ratios = {k: [] for k in sizes + ["rtt"]}
    for run in range(a.runs):
        inproc = measure(a.dmrhost, False, sizes, a.mib << 20, a.trips)
        sep = measure(a.dmrhost, True, sizes, a.mib << 20, a.trips)
        load = os.getloadavg()[0]
        cells = []
        for k in sizes:
            ratios[k].append(sep[k] / inproc[k])
            cells.append("%d B %.1f/%.1f MB/s (%.2fx)" % (k, inproc[k], sep[k], sep[k] / inproc[k]))
        ratios["rtt"].append(sep["rtt"] / inproc["rtt"])
        cells.append("rtt %.0f/%.0f us (%.2fx)" % (inproc["rtt"], sep["rtt"], sep["rtt"] / inproc["rtt"]))
        print("run %d, load %.1f: %s" % (run + 1, load, "; ".join(cells)), flush=True)
    print("medians separate/in-process: " +
          ", ".join("%s %.2fx" % (k, statistics.median(v)) for k, v in ratios.items()))


if __name__ == "__main__":
    sys.exit(main())
