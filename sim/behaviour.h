// What the simulated modem does with the bytes of one channel: the host's bytes come
// in (taken out of the TX ring), replies go out (stored into the RX ring).
//
// Threads: OnHostBytes, OnTick and NeedsTicks run only on the thread of the modem's
// channel the behaviour serves (or on the thread of Modem::RunPass when no thread
// runs), one behaviour call at a time, so a behaviour's working state needs no lock. What a test reads from another
// thread (Sink::Received, Script::WaitDone, ...) is guarded by the behaviour's own mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

class Behaviour {
public:
    virtual ~Behaviour() = default;
    virtual std::string Name() const = 0;
    // Bytes the host sent, in order. Replies are appended to out.
    virtual void OnHostBytes(std::span<const uint8_t> bytes, Clock::time_point now, Bytes& out) {}
    // Every pass of the modem. room: reply bytes the modem queues at most now.
    virtual void OnTick(Clock::time_point now, size_t room, Bytes& out) {}
    // Whether OnTick must run again even when the host does nothing (a timer, a
    // stream to produce). The modem sleeps without a timeout while no behaviour does.
    virtual bool NeedsTicks() const { return true; }
};

// Sends every byte back.
class Loopback : public Behaviour {
public:
    std::string Name() const override { return "loopback"; }
    void OnHostBytes(std::span<const uint8_t> bytes, Clock::time_point, Bytes& out) override;
    bool NeedsTicks() const override { return false; }
};

// Takes every byte and answers nothing; optionally keeps what it took.
class Sink : public Behaviour {
public:
    explicit Sink(bool keep = false) : keep_(keep) {}
    std::string Name() const override { return "sink"; }
    void OnHostBytes(std::span<const uint8_t> bytes, Clock::time_point, Bytes& out) override;
    bool NeedsTicks() const override { return false; }
    uint64_t Count() const;
    Bytes Received() const;  // only with keep

private:
    const bool keep_;
    mutable std::mutex mu_;
    uint64_t count_ = 0;  // mu_
    Bytes kept_;          // mu_
};

// Produces a known pattern: byte i of the stream is SourceByte(i).
class Source : public Behaviour {
public:
    // total 0: without end. bytesPerSecond 0: as fast as the ring takes them.
    explicit Source(uint64_t total = 0, uint64_t bytesPerSecond = 0);
    std::string Name() const override { return "source"; }
    void OnTick(Clock::time_point now, size_t room, Bytes& out) override;
    bool NeedsTicks() const override;  // until the stream is complete
    uint64_t Produced() const;

private:
    const uint64_t total_;
    const uint64_t rate_;
    Clock::time_point start_{};
    bool started_ = false;
    mutable std::mutex mu_;
    uint64_t produced_ = 0;  // mu_ (written on the modem thread, read by tests)
};
// Period 251 (a prime) so that the pattern never lines up with a ring length.
inline uint8_t SourceByte(uint64_t i) { return static_cast<uint8_t>(i % 251u); }

// A Hayes-style command responder with a data mode that echoes.
class AtResponder : public Behaviour {
public:
    struct Options {
        std::chrono::milliseconds guard{1000};  // silence around "+++"
        bool echo = true;                       // ATE1 at start
    };
    AtResponder() : AtResponder(Options{}) {}
    explicit AtResponder(Options o);
    std::string Name() const override { return "at"; }
    void OnHostBytes(std::span<const uint8_t> bytes, Clock::time_point now, Bytes& out) override;
    void OnTick(Clock::time_point now, size_t room, Bytes& out) override;
    bool NeedsTicks() const override { return plus_ == 3; }  // the guard after "+++" runs
    bool InDataMode() const;

    static constexpr size_t kMaxLine = 256;

private:
    void Command(std::string line, Bytes& out);
    void CommandByte(uint8_t b, Bytes& out);
    void DataByte(uint8_t b, Clock::time_point now, Bytes& out);

    const Options opt_;
    bool echo_;
    bool connected_ = false;  // a call is up (data mode or online command mode)
    std::string line_;
    bool overflow_ = false;
    Clock::time_point lastData_{};  // last byte seen in data mode
    int plus_ = 0;                  // "+" of an escape seen so far (0..3)
    mutable std::mutex mu_;
    bool dataMode_ = false;  // mu_ (read by tests)
};

// A script for tests: steps run in order; Expect consumes host bytes and compares,
// Send queues replies, Pause lets time pass. A mismatch stops the script.
class Script : public Behaviour {
public:
    Script& Expect(std::string_view bytes);
    Script& Send(std::string_view bytes);
    Script& Send(const Bytes& bytes);
    Script& Pause(std::chrono::milliseconds ms);

    std::string Name() const override { return "script"; }
    void OnHostBytes(std::span<const uint8_t> bytes, Clock::time_point now, Bytes& out) override;
    void OnTick(Clock::time_point now, size_t room, Bytes& out) override;
    bool NeedsTicks() const override { return !Done(); }

    // True once every step ran; false on timeout or failure.
    bool WaitDone(std::chrono::milliseconds timeout) const;
    bool Done() const;
    std::string Failure() const;  // empty while nothing went wrong
    Bytes Extra() const;          // host bytes that arrived after the last Expect

private:
    struct Step {
        enum Kind { kExpect, kSend, kPause } kind;
        Bytes bytes;
        std::chrono::milliseconds pause{0};
    };
    void RunLocked(Clock::time_point now, Bytes& out);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Step> steps_;         // mu_
    size_t next_ = 0;                 // mu_
    size_t matched_ = 0;              // mu_: bytes of the current Expect seen
    Clock::time_point pauseUntil_{};  // mu_
    bool pausing_ = false;            // mu_
    std::string failure_;             // mu_
    Bytes extra_;                     // mu_
};

// "at", "loopback", "sink", "source": what dmrhost offers. Null for anything else.
std::shared_ptr<Behaviour> MakeBehaviour(std::string_view name);

}  // namespace sim
