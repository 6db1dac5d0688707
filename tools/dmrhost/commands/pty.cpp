// dmrhost pty: "DMR1:" as a Linux pseudo-terminal, so that standard serial programs
// act as the application on the port. Bytes go both ways until interrupted; a client
// may close and reopen the slave. The line settings a client sets on the slave
// become the port's settings (pty_line.h).
//
// How the bytes move and what holds them back: pty_bridge.h.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/pty_bridge.h"
#include "commands/pty_line.h"
#include "core/command.h"
#include "core/common_options.h"
#include "core/port.h"
#include "core/session.h"
#include "core/trace_option.h"

namespace dmrhost {
namespace {

// How long a read of the port waits for a first byte: an idle port thread wakes at
// most once a second.
constexpr DWORD kIdleWaitMs = 1000;

constexpr char kName[] = "pty";
std::vector<OptionDef> OptionTable() {
    return WithSessionOptions({
        {"link", "PATH", "also make a symbolic link PATH to the slave (removed at the end)"},
        {"force", "", "with --link: take the link over even from a pseudo-terminal in use"},
        ModemOptionDef("at"),
        GuardOptionDef(),
        {"data-bits", "N", "data bits of the port, 5..8 (a Linux pty always reports 8)"},
        {"parity", "P", "parity of the port: none, odd, even, mark, space (a Linux pty reports none)"},
        TraceOptionDefs()[0],
        TraceOptionDefs()[1],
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
    "--parity set those on the port. A program that does not read holds back what\n"
    "it sends; bytes the modem sends on its own while the port's receive buffer is\n"
    "full are lost, and their count is reported on standard error.";

// --data-bits and --parity: what a Linux pty cannot carry. A usage error ends the
// command.
std::optional<int> ReadOverrides(const Options& o, LineOverrides* overrides) {
    std::string error;
    uint64_t dataBits;
    if (!o.GetNumber("data-bits", 0, 5, 8, &dataBits, &error)) return UsageError(kName, error);
    overrides->dataBits = static_cast<int>(dataBits);
    if (o.Has("parity")) {
        const std::string p = o.Get("parity");
        const char* names[] = {"none", "odd", "even", "mark", "space"};
        for (int i = 0; i < 5; ++i)
            if (p == names[i]) overrides->parity = i;
        if (overrides->parity < 0)
            return UsageError(kName, "unknown parity '" + p + "' (none, odd, even, mark, space)");
    }
    return std::nullopt;
}

// Whether --link may be made: nothing there, a dangling link (its pty is gone) or a
// link to something that is no pty in use are replaced; a link to a live pty is
// another instance's unless --force; anything but a link is never replaced. An exit
// code when the command ends here.
std::optional<int> CheckLink(const std::string& link, bool force) {
    struct stat st {};
    if (lstat(link.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode))
        return Failure(kName, "'" + link + "' exists and is not a symbolic link; not replacing it");
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    target[n] = '\0';
    // A pty's slave exists only while its master is open.
    if (stat(target, &st) == 0 && S_ISCHR(st.st_mode) && std::strncmp(target, "/dev/pts/", 9) == 0 && !force)
        return Failure(kName, "'" + link + "' points to " + target +
                                  ", a pseudo-terminal in use (another dmrhost pty?); choose another --link, "
                                  "or add --force to take it over");
    return std::nullopt;
}

// The link made to point at slave, in one step (a new link renamed over the old), so
// a program that opens it never finds it missing.
bool MakeLink(const std::string& link, const std::string& slave, std::string* error) {
    const std::string fresh = link + ".new-" + std::to_string(getpid());
    ::unlink(fresh.c_str());
    if (::symlink(slave.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
        *error = "cannot make the link '" + link + "': " + std::strerror(errno);
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

// At the end: the link goes only while it is still ours (--force elsewhere may have
// taken it over).
void RemoveOwnLink(const std::string& link, const std::string& slave) {
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == slave) ::unlink(link.c_str());
}

// A pseudo-terminal's master with its slave prepared (and linked when asked for);
// -1 after reporting why not.
int MakePty(const std::string& link, std::string* slave, int* rc) {
    std::string error;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        *rc = Failure(kName, std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        return -1;
    }
    *slave = ptsname(master);
    if (!PreparePty(master, slave->c_str(), &error)) {
        *rc = Failure(kName, error);
        return -1;
    }
    if (!link.empty() && !MakeLink(link, *slave, &error)) {
        ::close(master);
        *rc = Failure(kName, error);
        return -1;
    }
    return master;
}

// Moves bytes between the port and the pty until a stop.
int Bridged(Port& port, const std::string& link, LineOverrides overrides) {
    int rc = kExitOk;
    std::string slave;
    const int master = MakePty(link, &slave, &rc);
    if (master < 0) return rc;
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "dmrhost pty: DMR1: is at %s%s%s; Ctrl-C ends.\n", slave.c_str(), link.empty() ? "" : " and ",
                 link.c_str());

    LineFollower line(master, port, overrides);
    line.Start();

    // Opens of the slave, watched from now on (PreparePty's own open is over): a
    // client that arrives while the main thread sleeps wakes it.
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (opens >= 0 && inotify_add_watch(opens, slave.c_str(), IN_OPEN) < 0) {
        ::close(opens);
        return Failure(kName, "cannot watch " + slave + " for clients: " + std::strerror(errno));
    }
    if (opens < 0) return Failure(kName, std::string("cannot watch for clients: ") + std::strerror(errno));
    {
        Bridge bridge(master, opens, port, line);
        rc = bridge.ok() ? bridge.Run() : Failure(kName, std::string("cannot make a wake-up: ") + std::strerror(errno));
    }
    ::close(opens);
    if (!link.empty()) RemoveOwnLink(link, slave);
    ::close(master);
    return rc;
}

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, OptionTable(), argc, argv, &o)) return *done;
    LineOverrides overrides;
    const std::string link = o.Get("link");
    TraceRecording trace;  // written at the end, after the session closed
    auto configure = [&](SessionConfig& cfg) -> std::optional<int> {
        std::string error;
        if (!GuardFrom(o, &cfg, &error)) return UsageError(kName, error);
        if (auto rc = ReadOverrides(o, &overrides)) return rc;
        if (!ModemFrom(o, "at", &cfg, &error)) return UsageError(kName, error);
        if (o.Has("link") && link.empty()) return UsageError(kName, "option '--link' needs a path");
        if (o.Has("force") && link.empty()) return UsageError(kName, "option '--force' goes with --link PATH");
        if (!link.empty())
            if (auto rc = CheckLink(link, o.Has("force"))) return rc;
        CatchStopSignals({SIGTERM, SIGHUP, SIGINT});
        signal(SIGPIPE, SIG_IGN);
        return trace.Start(kName, o);
    };
    return RunInSession(kName, o, configure, [&](Session&) {
        std::string error;
        Port port;
        // A stop ends a read's wait at once (PURGE_RXABORT).
        if (!port.Open(115200, kIdleWaitMs, &error)) return Failure(kName, error);
        TraceRecording::NameDispatchThread();
        return Bridged(port, link, overrides);
    });
}

CommandRegistrar registrar({kName, "DMR1: as a pseudo-terminal for standard serial programs", Run});

}  // namespace
}  // namespace dmrhost
