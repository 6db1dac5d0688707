// dmrhost term: a terminal on "DMR1:" with the simulated modem answering on channel 2.
// On a terminal it runs in raw mode, key by key; from a pipe or file it sends one
// line at a time and waits for the modem's answer, so scripts can talk to it. The
// interactive keys and menu are in term_menu.*, what the terminal shows in term_screen.*.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "commands/term_menu.h"
#include "commands/term_screen.h"
#include "core/command.h"
#include "core/common_options.h"
#include "core/line_settings.h"
#include "core/port.h"
#include "core/session.h"
#include "core/trace_option.h"
#include "host/kernel.h"
#include "host/trace.h"

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kName[] = "term";

// Names the calling thread in the OS and in a trace's timeline.
void NameThread(const char* name) {
    host::NameCurrentThread(name);
    host::NameThread(name);
}

std::vector<OptionDef> OptionTable() {
    return WithSessionOptions({
        ModemOptionDef("at"),
        GuardOptionDef(),
        {"baud", "N", "line speed set on DMR1: (default 115200)"},
        {"timeout-ms", "N", "from a pipe: longest wait for the answer to one line (default 5000)"},
        {"quiet-ms", "N", "from a pipe: an answer without result code ends after this silence (default 300)"},
        TraceOptionDefs()[0],
        TraceOptionDefs()[1],
    });
}

const char kDescription[] =
    "A terminal on the virtual serial port \"DMR1:\". The simulated modem answers AT\n"
    "commands on channel 2: AT, ATE0/ATE1, ATI, AT+CSQ, AT+CGMI, AT+CGMM, AT+CGMR,\n"
    "ATD... (CONNECT, then a data mode that echoes), \"+++\" after a guard time of\n"
    "silence (back to command mode), ATH; anything else gets ERROR.\n"
    "\n"
    "On a terminal the keys go to the modem as typed and a CR from the port ends a\n"
    "line; Ctrl-] quits. Ctrl-T is the menu key: Ctrl-T then d toggles DTR, r RTS,\n"
    "b sends a break, s asks for a speed, 5..8 set the data bits, p steps the parity,\n"
    "t the stop bits, f the flow control, l shows the line settings and the modem\n"
    "lines, e toggles local echo, q quits, h lists them.\n"
    "\n"
    "When standard input is not a terminal, each line is sent with a CR and the\n"
    "answer is printed before the next line goes; a line \"+++\" is sent as the\n"
    "escape, with the guard time kept. It ends at the end of the input:\n"
    "    printf 'AT\\r' | dmrhost term";

// Everything the modem sent, with the time of the last byte.
class Received {
public:
    void Add(const char* p, size_t n) {
        std::lock_guard lock(mu_);
        text_.append(p, n);
        last_ = Clock::now();
        cv_.notify_all();
    }
    size_t Size() {
        std::lock_guard lock(mu_);
        return text_.size();
    }
    Clock::time_point Last() {
        std::lock_guard lock(mu_);
        return last_;
    }
    // Waits until, after `from`, a final result code arrived, or something arrived and
    // then `quiet` passed without more, or `timeout` passed.
    enum Answer { kNothing, kSomething, kFinal };
    Answer WaitAnswer(size_t from, milliseconds quiet, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(mu_);
        for (;;) {
            const bool any = text_.size() > from;
            if (any && HasFinal(text_.substr(from))) return kFinal;
            const auto now = Clock::now();
            if (any && now - last_ >= quiet) return kSomething;
            if (now >= deadline) return any ? kSomething : kNothing;
            auto until = any ? std::min(deadline, last_ + quiet) : deadline;
            cv_.wait_until(lock, until);
        }
    }

private:
    static bool HasFinal(const std::string& s) {
        for (const char* code : {"\r\nOK\r\n", "\r\nERROR\r\n", "\r\nNO CARRIER\r\n"})
            if (s.find(code) != std::string::npos) return true;
        auto c = s.find("\r\nCONNECT");
        return c != std::string::npos && s.find("\r\n", c + 2) != std::string::npos;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;        // mu_
    Clock::time_point last_;  // mu_
};

// Sends the lines typed and waits for each one's answer; counts those that got none.
class LineSender {
public:
    LineSender(Port& port, Received& rx, const std::atomic<bool>& stop, milliseconds guard, milliseconds timeout,
               milliseconds quiet)
        : port_(port),
          rx_(rx),
          stop_(stop),
          guard_(guard),
          timeout_(timeout),
          quiet_(quiet),
          lastSent_(Clock::now() - guard) {}

    void Line(const std::string& l) {
        if (l.empty()) return;
        const size_t from = rx_.Size();
        bool answered;
        if (l == "+++") {
            // The escape wants silence on both sides of it.
            const auto quietSince = std::max(lastSent_, rx_.Last());
            const auto due = quietSince + guard_ + guard_ / 10;
            if (Clock::now() < due) std::this_thread::sleep_until(due);
            Send(l);
            answered = rx_.WaitAnswer(from, guard_ * 2 + timeout_, guard_ * 2 + timeout_) == Received::kFinal;
        } else {
            Send(l + "\r");
            answered = rx_.WaitAnswer(from, quiet_, timeout_) != Received::kNothing;
        }
        if (!answered) {
            ++unanswered_;
            std::fprintf(stderr, "dmrhost term: no answer to '%s' within %lld ms\n", l.c_str(),
                         static_cast<long long>(timeout_.count()));
        }
    }
    int Unanswered() const { return unanswered_; }

private:
    void Send(const std::string& bytes) {
        port_.WriteAll(bytes.data(), static_cast<DWORD>(bytes.size()), stop_);
        lastSent_ = Clock::now();
    }

