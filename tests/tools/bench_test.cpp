// 'dmrhost bench': one quick run to the end, its bytes checked and every figure printed.
// No timing is asserted: a benchmark's figures depend on the machine; what must hold
// is that it finishes, moved every byte unchanged, and allocated nothing in the
// steady state.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dmrhost_process.h"
#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/json_reader.h"
#include "tests/support/trace_reader.h"

namespace {

using testjson::Json;
using testjson::JsonArray;
using testjson::JsonObject;
using testjson::JsonParser;

// Every leaf as "path = value", so the run's figures end up in the test log.
void PrintLeaves(const Json& j, const std::string& path, int* count) {
    if (const JsonObject* o = j.Object()) {
        for (const auto& [k, v] : *o) PrintLeaves(v, path.empty() ? k : path + "." + k, count);
    } else if (const JsonArray* a = j.Array()) {
        for (size_t i = 0; i < a->size(); ++i) PrintLeaves((*a)[i], path + "[" + std::to_string(i) + "]", count);
    } else {
        std::string text = j.IsNumber()                               ? std::to_string(j.Number())
                           : j.IsBool()                               ? (j.Bool() ? "true" : "false")
                           : std::holds_alternative<std::string>(j.v) ? "\"" + j.String() + "\""
                                                                      : "null";
        std::printf("  %s = %s\n", path.c_str(), text.c_str());
        ++*count;
    }
}

// The few-CPU rows: for each CPU count, where its figures came from ("" for not run).
void CheckFewCpus(const Json& j, const std::vector<std::pair<int, std::string>>& want) {
    const JsonArray* rows = j["few_cpus"].Array();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Json& f = (*rows)[i];
        SCOPED_TRACE("on " + std::to_string(want[i].first) + " CPUs");
        EXPECT_EQ(f["cpus"].Number(), want[i].first);
        const bool measured = !want[i].second.empty();
        EXPECT_EQ(f["measured"].Bool(), measured);
        if (!measured) {
            EXPECT_NE(f["note"].String().find("--cpus " + std::to_string(want[i].first)), std::string::npos)
                << f["note"].String();
            continue;
        }
        EXPECT_EQ(f["source"].String(), want[i].second);
        EXPECT_EQ(f["cpus_seen"].Number(), want[i].first) << "the run really ran on that many";
        EXPECT_TRUE(f["verified"].Bool());
        EXPECT_GT(f["ratio_round_trip"].Number(), 0);
        for (const char* k : {"ratio_mb_per_s", "ratio_host_cpu_per_mib"}) {
            ASSERT_NE(f[k].Array(), nullptr) << k;
            ASSERT_EQ(f[k].Array()->size(), 3u) << k;
            for (const Json& v : *f[k].Array()) EXPECT_GT(v.Number(), 0) << k;
        }
    }
}

// Every goal has a name and a target; a measured one its figure and verdict, one not
// measured no figure, no verdict of met, and a note.
void CheckGoals(const Json& j) {
    const JsonArray* goals = j["goals"].Array();
    ASSERT_NE(goals, nullptr);
    for (const Json& g : *goals) {
        SCOPED_TRACE(g["name"].String());
        EXPECT_FALSE(g["name"].String().empty());
        EXPECT_FALSE(g["target"].String().empty());
        EXPECT_TRUE(g["met"].IsBool());
        if (g["value"].IsNumber()) continue;
        EXPECT_FALSE(g["met"].Bool());
        EXPECT_FALSE(g["note"].String().empty());
    }
}

constexpr double kQuickBytes = 4.0 * 1024 * 1024;  // per stream with --quick
constexpr double kQuickRounds = 2000;

