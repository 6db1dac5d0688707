// The few-CPU rows of 'dmrhost bench': this run's own figures as a row, or a child
// process pinned to fewer CPUs (the far side on one of its own) and its ratios.
#pragma once

#include <string>
#include <vector>

#include "bench/bench_results.h"

namespace dmrhost::bench {

// "dmrhost ARGS..." (args[0] is "dmrhost") as a child of this program, its standard
// output into *out, its standard error ours. False when it could not be started.
bool RunChild(std::vector<std::string> args, std::string* out, int* exitCode);
// The figures of this run as a few-CPU row.
FewCpus FromThisRun(const Results& r, unsigned cpus);
// "dmrhost bench --quick --cpus N [--far-cpu F] --json" in a child process, and its
// ratios. Its progress goes to our standard error.
FewCpus RunOnFewCpus(unsigned cpus, int farCpu, const std::vector<std::string>& passOn, const std::string& debugLog);

}  // namespace dmrhost::bench
