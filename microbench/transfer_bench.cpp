// Ring transfers of the channel device against raw loops over the same window and ring.
//
// For every channel and every chunk size (1, 2, 255, 641 and the ring's whole capacity,
// where it fits), RdoChannelWrite runs beside a loop of 16-bit atomic stores and
// RdoChannelRead beside a loop of byte loads, both over the same DPRAM ring. The raw
// side does what any transfer must, through the same register accessors: it reads the
// modem's index register once, stores or loads the same bytes at the same ring indices,
// stores its own index register and raises the channel's notification. So the ratio
// shows what the module adds, not what a transfer costs. Each iteration also plays the
// modem's part with one register store (the TX tail catches up with the head, or the RX
// head moves ahead by one chunk), the same for both sides, so the chunks keep walking
// round the ring and cross its wrap as real traffic does. After the runs a table gives
// ns per byte of each and the ratio raw / ours, from the median of the repetitions when
// --benchmark_repetitions asks for several.
//
// With --paired the two sides of a row instead run in alternating short blocks, and the
// table takes the median of the pairs' ratios (see RunPaired), which a shared machine's
// load shifts move far less than separate runs of each.
//
// Single-threaded on purpose: it measures the byte path, not the meeting with a modem.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "dpram/dpram_io.h"
#include "dpram/rdo.h"
#include "dpram/ring.h"
#include "host/board.h"
#include "sim/board.h"