// The separate-process column: the modem child's workloads moved every byte unchanged,
// the board's doorbells were counted (a ring is a post whose peer slept), nothing was
// allocated, and each ratio is against this run's in-process figure.
void CheckSeparate(const Json& j, double rounds, double bytes) {
    const Json& s = j["separate_process"];
    ASSERT_TRUE(s["measured"].Bool()) << s["note"].String();
    EXPECT_EQ(s["round_trip"]["rounds"].Number(), rounds);
    EXPECT_EQ(s["round_trip"]["mismatches"].Number(), 0);
    EXPECT_GT(s["round_trip"]["median_us"].Number(), 0);
    EXPECT_NEAR(s["round_trip_to_in_process"].Number(),
                s["round_trip"]["median_us"].Number() / j["round_trip"]["ours"]["median_us"].Number(), 1e-3);
    const JsonArray* streams = s["throughput"].Array();
    ASSERT_NE(streams, nullptr);
    ASSERT_EQ(streams->size(), 3u);
    const double sizes[] = {255, 4096, 65535};
    for (size_t i = 0; i < streams->size(); ++i) {
        const Json& x = (*streams)[i];
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(x["write_size"].Number(), sizes[i]);
        const Json& st = x["stream"];
        EXPECT_EQ(st["bytes"].Number(), bytes);
        EXPECT_EQ(st["verified_bytes"].Number(), bytes);
        EXPECT_EQ(st["mismatches"].Number(), 0);
        EXPECT_TRUE(st["complete"].Bool());
        EXPECT_EQ(st["allocations"].Number(), 0) << "no heap allocation on the data path";
        EXPECT_GT(st["host_cpu_s_per_mib"].Number(), 0);
        EXPECT_NEAR(x["mb_per_s_to_in_process"].Number(),
                    st["mb_per_s"].Number() / (*j["throughput"].Array())[i]["ours"]["mb_per_s"].Number(), 1e-3);
        const Json& b = x["doorbells_per_mib"];
        for (const char* side : {"notify", "interrupt"}) {
            const double posts = b[std::string(side) + "_posts"].Number(),
                         rings = b[std::string(side) + "_rings"].Number();
            EXPECT_GT(posts, 0) << side << ": every MiB needs the peer told";
            EXPECT_GE(rings, 0) << side;
            EXPECT_LE(rings, posts) << side << ": a ring only for a post whose peer slept";
        }
    }
    for (const char* c : {"one", "six"}) {
        EXPECT_TRUE(s["channels"][c]["complete"].Bool()) << c;
        EXPECT_EQ(s["channels"][c]["mismatches"].Number(), 0) << c;
        EXPECT_GT(s["channels"][c]["verified_bytes"].Number(), 0) << c;
    }
    EXPECT_EQ(s["allocations"]["data_path"].Number(), 0);
    EXPECT_NEAR(s["allocations"]["mib"].Number(), 3 * bytes / (1024 * 1024), 1e-6);
}

// The bytes the separate-process column verified, so the run's total can be checked.
double SeparateVerified(const Json& j) {
    const Json& s = j["separate_process"];
    double n = s["channels"]["one"]["verified_bytes"].Number() + s["channels"]["six"]["verified_bytes"].Number();
    for (const Json& x : *s["throughput"].Array()) n += x["stream"]["verified_bytes"].Number();
    return n;
}

// ---------------------------------------------------------------- the run
class BenchQuick : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new proc::ScratchDir;
        result_ =
            new proc::Result(proc::Run({"bench", "--quick", "--json"}, dir_->path(), {}, std::chrono::seconds(280)));
        json_ = new Json;
        JsonParser parser(result_->out);
        parsed_ = parser.Parse(json_);
        if (!parsed_) std::printf("JSON does not parse near byte %zu:\n%s\n", parser.Where(), result_->out.c_str());
    }
    static void TearDownTestSuite() {
        delete json_;
        delete result_;
        delete dir_;
    }
    static const Json& J() { return *json_; }

    static proc::ScratchDir* dir_;
    static proc::Result* result_;
    static Json* json_;
    static bool parsed_;
};
proc::ScratchDir* BenchQuick::dir_ = nullptr;
proc::Result* BenchQuick::result_ = nullptr;
Json* BenchQuick::json_ = nullptr;
bool BenchQuick::parsed_ = false;

