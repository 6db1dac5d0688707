// The board shared with a modem in another process (docs/board-protocol.md): the host
// side creates the region, listens for a modem and turns its interrupt doorbell into the
// local interrupt line; the modem side attaches to it, maps the windows from it, turns
// the notify doorbell into calls of the installed notify hook and routes every
// RaiseInterrupt of its process to the host. Implemented in platform/src/board/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/board.h"
#include "host/board_region.h"

namespace host {

// Maps the windows of `layout` from a shared file at the given offsets, instead of
// anonymous memory; the first attach of the process (a later WindowsReset of the same
// layout clears them, as for any board). Aborts if the windows are already attached.
void WindowsShare(const WindowLayout& layout, int fd, uint32_t dpramOffset, uint32_t ctrlOffset);
// Calls the installed notify hook as a host-side store of `value` at `offset` would.
void CallNotifyHook(Window w, uint32_t offset, uint32_t value);

// What the region's header says about the board, from whoever knows the layout.
struct BoardDescription {
    WindowLayout windows{};
    uint32_t interruptId = 0;
    uint32_t notifyA = 0, notifyB = 0, dpramNotify = 0;  // notify register offsets
    std::vector<region::ChannelRow> channels;
};

// Why a header is not a live board this side may use, or empty when it is. `gen` is the
// generation the header must carry (the hello's), `anyGen` to accept any.
struct ExpectedBoard {
    bool anyGen = true;
    uint64_t gen = 0;
    uint32_t fileSize = 0;  // 0: not checked
};
std::string CheckHeader(const region::Header& h, const ExpectedBoard& want);
bool ProcessAlive(uint32_t pid);

// Sends the hello with `count` descriptors (1..kMaxHelloFds); false on a failed send.
// The host's own sender, also for a stand-in host of another kind.
inline constexpr int kMaxHelloFds = 3;
bool SendHello(int sock, const region::Hello& hello, const int* fds, int count);

// The socket beside a host's modem socket on which it hands out its board read-only.
std::string ObserverSocketPath(const std::string& modemSocket);
// A descriptor of the board of the run whose modem socket is `modemSocket`, opened
// read-only by that host, with its hello; -1 with *error. The caller closes it.
int ObserveBoard(const std::string& modemSocket, region::Hello* hello, std::string* error);

// Doorbell statistics of either side, for the bench and the monitor.
struct DoorbellStats {
    uint64_t notifyPosts = 0, notifyRings = 0, notifySleeps = 0;
    uint64_t interruptPosts = 0, interruptRings = 0, interruptSleeps = 0;
    uint64_t attaches = 0, detaches = 0;
};

// ---------------------------------------------------------------- host side
class BoardHost {
public:
    struct Options {
        std::string boardPath;   // empty: a memfd
        std::string socketPath;  // empty: one under $XDG_RUNTIME_DIR or /tmp with the pid
        // What the host has to tell the user (a modem attached, ended, was refused).
        std::function<void(const std::string&)> report;
    };
    // Creates the region, maps the windows from it (the caller then resets the board),
    // installs the notify hook and listens. Null with *error when any step fails.
    static std::unique_ptr<BoardHost> Create(const BoardDescription& board, Options options, std::string* error);
    ~BoardHost();  // the board closed, the socket and a named file removed
    BoardHost(const BoardHost&) = delete;
    BoardHost& operator=(const BoardHost&) = delete;

    const std::string& SocketPath() const;
    const std::string& BoardPath() const;  // empty for a memfd
    uint64_t Generation() const;
    // Waits until a modem attached (true), `stop` said so or `within` passed (false).
    bool WaitForModem(std::chrono::milliseconds within, const std::function<bool()>& stop);
    bool ModemAttached() const;
    uint32_t ModemPid() const;  // 0 when none
    // A control request to the attached modem; nullopt when none is attached or it did
    // not answer within `within`.
    std::optional<uint32_t> Ask(region::ControlCode code, uint32_t arg, std::chrono::milliseconds within);
    DoorbellStats Stats() const;

    class Impl;

private:
    explicit BoardHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- modem side
class BoardModem {
public:
    // Answers the host's control requests (on the link's thread).
    using ControlFn = std::function<uint32_t(region::ControlCode code, uint32_t arg)>;
    // Connects, takes the hello, checks it and the header against what this modem
    // expects (`layout`), maps the windows and routes this process's interrupt raises
    // to the host. Null with *error (the host is told why).
    static std::unique_ptr<BoardModem> Attach(const std::string& socketPath, const WindowLayout& layout,
                                              std::string* error);
    ~BoardModem();
    BoardModem(const BoardModem&) = delete;
    BoardModem& operator=(const BoardModem&) = delete;

    const region::Header& Header() const;
    // Starts the doorbell thread and tells the host the modem is ready. Call after the
    // modem took the board over.
    void Serve(ControlFn control);
    // Waits until the host is gone (true) or `within` passed (false).
    bool WaitHostGone(std::chrono::milliseconds within);
    DoorbellStats Stats() const;

    class Impl;

private:
    explicit BoardModem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
