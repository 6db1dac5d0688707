#include "core/common_options.h"

#include <signal.h>

#include <atomic>
#include <cstdio>

#include "sim/behaviour.h"

namespace dmrhost {
namespace {

// In the order the help lists them after the fallback.
constexpr const char* kModemKinds[] = {"at", "loopback", "sink", "source"};

std::atomic<bool> g_stopSignalled{false};
void OnStopSignal(int) { g_stopSignalled.store(true); }

}  // namespace

std::vector<OptionSpec> WithSessionOptions(std::vector<OptionSpec> own) {
    for (auto& o : SessionOptionSpecs()) own.push_back(std::move(o));
    return own;
}

std::optional<int> ParseCommandLine(const std::string& name, const std::string& description,
                                    const std::vector<OptionSpec>& specs, int argc, char** argv, Options* o) {
    std::string error;
    if (!o->Parse(argc, argv, specs, &error)) return UsageError(name, error);
    if (o->Has("help")) {
        std::fputs(FormatHelp("dmrhost " + name + " [options]", description, specs).c_str(), stdout);
        return kExitOk;
    }
    return std::nullopt;
}

int RunInSession(const std::string& name, const Options& o, const ConfigureFn& configure,
                 const std::function<int(Session&)>& body) {
    SessionConfig cfg;
    std::string error;
    if (!SessionConfigFrom(o, &cfg, &error)) return UsageError(name, error);
    if (configure)
        if (auto done = configure(cfg)) return *done;
    Session session;
    if (!session.Open(cfg, &error)) return Failure(name, error);
    const int rc = body(session);
    session.Close();
    return rc;
}

OptionSpec ModemOptionSpec(const std::string& fallback) {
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
    if (!sim::MakeBehaviour(cfg->channel2)) {
        *error = "unknown modem '" + cfg->channel2 + "' (at, loopback, sink, source, external)";
        return false;
    }
    return true;
}

OptionSpec GuardOptionSpec() { return {"guard-ms", "N", "guard time around the \"+++\" escape, in ms (default 1000)"}; }

bool GuardFrom(const Options& o, SessionConfig* cfg, std::string* error) {
    uint64_t guard = 0;
    if (!o.GetNumber("guard-ms", 1000, 1, 60000, &guard, error)) return false;
    cfg->guard = std::chrono::milliseconds(guard);
    return true;
}

void CatchStopSignals(std::initializer_list<int> signals) {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    for (int s : signals) sigaction(s, &sa, nullptr);
}

bool StopSignalled() { return g_stopSignalled.load(); }

}  // namespace dmrhost