// One test, so the bench runs once per CTest case; the checks are grouped inside.
TEST_F(BenchQuick, CompletesMovesEveryByteUnchangedAndReportsEveryFigure) {
    ASSERT_EQ(result_->exitCode, 0) << "(-1: killed after 280 s)\nstderr:\n"
                                    << result_->err << "\nstdout:\n"
                                    << result_->out;
    ASSERT_TRUE(parsed_);
    int leaves = 0;
    std::printf("dmrhost bench --quick --json:\n");
    PrintLeaves(J(), "", &leaves);
    EXPECT_GT(leaves, 60) << "every figure is reported";

    // Machine and mode.
    EXPECT_TRUE(J()["quick"].Bool());
    EXPECT_FALSE(J()["traced"].Bool());
    EXPECT_GE(J()["machine"]["cpus"].Number(), 1);
    ASSERT_NE(J()["machine"]["bench_cpu_list"].Array(), nullptr);
    EXPECT_EQ(J()["machine"]["bench_cpus"].Number(), J()["machine"]["bench_cpu_list"].Array()->size());
    EXPECT_GE(J()["machine"]["bench_cpus"].Number(), 1);
    EXPECT_FALSE(J()["machine"]["kernel"].String().empty());

    // Round trips: every byte came back, and the percentiles are ordered.
    for (const char* side : {"ours", "pty"}) {
        SCOPED_TRACE(side);
        const Json& rt = J()["round_trip"][side];
        EXPECT_EQ(rt["rounds"].Number(), kQuickRounds);
        EXPECT_EQ(rt["mismatches"].Number(), 0);
        EXPECT_GT(rt["median_us"].Number(), 0);
        EXPECT_GE(rt["p99_us"].Number(), rt["median_us"].Number());
    }
    EXPECT_GT(J()["round_trip"]["ratio_median"].Number(), 0);
    // Sleeps per round, counted for DMR1: only, one per wait that went to sleep however
    // long the machine kept the thread off the CPU, so bounded by what ends a sleep.
    // The reader makes at most two reads a round; each read sleeps at most twice: once
    // woken by the late signal of the byte the previous read already took, once by its
    // own byte (or its timeout). The dispatch thread sleeps only until an interrupt,
    // the modem raises one per pass that moves bytes, and a round's byte moves in at
    // most two passes (taken, echoed back).
    const std::pair<const char*, double> sleepBounds[] = {{"reader_sleeps_per_round", 4.0},
                                                          {"dispatch_sleeps_per_round", 2.0}};
    for (const auto& [who, most] : sleepBounds) {
        SCOPED_TRACE(who);
        const Json& x = J()["round_trip"]["ours"][who];
        ASSERT_TRUE(x.IsNumber());
        EXPECT_GE(x.Number(), 0);
        EXPECT_LE(x.Number(), most);
        EXPECT_FALSE(J()["round_trip"]["pty"][who].IsNumber()) << "the pty has no such threads";
    }

    // Streams: three write sizes, each side moved every byte unchanged.
    const JsonArray* streams = J()["throughput"].Array();
    ASSERT_NE(streams, nullptr);
    ASSERT_EQ(streams->size(), 3u);
    const double sizes[] = {255, 4096, 65535};
    for (size_t i = 0; i < streams->size(); ++i) {
        const Json& s = (*streams)[i];
        EXPECT_EQ(s["write_size"].Number(), sizes[i]);
        for (const char* side : {"ours", "pty"}) {
            SCOPED_TRACE(std::string(side) + " " + std::to_string(static_cast<int>(sizes[i])));
            const Json& x = s[side];
            EXPECT_EQ(x["bytes"].Number(), kQuickBytes);
            EXPECT_EQ(x["mismatches"].Number(), 0) << "no byte ever comes back wrong";
            // Streams that keep at most 32 KiB in flight cannot overrun the port's 64 KiB
            // receive ring: every byte comes back. Larger writes can meet a reader that
            // a loaded machine did not schedule for a whole ring; then the port drops
            // bytes by design (no flow control), and the bench says so.
            // No write is larger than the port's buffer holds, so none may overrun it.
            EXPECT_FALSE(x["overrun_possible"].Bool());
            EXPECT_EQ(x["discarded_bytes"].Number(), 0);
            if (!x["overrun_possible"].Bool() || std::string(side) == "pty") {
                EXPECT_TRUE(x["complete"].Bool());
                EXPECT_EQ(x["verified_bytes"].Number(), kQuickBytes);
            } else if (!x["complete"].Bool()) {
                std::printf("note: the %d-byte stream through DMR1: overran its reader (%.0f of %.0f bytes back)\n",
                            static_cast<int>(sizes[i]), x["verified_bytes"].Number(), kQuickBytes);
                EXPECT_GT(x["verified_bytes"].Number(), 0);
            }
            EXPECT_GT(x["mb_per_s"].Number(), 0);
            EXPECT_GT(x["cpu_s_per_mib"].Number(), 0);
            EXPECT_GE(x["writer_switches_per_mib"].Number(), 0);
            // The fair figure: the process less the far end, plus the kernel's workers.
            const double far = x["far_side_cpu_s_per_mib"].Number(),
                         workers = x["kernel_workers_cpu_s_per_mib"].Number();
            EXPECT_GT(far, 0) << "the far end's threads were found";
            EXPECT_GE(workers, 0);
            EXPECT_LE(workers, x["kernel_workers_raw_cpu_s_per_mib"].Number() + 1e-9) << "less the background";
            EXPECT_NEAR(x["host_cpu_s_per_mib"].Number(), x["cpu_s_per_mib"].Number() - far + workers,
                        1e-4 * x["cpu_s_per_mib"].Number() + 1e-6);
            // Each thread's part is its own: together no more than the process (plus the
            // few microseconds between the samples).
            const Json& th = x["threads_cpu_s_per_mib"];
            const std::vector<const char*> names =
                std::string(side) == "ours" ? std::vector<const char*>{"writer", "reader", "dispatch", "simulator"}
                                            : std::vector<const char*>{"writer", "reader", "echo"};
            double sum = 0;
            for (const char* n : names) {
                EXPECT_GT(th[n].Number(), 0) << n;
                sum += th[n].Number();
            }
            EXPECT_LE(sum, x["cpu_s_per_mib"].Number() * 1.02 + 0.001);
            EXPECT_EQ(th[std::string(side) == "ours" ? "simulator" : "echo"].Number(), far);
        }
        EXPECT_GT(s["ratio_host_cpu_per_mib"].Number(), 0);
        const Json& ours = s["ours"];
        for (const char* k :
             {"dispatch_wakeups_per_mib", "dispatch_waits_per_mib", "writer_wakeups_per_mib", "writer_waits_per_mib"}) {
            EXPECT_TRUE(ours[k].IsNumber()) << k;
            EXPECT_GE(ours[k].Number(), 0) << k;
        }
        EXPECT_LE(ours["dispatch_wakeups_per_mib"].Number(), ours["dispatch_waits_per_mib"].Number())
            << "a wake-up is a wait that slept";
        EXPECT_LE(ours["writer_wakeups_per_mib"].Number(), ours["writer_waits_per_mib"].Number());
        EXPECT_GT(ours["dispatch_waits_per_mib"].Number(), 0) << "the dispatch thread was found and counted";
        EXPECT_EQ(ours["allocations"].Number(), 0) << "no heap allocation on the data paths";
        EXPECT_GT(s["ratio_mb_per_s"].Number(), 0);
    }

    // Channels: one alone and six at once, every byte back unchanged.
    const Json& one = J()["channels"]["one"];
    const Json& six = J()["channels"]["six"];
    EXPECT_TRUE(one["complete"].Bool());
    EXPECT_TRUE(six["complete"].Bool());
    EXPECT_EQ(one["mismatches"].Number(), 0);
    EXPECT_EQ(six["mismatches"].Number(), 0);
    ASSERT_NE(six["verified_per_channel"].Array(), nullptr);
    ASSERT_EQ(six["verified_per_channel"].Array()->size(), 6u);
    double sum = 0;
    for (const Json& n : *six["verified_per_channel"].Array()) {
        EXPECT_GT(n.Number(), 0) << "every channel carried traffic";
        sum += n.Number();
    }
    EXPECT_EQ(sum, six["verified_bytes"].Number());
    EXPECT_GT(one["verified_bytes"].Number(), 0);

    // Steady state: no allocation; the summary agrees with the parts.
    EXPECT_EQ(J()["allocations"]["steady_state"].Number(), 0);
    double oursBytes = 0, allStreams = 0;
    for (const Json& s : *streams) {
        oursBytes += s["ours"]["verified_bytes"].Number();
        allStreams += s["ours"]["verified_bytes"].Number() + s["pty"]["verified_bytes"].Number();
    }
    EXPECT_NEAR(J()["allocations"]["mib"].Number(), oursBytes / (1024 * 1024), 1e-6) << "per MiB of our streams";
    EXPECT_TRUE(J()["verified"]["ok"].Bool());
    EXPECT_EQ(J()["verified"]["mismatches"].Number(), 0);
    EXPECT_EQ(J()["verified"]["missing"].Number(), 6 * kQuickBytes - allStreams);
    CheckSeparate(J(), kQuickRounds, kQuickBytes);
    double moved = one["verified_bytes"].Number() + six["verified_bytes"].Number() + allStreams + SeparateVerified(J());
    EXPECT_EQ(J()["verified"]["bytes"].Number(), moved);

    // Idle: the dispatch thread and the simulator's threads, each found and sampled.
    const JsonArray* idle = J()["idle"]["threads"].Array();
    ASSERT_NE(idle, nullptr);
    std::map<std::string, int> kinds;
    std::set<double> tids;
    for (const Json& t : *idle) {
        ++kinds[t["name"].String()];
        EXPECT_TRUE(t["found"].Bool()) << t["name"].String();
        EXPECT_GT(t["tid"].Number(), 0);
        tids.insert(t["tid"].Number());
        EXPECT_GE(t["wakeups_per_s"].Number(), 0);
        EXPECT_GE(t["cpu_percent"].Number(), 0);
    }
    EXPECT_GE(J()["idle"]["kernel_workers_cpu_s_per_s"].Number(), 0);
    EXPECT_EQ(kinds["dispatch"], 1);
    EXPECT_GE(kinds["simulator"], 1);
    EXPECT_EQ(tids.size(), idle->size()) << "one thread each";

    // Few CPUs: a quick run leaves the rows to child runs it was not asked for, and says
    // how; on two usable CPUs (a pinned run) the 2-CPU row is this run's own.
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    const int cpus = CPU_COUNT(&mine);
    EXPECT_EQ(J()["machine"]["bench_cpus"].Number(), cpus) << "the bench runs on the CPUs it was given";
    if (cpus == 1) GTEST_SKIP() << "the few-CPU rows of a 1-CPU run are not checked here";
    CheckFewCpus(J(), {{1, ""}, {2, cpus == 2 ? "this run" : ""}});

    // Goals: each is reported with its figure and verdict, or with how to get it.
    const JsonArray* goals = J()["goals"].Array();
    ASSERT_NE(goals, nullptr);
    EXPECT_EQ(goals->size(), 24u);
    CheckGoals(J());
    int unmeasured = 0;
    for (const Json& g : *goals) unmeasured += !g["value"].IsNumber();
    // The separate process's throughput goals hold on many CPUs only.
    EXPECT_EQ(unmeasured, (cpus == 2 ? 4 : 8) + (cpus < 4 ? 3 : 0)) << "only the few-CPU rows not run";
}

