/*
 * Turns the host's bytes on one simulated channel into reply bytes, with five interchangeable ways
 * of answering. Replies are only appended to the caller's buffer, either while host bytes are
 * handled or on a tick, which drives what depends on time: the paced stream, the escape guard and
 * script pauses. State that other threads may read sits behind each object's own mutex, while the
 * rest belongs to the modem thread and is touched without a lock. The mutexes are not recursive,
 * so helpers either take the lock themselves or rely on the caller holding it.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "sim/behaviour.h"

namespace sim {

// ---------------------------------------------------------------- loopback, sink
void Loopback::OnHostBytes(std::span<const uint8_t> bytes, Clock::time_point, Bytes& out) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void Sink::OnHostBytes(std::span<const uint8_t> bytes, Clock::time_point, Bytes&) {
    std::lock_guard lock(mu_);
    count_ += bytes.size();
    // Without keep only the counter grows, so a long run does not pile up memory.
    if (keep_) kept_.insert(kept_.end(), bytes.begin(), bytes.end());
}

uint64_t Sink::Count() const {
    std::lock_guard lock(mu_);
    return count_;
}

Bytes Sink::Received() const {
    std::lock_guard lock(mu_);
    return kept_;
}

// ---------------------------------------------------------------- source
Source::Source(uint64_t total, uint64_t bytesPerSecond) : total_(total), rate_(bytesPerSecond) {}

void Source::OnTick(Clock::time_point now, size_t room, Bytes& out) {
    if (!started_) {
        started_ = true;
        // The rate is measured from the first tick, not from construction, so time before the
        // modem runs earns no bytes.
        start_ = now;
    }
    std::lock_guard lock(mu_);
    uint64_t want = room;
    // produced_ never passes total_, so this unsigned difference cannot wrap; it reaches 0 when
    // the stream is complete.
    if (total_ != 0) want = std::min<uint64_t>(want, total_ - produced_);
    if (rate_ != 0) {
        const double secs = std::chrono::duration<double>(now - start_).count();
        const auto due = static_cast<uint64_t>(secs * static_cast<double>(rate_));
        // Example: at 100 bytes per second, 2.5 s after the first tick, 250 bytes are due; with
        // 200 produced and room for 30, 30 go out now and the other 20 stay due for later ticks.
        want = std::min<uint64_t>(want, due > produced_ ? due - produced_ : 0);
    }
    // Indexing by the stream position carries the pattern across ticks: with 250 produced, the
    // next three bytes are 250, 0, 1.
    for (uint64_t k = 0; k < want; ++k) out.push_back(SourceByte(produced_ + k));
    produced_ += want;
}

bool Source::NeedsTicks() const {
    std::lock_guard lock(mu_);
    return total_ == 0 || produced_ < total_;
}

uint64_t Source::Produced() const {
    std::lock_guard lock(mu_);
    return produced_;
}

// ---------------------------------------------------------------- AT responder
namespace {

void Put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
// Verbose result codes and information text are framed as modems frame them.
void Result(Bytes& out, std::string_view code) {
    Put(out, "\r\n");
    Put(out, code);
    Put(out, "\r\n");
}
void Info(Bytes& out, std::string_view text) {
    Result(out, text);
    Result(out, "OK");
}

}  // namespace

AtResponder::AtResponder(Options o) : opt_(o), echo_(o.echo) {}

bool AtResponder::InDataMode() const {
    std::lock_guard lock(mu_);
    return dataMode_;
}

void AtResponder::OnHostBytes(std::span<const uint8_t> bytes, Clock::time_point now, Bytes& out) {
    for (uint8_t b : bytes) {
        bool data;
        {
            // The mode is read again for each byte because a command can change it mid-buffer: in
            // "ATD1\rabc" the "abc" is already data. The lock is dropped before the handlers run,
            // since Command takes it again.
            std::lock_guard lock(mu_);
            data = dataMode_;
        }
        if (data)
            DataByte(b, now, out);
        else
            CommandByte(b, out);
    }
}

void AtResponder::CommandByte(uint8_t b, Bytes& out) {
    if (b == '\n') return;  // the LF after a CR is no part of a command
    if (b == '\b' || b == 0x7F) {
        if (!line_.empty()) line_.pop_back();
        if (echo_) out.push_back(b);
        return;
    }
    if (echo_) out.push_back(b);
    if (b != '\r') {
        if (line_.size() < kMaxLine)
            line_.push_back(static_cast<char>(b));
        else
            overflow_ = true;
        // The first byte beyond kMaxLine only sets the flag, so an overlong line is answered with
        // ERROR at its CR and never run cut short.
        return;
    }
    std::string line;
    // Leaves line_ empty for the next command, also when this one is refused for its length.
    line.swap(line_);
    if (overflow_) {
        overflow_ = false;
        Result(out, "ERROR");
        return;
    }
    Command(std::move(line), out);
}

void AtResponder::Command(std::string line, Bytes& out) {
    std::string cmd;
    // Spaces vanish and case is folded before matching, so "at d 123" is handled as "ATD123".
    for (char ch : line)
        if (ch != ' ') cmd.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    if (cmd.empty()) return;  // a bare CR gets no answer
    if (cmd == "AT") {
        Result(out, "OK");
    } else if (cmd == "ATE0" || cmd == "ATE") {
        // Takes effect from the next byte on; this command and its CR were echoed before it ran.
        echo_ = false;
        Result(out, "OK");
    } else if (cmd == "ATE1") {
        echo_ = true;
        Result(out, "OK");
    } else if (cmd == "ATI" || cmd == "ATI0") {
        Info(out, "Tarnel DMR radio modem (simulated)");
    } else if (cmd == "AT+CSQ") {
        Info(out, "+CSQ: 23,99");
    } else if (cmd == "AT+CGMI") {
        Info(out, "Tarnel");
    } else if (cmd == "AT+CGMM") {
        Info(out, "DMR-1 simulated");
    } else if (cmd == "AT+CGMR") {
        Info(out, "1.0-sim");
    } else if (cmd.rfind("ATD", 0) == 0 || (cmd == "ATO" && connected_)) {
        // Stays set when "+++" leaves data mode, which is what lets ATO resume the call; after
        // ATH, ATO gets ERROR.
        connected_ = true;
        plus_ = 0;
        {
            std::lock_guard lock(mu_);
            dataMode_ = true;
        }
        // Starts the guard silence at the connect, so a "+" sent straight after CONNECT cannot
        // begin an escape.
        lastData_ = Clock::now();
        Result(out, "CONNECT");
    } else if (cmd == "ATH" || cmd == "ATH0") {
        connected_ = false;
        Result(out, "OK");
    } else {
        Result(out, "ERROR");
    }
}

void AtResponder::DataByte(uint8_t b, Clock::time_point now, Bytes& out) {
    // "+++" counts only with a guard time of silence before the first "+"; each
    // further byte cancels a pending escape.
    const bool quietBefore = now - lastData_ >= opt_.guard;
    // Only the first "+" needs silence before it. With a guard of 1000 ms and the last data at 0,
    // "+" at 1200, 1250 and 1300 brings plus_ to 3, and a tick at 2300 or later ends data mode. A
    // fourth "+" resets the count.
    if (b == '+' && plus_ < 3 && (plus_ > 0 || quietBefore))
        ++plus_;
    else
        plus_ = 0;
    lastData_ = now;
    out.push_back(b);  // data mode echoes everything, the escape too
}

void AtResponder::OnTick(Clock::time_point now, size_t, Bytes& out) {
    if (plus_ == 3 && now - lastData_ >= opt_.guard) {
        plus_ = 0;
        {
            std::lock_guard lock(mu_);
            dataMode_ = false;
        }
        Result(out, "OK");
    }
}

// ---------------------------------------------------------------- script
Script& Script::Expect(std::string_view bytes) {
    std::lock_guard lock(mu_);
    steps_.push_back({Step::kExpect, Bytes(bytes.begin(), bytes.end()), {}});
    return *this;
}

// Takes no lock here, because the overload it calls does.
Script& Script::Send(std::string_view bytes) { return Send(Bytes(bytes.begin(), bytes.end())); }

Script& Script::Send(const Bytes& bytes) {
    std::lock_guard lock(mu_);
    steps_.push_back({Step::kSend, bytes, {}});
    return *this;
}

Script& Script::Pause(std::chrono::milliseconds ms) {
    std::lock_guard lock(mu_);
    steps_.push_back({Step::kPause, {}, ms});
    return *this;
}

// Runs steps until one has to wait; the caller holds mu_. Waiting on an Expect or a Pause returns
// early, so the notify at the end is reached only when the script has finished or failed.
void Script::RunLocked(Clock::time_point now, Bytes& out) {
    while (failure_.empty() && next_ < steps_.size()) {
        Step& s = steps_[next_];
        if (s.kind == Step::kExpect) {
            // An empty Expect is stepped over, which also guarantees OnHostBytes a byte to compare
            // at matched_.
            if (!s.bytes.empty()) return;  // waits for host bytes
            ++next_;
            continue;
        }
        if (s.kind == Step::kSend) {
            out.insert(out.end(), s.bytes.begin(), s.bytes.end());
            ++next_;
            continue;
        }
        if (!pausing_) {
            pausing_ = true;
            // The pause counts from when the step is reached, not from when it was added.
            pauseUntil_ = now + s.pause;
        }
        if (now < pauseUntil_) return;
        pausing_ = false;
        ++next_;
    }
    cv_.notify_all();
}

void Script::OnHostBytes(std::span<const uint8_t> bytes, Clock::time_point now, Bytes& out) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Runs before each byte so that a Send between two Expects is queued before the next byte
        // is compared.
        RunLocked(now, out);
        if (!failure_.empty() || next_ >= steps_.size() || steps_[next_].kind != Step::kExpect) {
            // Bytes that come while no Expect is waiting, for instance during a Pause, are set
            // aside here and not offered to a later Expect.
            extra_.insert(extra_.end(), bytes.begin() + static_cast<long>(i), bytes.end());
            break;
        }
        Step& s = steps_[next_];
        if (bytes[i] != s.bytes[matched_]) {
            char text[96];
            // Steps count from 1 and positions from 0: "AX" against a first Expect of "AT" reports
            // step 1, position 1.
            std::snprintf(text, sizeof text, "step %zu: expected byte 0x%02x at position %zu, got 0x%02x", next_ + 1,
                          s.bytes[matched_], matched_, bytes[i]);
            failure_ = text;
            cv_.notify_all();
            break;
        }
        if (++matched_ == s.bytes.size()) {
            matched_ = 0;
            ++next_;
        }
    }
    // Carries out what follows the last matched byte, and wakes WaitDone if that ends the script.
    RunLocked(now, out);
}

void Script::OnTick(Clock::time_point now, size_t, Bytes& out) {
    std::lock_guard lock(mu_);
    RunLocked(now, out);
}

bool Script::WaitDone(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // A failure ends the wait too, so a mismatch returns false at once instead of using up the
    // timeout.
    cv_.wait_for(lock, timeout, [this] { return !failure_.empty() || next_ >= steps_.size(); });
    return failure_.empty() && next_ >= steps_.size();
}

bool Script::Done() const {
    std::lock_guard lock(mu_);
    return failure_.empty() && next_ >= steps_.size();
}

std::string Script::Failure() const {
    std::lock_guard lock(mu_);
    return failure_;
}

Bytes Script::Extra() const {
    std::lock_guard lock(mu_);
    return extra_;
}

// ---------------------------------------------------------------- factory
std::shared_ptr<Behaviour> MakeBehaviour(std::string_view name) {
    if (name == "at") return std::make_shared<AtResponder>();
    if (name == "loopback") return std::make_shared<Loopback>();
    if (name == "sink") return std::make_shared<Sink>();
    // Default arguments: an endless stream limited only by the room on each tick.
    if (name == "source") return std::make_shared<Source>();
    return nullptr;
}

}  // namespace sim
