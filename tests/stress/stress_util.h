// Shared pieces of the stress tests: a time budget that bounds every test, an
// operation counter for the figures, streams whose every byte can be checked, and a
// fixture with the simulated modem behind the booted devices.
//
// Every loop in a stress test stops at its deadline or at its count cap, whichever
// comes first, so a test ends by itself on a fast machine and on a loaded 2-core one
// under ThreadSanitizer alike. DMR_STRESS_SECONDS (default 4) sets the budget.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "host/kernel.h"
#include "sim/modem.h"
#include "tests/support/rig.h"

namespace stress {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds Budget() {
    const char* s = std::getenv("DMR_STRESS_SECONDS");
    double secs = s ? std::atof(s) : 4.0;
    if (secs <= 0) secs = 4.0;
    return std::chrono::milliseconds(static_cast<long>(secs * 1000));
}

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds d = Budget()) : end_(Clock::now() + d) {}
    bool Passed() const { return Clock::now() >= end_; }

private:
    Clock::time_point end_;
};

// Operations the test drove through the entry points; printed at the end of each test
// so the run's figures can be collected ("stress operations: N").
class Ops {
public:
    void Add(uint64_t n = 1) { n_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Count() const { return n_.load(std::memory_order_relaxed); }
    void Report(const char* test) const {
        std::printf("stress operations: %llu (%s)\n", static_cast<unsigned long long>(Count()), test);
    }

private:
    std::atomic<uint64_t> n_{0};
};

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline ::testing::AssertionResult CensusReturnsTo(const host::Census& want, std::chrono::milliseconds timeout = 10s) {
    host::Census now;
    if (WaitUntil([&] { return (now = host::GetCensus()) == want; }, timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "census " << host::CensusText(now) << ", want " << host::CensusText(want);
}

// ---------------------------------------------------------------- checkable streams
// Byte i of a stream: a counter-based hash, so any position is known without keeping
// what was sent, and no period lines up with a ring length.
inline uint8_t StreamByte(uint64_t seed, uint64_t i) {
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + (i >> 3) + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<uint8_t>(z >> (8 * (i & 7)));
}

// Checks a received stream byte for byte against StreamByte(seed, 0, 1, ...).
class ExactChecker {
public:
    explicit ExactChecker(uint64_t seed) : seed_(seed) {}
    void Feed(const uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; ++k, ++next_)
            if (p[k] != StreamByte(seed_, next_) && mismatches_++ == 0) firstMismatch_ = next_;
    }
    uint64_t Received() const { return next_; }
    uint64_t Mismatches() const { return mismatches_; }
    uint64_t FirstMismatch() const { return firstMismatch_; }

private:
    const uint64_t seed_;
    uint64_t next_ = 0, mismatches_ = 0, firstMismatch_ = 0;
};

// Frames for streams that may lose bytes (purges clear the receive ring, a ring with no
// room drops what comes): 0x7E, the sequence number in five bytes, then 28 bits of a
// hash of it in four, seven bits to a byte with the top bit set. No frame byte but the
// mark is 0x7E, and none is an XON or XOFF character, so the flow-control filter never
// cuts into a frame. Bytes can vanish, and a frame pieced together from the remains of
// several passes the hash only by a chance of 2^-28, so accepted sequence numbers must
// rise strictly: anything else is a duplicated or reordered byte.
constexpr size_t kSeqBytes = 5;    // 35 bits
constexpr size_t kCheckBytes = 4;  // 28 bits
constexpr size_t kFrameBytes = 1 + kSeqBytes + kCheckBytes;
constexpr uint8_t kFrameMark = 0x7E;

inline uint32_t FrameCheck(uint64_t v) {
    v = (v ^ (v >> 31)) * 0x7FB5D329728EA185ull;
    v = (v ^ (v >> 27)) * 0x81DADEF4BC2DD44Dull;
    return static_cast<uint32_t>((v ^ (v >> 33)) & 0x0FFFFFFFu);
}

inline void PutFrame(uint32_t seq, uint8_t* out) {
    out[0] = kFrameMark;
    const uint64_t v = seq, c = FrameCheck(seq);
    for (size_t k = 0; k < kSeqBytes; ++k) out[1 + k] = static_cast<uint8_t>(0x80 | ((v >> (7 * k)) & 0x7F));
    for (size_t k = 0; k < kCheckBytes; ++k)
        out[1 + kSeqBytes + k] = static_cast<uint8_t>(0x80 | ((c >> (7 * k)) & 0x7F));
}

// The sequence number of a whole frame at p, or -1 when it does not check out.
inline int64_t ParseFrame(const uint8_t* p) {
    if (p[0] != kFrameMark) return -1;
    uint64_t v = 0, c = 0;
    for (size_t k = 0; k < kSeqBytes; ++k) {
        if (!(p[1 + k] & 0x80)) return -1;
        v |= static_cast<uint64_t>(p[1 + k] & 0x7F) << (7 * k);
    }
    for (size_t k = 0; k < kCheckBytes; ++k) {
        if (!(p[1 + kSeqBytes + k] & 0x80)) return -1;
        c |= static_cast<uint64_t>(p[1 + kSeqBytes + k] & 0x7F) << (7 * k);
    }
    if (v > 0xFFFFFFFFull || c != FrameCheck(v)) return -1;
    return static_cast<int64_t>(v);
}

// Produces the frame stream 0, 1, 2, ... in pieces of any size.
class FrameSource {
public:
    // The next `n` bytes of the stream (n <= 4096), without consuming them.
    const uint8_t* Peek(size_t n) {
        while (buf_.size() - pos_ < n) {
            if (pos_ > 0) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos_));
                pos_ = 0;
            }
            uint8_t f[kFrameBytes];
            PutFrame(seq_++, f);
            buf_.insert(buf_.end(), f, f + kFrameBytes);
        }
        return buf_.data() + pos_;
    }
    void Consume(size_t n) { pos_ += n; }