// The CPUs this process may use (a pinned run has fewer than the machine).
int AllowedCpus() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    return CPU_COUNT(&mine);
}

// The last CPU this process may use: the far side's in the runs below.
int LastAllowedCpu() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) last = c;
    return last;
}

// ---------------------------------------------------------------- few CPUs, timeline
// On 2 CPUs with the 1-CPU row from a child process, small sizes, and a timeline: the
// row of this run and the child's both report the CPUs they ran on, and the timeline
// holds each side's threads.
TEST(BenchFewCpus, RowsFromThisRunAndAChildPinnedToOneCpuAndATimeline) {
    if (AllowedCpus() < 3) GTEST_SKIP() << "needs 3 usable CPUs: 2 for the host, 1 for the far side";
    proc::ScratchDir dir;
    const int far = LastAllowedCpu();
    const proc::Result r = proc::Run(
        {"bench", "--quick", "--json", "--cpus", "2", "--far-cpu", std::to_string(far), "--few-cpus", "--rounds", "300",
         "--mib", "1", "--channel-ms", "50", "--trace", dir.File("t.json"), "--trace-events", "4096"},
        dir.path(), {}, std::chrono::seconds(110));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json j;
    JsonParser parser(r.out);
    ASSERT_TRUE(parser.Parse(&j)) << r.out;
    EXPECT_EQ(j["machine"]["bench_cpus"].Number(), 2);
    for (const Json& c : *j["machine"]["bench_cpu_list"].Array()) EXPECT_NE(c.Number(), far) << "the far side's own";
    EXPECT_EQ(j["far_cpu"].Number(), far);
    EXPECT_TRUE(j["traced"].Bool());
    CheckFewCpus(j, {{1, "child process"}, {2, "this run"}});
    for (const Json& f : *j["few_cpus"].Array()) EXPECT_EQ(f["far_cpu"].Number(), far) << "the child keeps it too";
    CheckGoals(j);
    // Measured, all but two that this kind of run leaves out and says why: the network
    // rows in a pinned run, the hop pass beside the user's own timeline.
    // and the separate process's throughput on fewer than 4 CPUs.
    const std::map<std::string, std::string> leftOut = {
        {"serve / fair ser2net, same client", "--cpus"},
        {"turn / floor (three hand-offs + work)", "--trace"},
        {"separate process: 255 B MB/s / in-process", "fewer than 4 CPUs"},
        {"separate process: 4096 B MB/s / in-process", "fewer than 4 CPUs"},
        {"separate process: 65535 B MB/s / in-process", "fewer than 4 CPUs"}};
    for (const Json& g : *j["goals"].Array()) {
        const auto it = leftOut.find(g["name"].String());
        if (it == leftOut.end()) {
            EXPECT_TRUE(g["value"].IsNumber()) << g["name"].String();
            continue;
        }
        EXPECT_FALSE(g["value"].IsNumber()) << g["name"].String();
        EXPECT_NE(g["note"].String().find(it->second), std::string::npos) << g["note"].String();
    }
    EXPECT_TRUE(j["floor"]["measured"].Bool()) << "two host CPUs: the floor is measured on them";
    CheckSeparate(j, 300, 1024 * 1024);
    ASSERT_NE(j["separate_process"]["modem_cpus"].Array(), nullptr);
    ASSERT_EQ(j["separate_process"]["modem_cpus"].Array()->size(), 1u);
    EXPECT_EQ((*j["separate_process"]["modem_cpus"].Array())[0].Number(), far) << "the modem child on the far CPU";
    const auto logs = dir.DefaultLogs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.ends_with(".log.cpus1"); }))
        << "the child kept its own log, beside this run's";

    const testjson::Trace t = testjson::ReadTrace(dir.File("t.json"));
    ASSERT_TRUE(t.valid) << t.problem;
    for (const auto& [thread, name] : std::vector<std::pair<std::string, std::string>>{{"writer", "DMR_Write"},
                                                                                       {"writer", "pty write"},
                                                                                       {"writer", "notify"},
                                                                                       {"main", "DMR_Read"},
                                                                                       {"main", "pty read"},
                                                                                       {"echo", "echo"},
                                                                                       {"simulator", "modem pass"},
                                                                                       {"simulator", "interrupt"},
                                                                                       {"dispatch", "dispatch pass"},
                                                                                       {"dispatch", "wait"}})
        EXPECT_GE(t.Count(thread, name), 1u) << thread << ": " << name;
    // Each thread kept its newest 4096 events (the ones added on writing aside); thread
    // names shared by several threads (one writer per stream) add up.
    const size_t main = t.byThread.at("main").size() - t.Count("main", "wake-up") - t.Count("main", "dispatch pass");
    EXPECT_LE(main, 4096u);
    EXPECT_GE(main, 4096u) << "the main thread did far more than 4096 calls";
}

