/*
 * Carries the steps commands share around their own work. ParseCommandLine turns argv into an
 * Options or ends the command with an exit code; RunInSession then builds a SessionConfig from
 * those options, lets the command adjust it, opens the session and runs the body in it. ModemFrom
 * and GuardFrom suit the configure step, since they write into that configuration before the boot.
 * Two process-wide variables sit behind this: g_stopSignal, written by the signal handler and read
 * by polling loops, and g_describing, which turns ParseCommandLine into a query for a command's
 * help.
 */
#include "core/common_options.h"

#include <signal.h>

#include <atomic>
#include <cstdio>

#include "core/debug_log.h"
#include "core/version.h"
#include "sim/behaviour.h"

namespace dmrhost {
namespace {

// In the order the help lists them after the fallback.
constexpr const char* kModemKinds[] = {"at", "loopback", "sink", "source"};

// 0 means no signal yet. A later signal overwrites an earlier one, and no code here sets it back
// to 0.
std::atomic<int> g_stopSignal{0};
void OnStopSignal(int signal) { g_stopSignal.store(signal); }

// Set while DescribeCommand runs a command: its ParseCommandLine fills this in and
// ends the command there. Main thread only.
CommandDoc* g_describing = nullptr;

}  // namespace

std::vector<OptionDef> WithSessionOptions(std::vector<OptionDef> own) {
    for (auto& o : SessionOptionDefs()) own.push_back(std::move(o));
    for (auto& o : BoardOptionDefs()) own.push_back(std::move(o));
    return own;
}

std::optional<int> ParseCommandLine(const std::string& name, const std::string& description,
                                    const std::vector<OptionDef>& defs, int argc, char** argv, Options* o) {
    // Describing comes before parsing, so argv and *o stay untouched; the returned exit code makes
    // the command's run return at once.
    if (g_describing) {
        g_describing->description = description;
        g_describing->defs = defs;
        return kExitOk;
    }
    std::string error;
    // Parsing comes before the look at --help, so a command line with --help and a bad option ends
    // in the usage error, not the help.
    if (!o->Parse(argc, argv, defs, &error)) return UsageError(name, error);
    if (o->Has("help")) {
        std::fputs(FormatHelp("dmrhost " + name + " [options]", description, defs).c_str(), stdout);
        return kExitOk;
    }
    if (o->Has("version")) {
        std::printf("%s\n", VersionText().c_str());
        return kExitOk;
    }
    return std::nullopt;
}

std::optional<CommandDoc> DescribeCommand(const Command& c) {
    CommandDoc doc;
    doc.name = c.name;
    doc.summary = c.summary;
    std::string argv0 = c.name;
    char* argv[] = {argv0.data(), nullptr};
    // Points at a local, so it has to be cleared again before this function returns.
    g_describing = &doc;
    c.run(1, argv);
    g_describing = nullptr;
    // An empty option list is the sign that ParseCommandLine was not reached; a command that
    // passes an empty list counts the same.
    if (doc.defs.empty()) return std::nullopt;
    return doc;
}

int RunInSession(const std::string& name, const Options& o, const ConfigureFn& configure,
                 const std::function<int(Session&)>& body) {
    SessionConfig cfg;
    std::string error;
    if (!SessionConfigFrom(o, &cfg, &error)) return UsageError(name, error);
    // Named before the command's own step, which may pass it on (bench's children).
    if (!cfg.debugLogChosen && (cfg.debugLog = DefaultDebugLog(name, &error)).empty()) return Failure(name, error);
    // configure may be empty. It runs before the session is opened, so an early exit code leaves
    // nothing to close.
    if (configure)
        if (auto done = configure(cfg)) return *done;
    Session session;
    if (!session.Open(cfg, &error)) return Failure(name, error);
    const int rc = body(session);
    session.Close();
    return rc;
}

OptionDef ModemOptionDef(const std::string& fallback) {
    // With the fallback "sink" this gives "sink (default), at, loopback, source, external ...":
    // the loop skips the fallback so that it is not listed twice.
    std::string help = "what answers on channel 2: " + fallback + " (default)";
    for (const char* kind : kModemKinds)
        if (fallback != kind) help += std::string(", ") + kind;
    help += ", external (a modem process attaches: dmrhost modem)";
    return {"modem", "KIND", help};
}

bool ModemFrom(const Options& o, const std::string& fallback, SessionConfig* cfg, std::string* error) {
    cfg->channel2 = o.Get("modem", fallback);
    cfg->externalModem = cfg->channel2 == "external";
    if (cfg->externalModem) {
        cfg->channel2 = fallback;  // what the modem process is asked to restart with
        return true;
    }
    // The behaviour made here serves as a test of the name and is dropped. On failure
    // cfg->channel2 already holds the unknown name.
    if (!sim::MakeBehaviour(cfg->channel2)) {
        *error = "unknown modem '" + cfg->channel2 + "' (at, loopback, sink, source, external)";
        return false;
    }
    return true;
}

OptionDef GuardOptionDef() { return {"guard-ms", "N", "guard time around the \"+++\" escape, in ms (default 1000)"}; }

bool GuardFrom(const Options& o, SessionConfig* cfg, std::string* error) {
    uint64_t guard = 0;
    if (!o.GetNumber("guard-ms", 1000, 1, 60000, &guard, error)) return false;
    cfg->guard = std::chrono::milliseconds(guard);
    return true;
}

void CatchStopSignals(std::initializer_list<int> signals) {
    // The empty braces zero sa_flags as well, and that is what leaves SA_RESTART out.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    for (int s : signals) sigaction(s, &sa, nullptr);
}

bool StopSignalled() { return g_stopSignal.load() != 0; }
int StopSignal() { return g_stopSignal.load(); }

}  // namespace dmrhost
