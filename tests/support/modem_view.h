// The modem's side of the DPRAM, for tests: what modem firmware would see and do.
//
// Every access goes through host::Modem* (recorded as Side::Modem by an access
// monitor, never raising the notify hook), so a test thread playing the modem shares
// the windows with the driver without a data race. The functions keep no state of
// their own: the index registers are the state. One thread may produce a channel's RX
// ring while another consumes its TX ring, as the real modem does.
//
// Ring convention (both sides): an index names the last byte processed; the producer
// advances its head and then stores the byte at the new head; head == tail is empty;
// a ring of length L holds at most L - 1 bytes.
//
// Channels are 1..6; any other number throws std::invalid_argument.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dpram/rdo_layout.h"
#include "host/board.h"

namespace modem {

// The channel's row of the channel table.
const RDO_CHANNEL_INFO& Info(int channel);

// ---- index registers (16-bit loads and stores at the register's offset) ----
uint16_t RxHead(int channel);  // written by the modem
uint16_t RxTail(int channel);  // written by the host
uint16_t TxHead(int channel);  // written by the host
uint16_t TxTail(int channel);  // written by the modem
void SetRxHead(int channel, uint16_t value);
void SetTxTail(int channel, uint16_t value);
// The host's registers, for arranging a starting state (e.g. before the device loads,
// or to show that a transfer starts from the host's copy and not from the register).
void SetRxTail(int channel, uint16_t value);
void SetTxHead(int channel, uint16_t value);

// ---- fill levels computed from the registers ----
uint32_t RxWaiting(int channel);  // bytes the host has not read yet
uint32_t RxFree(int channel);     // room the modem has in the RX ring
uint32_t TxWaiting(int channel);  // bytes the host stored and the modem has not taken

// ---- RX ring (modem to host) ----
// Stores as many of the bytes as fit after the RX head, one by one by the ring
// convention, then publishes the new RX head. Returns the number stored.
size_t FillRx(int channel, std::span<const uint8_t> bytes);
size_t FillRx(int channel, std::string_view bytes);
// The byte at index i of the RX ring, and storing one there without moving any index.
uint8_t RxByte(int channel, uint32_t index);
void SetRxByte(int channel, uint32_t index, uint8_t value);

// ---- TX ring (host to modem) ----
// The bytes from TX tail + 1 to TX head, without taking them.
std::vector<uint8_t> PeekTx(int channel);
// Takes up to max of them and publishes the new TX tail.
std::vector<uint8_t> TakeTx(int channel, size_t max = SIZE_MAX);
std::string TakeTxString(int channel, size_t max = SIZE_MAX);
// The byte at index i of the TX ring, and storing one there (e.g. a marker that a
// test expects the host to keep or overwrite) without moving any index.
uint8_t TxByte(int channel, uint32_t index);
void SetTxByte(int channel, uint32_t index, uint8_t value);

// ---- raw DPRAM ----
uint8_t Byte(uint32_t offset);
uint16_t Word(uint32_t offset);  // offset must be even
void SetByte(uint32_t offset, uint8_t value);
void SetWord(uint32_t offset, uint16_t value);
uint16_t HostReady();   // the word at DPRAM_HOST_READY
uint16_t NotifyWord();  // the word at DPRAM_NOTIFY

// ---- notify writes ----
struct NotifyWrite {
    host::Window window;  // Ctrl for MODEM_NOTIFY_A/B, Dpram for DPRAM_NOTIFY
    uint32_t offset;
    uint32_t value;
    bool operator==(const NotifyWrite&) const = default;
};

// Records the host's notify writes while it lives, through host::SetNotifyHook (which
// holds one hook at a time: a test that runs another hook owner uses that instead).
// The optional callback runs on the writing thread after the write is recorded, e.g.
// to wake a modem thread; it must not call back into the driver.
class NotifyRecorder {
public:
    explicit NotifyRecorder(std::function<void(const NotifyWrite&)> also = {});
    ~NotifyRecorder();
    NotifyRecorder(const NotifyRecorder&) = delete;
    NotifyRecorder& operator=(const NotifyRecorder&) = delete;

    std::vector<NotifyWrite> Writes() const;
    size_t Count() const;
    size_t CountAt(host::Window window, uint32_t offset) const;
    void Clear();
    // Waits until at least n writes were recorded since the last Clear; false on timeout.
    bool WaitFor(size_t n, std::chrono::milliseconds timeout) const;

private:
    // Shared with the installed hook, so a hook call that is still running on another
    // thread when the recorder goes away touches live state.
    struct State {
        std::function<void(const NotifyWrite&)> also;  // set once before the hook is installed
        std::mutex mu;
        std::condition_variable cv;
        std::vector<NotifyWrite> writes;  // guarded by mu
    };
    std::shared_ptr<State> state_;
};

}  // namespace modem