// --no-separate leaves the column out, and its goals say how it was left out.
TEST(BenchSeparate, NoSeparateLeavesTheColumnOutAndSaysSo) {
    proc::ScratchDir dir;
    const proc::Result r = proc::Run(
        {"bench", "--quick", "--json", "--no-separate", "--rounds", "100", "--mib", "1", "--channel-ms", "20"},
        dir.path(), {}, std::chrono::seconds(200));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json j;
    JsonParser parser(r.out);
    ASSERT_TRUE(parser.Parse(&j)) << r.out;
    EXPECT_FALSE(j["separate_process"]["measured"].Bool());
    EXPECT_EQ(j["separate_process"]["throughput"].Array()->size(), 0u);
    int rows = 0;
    for (const Json& g : *j["goals"].Array()) {
        if (g["name"].String().rfind("separate process:", 0) != 0) continue;
        ++rows;
        EXPECT_FALSE(g["value"].IsNumber()) << g["name"].String();
        if (g["name"].String().find("round trip") != std::string::npos) {
            EXPECT_NE(g["note"].String().find("--no-separate"), std::string::npos) << g["note"].String();
        }
    }
    EXPECT_EQ(rows, 4) << "the goals stay in the table, not run";
    EXPECT_EQ(r.err.find("waiting for a modem"), std::string::npos) << "no session for a modem process was opened";
}