namespace {

using host::Window;

constexpr DWORD kChunkSizes[] = {1, 2, 255, 641};

uint8_t* Ring(DWORD offset) { return host::WindowBase(Window::Dpram) + offset; }

std::vector<BYTE> Pattern(DWORD n) {
    std::vector<BYTE> v(n);
    for (DWORD i = 0; i < n; ++i) v[i] = static_cast<BYTE>(i * 7 + 1);
    return v;
}

// What a transfer does after its bytes: the index register, then the notification.
void Publish(const RDO_CHANNEL_INFO& row, DWORD indexRegister, DWORD index) {
    DpramWrite16(indexRegister, static_cast<USHORT>(index));
    RdoRaiseNotification(&row);
}

void Fresh(DWORD channel) {
    sim::ResetBoard();
    g_dwTxHead[channel - 1] = 0;
    g_dwRxTail[channel - 1] = 0;
}

// Each side of a row steps one transfer at a time (plus the modem's part), so the same
// code serves the Google Benchmark runs and the paired mode below. Resume() puts the
// modem's register where this side left it, for when the other side ran in between.

// What every side knows: its channel's row and the chunk size.
struct Side {
    DWORD channel, n;
    const RDO_CHANNEL_INFO& row;
    Side(DWORD ch, DWORD bytes) : channel(ch), n(bytes), row(g_RdoChannels[ch - 1]) {}
};

// ---------------------------------------------------------------- transmit
struct OursWriter : Side {
    std::vector<BYTE> src;
    OursWriter(DWORD ch, DWORD bytes) : Side(ch, bytes), src(Pattern(bytes)) {}
    void Resume() { host::ModemWrite16(Window::Dpram, row.dwTxTail, static_cast<uint16_t>(g_dwTxHead[channel - 1])); }
    bool Step() {
        const DWORD got = RdoChannelWrite(channel, src.data(), n);
        // The modem takes everything: its tail catches up with the head.
        host::ModemWrite16(Window::Dpram, row.dwTxTail, static_cast<uint16_t>(g_dwTxHead[channel - 1]));
        return got == n;
    }
    static constexpr const char* kError = "RdoChannelWrite stored less than a free ring takes";
};

// The bytes go where a transfer puts them: the ring is walked byte by byte, so a chunk
// that starts at an odd index first fills the high half of the word whose low half is
// the last byte stored (kept as read), and a last odd byte leaves the high half 0.
struct RawWriter : Side {
    std::vector<BYTE> src;
    uint8_t* const ring;
    const DWORD len;  // even
    DWORD head = 0;   // the last byte stored, where a fresh channel starts
    RawWriter(DWORD ch, DWORD bytes)
        : Side(ch, bytes), src(Pattern(bytes)), ring(Ring(row.dwTxRing)), len(row.dwTxLen) {}
    void Resume() { host::ModemWrite16(Window::Dpram, row.dwTxTail, static_cast<uint16_t>(head)); }
    bool Step() {
        // The room the modem left: its tail register, read once.
        const DWORD tail = DpramRead16(row.dwTxTail);
        if (tail >= len || RingFree(head, tail, len) < n) return false;
        const BYTE* s = src.data();
        DWORD left = n;
        DWORD next = head + 1 == len ? 0 : head + 1;
        if (next & 1) {
            auto* w = reinterpret_cast<uint16_t*>(ring + next - 1);
            const uint16_t low = __atomic_load_n(w, __ATOMIC_ACQUIRE) & 0x00FF;
            __atomic_store_n(w, static_cast<uint16_t>(low | (s[0] << 8)), __ATOMIC_RELEASE);
            ++s;
            --left;
            next = next + 1 == len ? 0 : next + 1;
        }
        while (left >= 2) {
            const DWORD run = std::min(left / 2, (len - next) / 2);
            auto* d = reinterpret_cast<uint16_t*>(ring + next);
#pragma GCC unroll 4
            for (uint16_t* const end = d + run; d != end; ++d, s += 2)
                __atomic_store_n(d, static_cast<uint16_t>(s[0] | (s[1] << 8)), __ATOMIC_RELEASE);
            left -= 2 * run;
            next += 2 * run;
            if (next == len) next = 0;
        }
        if (left == 1) {
            __atomic_store_n(reinterpret_cast<uint16_t*>(ring + next), static_cast<uint16_t>(s[0]), __ATOMIC_RELEASE);
            next += 1;
        }
        head = next == 0 ? len - 1 : next - 1;
        Publish(row, row.dwTxHead, head);
        host::ModemWrite16(Window::Dpram, row.dwTxTail, static_cast<uint16_t>(head));
        return true;
    }
    static constexpr const char* kError = "the raw store found less room than a free ring has";
};

// ---------------------------------------------------------------- receive
struct OursReader : Side {
    std::vector<BYTE> dst;
    OursReader(DWORD ch, DWORD bytes) : Side(ch, bytes), dst(bytes) {}
    void Resume() {}  // every step stores the modem's head afresh
    bool Step() {
        // The modem stores one more chunk: its head moves n past the host's tail.
        DWORD head = g_dwRxTail[channel - 1] + n;
        if (head >= row.dwRxLen) head -= row.dwRxLen;
        host::ModemWrite16(Window::Dpram, row.dwRxHead, static_cast<uint16_t>(head));
        const DWORD got = RdoChannelRead(channel, dst.data(), n);
        benchmark::DoNotOptimize(dst.data());
        return got == n;
    }
    static constexpr const char* kError = "RdoChannelRead took less than was waiting";
};

struct RawReader : Side {
    std::vector<BYTE> dst;
    const uint8_t* const ring;
    const DWORD len;
    DWORD next = 1;  // next index to load
    RawReader(DWORD ch, DWORD bytes) : Side(ch, bytes), dst(bytes), ring(Ring(row.dwRxRing)), len(row.dwRxLen) {}
    void Resume() {}
    bool Step() {
        DWORD head = (next == 0 ? len - 1 : next - 1) + n;
        if (head >= len) head -= len;
        host::ModemWrite16(Window::Dpram, row.dwRxHead, static_cast<uint16_t>(head));
        // What the modem stored: its head register, read once.
        const DWORD seen = DpramRead16(row.dwRxHead);
        const DWORD tail = next == 0 ? len - 1 : next - 1;
        if (seen >= len || RingWaiting(seen, tail, len) < n) return false;
        BYTE* d = dst.data();
        DWORD left = n;
        while (left != 0) {
            const DWORD run = std::min(left, len - next);
            const uint8_t* p = ring + next;
#pragma GCC unroll 4
            for (BYTE* const end = d + run; d != end; ++d, ++p) *d = __atomic_load_n(p, __ATOMIC_ACQUIRE);
            left -= run;
            next += run;
            if (next == len) next = 0;
        }
        Publish(row, row.dwRxTail, next == 0 ? len - 1 : next - 1);
        benchmark::DoNotOptimize(dst.data());
        return true;
    }
    static constexpr const char* kError = "the raw load found fewer bytes than the modem stored";
};

template <typename S>
void Run(benchmark::State& st, DWORD channel, DWORD n) {
    Fresh(channel);
    S side(channel, n);
    bool ok = true;
    for (auto _ : st) {
        if (!(ok = side.Step())) break;
    }
    if (!ok) st.SkipWithError(S::kError);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
}

// ---------------------------------------------------------------- the table
struct Row {
    DWORD channel, size;
    bool write;
};

std::string Name(const char* what, DWORD channel, DWORD size) {
    return std::string(what) + "/ch" + std::to_string(channel) + "/" + std::to_string(size);
}

std::vector<DWORD> SizesFor(DWORD capacity) {
    std::vector<DWORD> sizes;
    for (DWORD s : kChunkSizes)
        if (s <= capacity) sizes.push_back(s);
    if (std::find(sizes.begin(), sizes.end(), capacity) == sizes.end()) sizes.push_back(capacity);
    return sizes;
}

// Keeps the console output and remembers each benchmark's time per iteration: the
// median aggregate when there were repetitions, else the median of the runs seen (with
// --benchmark_report_aggregates_only the single runs never reach a reporter).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // CPU time, so a preempted run does not count its wait.
            if (r.run_type == Run::RT_Iteration)
                runs_[r.run_name.str()].push_back(r.GetAdjustedCPUTime());
            else if (r.aggregate_name == "median")
                medians_[r.run_name.str()] = r.GetAdjustedCPUTime();
        }
    }
    // ns per iteration of the benchmark called name; false when it did not run.
    bool NsPerIteration(const std::string& name, double* ns) const {
        if (auto m = medians_.find(name); m != medians_.end()) {
            *ns = m->second;
            return true;
        }
        auto r = runs_.find(name);
        if (r == runs_.end() || r->second.empty()) return false;
        std::vector<double> v = r->second;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        *ns = v[v.size() / 2];
        return true;
    }

