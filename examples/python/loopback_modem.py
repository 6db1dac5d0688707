#!/usr/bin/env python3
"""A loopback modem in Python for a dmrhost run with --modem external: what the host
writes on a channel comes back on it. docs/board-protocol.md is the contract.
Usage: loopback_modem.py SOCKET (the path dmrhost prints, or its --listen-modem)."""
import mmap, os, select, socket, struct, sys

sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
hello, fds, _, _ = socket.recv_fds(sock, 32, 3)
def control(code, seq=0, arg=0, value=0, text=b""):
    sock.sendall(struct.pack("<4I112s", code, seq, arg, value, text[:111]))
def refuse(why):
    control(2, value=os.getpid(), text=why.encode())
    sys.exit("loopback_modem: " + why)
if len(hello) != 32 or len(fds) != 3 or struct.unpack_from("<IHH", hello) != (0x4C454844, 1, 32):
    refuse("a hello of another protocol version (this model speaks version 1)")
total, gen = struct.unpack_from("<I8s", hello, 8)
board, notify_fd, irq_fd = fds
mm = mmap.mmap(board, total)
w16, w32 = memoryview(mm).cast("H"), memoryview(mm).cast("I")  # single aligned stores
if struct.unpack_from("<IH", mm) != (0x42524D44, 1) or mm[0x38:0x40] != gen or w32[0x44 // 4] != 1:
    refuse("the board file is not the live board the hello announced")
base = w32[0x0C // 4]  # rows: rings as file offsets, index registers as w16 slots
rows = [(base + rx, rxl, base + tx, txl, *((base + r) // 2 for r in regs))
        for rx, rxl, tx, txl, *regs, _ in (struct.unpack_from("<9I", mm, 0x80 + 36 * i)
                                             for i in range(w32[0x34 // 4]))]
quiet = set()
os.set_blocking(notify_fd, False)
control(1, value=os.getpid())

def ring(start, at, n, length):  # n bytes of a ring after index `at`, as two runs
    first = min(n, length - (at + 1) % length)
    return [(start + (at + 1) % length, first), (start, n - first)]

def loop_back():
    moved = False
    for ch, (rx, rxlen, tx, txlen, rxh, rxt, txh, txt) in enumerate(rows, 1):
        head, tail, rhead = w16[txh], w16[txt], w16[rxh]
        n = (head - tail) % txlen
        if ch not in quiet:  # as much as the RX ring has room for
            n = min(n, (w16[rxt] - rhead - 1) % rxlen)
        if n == 0 or max(head, tail) >= txlen or rhead >= rxlen:
            continue
        data = b"".join(mm[a:a + k] for a, k in ring(tx, tail, n, txlen))
        if ch not in quiet:  # the bytes first, then the index that publishes them
            (a, k), (b, _) = ring(rx, rhead, n, rxlen)
            mm[a:a + k], mm[b:b + n - k] = data[:k], data[k:]
            w16[rxh] = (rhead + n) % rxlen
        w16[txt] = (tail + n) % txlen
        moved = True
    return moved

def answer():  # a control request; False once the host is gone
    rec = sock.recv(128, socket.MSG_WAITALL)
    if len(rec) < 128:
        return False
    code, seq, arg, _ = struct.unpack_from("<4I", rec)
    row = rows[arg - 1] if 0 < arg <= len(rows) else None
    value = {3: 0, 4: 1, 5: int(row is None or w16[row[6]] == w16[row[7]]), 6: 1}.get(code, 0)
    if code in (3, 4):  # reset: loop back again; quiet: take and answer nothing
        (quiet.add if code == 4 else quiet.discard)(arg)
    control(code, seq, arg, value)
    return True

idle = 0
while True:
    if loop_back():
        idle = 0
        w32[0x280 // 4] = 1  # the line: pending, posts, then the eventfd
        w32[0x288 // 4] = (w32[0x288 // 4] + 1) & 0xFFFFFFFF
        os.eventfd_write(irq_fd, 1)  # always: without a fence "waiting" cannot be trusted
        w32[0x28C // 4] = (w32[0x28C // 4] + 1) & 0xFFFFFFFF
        continue
    idle += 1
    if idle < 20:  # a short watch: a longer one takes the CPU the host needs
        continue
    w32[0x240 // 4] = 1  # waiting; the timeout covers a ring lost to store reordering
    ready = select.select([sock, notify_fd], [], [], 0.005 if w32[0x200 // 4] == 0 else 0)[0]
    w32[0x240 // 4], w32[0x200 // 4] = 0, 0  # awake; every channel is looked at anyway
    if notify_fd in ready:
        os.read(notify_fd, 8)
    if sock in ready and not answer():
        sys.exit(0)
