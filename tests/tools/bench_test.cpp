// 'dmrhost bench': one quick run to the end, its bytes checked and every figure printed.
// No timing is asserted: a benchmark's figures depend on the machine; what must hold
// is that it finishes, moved every byte unchanged, and allocated nothing in the
// steady state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dmrhost_process.h"

namespace {

// ---------------------------------------------------------------- a small JSON reader
struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>> v;
    bool IsNumber() const { return std::holds_alternative<double>(v); }
    double Number() const { return IsNumber() ? std::get<double>(v) : NAN; }
    bool IsBool() const { return std::holds_alternative<bool>(v); }
    bool Bool() const { return IsBool() && std::get<bool>(v); }
    std::string String() const { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : ""; }
    const JsonArray* Array() const {
        auto p = std::get_if<std::shared_ptr<JsonArray>>(&v);
        return p ? p->get() : nullptr;
    }
    const JsonObject* Object() const {
        auto p = std::get_if<std::shared_ptr<JsonObject>>(&v);
        return p ? p->get() : nullptr;
    }
    // Member by name; a null value when absent.
    const Json& operator[](const std::string& key) const {
        static const Json none{};
        const JsonObject* o = Object();
        if (!o) return none;
        auto it = o->find(key);
        return it == o->end() ? none : it->second;
    }
    bool Has(const std::string& key) const { return Object() && Object()->count(key) != 0; }
};

class JsonParser {
public:
    explicit JsonParser(const std::string& s) : s_(s) {}
    bool Parse(Json* out) {
        if (!Value(out)) return false;
        Space();
        return i_ == s_.size();
    }
    size_t Where() const { return i_; }

private:
    void Space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    bool Literal(const char* word) {
        const std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    bool Value(Json* out) {
        Space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') return Object(out);
        if (c == '[') return Array(out);
        if (c == '"') {
            std::string str;
            if (!String(&str)) return false;
            out->v = str;
            return true;
        }
        if (Literal("true")) return out->v = true, true;
        if (Literal("false")) return out->v = false, true;
        if (Literal("null")) return out->v = nullptr, true;
        char* end = nullptr;
        const double d = std::strtod(s_.c_str() + i_, &end);
        if (end == s_.c_str() + i_) return false;
        i_ = static_cast<size_t>(end - s_.c_str());
        out->v = d;
        return true;
    }
    bool String(std::string* out) {
        if (s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\\') {
                if (++i_ >= s_.size()) return false;
                if (s_[i_] == 'u') {
                    if (i_ + 4 >= s_.size()) return false;
                    out->push_back(static_cast<char>(std::stoi(s_.substr(i_ + 1, 4), nullptr, 16)));
                    i_ += 5;
                    continue;
                }
            }
            out->push_back(s_[i_++]);
        }
        if (i_ >= s_.size()) return false;
        ++i_;
        return true;
    }
    bool Array(Json* out) {
        auto a = std::make_shared<JsonArray>();
        ++i_;
        Space();
        if (i_ < s_.size() && s_[i_] == ']') return ++i_, out->v = a, true;
        for (;;) {
            Json e;
            if (!Value(&e)) return false;
            a->push_back(e);
            Space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != ']') return false;
            ++i_;
            out->v = a;
            return true;
        }
    }
    bool Object(Json* out) {
        auto o = std::make_shared<JsonObject>();
        ++i_;
        Space();
        if (i_ < s_.size() && s_[i_] == '}') return ++i_, out->v = o, true;
        for (;;) {
            Space();
            std::string key;
            if (i_ >= s_.size() || !String(&key)) return false;
            Space();
            if (i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            Json e;
            if (!Value(&e)) return false;
            (*o)[key] = e;
            Space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != '}') return false;
            ++i_;
            out->v = o;
            return true;
        }
    }

    const std::string& s_;
    size_t i_ = 0;
};

