// dmrhost soak: a data-integrity soak through "DMR1:" over the simulator's loopback on
// channel 2. A writer sends a pseudo-random stream, the reader checks every byte in
// order against the same stream (by position, and by a running hash of the whole), and
// the result is one line of figures: bytes, MB/s, lost, duplicated, reordered.
//
// The modem can be made awkward: a drain-rate limit on what it takes from the host,
// replies held back into bursts, and stalls of both directions. The port can run with
// XON/XOFF, the RTS handshake, the DTR handshake, or all three. The line itself has no
// flow control (the radio backend carries neither XON/XOFF nor the lines to the modem),
// so the writer keeps at most --window bytes in flight, as an application protocol
// would; a window larger than the receive ring would lose bytes by design.
//
// Threads: the main thread reads and checks; one thread writes; one thread, when
// stalls are asked for, toggles them. They share only atomics.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/soak_check.h"
#include "commands/soak_end.h"
#include "commands/soak_progress.h"
#include "core/command.h"
#include "core/common_options.h"
#include "core/port.h"
#include "core/session.h"
#include "core/trace_option.h"
#include "host/kernel.h"
#include "host/trace.h"

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kName[] = "soak";

std::vector<OptionDef> OptionTable() {
    std::vector<OptionDef> s = {
        {"bytes", "N", "bytes to send, with an optional K, M or G (binary) suffix (default 256M)"},
        {"seed", "N", "seed of the pseudo-random stream (default 1)"},
        {"flow", "MODE", "none (default), xonxoff, rts, dtr, or all (the three together)"},
        {"drain-rate", "N", "bytes per second the modem takes from the host at most (default 0: no limit)"},
        {"burst", "N", "the modem holds its replies until N bytes are queued (default 0: off)"},
        {"burst-ms", "N", "... or until N ms passed (default 5)"},
        {"stall-every", "N", "stall the modem in both directions every N ms (default 0: never)"},
        {"stall-ms", "N", "for N ms each time (default 20)"},
        {"window", "N", "bytes in flight at most (default 32768; at most 65000)"},
        {"write-size", "N", "every write N bytes (default 0: sizes drawn from 1 to 4096)"},
        {"reader-pause-ms", "N", "the reader pauses N ms every 100 ms, so the receive ring fills (default 0)"},
        {"idle-timeout-s", "N", "give up when no byte arrives for N seconds (default 30)"},
        {"progress-s", "N",
         "seconds between progress lines when standard output is not a terminal (default 10; 0: none)"},
        {"quiet", "", "no progress lines, only the result"},
        {"damage", "KIND",
         "checks the checker: damage what arrives once, half way: lose (1 byte), duplicate (10), swap (2)"},
    };
    for (auto& t : TraceOptionDefs()) s.push_back(t);
    for (auto& o : SessionOptionDefs()) s.push_back(o);
    return s;
}

const char kDescription[] =
    "A data-integrity soak through the virtual serial port \"DMR1:\". The simulated modem\n"
    "loops channel 2 back; a pseudo-random stream goes out and every byte that comes\n"
    "back is checked in order, by its place in the stream and by a running hash of the\n"
    "whole. The result line gives the bytes, the throughput and the bytes lost,\n"
    "duplicated and reordered; the exit status is 0 only when all three are 0, every\n"
    "byte came back and the hashes agree.\n"
    "\n"
    "While it runs, a progress line (bytes, MB/s, errors so far, time left) is rewritten\n"
    "in place on a terminal, or printed every --progress-s seconds to a file or pipe.\n"
    "Ctrl-C (or SIGTERM) ends the run early with the figures so far and the exit status\n"
    "128 + the signal (130 for Ctrl-C); bytes still in flight then are not counted lost.\n"
    "\n"
    "With XON/XOFF the stream leaves out the XON and XOFF characters, as any data sent\n"
    "under software flow control must.\n"
    "    dmrhost soak --bytes 64M --flow all --drain-rate 2000000 --stall-every 500";

bool ParseBytes(const std::string& v, uint64_t* out, std::string* error) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 15; ++i) n = n * 10 + static_cast<uint64_t>(v[i] - '0');
    uint64_t unit = 1;
    if (i < v.size()) {
        switch (v[i]) {
            case 'K':
            case 'k':
                unit = 1ull << 10;
                break;
            case 'M':
            case 'm':
                unit = 1ull << 20;
                break;
            case 'G':
            case 'g':
                unit = 1ull << 30;
                break;
            default:
                unit = 0;
        }
        ++i;
    }
    if (i == 0 || i != v.size() || unit == 0 || n == 0 || n * unit > (1ull << 40)) {
        *error = "option '--bytes' wants a whole number from 1 to 1T, with an optional K, M or G, not '" + v + "'";
        return false;
    }
    *out = n * unit;
    return true;
}

