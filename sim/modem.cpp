#include "sim/modem.h"

#include <algorithm>
#include <stdexcept>

#include "dpram/ring.h"
#include "host/host.h"
#include "host/trace.h"

namespace sim {

namespace {

using host::Window;

uint16_t Reg(uint32_t off) { return host::ModemRead16(Window::Dpram, off); }
void SetReg(uint32_t off, uint32_t v) { host::ModemWrite16(Window::Dpram, off, static_cast<uint16_t>(v)); }

}  // namespace

Modem::Modem(ModemOptions options) : opt_(options) {}

Modem::~Modem() { Stop(); }

Modem::Channel& Modem::At(int channel) {
    if (channel < 1 || channel > kChannels)
        throw std::invalid_argument("channel " + std::to_string(channel) + " is not 1..6");
    return ch_[channel - 1];
}
const Modem::Channel& Modem::At(int channel) const { return const_cast<Modem*>(this)->At(channel); }

void Modem::SetBehaviour(int channel, std::shared_ptr<Behaviour> behaviour) {
    std::lock_guard lock(mu_);
    At(channel).behaviour = std::move(behaviour);
}

std::shared_ptr<Behaviour> Modem::GetBehaviour(int channel) const {
    std::lock_guard lock(mu_);
    return At(channel).behaviour;
}

void Modem::Start() {
    if (running_.load()) return;
    {
        std::lock_guard lock(mu_);
        for (int n = 0; n < kChannels; ++n) {
            const auto& row = g_RdoChannels[n];
            auto& c = ch_[n];
            c.rxHead = Reg(row.dwRxHead);
            c.txTail = Reg(row.dwTxTail);
            // A register left out of range by an earlier run cannot be trusted.
            if (c.rxHead >= row.dwRxLen) c.rxHead = 0;
            if (c.txTail >= row.dwTxLen) c.txTail = 0;
            c.drainStamp = Clock::now();
        }
    }
    {
        std::lock_guard lock(wakeMu_);
        stop_ = false;
        wake_ = true;
    }
    host::SetNotifyHook([this](Window w, uint32_t off, uint32_t) {
        if (w == Window::Ctrl && off == MODEM_NOTIFY_A)
            notifyA_.fetch_add(1, std::memory_order_relaxed);
        else if (w == Window::Ctrl && off == MODEM_NOTIFY_B)
            notifyB_.fetch_add(1, std::memory_order_relaxed);
        else if (w == Window::Dpram && off == DPRAM_NOTIFY)
            notifyDpram_.fetch_add(1, std::memory_order_relaxed);
        Wake();
    });
    running_.store(true);
    thread_ = std::thread([this] { Loop(); });
}

void Modem::Stop() {
    if (!running_.load()) return;
    // The hook is removed first so that no driver thread calls into a stopping modem.
    host::SetNotifyHook({});
    {
        std::lock_guard lock(wakeMu_);
        stop_ = true;
    }
    wakeCv_.notify_all();
    if (thread_.joinable()) thread_.join();
    running_.store(false);
}

bool Modem::Running() const { return running_.load(); }

bool Modem::RunPass() {
    if (running_.load()) return false;
    std::lock_guard lock(mu_);
    PassLocked();
    return true;
}

void Modem::Wake() {
    // A wake-up already due reaches a pass that has not begun yet, and that pass sees
    // whatever the caller stored before this call.
    if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
    {
        std::lock_guard lock(wakeMu_);
        wake_ = true;
    }
    wakeCv_.notify_one();
}

void Modem::Loop() {
    host::NameThread("simulator");
    for (;;) {
        bool busy;
        wakePending_.store(false, std::memory_order_release);
        {
            std::lock_guard lock(mu_);
            PassLocked();
            busy = storm_ != 0;
        }
        if (!busy && opt_.spin.count() > 0) {
            // The host usually writes again within microseconds while bytes flow.
            const auto until = Clock::now() + opt_.spin;
            for (unsigned i = 0; !wakePending_.load(std::memory_order_acquire); ++i) {
                if ((i & 15) == 15 && Clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            busy = wakePending_.load(std::memory_order_acquire);
        }
        std::unique_lock lock(wakeMu_);
        if (!busy)
            wakeCv_.wait_for(lock, opt_.pollInterval, [this] { return wake_ || stop_; });
        wake_ = false;
        if (stop_) return;
    }
}

void Modem::PassLocked() {
    host::trace::Scope span("modem pass");
    ++passes_;
    const Clock::time_point now = Clock::now();
    const bool hostReady = Reg(DPRAM_HOST_READY) != 0 || !opt_.waitForHostReady;
    bool raise = false;
    for (int n = 0; n < kChannels; ++n) {
        Channel& c = ch_[n];
        if (!c.behaviour) continue;
        if (DrainTxLocked(n, c, now)) raise = true;
        const size_t room = c.pending.size() < opt_.maxPending ? opt_.maxPending - c.pending.size() : 0;
        out_.clear();
        c.behaviour->OnTick(now, room, out_);
        c.pending.insert(c.pending.end(), out_.begin(), out_.end());
        if (ProduceRxLocked(n, c, now, hostReady)) raise = true;
    }
    if (raise) RaiseLocked();
    if (storm_ != 0) {
        --storm_;
        RaiseLocked();
    }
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
        c.drainTokens = std::min<double>(c.drainTokens + dt * static_cast<double>(c.drainRate),
                                         static_cast<double>(c.drainRate));
        take = std::min<uint64_t>(take, static_cast<uint64_t>(c.drainTokens));
        if (take == 0) return false;
        c.drainTokens -= static_cast<double>(take);
    }
    // The bytes after the tail, in runs up to the ring's end; each run read as the
    // words that hold it (index 2k low half, 2k + 1 high half), one load per word.
    in_.clear();
    uint32_t next = RingAdvance(c.txTail, 1, row.dwTxLen);
    for (uint64_t left = take; left != 0;) {
        const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, row.dwTxLen - next));
        const uint32_t firstWord = next & ~1u;
        const uint32_t words = ((next + run - 1) >> 1) - (firstWord >> 1) + 1;
        words_.resize(words);
        host::ModemReadWords(Window::Dpram, row.dwTxRing + firstWord, words_.data(), words);
        for (uint32_t i = next; i != next + run; ++i) {
            const uint16_t w = words_[(i - firstWord) >> 1];
            in_.push_back(static_cast<uint8_t>((i & 1u) ? (w >> 8) : (w & 0xFFu)));
        }
        left -= run;
        next += run;
        if (next == row.dwTxLen) next = 0;
    }
    const uint32_t tail = next == 0 ? row.dwTxLen - 1 : next - 1;
    c.txTail = tail;
    c.txTaken += take;
    // Release: the bytes are taken before the host may store over them.
    if (!c.faultTxTail) SetReg(row.dwTxTail, tail);
    out_.clear();
    c.behaviour->OnHostBytes(in_, now, out_);
    c.pending.insert(c.pending.end(), out_.begin(), out_.end());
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
    const size_t count = std::min<size_t>(limit, RingFree(c.rxHead, hostTail, row.dwRxLen));
    if (count == 0) return false;
    // In runs up to the ring's end, byte stores in ring order.
    uint32_t next = RingAdvance(c.rxHead, 1, row.dwRxLen);
    auto from = c.pending.begin();
    for (size_t left = count; left != 0;) {
        const size_t run = std::min<size_t>(left, row.dwRxLen - next);
        run_.assign(from, from + static_cast<std::ptrdiff_t>(run));
        host::ModemWriteBytes(Window::Dpram, row.dwRxRing + next, run_.data(), run);
        from += static_cast<std::ptrdiff_t>(run);
        left -= run;
        next += static_cast<uint32_t>(run);
        if (next == row.dwRxLen) next = 0;
    }
    c.pending.erase(c.pending.begin(), from);
    const uint32_t head = next == 0 ? row.dwRxLen - 1 : next - 1;
    c.rxHead = head;
    c.rxStored += count;
    // Release: published only after every byte it covers is stored.
    if (!c.faultRxHead) SetReg(row.dwRxHead, head);
    return true;
}