private:
    std::map<std::string, std::vector<double>> runs_;
    std::map<std::string, double> medians_;
};

// ---------------------------------------------------------------- paired mode
// Ours and raw in alternating blocks of about 50 us each on one thread, the order
// swapped every block, each block timed by one clock: the ratio of each pair of blocks
// saw the same load on a shared machine, and the median of the ratios leaves out the
// pairs a preemption or another process's burst fell into.
double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

template <typename S>
double BlockNs(S& side, long iterations) {
    side.Resume();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i)
        if (!side.Step()) return -1;
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(iterations);
}

struct PairedResult {
    double oursNs, rawNs, ratio;
};

template <typename Ours, typename Raw>
bool Paired(DWORD channel, DWORD n, int blocks, PairedResult* out) {
    Fresh(channel);
    Ours ours(channel, n);
    Raw raw(channel, n);
    const double probe = BlockNs(ours, 256);  // also warms both paths' code and ring
    if (probe <= 0 || BlockNs(raw, 256) <= 0) return false;
    const long iterations = std::clamp(static_cast<long>(50000.0 / probe), 16L, 1000000L);
    std::vector<double> o, r, q;
    for (int b = 0; b < blocks; ++b) {
        double to, tr;
        if (b & 1) {
            tr = BlockNs(raw, iterations);
            to = BlockNs(ours, iterations);
        } else {
            to = BlockNs(ours, iterations);
            tr = BlockNs(raw, iterations);
        }
        if (to <= 0 || tr <= 0) return false;
        o.push_back(to);
        r.push_back(tr);
        q.push_back(tr / to);
    }
    *out = {Median(o), Median(r), Median(q)};
    return true;
}

int RunPaired(const std::vector<Row>& rows, int blocks) {
    std::printf("%-16s %3s %6s %12s %12s %10s   (median of %d block pairs)\n", "transfer", "ch", "bytes", "raw ns/B",
                "ours ns/B", "raw/ours", blocks);
    int failed = 0;
    for (const Row& r : rows) {
        PairedResult res{};
        const bool ok = r.write ? Paired<OursWriter, RawWriter>(r.channel, r.size, blocks, &res)
                                : Paired<OursReader, RawReader>(r.channel, r.size, blocks, &res);
        const char* ours = r.write ? "RdoChannelWrite" : "RdoChannelRead";
        if (!ok) {
            std::printf("%-16s %3u %6u   error: %s\n", ours, r.channel, r.size,
                        r.write ? "a write stored less than a free ring takes" : "a read took less than was waiting");
            ++failed;
            continue;
        }
        std::printf("%-16s %3u %6u %12.3f %12.3f %10.2f\n", ours, r.channel, r.size, res.rawNs / r.size,
                    res.oursNs / r.size, res.ratio);
    }
    return failed == 0 ? 0 : 1;
}

