// dmrhost pty: "DMR1:" as a Linux pseudo-terminal, so that standard serial programs
// act as the application on the port. Bytes go both ways until interrupted; a client
// may close and reopen the slave. The line settings a client sets on the slave
// become the port's settings through SetCommState (IOCTL_SERIAL_SET_DCB).
//
// Threads: the main thread moves client bytes to the port and watches the slave's
// settings; one thread moves port bytes to the client. They share only `stop` and
// `connected` (atomics; a change of either is announced on `linkCv`, under `linkMu`).
//
// Idle costs nothing: with no client the main thread sleeps until a process opens the
// slave (inotify) and the port thread until a client is there; with a client that sends
// nothing, the main thread sleeps in poll() and the port thread in a read that waits for
// the port's first byte. Every wait ends within a second at most (a stop signal that
// lands just before a poll is seen then).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "command.h"
#include "common_options.h"
#include "port.h"
#include "trace_option.h"

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;

// The longest any thread of the bridge sleeps in one wait.
constexpr DWORD kIdleWaitMs = 1000;

constexpr char kName[] = "pty";
std::vector<OptionSpec> Specs() {
    return WithSessionOptions({
        {"link", "PATH", "also make a symbolic link PATH to the slave (removed at the end)"},
        ModemOptionSpec("at"),
        GuardOptionSpec(),
        {"data-bits", "N", "data bits of the port, 5..8 (a Linux pty always reports 8)"},
        {"parity", "P", "parity of the port: none, odd, even, mark, space (a Linux pty reports none)"},
        TraceOptionSpecs()[0],
        TraceOptionSpecs()[1],
    });
}

const char kDescription[] =
    "Exposes the virtual serial port \"DMR1:\" as a pseudo-terminal and prints the\n"
    "slave's path on the first line of standard output. A serial program opened on\n"
    "that path (picocom, minicom, socat, Python's serial module) is the application\n"
    "on the port: bytes go both ways until dmrhost is interrupted (Ctrl-C), and the\n"
    "program may close and reopen the path. The speed, stop bits, XON/XOFF and\n"
    "RTS/CTS it sets on the slave become the port's line settings; each change is\n"
    "reported on standard output as \"line: ...\". Linux pseudo-terminals keep\n"
    "data bits at 8 and parity off whatever a program sets, so --data-bits and\n"
    "--parity set those on the port.";

struct Speed {
    speed_t code;
    DWORD baud;
};
constexpr Speed kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

DWORD BaudOf(speed_t s) {
    for (const auto& e : kSpeeds)
        if (e.code == s) return e.baud;
    return 0;
}

// What of the slave's termios the port cares about.
struct LineView {
    DWORD baud = 0;
    BYTE byteSize = 8, parity = NOPARITY, stopBits = ONESTOPBIT;
    bool outX = false, inX = false, rtscts = false;
    char xon = 0x11, xoff = 0x13;
    bool operator==(const LineView&) const = default;
};

LineView ViewOf(const termios& t, int dataBitsOverride, int parityOverride) {
    LineView v;
    v.baud = BaudOf(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS5:
            v.byteSize = 5;
            break;
        case CS6:
            v.byteSize = 6;
            break;
        case CS7:
            v.byteSize = 7;
            break;
        default:
            v.byteSize = 8;
            break;
    }
    if (t.c_cflag & PARENB) {
        const bool odd = t.c_cflag & PARODD;
        if (t.c_cflag & CMSPAR)
            v.parity = odd ? MARKPARITY : SPACEPARITY;
        else
            v.parity = odd ? ODDPARITY : EVENPARITY;
    }
    if (dataBitsOverride) v.byteSize = static_cast<BYTE>(dataBitsOverride);
    if (parityOverride >= 0) v.parity = static_cast<BYTE>(parityOverride);
    v.stopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    v.outX = t.c_iflag & IXON;
    v.inX = t.c_iflag & IXOFF;
    v.rtscts = t.c_cflag & CRTSCTS;
    v.xon = static_cast<char>(t.c_cc[VSTART]);
    v.xoff = static_cast<char>(t.c_cc[VSTOP]);
    return v;
}