private:
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    uint32_t seq_ = 0;
};

class FrameChecker {
public:
    void Feed(const uint8_t* p, size_t n) {
        buf_.insert(buf_.end(), p, p + n);
        size_t i = 0;
        while (buf_.size() - i >= kFrameBytes) {
            const int64_t seq = ParseFrame(&buf_[i]);
            if (seq >= 0) {
                if (frames_ != 0 && seq <= last_) ++disorder_;
                if (frames_ != 0 && seq > last_ + 1) gaps_ += static_cast<uint64_t>(seq - last_ - 1);
                last_ = seq;
                ++frames_;
                i += kFrameBytes;
                continue;
            }
            ++i;
            ++junk_;
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(i));
    }
    uint64_t Frames() const { return frames_; }
    uint64_t Disorder() const { return disorder_; }  // duplicated or reordered frames
    uint64_t Gaps() const { return gaps_; }          // frames lost
    uint64_t Junk() const { return junk_; }          // bytes of broken frames

private:
    std::vector<uint8_t> buf_;
    int64_t last_ = -1;
    uint64_t frames_ = 0, disorder_ = 0, gaps_ = 0, junk_ = 0;
};

// ---------------------------------------------------------------- serial calls
inline BOOL Ioctl(HANDLE h, DWORD code, const void* in, DWORD inLen, void* out = nullptr, DWORD outLen = 0,
                  DWORD* ret = nullptr) {
    DWORD dummy = 0;
    return DeviceIoControl(h, code, const_cast<void*>(in), inLen, out, outLen, ret ? ret : &dummy, nullptr);
}

inline bool SetTimeouts(HANDLE h, DWORD interval, DWORD mult, DWORD constant, DWORD wmult, DWORD wconst) {
    COMMTIMEOUTS t{interval, mult, constant, wmult, wconst};
    return SetCommTimeouts(h, &t) != FALSE;
}

using rig::OpenContextOf;

// ---------------------------------------------------------------- fixtures
// Both devices booted with the simulated modem behind them; channel 2 loops back.
class SerialRig : public DeviceRig {
protected:
    void SetUp() override {
        modem.SetBehaviour(2, std::make_shared<sim::Loopback>());
        DeviceRig::SetUp();
        if (HasFatalFailure()) return;
        modem.Start();
        booted = host::GetCensus();
    }
    void TearDown() override {
        DeviceRig::TearDown();
        modem.Stop();
    }
    sim::Modem modem{sim::ModemOptions{.pollInterval = std::chrono::microseconds(1000)}};
    host::Census booted;  // both devices up, no file open, modem thread outside the census
};

}  // namespace stress
