#include "sim/modem.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <span>
#include <stdexcept>
#include <string>

#include "dpram/ring.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/spin.h"
#include "host/trace.h"

namespace sim {

namespace {

using host::Window;

uint16_t Reg(uint32_t off) { return host::ModemRead16(Window::Dpram, off); }
void SetReg(uint32_t off, uint32_t v) { host::ModemWrite16(Window::Dpram, off, static_cast<uint16_t>(v)); }

// Stored only when it changes: the host's notify reads it, and storing the same value
// again would still take the line out of the host's cache.
template <typename T>
void Publish(std::atomic<T>& field, T value) {
    if (field.load(std::memory_order_relaxed) != value) field.store(value, std::memory_order_release);
}

// The calling thread onto these CPUs. The caller checked them against what the process
// may use; a set the kernel refuses anyway leaves the thread where it was, which moves
// the figures and not the bytes.
void PlaceOnCpus(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

Modem::Modem(ModemOptions options) : opt_(options), spin_(options.spin.value_or(host::ModemPollSpin())) {}

Modem::~Modem() { Stop(); }

Modem::Channel& Modem::At(int channel) {
    if (channel < 1 || channel > kChannels)
        throw std::invalid_argument("channel " + std::to_string(channel) + " is not 1..6");
    return ch_[channel - 1];
}
const Modem::Channel& Modem::At(int channel) const { return const_cast<Modem*>(this)->At(channel); }

void Modem::SetBehaviour(int channel, std::shared_ptr<Behaviour> behaviour) {
    Channel& c = At(channel);
    {
        std::lock_guard lock(c.mu);
        c.behaviour = std::move(behaviour);
        c.served.store(c.behaviour != nullptr, std::memory_order_release);
    }
    if (running_.load()) WakeChannel(c);
}

uint64_t Modem::ResetChannel(int channel, std::shared_ptr<Behaviour> fresh) {
    Channel& c = At(channel);
    uint64_t dropped = 0;
    {
        std::lock_guard lock(c.mu);
        dropped = c.pending.size();
        c.pending.Drop(c.pending.size());
        c.behaviour = std::move(fresh);
        c.served.store(c.behaviour != nullptr, std::memory_order_release);
        Publish(c.rxFullAtTail, kNoFullRing);
        Publish(c.txHeldBack, false);
        Publish(c.repliesWaiting, false);
    }
    if (running_.load()) WakeChannel(c);
    return dropped;
}

std::shared_ptr<Behaviour> Modem::GetBehaviour(int channel) const {
    const Channel& c = At(channel);
    std::lock_guard lock(c.mu);
    return c.behaviour;
}

void Modem::Start() {
    if (running_.load()) return;
    for (int n = 0; n < kChannels; ++n) {
        const auto& row = g_RdoChannels[n];
        Channel& c = ch_[n];
        std::lock_guard lock(c.mu);
        c.rxHead = Reg(row.dwRxHead);
        c.txTail = Reg(row.dwTxTail);
        // A register left out of range by an earlier run cannot be trusted.
        if (c.rxHead >= row.dwRxLen) c.rxHead = 0;
        if (c.txTail >= row.dwTxLen) c.txTail = 0;
        c.drainStamp = Clock::now();
        c.tailReached.store(c.txTail, std::memory_order_release);
        std::lock_guard wakeLock(c.wakeMu);
        c.stop = false;
        c.wake = false;  // the thread begins with a pass anyway
    }
    host::SetNotifyHook(
        [this](Window w, uint32_t off, uint32_t) {
            if (w == Window::Ctrl && off == MODEM_NOTIFY_A) {
                notifyA_.value.fetch_add(1, std::memory_order_relaxed);
            } else if (w == Window::Ctrl && off == MODEM_NOTIFY_B) {
                notifyB_.value.fetch_add(1, std::memory_order_relaxed);
            } else if (w == Window::Dpram && off == DPRAM_NOTIFY) {
                notifyDpram_.value.fetch_add(1, std::memory_order_relaxed);
            } else {
                Wake();  // another control register: nobody knows what it means, so all look
                return;
            }
            // The channels that raise this notification, and those that raise none (a host
            // busy elsewhere may be busy there too: two register loads tell).
            for (int n = 0; n < kChannels; ++n) {
                const DWORD kind = g_RdoChannels[n].dwNotify;
                if ((kind == RDO_NOTIFY_A && off == MODEM_NOTIFY_A && w == Window::Ctrl) ||
                    (kind == RDO_NOTIFY_B && off == MODEM_NOTIFY_B && w == Window::Ctrl) ||
                    (kind == RDO_NOTIFY_DPRAM && w == Window::Dpram) || kind == RDO_NOTIFY_NONE) {
                    if (HasWork(n)) WakeChannel(ch_[n]);
                }
            }
        },
        DPRAM_NOTIFY);
    running_.store(true);
    for (int n = 0; n < kChannels; ++n) ch_[n].thread = std::thread([this, n] { Loop(n); });
}

void Modem::Stop() {
    if (!running_.load()) return;
    // The hook is removed first so that no driver thread calls into a stopping modem.
    host::RemoveNotifyHook();
    for (Channel& c : ch_) {
        {
            std::lock_guard lock(c.wakeMu);
            c.stop = true;
        }
        c.wakePending.store(true);  // ends a watch, however long it was set to last
        c.wakeCv.notify_all();
    }
    for (Channel& c : ch_)
        if (c.thread.joinable()) c.thread.join();
    running_.store(false);
}

bool Modem::Running() const { return running_.load(); }

bool Modem::RunPass() {
    if (running_.load()) return false;
    ServeStorm();
    for (int n = 0; n < kChannels; ++n) {
        std::lock_guard lock(ch_[n].mu);
        PassLocked(n, ch_[n]);
    }
    return true;
}

void Modem::Wake() {
    for (Channel& c : ch_) WakeChannel(c);
}

void Modem::WakeChannel(Channel& c) {
    // A wake-up already due reaches a pass that has not begun yet, and that pass sees
    // whatever the caller stored before this call.
    if (c.wakePending.exchange(true)) return;
    // Awake (in a pass or watching for this flag): it sees the flag before it may sleep,
    // so the notify costs no lock the thread takes too. Asleep or about to be: woken
    // under the lock.
    if (!c.asleep.load()) return;
    {
        std::lock_guard lock(c.wakeMu);
        c.wake = true;
    }
    c.wakeCv.notify_one();
}

// Whether a notify gives channel n something to do: new host bytes in its TX ring (or a
// head out of range, which a pass counts), or replies waiting that a host read may have
// made room for.
bool Modem::HasWork(int n) const {
    const Channel& c = ch_[n];
    if (!c.served.load(std::memory_order_acquire)) return false;
    const auto& row = g_RdoChannels[n];
    const uint32_t fullAt = c.rxFullAtTail.load(std::memory_order_acquire);
    // Replies held up by a full RX ring move only once the host's tail has moved.
    const bool roomMade = fullAt == kNoFullRing || Reg(row.dwRxTail) != fullAt;
    if (c.repliesWaiting.load(std::memory_order_acquire) && roomMade) return true;
    if (c.txHeldBack.load(std::memory_order_acquire) && !roomMade) return false;  // takes no TX bytes yet
    return Reg(row.dwTxHead) != c.tailReached.load(std::memory_order_acquire);
}

// One interrupt of a storm, if one is due; true when it raised one.
bool Modem::ServeStorm() {
    uint64_t left = storm_.load();
    while (left != 0 && !storm_.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return false;
    Raise(ch_[0]);
    return true;
}

void Modem::Loop(int n) {
    using namespace std::chrono;
    Channel& c = ch_[n];
    // How long to sleep while something timed is pending and the passes find nothing to
    // do: from the poll interval, doubled per idle pass, up to once a second.
    const nanoseconds slowest = std::max<nanoseconds>(opt_.pollInterval, seconds(1));
    nanoseconds idleWait = opt_.pollInterval;
    // The role for the trace (the bench sums the simulator's threads), the channel for
    // the OS (top -H, perf, gdb).
    host::NameThread("simulator");
    host::NameCurrentThread(("sim ch" + std::to_string(n + 1)).c_str());
    PlaceOnCpus(opt_.cpus);
    for (;;) {
        c.wakePending.store(false, std::memory_order_release);
        PassResult r;
        {
            std::lock_guard lock(c.mu);
            r = PassLocked(n, c);
        }
        // A storm goes as fast as channel 1's thread goes.
        bool busy = n == 0 && ServeStorm();
        if (r.moved) idleWait = opt_.pollInterval;
        if (!busy && spin_.count() > 0 && WatchForNotify(n, c)) busy = true;
        if (c.wakePending.load(std::memory_order_acquire)) busy = true;
        std::unique_lock lock(c.wakeMu);
        // A waker that finds the thread awake leaves the lock and the condition alone
        // and counts on the flag it set (see WakeChannel): so the flag is looked at
        // after asleep is stored, both sequentially consistent.
        auto woken = [&c] { return c.wake || c.stop || c.wakePending.load(); };
        if (!busy && !woken()) {
            c.asleep.store(true);
            if (!r.timed) {
                c.wakeCv.wait(lock, woken);  // nothing here depends on time
            } else if (!c.wakeCv.wait_for(lock, r.moved ? opt_.pollInterval : idleWait, woken) && !r.moved) {
                idleWait = std::min<nanoseconds>(idleWait * 2, slowest);
            }
            c.asleep.store(false, std::memory_order_relaxed);
        }
        c.wake = false;
        if (c.stop) return;
    }
}

// The host usually writes again within microseconds while bytes flow (and an idle
// channel makes no passes to watch after). With six channels at once, the host's calls
// queue at the channel device's one write lock and one read lock, so a channel's next
// notify can come tens of microseconds later, and a thread asleep by then costs the host
// a wake-up system call inside its notify, under that lock: hence a watch as long as the
// spin policy's (its governor shortens watches that keep missing). The watch gives the
// CPU away now and then (on two usable CPUs every turn, and a yield that came back late
// ends it; the policy says why): with more runnable threads than CPUs, a host thread
// waiting for one (perhaps the lock's holder) runs instead, and with CPUs to spare the
// yield returns at once (docs/performance.md has the figures).
// A channel that raises no notification (4 and 5) has nothing to watch for but its
// registers, so the watch also looks at them, as firmware polls its rings while traffic
// flows: otherwise such a channel alone would be served only at its timed polls.
// True when the watch saw work come.
bool Modem::WatchForNotify(int n, Channel& c) {
    if (!host::SpinAllowedNow()) return false;
    const bool byRegisters = g_RdoChannels[n].dwNotify == RDO_NOTIFY_NONE;
    const auto until = Clock::now() + c.spinGovernor.Next(spin_);
    bool seen = false;
    for (unsigned i = 0; !c.wakePending.load(std::memory_order_acquire); ++i) {
        if ((i & 15) == 15) {
            if (byRegisters && HasWork(n)) {
                seen = true;
                break;
            }
            if (Clock::now() >= until || !host::SpinYield()) break;
        } else if (!host::SpinTurn()) {
            break;
        }
    }
    seen = seen || c.wakePending.load(std::memory_order_acquire);
    c.spinGovernor.Record(seen);
    return seen;
}

Modem::PassResult Modem::PassLocked(int n, Channel& c) {
    host::trace::Scope span("modem pass");
    PassResult r;
    c.passes.fetch_add(1, std::memory_order_relaxed);
    if (!c.behaviour) return r;
    const Clock::time_point now = Clock::now();
    const bool hostReady = Reg(DPRAM_HOST_READY) != 0 || !opt_.waitForHostReady;
    const bool txFreed = DrainTxLocked(n, c, now);
    if (txFreed) r.moved = true;
    const size_t room = c.pending.size() < opt_.maxPending ? opt_.maxPending - c.pending.size() : 0;
    c.out.clear();
    c.behaviour->OnTick(now, room, c.out);
    c.pending.Take(c.out);
    c.rxFullAt = kNoFullRing;
    const bool rxStored = ProduceRxLocked(n, c, now, hostReady);
    if (rxStored) r.moved = true;
    // The line stays asserted while the RX ring holds bytes the host has not taken: a
    // host that missed the first raise (not bound yet, or restarted) still hears of
    // them at the next pass, and a pass that moved nothing costs a raise, not a stall.
    // The raise for freed TX room came after any such bytes were stored, so it covers them.
    if (rxStored || (!txFreed && hostReady && !c.stallRx && Reg(g_RdoChannels[n].dwRxTail) != c.rxHead)) Raise(c);
    // Without a notification from the host for this channel, or with something that
    // waits for time to pass, the thread must come back by itself.
    r.timed = g_RdoChannels[n].dwNotify == RDO_NOTIFY_NONE || c.behaviour->NeedsTicks() || !c.pending.empty() ||
              c.drainRate != 0;
    Publish(c.rxFullAtTail, c.pending.empty() ? kNoFullRing : c.rxFullAt);
    Publish(c.txHeldBack, c.pending.size() >= opt_.maxPending);
    Publish(c.repliesWaiting, !c.pending.empty());
    return r;
}

bool Modem::DrainTxLocked(int n, Channel& c, Clock::time_point now) {
    const auto& row = g_RdoChannels[n];
    if (c.stallTx) return false;
    // Acquire: the host stored the bytes before it published this head.
    const uint32_t head = Reg(row.dwTxHead);
    if (head >= row.dwTxLen) {
        ++c.badHostIndex;
        return false;
    }
    uint64_t take = RingWaiting(head, c.txTail, row.dwTxLen);
    if (take == 0) return false;
    if (c.pending.size() >= opt_.maxPending) return false;
    if (c.drainRate != 0) {
        const double dt = std::chrono::duration<double>(now - c.drainStamp).count();
        c.drainStamp = now;
        // At most one second's worth is saved up, so a long pause gives no flood.
        c.drainTokens =
            std::min<double>(c.drainTokens + dt * static_cast<double>(c.drainRate), static_cast<double>(c.drainRate));
        take = std::min<uint64_t>(take, static_cast<uint64_t>(c.drainTokens));
        if (take == 0) return false;
        c.drainTokens -= static_cast<double>(take);
    }
    // The bytes after the tail, in runs up to the ring's end; each run read as the
    // words that hold it (index 2k low half, 2k + 1 high half), one load per word. Ring
    // lengths are even, so a second run starts on a word and the words of both runs lie
    // one after the other in c.words, holding the bytes in ring order from `skip` on.
    c.words.clear();
    uint32_t next = RingAdvance(c.txTail, 1, row.dwTxLen);
    const uint32_t skip = next & 1u;
    for (uint64_t left = take; left != 0;) {
        const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, row.dwTxLen - next));
        const uint32_t firstWord = next & ~1u;
        const uint32_t words = ((next + run - 1) >> 1) - (firstWord >> 1) + 1;
        const size_t at = c.words.size();
        c.words.resize(at + words);
        host::ModemReadWords(Window::Dpram, row.dwTxRing + firstWord, c.words.data() + at, words);
        left -= run;
        next += run;
        if (next == row.dwTxLen) next = 0;
    }
    std::span<const uint8_t> bytes;
    if constexpr (std::endian::native == std::endian::little) {
        // The words as they lie in memory are the bytes in order: the behaviour reads
        // them where they are, with no copy in between.
        bytes = {reinterpret_cast<const uint8_t*>(c.words.data()) + skip, static_cast<size_t>(take)};
    } else {
        c.in.clear();
        for (uint64_t i = skip; i != skip + take; ++i) {
            const uint16_t w = c.words[i >> 1];
            c.in.push_back(static_cast<uint8_t>((i & 1u) ? (w >> 8) : (w & 0xFFu)));
        }
        bytes = c.in;
    }
    const uint32_t tail = next == 0 ? row.dwTxLen - 1 : next - 1;
    c.txTail = tail;
    c.tailReached.store(tail, std::memory_order_release);
    c.txTaken += take;
    // Release: the bytes are taken before the host may store over them.
    if (!c.faultTxTail) SetReg(row.dwTxTail, tail);
    // The room is reported before the replies are made and stored, as firmware frees
    // the ring as it takes the bytes: the host's writer refills while the echo comes.
    Raise(c);
    c.out.clear();
    c.behaviour->OnHostBytes(bytes, now, c.out);
    c.pending.Take(c.out);
    return true;
}

bool Modem::ProduceRxLocked(int n, Channel& c, Clock::time_point now, bool hostReady) {
    const auto& row = g_RdoChannels[n];
    if (c.stallRx || !hostReady || c.pending.empty()) return false;
    size_t limit = c.pending.size();
    if (c.burstBytes != 0) {
        if (c.pending.size() < c.burstBytes && now < c.burstDue) return false;
        limit = std::min(limit, c.burstBytes);
        c.burstDue = now + c.burstInterval;
    }
    // Acquire: the host took the bytes up to its tail before it published it.
    const uint32_t hostTail = Reg(row.dwRxTail);
    if (hostTail >= row.dwRxLen) {
        ++c.badHostIndex;
        return false;
    }
    const size_t free = RingFree(c.rxHead, hostTail, row.dwRxLen);
    const size_t count = std::min<size_t>(limit, free);
    if (count == free && count < c.pending.size()) c.rxFullAt = hostTail;  // the rest waits for room
    if (count == 0) return false;
    // In runs up to the ring's end, byte stores in ring order, straight from the queue.
    uint32_t next = RingAdvance(c.rxHead, 1, row.dwRxLen);
    const uint8_t* from = c.pending.data();
    for (size_t left = count; left != 0;) {
        const size_t run = std::min<size_t>(left, row.dwRxLen - next);
        host::ModemWriteBytes(Window::Dpram, row.dwRxRing + next, from, run);
        from += run;
        left -= run;
        next += static_cast<uint32_t>(run);
        if (next == row.dwRxLen) next = 0;
    }
    c.pending.Drop(count);
    const uint32_t head = next == 0 ? row.dwRxLen - 1 : next - 1;
    c.rxHead = head;
    c.rxStored += count;
    // Release: published only after every byte it covers is stored.
    if (!c.faultRxHead) SetReg(row.dwRxHead, head);
    return true;
}

void Modem::Raise(Channel& c) {
    if (host::RaiseInterrupt(opt_.interruptId))
        c.raised.fetch_add(1, std::memory_order_relaxed);
    else
        c.unbound.fetch_add(1, std::memory_order_relaxed);
}

void Modem::SetDrainRate(int channel, uint64_t bytesPerSecond) {
    Channel& c = At(channel);
    {
        std::lock_guard lock(c.mu);
        c.drainRate = bytesPerSecond;
        c.drainTokens = 0;
        c.drainStamp = Clock::now();
    }
    WakeChannel(c);
}

void Modem::SetStall(int channel, bool stallTx, bool stallRx) {
    Channel& c = At(channel);
    {
        std::lock_guard lock(c.mu);
        c.stallTx = stallTx;
        c.stallRx = stallRx;
    }
    WakeChannel(c);
}

void Modem::SetBurst(int channel, size_t bytes, std::chrono::milliseconds interval) {
    Channel& c = At(channel);
    {
        std::lock_guard lock(c.mu);
        c.burstBytes = bytes;
        c.burstInterval = interval;
        c.burstDue = Clock::now() + interval;
    }
    WakeChannel(c);
}

void Modem::SetIndexFault(int channel, IndexReg reg, uint16_t value) {
    Channel& c = At(channel);
    std::lock_guard lock(c.mu);
    const auto& row = g_RdoChannels[channel - 1];
    if (reg == IndexReg::RxHead) {
        c.faultRxHead = true;
        SetReg(row.dwRxHead, value);
    } else {
        c.faultTxTail = true;
        SetReg(row.dwTxTail, value);
    }
}

void Modem::ClearIndexFault(int channel) {
    Channel& c = At(channel);
    {
        std::lock_guard lock(c.mu);
        const auto& row = g_RdoChannels[channel - 1];
        if (c.faultRxHead) SetReg(row.dwRxHead, c.rxHead);
        if (c.faultTxTail) SetReg(row.dwTxTail, c.txTail);
        c.faultRxHead = c.faultTxTail = false;
    }
    WakeChannel(c);
}

void Modem::InterruptStorm(uint64_t count) {
    storm_.fetch_add(count);
    WakeChannel(ch_[0]);
}

void Modem::WriteFatalError(std::string_view text) {
    // The area belongs to no channel; only this call writes it.
    const uint32_t size = RADIO_FATAL_ERROR_END - RADIO_FATAL_ERROR_BUF;
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t b = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        host::ModemWrite8(Window::Dpram, RADIO_FATAL_ERROR_BUF + i, b);
    }
}

ModemStats Modem::Stats() const {
    ModemStats s;
    for (int n = 0; n < kChannels; ++n) {
        const Channel& c = ch_[n];
        std::lock_guard lock(c.mu);
        ChannelStats& o = s.channel[n];
        o.behaviour = c.behaviour ? c.behaviour->Name() : std::string();
        o.rxHead = static_cast<uint16_t>(c.rxHead);
        o.txTail = static_cast<uint16_t>(c.txTail);
        o.txTaken = c.txTaken;
        o.rxStored = c.rxStored;
        o.rxPending = c.pending.size();
        o.badHostIndex = c.badHostIndex;
        o.stalledTx = c.stallTx;
        o.stalledRx = c.stallRx;
        o.asleep = c.asleep.load(std::memory_order_acquire);  // before the count it covers
        o.passes = c.passes.load(std::memory_order_relaxed);
        s.passes += o.passes;
        s.interruptsRaised += c.raised.load(std::memory_order_relaxed);
        s.interruptsUnbound += c.unbound.load(std::memory_order_relaxed);
    }
    s.notifyA = notifyA_.value.load(std::memory_order_relaxed);
    s.notifyB = notifyB_.value.load(std::memory_order_relaxed);
    s.notifyDpram = notifyDpram_.value.load(std::memory_order_relaxed);
    return s;
}

bool Modem::Idle(int channel) const {
    const Channel& c = At(channel);
    std::lock_guard lock(c.mu);
    const auto& row = g_RdoChannels[channel - 1];
    return c.pending.empty() && Reg(row.dwRxTail) == c.rxHead;
}

}  // namespace sim