// Applies a changed view to the port and reports the settings the port then holds.
bool ApplyLine(Port& port, const LineView& v) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port.Handle(), &dcb)) return false;
    if (v.baud != 0) dcb.BaudRate = v.baud;  // B0 (hang up) leaves the speed alone
    dcb.ByteSize = v.byteSize;
    dcb.Parity = v.parity;
    dcb.fParity = v.parity != NOPARITY;
    dcb.StopBits = v.stopBits;
    dcb.fOutX = v.outX;
    dcb.fInX = v.inX;
    dcb.XonChar = v.xon;
    dcb.XoffChar = v.xoff;
    dcb.fOutxCtsFlow = v.rtscts;
    dcb.fRtsControl = v.rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    const bool ok = SetCommState(port.Handle(), &dcb);
    const DWORD err = GetLastError();
    DCB now{};
    now.DCBlength = sizeof now;
    GetCommState(port.Handle(), &now);
    if (ok)
        std::printf("line: %s\n", DescribeLine(now).c_str());
    else
        std::printf("line: refused by DMR1: (error %u); port keeps %s\n", err, DescribeLine(now).c_str());
    std::fflush(stdout);
    return ok;
}

// The pty's slave starts raw: no echo of the modem's bytes back to the modem, no
// line editing, 8 bits clean; opening and closing it once also leaves the master
// reporting "no client" until a program opens the slave.
bool PrepareSlave(const char* path, std::string* error) {
    int s = ::open(path, O_RDWR | O_NOCTTY);
    if (s < 0) {
        *error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&t, B115200);
    tcsetattr(s, TCSANOW, &t);
    ::close(s);
    return true;
}

