// "DMR1:" as an application opens it: the CE file and serial calls, wrapped for the
// commands that move bytes (term, pty, monitor).
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "ce/windows.h"
#include "serial/dmr_client.h"

namespace dmrhost {

// The byte counts of the port behind h (IOCTL_DMR_GET_STATS); nullopt when it cannot
// tell.
std::optional<DMR_STATS> PortStats(HANDLE h);

class Port {
public:
    Port() = default;
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Opens "DMR1:" for reading and writing, 8N1 at `baud` without flow control;
    // reads wait up to readWaitMs for the first byte and return what is there.
    bool Open(DWORD baud, DWORD readWaitMs, std::string* error);
    void Close();
    HANDLE Handle() const { return h_; }

    // Up to `size` bytes; 0 when nothing came within the read wait.
    DWORD Read(void* buf, DWORD size);
    // The port's byte counts since its first open (all zero if the port cannot tell).
    DMR_STATS Stats() const { return PortStats(h_).value_or(DMR_STATS{}); }
    // Writes everything unless `stop` becomes true; false on a failed WriteFile.
    bool WriteAll(const void* buf, DWORD size, const std::atomic<bool>& stop);
    // The same, and a stop signal ends it too: for the thread that would see the signal
    // itself once the write returns, while a modem that takes nothing holds it there.
    // *written: the bytes the port took.
    bool WriteAllUnlessSignalled(const void* buf, DWORD size, const std::atomic<bool>& stop, DWORD* written);

private:
    bool Write(const void* buf, DWORD size, const std::atomic<bool>& stop, bool signals, DWORD* written);
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace dmrhost