void Modem::RaiseLocked() {
    if (host::RaiseInterrupt(opt_.interruptId))
        ++raised_;
    else
        ++unbound_;
}

void Modem::SetDrainRate(int channel, uint64_t bytesPerSecond) {
    std::lock_guard lock(mu_);
    Channel& c = At(channel);
    c.drainRate = bytesPerSecond;
    c.drainTokens = 0;
    c.drainStamp = Clock::now();
}

void Modem::SetStall(int channel, bool stallTx, bool stallRx) {
    {
        std::lock_guard lock(mu_);
        Channel& c = At(channel);
        c.stallTx = stallTx;
        c.stallRx = stallRx;
    }
    Wake();
}

void Modem::SetBurst(int channel, size_t bytes, std::chrono::milliseconds interval) {
    std::lock_guard lock(mu_);
    Channel& c = At(channel);
    c.burstBytes = bytes;
    c.burstInterval = interval;
    c.burstDue = Clock::now() + interval;
}

void Modem::SetIndexFault(int channel, IndexReg reg, uint16_t value) {
    std::lock_guard lock(mu_);
    Channel& c = At(channel);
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
    {
        std::lock_guard lock(mu_);
        Channel& c = At(channel);
        const auto& row = g_RdoChannels[channel - 1];
        if (c.faultRxHead) SetReg(row.dwRxHead, c.rxHead);
        if (c.faultTxTail) SetReg(row.dwTxTail, c.txTail);
        c.faultRxHead = c.faultTxTail = false;
    }
    Wake();
}

void Modem::InterruptStorm(uint64_t count) {
    {
        std::lock_guard lock(mu_);
        storm_ += count;
    }
    Wake();
}

void Modem::WriteFatalError(std::string_view text) {
    std::lock_guard lock(mu_);
    const uint32_t size = RADIO_FATAL_ERROR_END - RADIO_FATAL_ERROR_BUF;
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t b = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        host::ModemWrite8(Window::Dpram, RADIO_FATAL_ERROR_BUF + i, b);
    }
}

ModemStats Modem::Stats() const {
    ModemStats s;
    std::lock_guard lock(mu_);
    for (int n = 0; n < kChannels; ++n) {
        const Channel& c = ch_[n];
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
    }
    s.passes = passes_;
    s.interruptsRaised = raised_;
    s.interruptsUnbound = unbound_;
    s.notifyA = notifyA_.load(std::memory_order_relaxed);
    s.notifyB = notifyB_.load(std::memory_order_relaxed);
    s.notifyDpram = notifyDpram_.load(std::memory_order_relaxed);
    return s;
}

bool Modem::Idle(int channel) const {
    std::lock_guard lock(mu_);
    const Channel& c = At(channel);
    const auto& row = g_RdoChannels[channel - 1];
    return c.pending.empty() && Reg(row.dwRxTail) == c.rxHead;
}

}  // namespace sim