bool WriteToClient(int master, const char* p, size_t n, const std::atomic<bool>& stop,
                   const std::atomic<bool>& connected) {
    while (n != 0 && !stop.load() && connected.load()) {
        ssize_t w = ::write(master, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return false;
        pollfd pf{master, POLLOUT, 0};
        poll(&pf, 1, 50);
        if (pf.revents & POLLHUP) return true;  // the client went away; its bytes go with it
    }
    return true;
}

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, Specs(), argc, argv, &o)) return *done;
    std::string error;
    SessionConfig cfg;
    uint64_t dataBits;
    if (!SessionConfigFrom(o, &cfg, &error) || !GuardFrom(o, &cfg, &error) ||
        !o.GetNumber("data-bits", 0, 5, 8, &dataBits, &error))
        return UsageError(kName, error);
    int parity = -1;
    if (o.Has("parity")) {
        const std::string p = o.Get("parity");
        const char* names[] = {"none", "odd", "even", "mark", "space"};
        for (int i = 0; i < 5; ++i)
            if (p == names[i]) parity = i;
        if (parity < 0) return UsageError(kName, "unknown parity '" + p + "' (none, odd, even, mark, space)");
    }
    if (!ModemFrom(o, "at", &cfg, &error)) return UsageError(kName, error);
    const std::string link = o.Get("link");
    if (o.Has("link") && link.empty()) return UsageError(kName, "option '--link' needs a path");
    if (!link.empty()) {
        struct stat st {};
        if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            return Failure(kName, "'" + link + "' exists and is not a symbolic link; not replacing it");
    }

    CatchStopSignals({SIGTERM, SIGHUP, SIGINT});
    signal(SIGPIPE, SIG_IGN);

    TraceRecording trace;  // written at the end, after the session closed
    if (auto rc = trace.Start(kName, o)) return *rc;
    Session session;
    if (!session.Open(cfg, &error)) return Failure(kName, error);
    Port port;
    // A read waits up to a second for the first byte, so an idle port thread wakes at
    // most once a second; a stop ends the wait at once (PURGE_RXABORT below).
    if (!port.Open(115200, kIdleWaitMs, &error)) return Failure(kName, error);
    TraceRecording::NameDispatchThread();

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return Failure(kName, std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    const std::string slave = ptsname(master);
    if (!PrepareSlave(slave.c_str(), &error)) return Failure(kName, error);
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(slave.c_str(), link.c_str()) != 0) {
            ::close(master);
            return Failure(kName, "cannot make the link '" + link + "': " + std::strerror(errno));
        }
    }
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "dmrhost pty: DMR1: is at %s%s%s; Ctrl-C ends.\n", slave.c_str(), link.empty() ? "" : " and ",
                 link.c_str());

    const int dataOverride = static_cast<int>(dataBits);
    termios t{};
    tcgetattr(master, &t);  // on a master this reads the slave's settings
    LineView applied = ViewOf(t, dataOverride, parity);
    ApplyLine(port, applied);

    // Opens of the slave, watched from now on (PrepareSlave's own open is over): a
    // client that arrives while the main thread sleeps wakes it.
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (opens >= 0 && inotify_add_watch(opens, slave.c_str(), IN_OPEN) < 0) {
        ::close(opens);
        return Failure(kName, "cannot watch " + slave + " for clients: " + std::strerror(errno));
    }
    if (opens < 0) return Failure(kName, std::string("cannot watch for clients: ") + std::strerror(errno));

    std::atomic<bool> stop{false};
    std::atomic<bool> connected{false};
    std::mutex linkMu;
    std::condition_variable linkCv;
    auto announce = [&](std::atomic<bool>& flag, bool value) {
        {
            std::lock_guard lock(linkMu);
            flag.store(value);
        }
        linkCv.notify_all();
    };
    std::thread fromPort([&] {
        char buf[4096];
        while (!stop.load()) {
            if (!connected.load()) {
                std::unique_lock lock(linkMu);
                linkCv.wait(lock, [&] { return connected.load() || stop.load(); });
                continue;
            }
            DWORD n = port.Read(buf, sizeof buf);
            if (n != 0 && !WriteToClient(master, buf, n, stop, connected)) break;
        }
    });

    char buf[4096];
    int rc = kExitOk;
    while (!StopSignalled()) {
        pollfd pf{master, POLLIN, 0};
        int r = poll(&pf, 1, kIdleWaitMs);
        if (r < 0) continue;
        if ((pf.revents & POLLHUP) && !(pf.revents & POLLIN)) {
            // No client on the slave: sleep until a process opens it. Events of earlier
            // opens are read after the wait, so an open that came just now is not lost.
            if (connected.load()) announce(connected, false);
            pollfd po{opens, POLLIN, 0};
            poll(&po, 1, kIdleWaitMs);
            char events[4096];
            while (::read(opens, events, sizeof events) > 0) {
            }
            continue;
        }
        if (!connected.load()) {
            // A new client: what the modem sent while nobody listened is gone, as on a
            // real line with nothing attached.
            PurgeComm(port.Handle(), PURGE_RXCLEAR);
            announce(connected, true);
        }
        // The client's settings are looked at before each of its bytes go on (a pty
        // master has no event for them), so bytes sent after a change travel under it.
        if (tcgetattr(master, &t) == 0) {
            LineView v = ViewOf(t, dataOverride, parity);
            if (!(v == applied)) {
                ApplyLine(port, v);
                applied = v;
            }
        }
        if (!(pf.revents & POLLIN)) continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            if (!port.WriteAll(buf, static_cast<DWORD>(n), stop)) {
                rc = Failure(kName, "writing to DMR1: failed (error " + std::to_string(GetLastError()) + ")");
                break;
            }
        }
    }
    announce(stop, true);
    PurgeComm(port.Handle(), PURGE_RXABORT);  // ends the port thread's read at once
    fromPort.join();
    ::close(opens);
    if (!link.empty()) ::unlink(link.c_str());
    ::close(master);
    port.Close();
    session.Close();
    return rc;
}

CommandRegistrar registrar({kName, "DMR1: as a pseudo-terminal for standard serial programs", Run});

}  // namespace
}  // namespace dmrhost
