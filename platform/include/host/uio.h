// The board as a real card behind a Linux UIO device (/dev/uioN): the card's memory
// regions are the windows, its interrupt line comes from read() on the device (a 4-byte
// event count that blocks until the next interrupt) and is re-armed with write() of a
// 4-byte 1 once the module's InterruptDone has unmasked the line, so a card that holds
// its line asserted until the module served it interrupts once per service. The notify registers are the card's own
// then: there is no notify hook and no doorbell, a notify store reaches the card like any other store.
//
// Region 0 is the DPRAM window, region 1 the control window. A region K is mapped at
// mmap offset K * page size, as the UIO framework wants; its size and in-page offset
// come from <sysfsRoot>/uioN/maps/mapK/{size,offset}.
//
// Untested on real hardware: the tests stand a memfd and a socket pair in for a device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/board.h"

namespace host {

// One of a UIO device's memory regions, as sysfs describes it.
struct UioMap {
    uint64_t addr = 0;    // physical address (for messages)
    uint64_t size = 0;    // bytes
    uint64_t offset = 0;  // the region's start within its first page
};

// The regions of device `name` ("uio0") under sysfsRoot ("/sys/class/uio"), in order;
// false with *error when there are none or a file cannot be read or parsed.
bool ReadUioMaps(const std::string& sysfsRoot, const std::string& name, std::vector<UioMap>* maps, std::string* error);

// What the interrupt thread saw, for the monitor and the tests.
struct UioStats {
    uint64_t reads = 0;   // event counts read
    uint64_t raises = 0;  // interrupts raised (a new count)
    uint64_t merged = 0;  // events the kernel counted beyond one per read
    uint64_t rearms = 0;  // write(1)s done
};

class UioBoard {
public:
    struct Options {
        std::string device;  // "/dev/uio0"
        std::string sysfsRoot = "/sys/class/uio";
        WindowLayout layout{};     // the windows the module expects
        uint32_t interruptId = 0;  // the line the module binds
    };
    // Opens the device, reads its regions, maps the windows from it and starts the
    // interrupt thread. Null with *error.
    static std::unique_ptr<UioBoard> Open(const Options& options, std::string* error);
    // The same over descriptors already open: `irqFd` for the event counts and the
    // re-arms, `memFd` to map from (both the device's descriptor on real hardware).
    // Takes ownership of both (one close when they are the same).
    static std::unique_ptr<UioBoard> FromFds(int irqFd, int memFd, const std::vector<UioMap>& maps,
                                             const Options& options, std::string* error);
    ~UioBoard();  // the interrupt thread stopped; the windows stay mapped (process-wide)
    UioBoard(const UioBoard&) = delete;
    UioBoard& operator=(const UioBoard&) = delete;

    UioStats Stats() const;

    class Impl;

private:
    explicit UioBoard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