// The simulator's channel threads place themselves on the CPUs they are given as they
// start, and stay where the process runs when given none.
std::set<int> CpusOf(int tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<int> cpus;
    if (sched_getaffinity(tid, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.insert(c);
    return cpus;
}

// The CPU sets of this process's threads named "sim ch...", by thread id.
std::map<int, std::set<int>> SimulatorThreadCpus() {
    std::map<int, std::set<int>> out;
    DIR* task = opendir("/proc/self/task");
    if (!task) return out;
    while (dirent* d = readdir(task)) {
        if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
        std::ifstream comm(std::string("/proc/self/task/") + d->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("sim ch", 0) == 0) out[std::atoi(d->d_name)] = CpusOf(std::atoi(d->d_name));
    }
    closedir(task);
    return out;
}

TEST(SimulatorPlacement, ChannelThreadsRunOnTheCpusGiven) {
    const std::set<int> process = CpusOf(0);
    if (process.size() < 2) GTEST_SKIP() << "needs 2 CPUs to tell a placement from none";
    const int last = *process.rbegin();
    const std::pair<std::vector<int>, std::set<int>> cases[] = {{{last}, {last}}, {{}, process}};
    for (const auto& [given, want] : cases) {
        SCOPED_TRACE(given.empty() ? "none given" : "CPU " + std::to_string(last));
        sim::ResetBoard();
        sim::ModemOptions o;
        o.cpus = given;
        sim::Modem modem(o);
        modem.Start();
        // Each thread names itself and then places itself: wait for all six to be where
        // they belong (bounded, for a loaded machine), then look once more.
        std::map<int, std::set<int>> seen;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until;) {
            seen = SimulatorThreadCpus();
            if (seen.size() == static_cast<size_t>(sim::kChannels) &&
                std::all_of(seen.begin(), seen.end(), [&](const auto& t) { return t.second == want; }))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(sim::kChannels));
        for (const auto& [tid, cpus] : seen) EXPECT_EQ(cpus, want) << "thread " << tid;
        modem.Stop();
        EXPECT_EQ(CpusOf(0), process) << "the caller's own set is left as it was";
    }
}

// ---------------------------------------------------------------- --check and --report
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Why the page is not well-formed XML (every element closed, in order, attributes
// quoted, no stray '<' or '&'), or "" when it is.
std::string NotWellFormed(const std::string& page) {
    static const std::regex tag(
        R"(<(/?)([a-zA-Z][a-zA-Z0-9]*)((?:\s+[a-zA-Z:-]+="[^"<&]*")*)\s*(/?)>|<!DOCTYPE html>)");
    static const std::regex entity(R"(&(lt|gt|amp|quot);)");
    std::vector<std::string> open;
    size_t at = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), tag), end; it != end; ++it) {
        const std::string between = page.substr(at, static_cast<size_t>(it->position()) - at);
        if (between.find('<') != std::string::npos) return "a stray '<' before byte " + std::to_string(it->position());
        if (std::regex_replace(between, entity, "").find('&') != std::string::npos)
            return "a bare '&' before byte " + std::to_string(it->position());
        at = static_cast<size_t>(it->position() + it->length());
        const std::smatch& m = *it;
        if (m[2].length() == 0 || m[4] == "/") continue;  // the doctype, or <x/>
        if (m[1] == "/") {
            if (open.empty() || open.back() != m[2]) return "</" + m[2].str() + "> closes nothing open";
            open.pop_back();
        } else if (m[2] != "meta") {
            open.push_back(m[2]);
        }
    }
    if (page.find('<', at) != std::string::npos) return "a stray '<' at the end";
    return open.empty() ? "" : "<" + open.back() + "> is never closed";
}

