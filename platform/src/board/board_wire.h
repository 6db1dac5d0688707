// What both ends of the board link share: owned descriptors and mappings, the
// doorbell's two halves, and the hello and control records on the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/board_link.h"
#include "host/board_region.h"
#include "host/spin.h"

namespace host::detail {

// A file descriptor closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : fd_(o.Release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = o.Release();
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int Release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void Reset();

private:
    int fd_ = -1;
};

// The header page mapped shared, unmapped with its owner.
class HeaderMap {
public:
    HeaderMap() = default;
    ~HeaderMap();
    HeaderMap(const HeaderMap&) = delete;
    HeaderMap& operator=(const HeaderMap&) = delete;
    bool Map(int fd, std::string* error);
    region::Header* get() const { return h_; }

private:
    region::Header* h_ = nullptr;
};

Fd NewEventFd();
// Wakes whatever polls the eventfd (a doorbell's ring, or a stop request).
void RingEventFd(int fd);
void DrainEventFd(int fd);

// The writer's half: sets the bits, rings only if the peer sleeps.
void Post(region::Doorbell& d, uint32_t bits, int eventFd);

// The sleeper's half: the pending bits once there are some, after a watch as the spin
// policy allows and then a sleep on the eventfd; 0 once `stop` is set (rung on stopFd).
class DoorbellWaiter {
public:
    DoorbellWaiter(region::Doorbell& d, int eventFd, int stopFd) : d_(d), eventFd_(eventFd), stopFd_(stopFd) {}
    uint32_t Wait(const std::atomic<bool>& stop);

private:
    bool Watch(const std::atomic<bool>& stop);
    region::Doorbell& d_;
    int eventFd_, stopFd_;
    SpinGovernor governor_;
};

// A connected stream socket at path; null Fd with *error naming what to run.
Fd Connect(const std::string& path, std::string* error);

// The hello with `count` descriptors (3 for a modem, 1 for an observer). False with
// *error (nothing received, another count, a short message); the descriptors received
// are owned by fds[] either way.
bool ReceiveHello(int sock, std::chrono::milliseconds within, region::Hello* hello, Fd* fds, int count,
                  std::string* error);

// Control records: whole records or nothing. Receive returns 1 for a record, 0 at the
// peer's end (hang-up), -1 on an error.
bool SendControl(int sock, const region::Control& c);
int ReceiveControl(int sock, region::Control* c);
region::Control MakeControl(region::ControlCode code, uint32_t seq, uint32_t arg, uint32_t value,
                            const std::string& text = {});

DoorbellStats StatsOf(const region::Header& h);

// How a process that is gone ended, as far as can be known: "(signal 9)", "(exit
// status 1)", or empty. Looks while it is a zombie (and reaps it if it is our child).
std::string HowProcessEnded(uint32_t pid);

}  // namespace host::detail