struct Plan {
    uint64_t bytes = 256ull << 20;
    Stream stream;
    std::string flow = "none";
    uint64_t drainRate = 0, burst = 0, burstMs = 5, stallEvery = 0, stallMs = 20;
    uint64_t window = 32768, readerPauseMs = 0, idleTimeoutS = 30;
    uint64_t writeSize = 0;   // 0: drawn per write
    uint64_t progressS = 10;  // between lines in a log; 0: none
    bool quiet = false;
    std::string damage;  // empty: none
};

bool ApplyFlow(Port& port, const std::string& flow, std::string* error) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port.Handle(), &dcb)) {
        *error = "GetCommState failed (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    const bool all = flow == "all";
    if (all || flow == "xonxoff") {
        dcb.fOutX = dcb.fInX = 1;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
    }
    if (all || flow == "rts") {
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fOutxCtsFlow = 1;
    }
    if (all || flow == "dtr") {
        dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
        dcb.fOutxDsrFlow = 1;
    }
    if (!SetCommState(port.Handle(), &dcb)) {
        *error = "SetCommState failed (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

void PrintPlan(const Plan& plan) {
    std::printf("soak: %" PRIu64 " bytes through DMR1: over the loopback; flow %s, drain-rate %" PRIu64
                " B/s, bursts %" PRIu64 " B / %" PRIu64 " ms, stalls %" PRIu64 " ms every %" PRIu64
                " ms, window %" PRIu64 "\n",
                plan.bytes, plan.flow.c_str(), plan.drainRate, plan.burst, plan.burst ? plan.burstMs : 0,
                plan.stallEvery ? plan.stallMs : 0, plan.stallEvery, plan.window);
    std::fflush(stdout);
}

// What the writer, the staller and the reader share while the stream runs.
struct Flow {
    std::atomic<uint64_t> sent{0}, received{0};
    std::atomic<bool> stop{false}, writerFailed{false};
    uint64_t sentHash = 0;  // the writer's, read after it is joined
};

// The writer thread: the stream in writes of the plan's size, never more than the window ahead of the reader.
void WriteStream(const Plan& plan, Port& port, Flow& f) {
    host::NameThread("writer");
    host::NameCurrentThread("soak-writer");
    std::mt19937_64 rng(plan.stream.seed);
    std::vector<uint8_t> buf(std::max<uint64_t>(4096, plan.writeSize));
    Hash h;
    uint64_t pos = 0;
    while (pos < plan.bytes && !f.stop.load()) {
        if (pos - f.received.load() >= plan.window) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        uint64_t n = plan.writeSize ? plan.writeSize : 1 + rng() % buf.size();
        n = std::min({n, plan.bytes - pos, plan.window - (pos - f.received.load())});
        for (uint64_t k = 0; k < n; ++k) buf[k] = plan.stream.At(pos + k);
        if (!port.WriteAll(buf.data(), static_cast<DWORD>(n), f.stop)) {
            if (!f.stop.load()) f.writerFailed = true;  // a stop ends the write early, no failure
            break;
        }
        h.Add(buf.data(), n);
        pos += n;
        f.sent.store(pos);
    }
    f.sentHash = h.h;
}

// The staller thread: the loopback's far side stops taking bytes now and then.
void StallNowAndThen(const Plan& plan, sim::Modem& modem, const Flow& f) {
    host::NameThread("staller");
    host::NameCurrentThread("soak-staller");
    auto next = Clock::now() + milliseconds(plan.stallEvery);
    while (!f.stop.load()) {
        std::this_thread::sleep_for(milliseconds(5));
        if (Clock::now() < next) continue;
        modem.SetStall(2, true, true);
        std::this_thread::sleep_for(milliseconds(plan.stallMs));
        modem.SetStall(2, false, false);
        next = Clock::now() + milliseconds(plan.stallEvery);
    }
}

struct ReadOutcome {
    double secs = 0;
    bool idle = false;
    bool interrupted = false;
};

SoakProgress MakeProgress(const Plan& plan) {
    using std::chrono::seconds;
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const Clock::duration every = plan.quiet ? Clock::duration::zero()
                                  : terminal ? Clock::duration(milliseconds(250))
                                             : Clock::duration(seconds(plan.progressS));
    return SoakProgress(stdout, terminal, every);
}

// The reader, on the calling thread: checks what comes back until the stream is done or gives up.
ReadOutcome ReadUntilEnd(const Plan& plan, Port& port, Flow& f, Checker& check) {
    Damage damage(plan.damage, plan.bytes / 2);
    SoakProgress progress = MakeProgress(plan);
    std::vector<uint8_t> buf(16384);
    const auto start = Clock::now();
    auto lastByte = start, lastPause = start;
    ReadOutcome out;
    for (;;) {
        buf.resize(16384);
        DWORD got = port.Read(buf.data(), static_cast<DWORD>(buf.size()));
        damage.Apply(buf, got, check.Received());
        const auto now = Clock::now();
        if (got != 0) {
            check.Feed(buf.data(), got);
            f.received.store(check.Furthest());  // the writer's window: never past what was sent
            lastByte = now;
        }
        SoakEndInput in;
        in.gotBytes = got != 0;
        in.received = check.Received();
        in.expected = plan.bytes;
        in.damaging = !plan.damage.empty();
        in.writerDone = f.sent.load() == plan.bytes;
        in.writerFailed = f.writerFailed.load();
        in.sinceLastByte = now - lastByte;
        in.idleTimeout = std::chrono::seconds(plan.idleTimeoutS);
        in.interrupted = StopSignalled();
        const SoakEnd end = NextSoakEnd(in);
        out.idle = end == SoakEnd::Idle;
        out.interrupted = end == SoakEnd::Interrupted;
        if (end != SoakEnd::GoOn) break;
        progress.Update(
            {check.Received(), plan.bytes, check.Lost() + check.Duplicated() + check.Reordered(), now - start});
        if (plan.readerPauseMs && now - lastPause > milliseconds(100)) {
            std::this_thread::sleep_for(milliseconds(plan.readerPauseMs));
            lastPause = Clock::now();
        }
    }
    progress.End();
    out.secs = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

void PrintFigures(const Checker& check, const ReadOutcome& r) {
    std::printf("bytes %" PRIu64 ", MB/s %.2f, lost %" PRIu64 ", duplicated %" PRIu64 ", reordered %" PRIu64 "\n",
                check.Received(), r.secs > 0 ? static_cast<double>(check.Received()) / r.secs / 1e6 : 0.0, check.Lost(),
                check.Duplicated(), check.Reordered());
}

// A run cut short: the figures so far. The hashes cover different lengths, so they are
// not compared, and what was sent but not back yet is in flight, not lost.
void ReportInterrupted(const Plan& plan, const Flow& f, const Checker& check, const ReadOutcome& r) {
    PrintFigures(check, r);
    const uint64_t sent = f.sent.load();
    const bool damaged = check.Lost() + check.Duplicated() + check.Reordered() != 0;
    std::printf("interrupted after %.1f s: %" PRIu64 " of %" PRIu64 " bytes back, %" PRIu64 " in flight; %s so far\n",
                r.secs, check.Furthest(), plan.bytes, sent > check.Furthest() ? sent - check.Furthest() : 0,
                damaged ? "the stream came back damaged" : "every byte came back in order");
}

// The verdict lines; true when every byte came back in order.
bool Report(const Plan& plan, const Flow& f, const Checker& check, const ReadOutcome& r) {
    const bool hashesAgree = f.sentHash == check.HashValue();
    const bool clean = !r.idle && !f.writerFailed.load() && check.Received() == plan.bytes && check.Lost() == 0 &&
                       check.Duplicated() == 0 && check.Reordered() == 0 && hashesAgree;
    PrintFigures(check, r);
    std::printf("hash sent %016" PRIx64 ", received %016" PRIx64 " (%s); %s\n", f.sentHash, check.HashValue(),
                hashesAgree ? "equal" : "DIFFERENT",
                clean                   ? "every byte came back in order"
                : r.idle                ? "gave up: no byte arrived for the idle timeout"
                : f.writerFailed.load() ? "a write failed"
                                        : "the stream came back damaged");
    return clean;
}

int Soak(const Plan& plan, Session& session) {
    std::string error;
    Port port;
    if (!port.Open(115200, 100, &error)) return Failure(kName, error);
    if (!ApplyFlow(port, plan.flow, &error)) return Failure(kName, error);
    TraceRecording::NameDispatchThread();
    sim::Modem& modem = session.Modem();
    modem.SetDrainRate(2, plan.drainRate);
    if (plan.burst) modem.SetBurst(2, plan.burst, milliseconds(plan.burstMs));
    PrintPlan(plan);

    Flow f;
    std::thread writer([&] { WriteStream(plan, port, f); });
    std::thread staller;
    if (plan.stallEvery) staller = std::thread([&] { StallNowAndThen(plan, modem, f); });

    host::NameThread("reader");  // in the OS the main thread keeps the program's name
    Checker check(plan.stream);
    const ReadOutcome r = ReadUntilEnd(plan, port, f, check);
    f.stop = true;
    writer.join();
    if (staller.joinable()) staller.join();
    modem.SetStall(2, false, false);
    int rc;
    if (r.interrupted) {
        ReportInterrupted(plan, f, check, r);
        rc = 128 + StopSignal();
    } else {
        check.Finish(f.sent.load());
        rc = Report(plan, f, check, r) ? kExitOk : kExitFailure;
    }
    port.Close();
    return rc;
}

// The plan out of the command's own options; a usage error ends the command.
std::optional<int> ReadPlan(const Options& o, Plan* plan) {
    std::string error;
    if (o.Has("bytes") && !ParseBytes(o.Get("bytes"), &plan->bytes, &error)) return UsageError(kName, error);
    plan->flow = o.Get("flow", "none");
    if (plan->flow != "none" && plan->flow != "xonxoff" && plan->flow != "rts" && plan->flow != "dtr" &&
        plan->flow != "all")
        return UsageError(kName, "unknown flow '" + plan->flow + "' (none, xonxoff, rts, dtr, all)");
    plan->stream.avoidXonXoff = plan->flow == "xonxoff" || plan->flow == "all";
    if (!o.GetNumber("seed", 1, 0, UINT64_MAX / 2, &plan->stream.seed, &error) ||
        !o.GetNumber("drain-rate", 0, 0, 1000000000, &plan->drainRate, &error) ||
        !o.GetNumber("burst", 0, 0, 16384, &plan->burst, &error) ||
        !o.GetNumber("burst-ms", 5, 1, 10000, &plan->burstMs, &error) ||
        !o.GetNumber("stall-every", 0, 0, 3600000, &plan->stallEvery, &error) ||
        !o.GetNumber("stall-ms", 20, 1, 60000, &plan->stallMs, &error) ||
        !o.GetNumber("window", 32768, 1, 65000, &plan->window, &error) ||
        !o.GetNumber("reader-pause-ms", 0, 0, 10000, &plan->readerPauseMs, &error) ||
        !o.GetNumber("idle-timeout-s", 30, 1, 3600, &plan->idleTimeoutS, &error) ||
        !o.GetNumber("write-size", 0, 0, 1 << 20, &plan->writeSize, &error) ||
        !o.GetNumber("progress-s", 10, 0, 3600, &plan->progressS, &error))
        return UsageError(kName, error);
    if (plan->drainRate != 0 && plan->drainRate < 256)
        return UsageError(kName, "option '--drain-rate' below 256 B/s would take the modem minutes per ring");
    plan->quiet = o.Has("quiet");
    plan->damage = o.Get("damage");
    if (o.Has("damage") && plan->damage != "lose" && plan->damage != "duplicate" && plan->damage != "swap")
        return UsageError(kName, "unknown damage '" + plan->damage + "' (lose, duplicate, swap)");
    return std::nullopt;
}

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, OptionTable(), argc, argv, &o)) return *done;
    Plan plan;
    TraceRecording trace;
    bool soaked = false;  // else the trace is written by its destructor, as on any early end
    auto configure = [&](SessionConfig& cfg) -> std::optional<int> {
        if (auto rc = ReadPlan(o, &plan)) return rc;
        cfg.channel2 = "loopback";
        CatchStopSignals({SIGINT, SIGTERM});
        return trace.Start(kName, o);
    };
    const int rc = RunInSession(kName, o, configure, [&](Session& session) {
        soaked = true;
        return Soak(plan, session);
    });
    std::string error;
    if (soaked && !trace.Finish(&error)) return Failure(kName, error);
    return rc;
}

CommandRegistrar registrar({kName, "a data-integrity soak through DMR1: over the simulator's loopback", Run});

}  // namespace
}  // namespace dmrhost
