// The timeline and the thread names (see host/trace.h).
//
// Concurrency: namesLock guards the name table; ringsLock the list of rings and the
// capacity for new ones. A ring is written only by its own thread, field by field
// through relaxed atomics, and its count is published with release; the writer of the
// file reads with acquire. Rings live until the process ends (a thread that ended
// leaves its events behind), so a thread's pointer to its ring never dangles.
#include "host/trace.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

namespace host {
namespace {

// ---------------------------------------------------------------- names
struct ThreadInfo {
    std::string name;
    DWORD ceId = 0;
    // Taken from Names::next at each naming, so renaming a thread moves it to the end of what
    // ThreadsNamed returns.
    uint64_t order = 0;  // when it was named
};

struct Names {
    std::mutex namesLock;
    std::map<int, ThreadInfo> byTid;          // namesLock
    std::map<DWORD, std::string> ceNamesDue;  // namesLock: for CE threads not started yet
    uint64_t next = 0;                        // namesLock
};

Names& TheNames() {
    static Names* n = new Names;  // never destroyed: threads may outlive main
    return *n;
}

// Reads to the end of the stream without relying on a size, which /proc files report as 0. An
// unreadable file gives an empty string, which both callers turn into -1.
std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------- rings
struct Slot {
    // Only the pointer is kept, so the text must stay alive until Write has run, as a string
    // literal does.
    std::atomic<const char*> name{nullptr};
    std::atomic<const void*> entry{nullptr};
    std::atomic<uint64_t> start{0}, end{0}, arg{0};
    std::atomic<bool> instant{false};
};

struct Ring {
    Ring(int tid, size_t capacity) : tid(tid), mask(capacity - 1), slots(new Slot[capacity]) {}
    const int tid;
    // Lets i & mask stand for i % capacity: with 16 slots event 18 lands in slot 2, over event 2.
    const size_t mask;  // capacity - 1, capacity a power of two
    std::unique_ptr<Slot[]> slots;
    std::atomic<uint64_t> count{0};  // events ever recorded; the newest mask+1 are kept
};

struct Rings {
    std::mutex ringsLock;
    // Held by pointer because t_ring keeps a ring's address, which must not move when the vector
    // grows.
    std::vector<std::unique_ptr<Ring>> all;            // ringsLock
    size_t capacity = trace::kDefaultEventsPerThread;  // ringsLock
};

Rings& TheRings() {
    static Rings* r = new Rings;  // never destroyed, see above
    return *r;
}

thread_local Ring* t_ring = nullptr;

// Gives the calling thread its ring, made and listed on first use. Once that has worked, ringsLock
// is not taken here again, so later events are recorded without a lock. After a failed allocation
// t_ring is still null and the thread's next event tries again.
Ring* OwnRing() {
    if (t_ring) return t_ring;
    try {
        Rings& r = TheRings();
        std::lock_guard<std::mutex> lock(r.ringsLock);
        r.all.push_back(std::make_unique<Ring>(OsThreadId(), r.capacity));
        t_ring = r.all.back().get();
    } catch (...) {
        return nullptr;  // out of memory: this thread's events are left out
    }
    return t_ring;
}

// Rounds up to a power of two, as Ring::mask requires, between 16 and 2^30: 5 gives 16, 1000 gives
// 1024, and a request above 2^30 gets 2^30.
size_t PowerOfTwoAtLeast(size_t n) {
    size_t p = 16;
    while (p < n && p < (size_t{1} << 30)) p <<= 1;
    return p;
}

// ---------------------------------------------------------------- writing
struct Event {
    const char* name;
    const void* entry;
    uint64_t start, end, arg;
    bool instant;
};

// Returns s as a quoted JSON string. Control characters become escapes of four hex digits (a line
// feed gives 000a); bytes from 0x80 up pass through, so UTF-8 names stay as they are.
std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The exported function at this address ("DMR_Write"), or the fallback.
std::string EntryName(const void* entry, const char* fallback, std::map<const void*, std::string>* cache) {
    if (entry == nullptr) return fallback;
    auto it = cache->find(entry);
    if (it != cache->end()) return it->second;
    Dl_info info{};
    std::string name = fallback;
    // dladdr reports the nearest symbol at or below an address, so without the exact match a
    // function with no exported name would be shown under its neighbour's.
    if (dladdr(entry, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == entry) name = info.dli_sname;
    cache->emplace(entry, name);
    return name;
}

// Microseconds with three decimals, the unit of ts and dur in the trace format, formed with
// integers so that no nanosecond is lost to rounding: 1234005 gives 1234.005.
std::string Micros(uint64_t ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%" PRIu64 ".%03u", ns / 1000, static_cast<unsigned>(ns % 1000));
    return b;
}

}  // namespace

// ---------------------------------------------------------------- names
int OsThreadId() {
    thread_local const int tid = static_cast<int>(syscall(SYS_gettid));
    return tid;
}

void NameThread(const std::string& name) {
    Names& n = TheNames();
    std::lock_guard<std::mutex> lock(n.namesLock);
    ThreadInfo& info = n.byTid[OsThreadId()];
    info.name = name;
    info.order = ++n.next;
}

void NoteCeThread(DWORD ceThreadId) {
    try {
        Names& n = TheNames();
        std::lock_guard<std::mutex> lock(n.namesLock);
        ThreadInfo& info = n.byTid[OsThreadId()];
        info.ceId = ceThreadId;
        if (auto due = n.ceNamesDue.find(ceThreadId); due != n.ceNamesDue.end()) {
            info.name = std::move(due->second);
            info.order = ++n.next;
            n.ceNamesDue.erase(due);
        }
    } catch (...) {
        // Out of memory: the thread is only not found by its CE id.
    }
}

// Works in either order with NoteCeThread: a thread already known by this id is renamed at once,
// otherwise the name waits in ceNamesDue. Both hold namesLock throughout, so a starting thread
// cannot slip in between the search and the parking.
void NameCeThread(DWORD ceThreadId, const std::string& name) {
    Names& n = TheNames();
    std::lock_guard<std::mutex> lock(n.namesLock);
    for (auto& [tid, info] : n.byTid) {
        if (info.ceId != ceThreadId) continue;
        info.name = name;
        info.order = ++n.next;
        return;
    }
    n.ceNamesDue[ceThreadId] = name;
}

int OsThreadOfCe(DWORD ceThreadId) {
    Names& n = TheNames();
    std::lock_guard<std::mutex> lock(n.namesLock);
    for (const auto& [tid, info] : n.byTid)
        if (info.ceId == ceThreadId) return tid;
    return 0;
}

std::vector<int> ThreadsNamed(const std::string& name) {
    Names& n = TheNames();
    std::vector<std::pair<uint64_t, int>> found;
    {
        std::lock_guard<std::mutex> lock(n.namesLock);
        for (const auto& [tid, info] : n.byTid)
            if (info.name == name) found.emplace_back(info.order, tid);
    }
    // Pairs compare by order first, so the thread named longest ago comes first.
    std::sort(found.begin(), found.end());
    std::vector<int> tids;
    for (const auto& f : found) tids.push_back(f.second);
    return tids;
}

double ThreadCpuSeconds(int osThreadId) {
    // The first figure is the time on a CPU in ns (the scheduler's own sum).
    const std::string s = ReadSmallFile("/proc/self/task/" + std::to_string(osThreadId) + "/schedstat");
    if (s.empty()) return -1;
    return static_cast<double>(std::strtoull(s.c_str(), nullptr, 10)) / 1e9;
}

int64_t ThreadVoluntarySwitches(int osThreadId) {
    const std::string s = ReadSmallFile("/proc/self/task/" + std::to_string(osThreadId) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
        if (at != 0 && s[at - 1] != '\n') continue;  // not "nonvoluntary_..."
        return std::strtoll(s.c_str() + at + key.size(), nullptr, 10);
    }
    return -1;
}

// ---------------------------------------------------------------- recording
namespace trace {
namespace detail {

uint64_t Now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Writes one event into the calling thread's ring, without a lock since no other thread fills its
// slots. An instant event ignores the start and end passed in and takes the present time for both.
void Record(const char* name, const void* entry, uint64_t start, uint64_t end, bool instant, uint64_t arg) {
    Ring* r = OwnRing();
    if (r == nullptr) return;
    const uint64_t i = r->count.load(std::memory_order_relaxed);
    Slot& s = r->slots[i & r->mask];
    if (instant) start = end = Now();
    s.name.store(name, std::memory_order_relaxed);
    s.entry.store(entry, std::memory_order_relaxed);
    s.start.store(start, std::memory_order_relaxed);
    s.end.store(end, std::memory_order_relaxed);
    s.arg.store(arg, std::memory_order_relaxed);
    s.instant.store(instant, std::memory_order_relaxed);
    // Must come after the slot's stores: release makes them visible to a reader whose acquire load
    // sees the new count.
    r->count.store(i + 1, std::memory_order_release);
}

}  // namespace detail

// Drops what was recorded by setting each count to 0. The rings stay allocated at the size they
// have; the new capacity applies to rings made from now on.
void Start(size_t eventsPerThread) {
    detail::g_on.store(false);
    {
        Rings& r = TheRings();
        std::lock_guard<std::mutex> lock(r.ringsLock);
        r.capacity = PowerOfTwoAtLeast(eventsPerThread);
        for (auto& ring : r.all) ring->count.store(0, std::memory_order_release);
    }
    detail::g_on.store(true);
}

bool Recording() { return On(); }

namespace {

using ThreadEvents = std::vector<std::pair<int, std::vector<Event>>>;

// Every thread's events, oldest first.
ThreadEvents CollectEvents() {
    ThreadEvents threads;
    Rings& r = TheRings();
    std::lock_guard<std::mutex> lock(r.ringsLock);
    for (const auto& ring : r.all) {
        const uint64_t count = ring->count.load(std::memory_order_acquire);
        const uint64_t kept = std::min<uint64_t>(count, ring->mask + 1);
        std::vector<Event> events;
        events.reserve(kept);
        // With 16 slots and a count of 20, kept is 16 and i runs from 4 to 19, so the slots are
        // read as 4 to 15 and then 0 to 3.
        for (uint64_t i = count - kept; i < count; ++i) {
            const Slot& s = ring->slots[i & ring->mask];
            events.push_back({s.name.load(std::memory_order_relaxed), s.entry.load(std::memory_order_relaxed),
                              s.start.load(std::memory_order_relaxed), s.end.load(std::memory_order_relaxed),
                              s.arg.load(std::memory_order_relaxed), s.instant.load(std::memory_order_relaxed)});
        }
        threads.emplace_back(ring->tid, std::move(events));
    }
    return threads;
}

// The earliest event's start, which the timeline counts from.
uint64_t Origin(const ThreadEvents& threads) {
    // UINT64_MAX stands for no event yet; with none at all the origin is 0. Nameless events are
    // passed over as in WriteThreadEvents, and since no written start is earlier, start minus
    // origin cannot wrap below zero.
    uint64_t origin = UINT64_MAX;
    for (const auto& [tid, events] : threads)
        for (const Event& e : events)
            if (e.name != nullptr) origin = std::min(origin, e.start);
    return origin == UINT64_MAX ? 0 : origin;
}

std::string ThreadName(const std::map<int, ThreadInfo>& names, int tid) {
    std::string name;
    if (auto it = names.find(tid); it != names.end()) {
        name = !it->second.name.empty() ? it->second.name
               : it->second.ceId        ? "CE thread " + std::to_string(it->second.ceId)
                                        : "";
    }
    if (name.empty()) name = "thread " + std::to_string(tid);
    return name;
}

// One thread's events, with the wake-ups and dispatch passes they imply.
void WriteThreadEvents(std::FILE* f, int pid, int tid, const std::vector<Event>& events, uint64_t origin,
                       std::map<const void*, std::string>* symbols) {
    uint64_t lastWaitEnd = 0;  // the end of this thread's latest wait without timeout; 0: none
    uint64_t lastSleep = 0;    // this thread's latest "sleep" point
    for (const Event& e : events) {
        if (e.name == nullptr) continue;
        const std::string n = EntryName(e.entry, e.name, symbols);
        if (e.instant) {
            std::fprintf(f,
                         ",\n{\"ph\": \"i\", \"s\": \"t\", \"name\": %s, \"pid\": %d, \"tid\": %d, \"ts\": %s, "
                         "\"args\": {\"arg\": %" PRIu64 "}}",
                         JsonText(n).c_str(), pid, tid, Micros(e.start - origin).c_str(), e.arg);
        } else {
            std::fprintf(f,
                         ",\n{\"ph\": \"X\", \"name\": %s, \"pid\": %d, \"tid\": %d, \"ts\": %s, \"dur\": %s, "
                         "\"args\": {\"arg\": %" PRIu64 "}}",
                         JsonText(n).c_str(), pid, tid, Micros(e.start - origin).c_str(),
                         Micros(e.end >= e.start ? e.end - e.start : 0).c_str(), e.arg);
        }
        // The tests use e.name, since n may be the symbol found for e.entry.
        if (e.instant && std::string_view(e.name) == "sleep") lastSleep = e.start;
        if (!e.instant && std::string_view(e.name) == "wait") {
            lastWaitEnd = e.arg == INFINITE ? e.end : 0;
            // A sleep point is recorded during its wait and the wait itself once its end is known,
            // so lastSleep is already set here. A wait from 100 to 500 with a sleep at 200 gives a
            // wake-up at 500 with arg 300, the time slept in ns.
            if (lastSleep >= e.start && lastSleep <= e.end) {  // it slept: its end is a wake-up
                std::fprintf(f,
                             ",\n{\"ph\": \"i\", \"s\": \"t\", \"name\": \"wake-up\", \"pid\": %d, \"tid\": %d, "
                             "\"ts\": %s, \"args\": {\"arg\": %" PRIu64 "}}",
                             pid, tid, Micros(e.end - origin).c_str(), e.end - lastSleep);
            }
        }
        // A wait without timeout that ended at 500 and an InterruptDone at 650 give a pass of 150
        // ns starting at 500.
        if (e.instant && std::string_view(e.name) == "InterruptDone" && lastWaitEnd != 0 && lastWaitEnd <= e.start) {
            std::fprintf(f,
                         ",\n{\"ph\": \"X\", \"name\": \"dispatch pass\", \"pid\": %d, \"tid\": %d, \"ts\": %s, "
                         "\"dur\": %s, \"args\": {\"arg\": %" PRIu64 "}}",
                         pid, tid, Micros(lastWaitEnd - origin).c_str(), Micros(e.start - lastWaitEnd).c_str(), e.arg);
            // A second InterruptDone before the next such wait gives no second pass.
            lastWaitEnd = 0;
        }
    }
}

}  // namespace

// Recording is switched off and stays off. Events and names are copied under their own locks, one
// after the other, so neither lock is held while the file is written. On failure *error is set, so
// error must not be null.
bool Write(const std::string& path, std::string* error) {
    detail::g_on.store(false);
    const ThreadEvents threads = CollectEvents();
    std::map<int, ThreadInfo> names;
    {
        Names& n = TheNames();
        std::lock_guard<std::mutex> lock(n.namesLock);
        names = n.byTid;
    }
    const uint64_t origin = Origin(threads);

    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write the trace to " + path;
        return false;
    }
    const int pid = static_cast<int>(getpid());
    std::map<const void*, std::string> symbols;
    std::fprintf(f, "{\"displayTimeUnit\": \"ns\", \"traceEvents\": [\n");
    // The first element carries no comma and all later ones begin with one, so the list is valid
    // JSON even with no threads.
    std::fprintf(f, "{\"ph\": \"M\", \"name\": \"process_name\", \"pid\": %d, \"args\": {\"name\": \"dmrhost\"}}", pid);
    for (const auto& [tid, events] : threads) {
        std::fprintf(
            f, ",\n{\"ph\": \"M\", \"name\": \"thread_name\", \"pid\": %d, \"tid\": %d, \"args\": {\"name\": %s}}", pid,
            tid, JsonText(ThreadName(names, tid)).c_str());
        WriteThreadEvents(f, pid, tid, events, origin, &symbols);
    }
    std::fprintf(f, "\n]}\n");
    // Read before fclose, after which f is unusable. The close is tested too, since buffered
    // output may fail only then, and it stands first in the condition so that it runs in either
    // case.
    const bool ok = std::ferror(f) == 0;
    if (std::fclose(f) != 0 || !ok) {
        *error = "cannot write the trace to " + path;
        return false;
    }
    return true;
}

}  // namespace trace
}  // namespace host
