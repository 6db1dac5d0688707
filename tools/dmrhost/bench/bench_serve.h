// The network serial port rows of 'dmrhost bench': one plain socket client streaming
// through 'dmrhost serve' (modem loopback), and the same client through ser2net's
// telnet(rfc2217) accepter in front of 'dmrhost pty', beside the direct DMR1: loopback
// of the same run. Each server runs as its own process; its CPU time is added to the
// client's.
#pragma once

#include <string>

#include "bench/bench_work.h"

namespace dmrhost::bench {

constexpr uint64_t kNetworkWriteSize = 4096;  // compared with the direct stream of this size

struct NetworkRow {
    bool ran = false;
    std::string note;             // why it did not run, or what went wrong
    Stream stream;                // the client's figures (its own CPU in cpuSeconds)
    double serverCpuSeconds = 0;  // the server processes, over the warm-up and the stream
    double serverMiB = 0;         // what they moved meanwhile (warm-up included)
    double CpuPerMiB() const;     // client and servers
    bool Verified() const { return !ran || stream.complete; }
};

struct NetworkSerial {
    NetworkRow serve, ser2net;
    bool Verified() const { return serve.Verified() && ser2net.Verified(); }
};

// `bytes`: the length of each stream. The servers are this program, run again.
NetworkSerial MeasureNetworkSerial(uint64_t bytes, const std::function<void(const std::string&)>& step,
                                   const ProgressFn& progress);
std::string NetworkSerialTable(const NetworkSerial& n, const Stream& direct);
std::string NetworkSerialJson(const NetworkSerial& n, const Stream& direct);

}  // namespace dmrhost::bench
