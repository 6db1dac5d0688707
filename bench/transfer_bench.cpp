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
// Single-threaded on purpose: it measures the byte path, not the meeting with a modem.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "dpram/dpram_io.h"
#include "dpram/rdo.h"
#include "dpram/ring.h"
#include "host/host.h"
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

// ---------------------------------------------------------------- transmit
void OursWrite(benchmark::State& st, DWORD channel, DWORD n) {
    const RDO_CHANNEL_INFO& row = g_RdoChannels[channel - 1];
    Fresh(channel);
    const std::vector<BYTE> src = Pattern(n);
    DWORD got = n;
    for (auto _ : st) {
        got = RdoChannelWrite(channel, src.data(), n);
        // The modem takes everything: its tail catches up with the head.
        host::ModemWrite16(Window::Dpram, row.dwTxTail, static_cast<uint16_t>(g_dwTxHead[channel - 1]));
        if (got != n) break;
    }
    if (got != n) st.SkipWithError("RdoChannelWrite stored less than a free ring takes");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
}

// The bytes go where a transfer puts them: the ring is walked byte by byte, so a chunk
// that starts at an odd index first fills the high half of the word whose low half is
// the last byte stored (kept as read), and a last odd byte leaves the high half 0.
void RawWrite(benchmark::State& st, DWORD channel, DWORD n) {
    const RDO_CHANNEL_INFO& row = g_RdoChannels[channel - 1];
    Fresh(channel);
    const std::vector<BYTE> src = Pattern(n);
    uint8_t* const ring = Ring(row.dwTxRing);
    const DWORD len = row.dwTxLen;  // even
    DWORD head = 0;                 // the last byte stored, where a fresh channel starts
    bool room = true;
    for (auto _ : st) {
        // The room the modem left: its tail register, read once.
        const DWORD tail = DpramRead16(row.dwTxTail);
        if (tail >= len || RingFree(head, tail, len) < n) {
            room = false;
            break;
        }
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
    }
    if (!room) st.SkipWithError("the raw store found less room than a free ring has");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
}

// ---------------------------------------------------------------- receive
void OursRead(benchmark::State& st, DWORD channel, DWORD n) {
    const RDO_CHANNEL_INFO& row = g_RdoChannels[channel - 1];
    Fresh(channel);
    std::vector<BYTE> dst(n);
    DWORD got = n;
    for (auto _ : st) {
        // The modem stores one more chunk: its head moves n past the host's tail.
        DWORD head = g_dwRxTail[channel - 1] + n;
        if (head >= row.dwRxLen) head -= row.dwRxLen;
        host::ModemWrite16(Window::Dpram, row.dwRxHead, static_cast<uint16_t>(head));
        got = RdoChannelRead(channel, dst.data(), n);
        benchmark::DoNotOptimize(dst.data());
        if (got != n) break;
    }
    if (got != n) st.SkipWithError("RdoChannelRead took less than was waiting");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
}

void RawRead(benchmark::State& st, DWORD channel, DWORD n) {
    const RDO_CHANNEL_INFO& row = g_RdoChannels[channel - 1];
    Fresh(channel);
    std::vector<BYTE> dst(n);
    const uint8_t* ring = Ring(row.dwRxRing);
    const DWORD len = row.dwRxLen;
    DWORD next = 1;  // next index to load
    bool found = true;
    for (auto _ : st) {
        DWORD head = (next == 0 ? len - 1 : next - 1) + n;
        if (head >= len) head -= len;
        host::ModemWrite16(Window::Dpram, row.dwRxHead, static_cast<uint16_t>(head));
        // What the modem stored: its head register, read once.
        const DWORD seen = DpramRead16(row.dwRxHead);
        const DWORD tail = next == 0 ? len - 1 : next - 1;
        if (seen >= len || RingWaiting(seen, tail, len) < n) {
            found = false;
            break;
        }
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
    }
    if (!found) st.SkipWithError("the raw load found fewer bytes than the modem stored");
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::vector<Row> rows;
    for (DWORD ch = 1; ch <= RDO_CHANNELS; ++ch) {
        const RDO_CHANNEL_INFO& row = g_RdoChannels[ch - 1];
        for (DWORD n : SizesFor(row.dwTxLen - 1)) {
            rows.push_back({ch, n, true});
            benchmark::RegisterBenchmark(Name("RdoChannelWrite", ch, n).c_str(), OursWrite, ch, n);
            benchmark::RegisterBenchmark(Name("RawStore16", ch, n).c_str(), RawWrite, ch, n);
        }
        for (DWORD n : SizesFor(row.dwRxLen - 1)) {
            rows.push_back({ch, n, false});
            benchmark::RegisterBenchmark(Name("RdoChannelRead", ch, n).c_str(), OursRead, ch, n);
            benchmark::RegisterBenchmark(Name("RawLoad8", ch, n).c_str(), RawRead, ch, n);
        }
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
