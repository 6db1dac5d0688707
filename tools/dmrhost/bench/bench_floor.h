// The machine's hand-off floor, measured by 'dmrhost bench' in the same run as the port:
// how long one thread takes to see what another did, between two threads on two CPUs,
// as a bare atomic store seen by a spinning load, as a futex wake-up of a sleeping
// thread, and as the platform's own SetEvent seen by WaitForSingleObject. Each is a
// ping-pong; one hand-off is half a round.
#pragma once

#include <string>
#include <vector>

namespace dmrhost::bench {

struct Floor {
    bool measured = false;
    std::string note;  // why not
    int cpuA = -1, cpuB = -1;
    // One hand-off, median over batches, microseconds.
    double atomicUs = 0, futexUs = 0, eventUs = 0;
};

// On the first two of these CPUs; with fewer than two there is no floor to measure.
Floor MeasureFloor(const std::vector<int>& cpus);

}  // namespace dmrhost::bench
