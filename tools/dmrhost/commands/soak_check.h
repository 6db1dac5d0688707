// The soak's stream and its checker: what byte i of the stream is, how the bytes that
// came back are placed against it (lost, duplicated, reordered), and the damage that
// shows the checker catches each kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ce/windows.h"

namespace dmrhost {

// Byte i of the stream: a counter-based hash, so any place is known without keeping
// what was sent. Under XON/XOFF the two flow-control characters are moved out of the way.
struct Stream {
    uint64_t seed = 1;
    bool avoidXonXoff = false;
    uint8_t At(uint64_t i) const {
        uint64_t z = seed * 0x9E3779B97F4A7C15ull + (i >> 3) + 1;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        uint8_t b = static_cast<uint8_t>(z >> (8 * (i & 7)));
        if (avoidXonXoff && (b == 0x11 || b == 0x13)) b ^= 0x80;
        return b;
    }
};

// FNV-1a, 64 bits.
struct Hash {
    uint64_t h = 0xCBF29CE484222325ull;
    void Add(const uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 0x100000001B3ull;
    }
};

// Checks received bytes against the stream. In step, each byte must be the next one.
// Out of step, bytes are held until kProbe of them can be placed: found ahead of the
// expected place, the bytes between were lost; found behind it, the bytes from there
// came twice; found nowhere near, the first held byte is out of place (reordered).
class Checker {
public:
    explicit Checker(const Stream& s) : stream_(s) {}

    void Feed(const uint8_t* p, size_t n) {
        hash_.Add(p, n);
        received_ += n;
        for (size_t k = 0; k < n; ++k) Byte(p[k]);
    }
    // At the end: held bytes that never got placed are out of place; what never came
    // after the last placed byte is lost.
    void Finish(uint64_t sent) {
        while (!held_.empty()) {
            ++reordered_;
            held_.erase(held_.begin());
            Replay();
        }
        if (furthest_ < sent) lost_ += sent - furthest_;
    }
    uint64_t Received() const { return received_; }
    // How far into the stream the bytes placed so far reach.
    uint64_t Furthest() const { return furthest_; }
    uint64_t Lost() const { return lost_; }
    uint64_t Duplicated() const { return duplicated_; }
    uint64_t Reordered() const { return reordered_; }
    uint64_t HashValue() const { return hash_.h; }

private:
    static constexpr size_t kProbe = 16;
    static constexpr int64_t kReach = 1 << 16;

    void Byte(uint8_t b) {
        if (held_.empty() && b == stream_.At(next_)) {
            Advance();
            return;
        }
        held_.push_back(b);
        if (held_.size() >= kProbe) Resync();
    }
    void Advance() {
        ++next_;
        if (next_ > furthest_) furthest_ = next_;
    }
    bool Fits(uint64_t at) const {
        for (size_t k = 0; k < kProbe; ++k)
            if (held_[k] != stream_.At(at + k)) return false;
        return true;
    }
    void Resync() {
        for (int64_t d = 1; d <= kReach; ++d) {
            if (Fits(next_ + static_cast<uint64_t>(d))) {
                lost_ += static_cast<uint64_t>(d);
                next_ += static_cast<uint64_t>(d);
                Replay();
                return;
            }
            if (static_cast<uint64_t>(d) <= next_ && Fits(next_ - static_cast<uint64_t>(d))) {
                duplicated_ += static_cast<uint64_t>(d);
                next_ -= static_cast<uint64_t>(d);
                Replay();
                return;
            }
        }
        ++reordered_;
        held_.erase(held_.begin());
        Replay();
    }
    // Feeds the held bytes again from the (new) expected place.
    void Replay() {
        std::vector<uint8_t> again;
        again.swap(held_);
        for (uint8_t b : again) Byte(b);
    }

    const Stream stream_;
    Hash hash_;
    uint64_t next_ = 0, furthest_ = 0, received_ = 0;
    uint64_t lost_ = 0, duplicated_ = 0, reordered_ = 0;
    std::vector<uint8_t> held_;
};

// Damages the received bytes once, at the first read that reaches half the stream.
class Damage {
public:
    // kind: lose, duplicate or swap (empty: none); at: the stream place it happens at.
    Damage(std::string kind, uint64_t at) : kind_(std::move(kind)), at_(at) {}
    void Apply(std::vector<uint8_t>& buf, DWORD& got, uint64_t before) {
        if (kind_.empty() || done_ || before + got <= at_ || got < 12) return;
        if (kind_ == "lose") {
            buf.erase(buf.begin() + 5);
            --got;
        } else if (kind_ == "duplicate") {
            buf.insert(buf.begin() + 10, buf.begin(), buf.begin() + 10);
            got += 10;
        } else {
            // Two equal bytes swapped would be no damage at all: swap a pair that differs,
            // or try again at the next read.
            DWORD i = 5;
            while (i + 1 < got && buf[i] == buf[i + 1]) ++i;
            if (i + 1 >= got) return;
            std::swap(buf[i], buf[i + 1]);
        }
        done_ = true;
    }

private:
    const std::string kind_;
    const uint64_t at_;
    bool done_ = false;
};

}  // namespace dmrhost