// A quick run with --check and --report: its exit code says whether a goal was missed,
// the summary names each goal missed and gives each "not run" hint once, and the page
// is well-formed, self-contained, and has a picture in each of its sections.
TEST(BenchCheck, ExitCodeSummaryAndReportPageAgreeWithTheGoals) {
    proc::ScratchDir dir;
    const proc::Result r = proc::Run({"bench", "--quick", "--json", "--check", "--report", dir.File("page.html"),
                                      "--rounds", "300", "--mib", "1", "--channel-ms", "50"},
                                     dir.path(), {}, std::chrono::seconds(200));
    Json j;
    JsonParser parser(r.out);
    ASSERT_TRUE(parser.Parse(&j)) << r.out << r.err;
    ASSERT_TRUE(j["verified"]["ok"].Bool()) << "the exit code below is about the goals alone";
    std::vector<std::string> missed, notes;
    for (const Json& g : *j["goals"].Array()) {
        if (g["value"].IsNumber() && !g["met"].Bool()) missed.push_back(g["name"].String());
        if (!g["value"].IsNumber()) notes.push_back(g["note"].String());
    }
    EXPECT_EQ(r.exitCode, missed.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err.find("summary:") != std::string::npos, !missed.empty() || !notes.empty()) << r.err;
    for (const auto& name : missed) EXPECT_NE(r.err.find("missed: " + name + ":"), std::string::npos) << name;
    for (const auto& note : notes) {
        const size_t first = r.err.find(note);
        EXPECT_NE(first, std::string::npos) << note;
        EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << "said once: " << note;
    }
    if (!missed.empty()) {
        EXPECT_NE(r.err.find("load average"), std::string::npos) << "what about the machine";
    }

    const std::string page = ReadFile(dir.File("page.html"));
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(NotWellFormed(page), "");
    for (const char* banned : {"<script", "src=", "href=", "@import", "url("})
        EXPECT_EQ(page.find(banned), std::string::npos) << "self-contained: " << banned;
    const char* sections[] = {"throughput", "round-trip", "thread-cpu", "turn", "goals"};
    size_t from = 0;
    for (const char* id : sections) {
        const size_t at = page.find(std::string("<h2 id=\"") + id + "\">", from);
        ASSERT_NE(at, std::string::npos) << id << ", in order";
        from = at + 1;
    }
    // A picture in each section but the goal table, which lists every goal.
    for (size_t i = 0; i + 2 < std::size(sections); ++i) {
        const size_t start = page.find(std::string("id=\"") + sections[i]);
        const size_t next = page.find(std::string("id=\"") + sections[i + 1]);
        EXPECT_NE(page.substr(start, next - start).find("<svg"), std::string::npos) << sections[i];
    }
    for (const Json& g : *j["goals"].Array()) {
        std::string escaped = g["name"].String();
        for (size_t p = 0; (p = escaped.find('>', p)) != std::string::npos; p += 4) escaped.replace(p, 1, "&gt;");
        EXPECT_NE(page.find("<td>" + escaped + "</td>"), std::string::npos) << g["name"].String();
    }
}

