// The census of live platform objects, the measurement counters and fault injection.
// Everything here is atomic: any thread creates and destroys objects.
#include <atomic>
#include <sstream>

#include "host/kernel.h"
#include "kernel/faults.h"
#include "kernel/kernel_objects.h"

namespace host::detail {

Tally& Tallies() {
    static Tally* tally = new Tally;  // never destroyed: late threads still count
    return *tally;
}

namespace {

// A countdown to the call that fails: 0 = no fault armed, n = the n-th call from now.
struct Fault {
    std::atomic<int> countdown{0};
    std::atomic<int> attempted{0};

    bool Hit() {
        attempted.fetch_add(1);
        int c = countdown.load();
        while (c > 0) {
            if (countdown.compare_exchange_weak(c, c - 1)) return c == 1;
        }
        return false;
    }
};

Fault g_allocFault;   // LocalAlloc
Fault g_objectFault;  // CreateEventW, CreateThread, InterruptInitialize, CreateFileW, ...

}  // namespace

bool ShouldFailAllocation() { return g_allocFault.Hit(); }
bool ShouldFailObjectCreation() { return g_objectFault.Hit(); }

}  // namespace host::detail

namespace host {

Census GetCensus() {
    detail::Tally& t = detail::Tallies();
    Census c;
    c.heapBlocks = t.heapBlocks.load();
    c.handles = t.handles.load();
    c.events = t.events.load();
    c.criticalSections = t.criticalSections.load();
    c.threads = t.threads.load();
    return c;
}

std::string CensusText(const Census& c) {
    std::ostringstream s;
    s << "heap blocks " << c.heapBlocks << ", handles " << c.handles << ", events " << c.events
      << ", critical sections " << c.criticalSections << ", threads " << c.threads;
    return s.str();
}

Counters GetCounters() {
    detail::Tally& t = detail::Tallies();
    Counters c;
    c.allocations = t.allocations.load();
    c.blockingWaits = t.blockingWaits.load();
    return c;
}

void FailNthAllocation(int n) { detail::g_allocFault.countdown.store(n > 0 ? n : 0); }
void FailNthObjectCreation(int n) { detail::g_objectFault.countdown.store(n > 0 ? n : 0); }

void ClearFaults() {
    for (detail::Fault* f : {&detail::g_allocFault, &detail::g_objectFault}) {
        f->countdown.store(0);
        f->attempted.store(0);
    }
}

int AllocationsAttempted() { return detail::g_allocFault.attempted.load(); }
int ObjectCreationsAttempted() { return detail::g_objectFault.attempted.load(); }

}  // namespace host