// Takes this program's own options out of argv before Google Benchmark reads the rest.
// Returns false on a bad value.
bool TakeOwnOptions(int* argc, char** argv, bool* paired, int* blocks, bool* help) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string a = argv[i];
        if (a == "--paired") {
            *paired = true;
        } else if (a.rfind("--paired-blocks=", 0) == 0) {
            char* end = nullptr;
            const long v = std::strtol(a.c_str() + 16, &end, 10);
            if (end == a.c_str() + 16 || *end != '\0' || v < 1 || v > 100000) {
                std::fprintf(stderr, "bench_transfers: --paired-blocks wants a count from 1 to 100000, not '%s'\n",
                             a.c_str() + 16);
                return false;
            }
            *blocks = static_cast<int>(v);
            *paired = true;
        } else {
            if (a == "--help" || a == "-h") *help = true;
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool paired = false, help = false;
    int blocks = 201;
    if (!TakeOwnOptions(&argc, argv, &paired, &blocks, &help)) return 2;
    if (help) {
        std::printf(
            "bench_transfers: ring transfers of every channel against raw loops over the same ring.\n"
            "  (default)               Google Benchmark runs, then a table of ns per byte and raw/ours\n"
            "                          (the medians when --benchmark_repetitions asks for several)\n"
            "  --paired                instead: ours and raw in alternating blocks of about 50 us,\n"
            "                          the table from the medians of the block pairs (steadier on a\n"
            "                          shared machine; --benchmark_filter still picks the rows)\n"
            "  --paired-blocks=N       block pairs per row (default 201; implies --paired)\n\n");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::vector<Row> rows;
    for (DWORD ch = 1; ch <= RDO_CHANNELS; ++ch) {
        const RDO_CHANNEL_INFO& row = g_RdoChannels[ch - 1];
        for (DWORD n : SizesFor(row.dwTxLen - 1)) {
            rows.push_back({ch, n, true});
            benchmark::RegisterBenchmark(Name("RdoChannelWrite", ch, n).c_str(), Run<OursWriter>, ch, n);
            benchmark::RegisterBenchmark(Name("RawStore16", ch, n).c_str(), Run<RawWriter>, ch, n);
        }
        for (DWORD n : SizesFor(row.dwRxLen - 1)) {
            rows.push_back({ch, n, false});
            benchmark::RegisterBenchmark(Name("RdoChannelRead", ch, n).c_str(), Run<OursReader>, ch, n);
            benchmark::RegisterBenchmark(Name("RawLoad8", ch, n).c_str(), Run<RawReader>, ch, n);
        }
    }

    if (paired) {
        // The rows whose ours or raw benchmark the filter names, as Google Benchmark would pick them.
        const std::string filter = benchmark::GetBenchmarkFilter();
        std::vector<Row> picked;
        const std::regex re(filter.empty() || filter == "all" ? "." : filter);
        for (const Row& r : rows) {
            const std::string ours = Name(r.write ? "RdoChannelWrite" : "RdoChannelRead", r.channel, r.size);
            const std::string raw = Name(r.write ? "RawStore16" : "RawLoad8", r.channel, r.size);
            if (std::regex_search(ours, re) || std::regex_search(raw, re)) picked.push_back(r);
        }
        const int rc = RunPaired(picked, blocks);
        benchmark::Shutdown();
        return rc;
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-16s %3s %6s %12s %12s %10s\n", "transfer", "ch", "bytes", "raw ns/B", "ours ns/B", "raw/ours");
    for (const Row& r : rows) {
        const char* ours = r.write ? "RdoChannelWrite" : "RdoChannelRead";
        const char* raw = r.write ? "RawStore16" : "RawLoad8";
        double o, w;
        if (!reporter.NsPerIteration(Name(ours, r.channel, r.size), &o) ||
            !reporter.NsPerIteration(Name(raw, r.channel, r.size), &w))
            continue;  // filtered out
        std::printf("%-16s %3u %6u %12.3f %12.3f %10.2f\n", ours, r.channel, r.size, w / r.size, o / r.size,
                    o > 0 ? w / o : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