// ---------------------------------------------------------------- the command line
struct BadArgs {
    std::vector<std::string> args;
    const char* says;
    int exitCode = 2;
};

TEST(BenchArguments, BadArgumentsAreRefusedWithAClearMessage) {
    const BadArgs cases[] = {
        {{"bench", "--rounds", "0"}, "--rounds"},
        {{"bench", "--mib", "lots"}, "--mib"},
        {{"bench", "--channel-ms", "5"}, "--channel-ms"},
        {{"bench", "--fast"}, "unknown option '--fast'"},
        {{"bench", "extra"}, "unexpected argument 'extra'"},
        {{"bench", "--cpus", "0"}, "--cpus"},
        {{"bench", "--cpus", "4000"}, "--cpus 4000: this process may run on"},
        {{"bench", "--trace", "t.json", "--trace-events", "5"}, "--trace-events"},
        {{"bench", "--trace", "/nonexistent-dir/t.json"}, "cannot write the trace to '/nonexistent-dir/t.json'", 1},
        {{"bench", "--far-cpu", "5000"}, "--far-cpu"},
        {{"bench", "--far-cpu", "1023"}, "--far-cpu 1023: this process may run on"},
        {{"bench", "--report", "p.html", "--trace", "t.json"}, "--report records a timeline of its own"},
        {{"bench", "--report", "/nonexistent-dir/p.html"},
         "cannot write the report page to '/nonexistent-dir/p.html'",
         1},
    };
    proc::ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        proc::Result r = proc::Run(c.args, dir.path());
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << "nothing measured: " << r.out;
    }
}

TEST(BenchArguments, HelpNamesEveryOptionAndRunsNothing) {
    proc::ScratchDir dir;
    proc::Result r = proc::Run({"bench", "--help"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    for (const char* o : {"--quick", "--json", "--rounds", "--mib", "--channel-ms", "--cpus N", "--few-cpus",
                          "--trace FILE", "--trace-events N", "--registry", "--debug-log", "--far-cpu N", "--check",
                          "--report FILE", "Perfetto", "--no-separate", "separate-process column"})
        EXPECT_NE(r.out.find(o), std::string::npos) << o;
    proc::Result list = proc::Run({"--help"}, dir.path());
    EXPECT_NE(list.out.find("bench"), std::string::npos) << "registered in the command table";
}

}  // namespace