// Every leaf as "path = value", so the run's figures end up in the test log.
void PrintLeaves(const Json& j, const std::string& path, int* count) {
    if (const JsonObject* o = j.Object()) {
        for (const auto& [k, v] : *o) PrintLeaves(v, path.empty() ? k : path + "." + k, count);
    } else if (const JsonArray* a = j.Array()) {
        for (size_t i = 0; i < a->size(); ++i) PrintLeaves((*a)[i], path + "[" + std::to_string(i) + "]", count);
    } else {
        std::string text = j.IsNumber()                                   ? std::to_string(j.Number())
                           : j.IsBool()                                   ? (j.Bool() ? "true" : "false")
                           : std::holds_alternative<std::string>(j.v) ? "\"" + j.String() + "\""
                                                                      : "null";
        std::printf("  %s = %s\n", path.c_str(), text.c_str());
        ++*count;
    }
}

constexpr double kQuickBytes = 4.0 * 1024 * 1024;  // per stream with --quick
constexpr double kQuickRounds = 2000;

// ---------------------------------------------------------------- the run
class BenchQuick : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new proc::ScratchDir;
        result_ = new proc::Result(proc::Run({"bench", "--quick", "--json"}, dir_->path(), {}, std::chrono::seconds(280)));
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
    ASSERT_EQ(result_->exitCode, 0) << "stderr:\n" << result_->err;
    ASSERT_TRUE(parsed_);
    int leaves = 0;
    std::printf("dmrhost bench --quick --json:\n");
    PrintLeaves(J(), "", &leaves);
    EXPECT_GT(leaves, 60) << "every figure is reported";

    // Machine and mode.
    EXPECT_TRUE(J()["quick"].Bool());
    EXPECT_GE(J()["machine"]["cpus"].Number(), 1);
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

    // Streams: three write sizes, each side moved every byte unchanged.
    const JsonArray* streams = J()["throughput"].Array();
    ASSERT_NE(streams, nullptr);
    ASSERT_EQ(streams->size(), 3u);
    const double sizes[] = {255, 4096, 65536};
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
            EXPECT_EQ(x["overrun_possible"].Bool(), sizes[i] > 32 * 1024);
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
        }
        const Json& ours = s["ours"];
        for (const char* k : {"dispatch_wakeups_per_mib", "dispatch_waits_per_mib", "writer_wakeups_per_mib",
                              "writer_waits_per_mib"}) {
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
    double moved = one["verified_bytes"].Number() + six["verified_bytes"].Number() + allStreams;
    EXPECT_EQ(J()["verified"]["bytes"].Number(), moved);

    // Goals: each is reported with its figure and verdict.
    const JsonArray* goals = J()["goals"].Array();
    ASSERT_NE(goals, nullptr);
    EXPECT_EQ(goals->size(), 9u);
    for (const Json& g : *goals) {
        EXPECT_FALSE(g["name"].String().empty());
        EXPECT_FALSE(g["target"].String().empty());
        EXPECT_TRUE(g["value"].IsNumber()) << g["name"].String();
        EXPECT_TRUE(g["met"].IsBool()) << g["name"].String();
    }
}

// ---------------------------------------------------------------- the command line
struct BadArgs {
    std::vector<std::string> args;
    const char* says;
};

TEST(BenchArguments, BadArgumentsAreRefusedWithAClearMessage) {
    const BadArgs cases[] = {
        {{"bench", "--rounds", "0"}, "--rounds"},
        {{"bench", "--mib", "lots"}, "--mib"},
        {{"bench", "--channel-ms", "5"}, "--channel-ms"},
        {{"bench", "--fast"}, "unknown option '--fast'"},
        {{"bench", "extra"}, "unexpected argument 'extra'"},
    };
    proc::ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        proc::Result r = proc::Run(c.args, dir.path());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << "nothing measured: " << r.out;
    }
}

TEST(BenchArguments, HelpNamesEveryOptionAndRunsNothing) {
    proc::ScratchDir dir;
    proc::Result r = proc::Run({"bench", "--help"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    for (const char* o : {"--quick", "--json", "--rounds", "--mib", "--channel-ms", "--registry", "--debug-log"})
        EXPECT_NE(r.out.find(o), std::string::npos) << o;
    proc::Result list = proc::Run({"--help"}, dir.path());
    EXPECT_NE(list.out.find("bench"), std::string::npos) << "registered in the command table";
}

}  // namespace