    Port& port_;
    Received& rx_;
    const std::atomic<bool>& stop_;
    const milliseconds guard_, timeout_, quiet_;
    Clock::time_point lastSent_;
    int unanswered_ = 0;
};

// The reader thread: whatever the port gives goes to standard output as it comes.
void EchoReceived(Port& port, Received& rx, const std::atomic<bool>& stop) {
    char buf[1024];
    while (!stop.load()) {
        DWORD n = port.Read(buf, sizeof buf);
        if (n == 0) continue;
        std::fwrite(buf, 1, n, stdout);
        std::fflush(stdout);
        rx.Add(buf, n);
    }
}

// Standard input line by line (a CR or an LF ends one) until its end or a stop signal.
void SendStdinLines(LineSender& sender) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR && !StopSignalled()) continue;
        if (n <= 0 || StopSignalled()) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\r' || c == '\n') {
                sender.Line(pending);
                pending.clear();
            } else {
                pending.push_back(c);
            }
        }
    }
    sender.Line(pending);
}

int LineMode(Port& port, milliseconds guard, milliseconds timeout, milliseconds quiet, bool expectAnswers) {
    std::atomic<bool> stop{false};
    Received rx;
    std::thread reader([&] {
        NameThread("term reader");
        EchoReceived(port, rx, stop);
    });
    LineSender sender(port, rx, stop, guard, timeout, quiet);
    SendStdinLines(sender);
    // Whatever is still on its way is printed before the end.
    const size_t from = rx.Size();
    rx.WaitAnswer(from, quiet, quiet);
    stop.store(true);
    reader.join();
    return sender.Unanswered() != 0 && expectAnswers ? kExitFailure : kExitOk;
}

// Sends what the key loop gathered, and shows it when local echo is on.
void SendKeys(Port& port, Screen& screen, bool echo, std::string* keys, const std::atomic<bool>& stop) {
    if (keys->empty()) return;
    if (!port.WriteAll(keys->data(), static_cast<DWORD>(keys->size()), stop) && !stop.load())
        screen.Note("the port refused what was typed (error " + std::to_string(GetLastError()) +
                    "); not all of it was sent");
    if (echo) screen.EchoBytes(keys->data(), keys->size());
    keys->clear();
}

// Keys to the port until the quit key, the end of the input or a stop signal; the
// menu takes its own keys in between.
void TypeKeys(Port& port, Screen& screen, Menu& menu, const std::atomic<bool>& stop) {
    char buf[256];
    std::string keys;
    bool quit = false;
    while (!quit && !StopSignalled()) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !quit; ++i) {
            const bool echo = menu.LocalEcho();  // as it was when the key was typed
            const Menu::Key k = menu.Feed(static_cast<uint8_t>(buf[i]));
            if (k == Menu::Key::kSend) {
                keys.push_back(buf[i]);
                continue;
            }
            // Keys typed before a menu command reach the port before it acts.
            SendKeys(port, screen, echo, &keys, stop);
            quit = k == Menu::Key::kQuit;
        }
        SendKeys(port, screen, menu.LocalEcho(), &keys, stop);
    }
}

int Interactive(Port& port) {
    Screen screen(1, 2);
    Menu menu(port.Handle(), screen);
    std::string error;
    if (!menu.Start(&error)) return Failure(kName, error);
    termios saved{};
    tcgetattr(0, &saved);
    termios raw = saved;
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
    screen.Prompt("dmrhost term: connected to DMR1: (simulated modem on channel 2), " + menu.Settings() +
                  ".\r\nCtrl-] quits; Ctrl-T is the menu key (Ctrl-T h lists its commands).\r\n");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        NameThread("term reader");
        char buf[1024];
        while (!stop.load()) {
            const DWORD n = port.Read(buf, sizeof buf);
            screen.PortBytes(buf, n);
        }
    });
    TypeKeys(port, screen, menu, stop);
    stop.store(true);
    reader.join();
    screen.Line("dmrhost term: closed.");
    tcsetattr(0, TCSANOW, &saved);
    return kExitOk;
}

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, OptionTable(), argc, argv, &o)) return *done;
    uint64_t baud, timeout, quiet;
    TraceRecording trace;  // written at the end, after the session closed
    auto configure = [&](SessionConfig& cfg) -> std::optional<int> {
        std::string error;
        if (!GuardFrom(o, &cfg, &error) || !o.GetNumber("baud", 115200, kMinBaud, kMaxBaud, &baud, &error) ||
            !o.GetNumber("timeout-ms", 5000, 1, 600000, &timeout, &error) ||
            !o.GetNumber("quiet-ms", 300, 1, 60000, &quiet, &error))
            return UsageError(kName, error);
        if (!ModemFrom(o, "at", &cfg, &error)) return UsageError(kName, error);
        CatchStopSignals({SIGTERM, SIGHUP, SIGINT});
        return trace.Start(kName, o);
    };
    return RunInSession(kName, o, configure, [&](Session& session) {
        std::string error;
        Port port;
        if (!port.Open(static_cast<DWORD>(baud), 50, &error)) return Failure(kName, error);
        TraceRecording::NameDispatchThread();
        const SessionConfig& cfg = session.Config();
        return isatty(0) ? Interactive(port)
                         : LineMode(port, cfg.guard, milliseconds(timeout), milliseconds(quiet),
                                    cfg.channel2 == "at" || cfg.channel2 == "loopback");
    });
}

CommandRegistrar registrar({kName, "a terminal on DMR1: with the simulated modem answering AT commands", Run});

}  // namespace
}  // namespace dmrhost
