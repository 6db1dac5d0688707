/*
 * Gives tests the modem's end of the shared DPRAM: they can fill receive rings, drain transmit
 * rings, set index registers directly and watch notification writes. Each ring call looks up the
 * channel's row for its register offsets and ring length, checks the indices, and goes through the
 * host's modem-side accessors. Data moves before the index that announces it, in both directions.
 * The recorder at the end collects notification writes through a hook and lets a test wait for
 * them.
 */
#include "tests/support/modem_view.h"

#include <algorithm>
#include <stdexcept>

#include "dpram/ring.h"

namespace modem {

namespace {

using host::Window;

// Channels count from 1 while the table counts from 0, so channel 1 is row 0. Every channel
// function comes through here, so a bad number throws before any memory is touched.
const RDO_CHANNEL_INFO& Row(int channel) {
    if (channel < 1 || channel > static_cast<int>(RDO_CHANNELS))
        throw std::invalid_argument("channel " + std::to_string(channel) + " is not 1..6");
    return g_RdoChannels[channel - 1];
}

uint16_t Reg(uint32_t offset) { return host::ModemRead16(Window::Dpram, offset); }
void SetReg(uint32_t offset, uint16_t v) { host::ModemWrite16(Window::Dpram, offset, v); }

// Index registers hold whatever was last stored; fill levels only make sense for
// indices inside the ring, so a register out of range is reported loudly.
uint32_t Checked(uint32_t index, uint32_t len, const char* what, int channel) {
    // Valid indices run from 0 to len - 1; a register equal to the length already throws.
    if (index >= len)
        throw std::out_of_range(std::string(what) + " " + std::to_string(index) + " is outside the ring of channel " +
                                std::to_string(channel));
    return index;
}

}  // namespace

const RDO_CHANNEL_INFO& Info(int channel) { return Row(channel); }

uint16_t RxHead(int channel) { return Reg(Row(channel).dwRxHead); }
uint16_t RxTail(int channel) { return Reg(Row(channel).dwRxTail); }
uint16_t TxHead(int channel) { return Reg(Row(channel).dwTxHead); }
uint16_t TxTail(int channel) { return Reg(Row(channel).dwTxTail); }
// These setters store the value unchecked, so a test can plant an index outside the ring. The
// fill-level functions then throw until a valid index is stored.
void SetRxHead(int channel, uint16_t value) { SetReg(Row(channel).dwRxHead, value); }
void SetTxTail(int channel, uint16_t value) { SetReg(Row(channel).dwTxTail, value); }
void SetRxTail(int channel, uint16_t value) { SetReg(Row(channel).dwRxTail, value); }
void SetTxHead(int channel, uint16_t value) { SetReg(Row(channel).dwTxHead, value); }

// Bytes the modem has stored and the host has not yet read. Head and tail are read one after the
// other, so with the host running the result is only a snapshot.
uint32_t RxWaiting(int channel) {
    const auto& c = Row(channel);
    return RingWaiting(Checked(RxHead(channel), c.dwRxLen, "RX head", channel),
                       Checked(RxTail(channel), c.dwRxLen, "RX tail", channel), c.dwRxLen);
}

uint32_t RxFree(int channel) {
    const auto& c = Row(channel);
    return RingFree(Checked(RxHead(channel), c.dwRxLen, "RX head", channel),
                    Checked(RxTail(channel), c.dwRxLen, "RX tail", channel), c.dwRxLen);
}

// The roles are swapped on the transmit side: the host moves the head and the modem moves the
// tail.
uint32_t TxWaiting(int channel) {
    const auto& c = Row(channel);
    return RingWaiting(Checked(TxHead(channel), c.dwTxLen, "TX head", channel),
                       Checked(TxTail(channel), c.dwTxLen, "TX tail", channel), c.dwTxLen);
}

// Stores as many bytes as fit and returns that count, which may be less than was offered, or 0 for
// a full ring.
size_t FillRx(int channel, std::span<const uint8_t> bytes) {
    const auto& c = Row(channel);
    uint32_t head = Checked(RxHead(channel), c.dwRxLen, "RX head", channel);
    const size_t n = std::min<size_t>(bytes.size(), RxFree(channel));
    for (size_t i = 0; i < n; ++i) {
        // The head names the last byte stored, so the index advances before each write. With the
        // head at 5 and no wrap, three bytes go to 6, 7 and 8, and 8 is published.
        head = RingAdvance(head, 1, c.dwRxLen);
        host::ModemWrite8(Window::Dpram, c.dwRxRing + head, bytes[i]);
    }
    // Publish only after the bytes are stored: the host reads up to the head.
    if (n != 0) SetReg(c.dwRxHead, static_cast<uint16_t>(head));
    return n;
}

size_t FillRx(int channel, std::string_view bytes) {
    return FillRx(channel, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

uint8_t RxByte(int channel, uint32_t index) {
    const auto& c = Row(channel);
    return host::ModemRead8(Window::Dpram, c.dwRxRing + Checked(index, c.dwRxLen, "index", channel));
}

void SetRxByte(int channel, uint32_t index, uint8_t value) {
    const auto& c = Row(channel);
    host::ModemWrite8(Window::Dpram, c.dwRxRing + Checked(index, c.dwRxLen, "index", channel), value);
}

// Copies the waiting bytes but leaves the tail register alone, so a second call sees them again
// and the host gains no space.
std::vector<uint8_t> PeekTx(int channel) {
    const auto& c = Row(channel);
    uint32_t tail = Checked(TxTail(channel), c.dwTxLen, "TX tail", channel);
    const uint32_t n = TxWaiting(channel);
    std::vector<uint8_t> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Like the head, the tail names a byte already dealt with, so the first unread byte is one
        // step past it.
        tail = RingAdvance(tail, 1, c.dwTxLen);
        out.push_back(host::ModemRead8(Window::Dpram, c.dwTxRing + tail));
    }
    return out;
}

// Removes up to max bytes, oldest first; the rest stay in the ring for the next call.
std::vector<uint8_t> TakeTx(int channel, size_t max) {
    const auto& c = Row(channel);
    uint32_t tail = Checked(TxTail(channel), c.dwTxLen, "TX tail", channel);
    const size_t n = std::min<size_t>(max, TxWaiting(channel));
    std::vector<uint8_t> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        tail = RingAdvance(tail, 1, c.dwTxLen);
        out.push_back(host::ModemRead8(Window::Dpram, c.dwTxRing + tail));
    }
    // Free the space only after the bytes are taken: the host may overwrite it next.
    if (n != 0) SetReg(c.dwTxTail, static_cast<uint16_t>(tail));
    return out;
}

std::string TakeTxString(int channel, size_t max) {
    auto bytes = TakeTx(channel, max);
    return std::string(bytes.begin(), bytes.end());
}

// Reads any slot by its position in the ring, whether or not it holds waiting data; neither index
// moves.
uint8_t TxByte(int channel, uint32_t index) {
    const auto& c = Row(channel);
    return host::ModemRead8(Window::Dpram, c.dwTxRing + Checked(index, c.dwTxLen, "index", channel));
}

void SetTxByte(int channel, uint32_t index, uint8_t value) {
    const auto& c = Row(channel);
    host::ModemWrite8(Window::Dpram, c.dwTxRing + Checked(index, c.dwTxLen, "index", channel), value);
}

uint8_t Byte(uint32_t offset) { return host::ModemRead8(Window::Dpram, offset); }

uint16_t Word(uint32_t offset) {
    // The offset comes straight from the test, not from the channel table, so an odd one is
    // refused before the 16-bit access.
    if (offset & 1u) throw std::invalid_argument("16-bit DPRAM access at an odd offset");
    return host::ModemRead16(Window::Dpram, offset);
}

void SetByte(uint32_t offset, uint8_t value) { host::ModemWrite8(Window::Dpram, offset, value); }

void SetWord(uint32_t offset, uint16_t value) {
    if (offset & 1u) throw std::invalid_argument("16-bit DPRAM access at an odd offset");
    host::ModemWrite16(Window::Dpram, offset, value);
}

uint16_t HostReady() { return Reg(DPRAM_HOST_READY); }
uint16_t NotifyWord() { return Reg(DPRAM_NOTIFY); }

// ---------------------------------------------------------------- NotifyRecorder

NotifyRecorder::NotifyRecorder(std::function<void(const NotifyWrite&)> also) : state_(std::make_shared<State>()) {
    // Set before the hook is installed, so the first notification already finds the callback in
    // place.
    state_->also = std::move(also);
    host::SetNotifyHook(
        [st = state_](Window w, uint32_t offset, uint32_t value) {
            const NotifyWrite note{w, offset, value};
            {
                std::lock_guard<std::mutex> lock(st->mu);
                st->writes.push_back(note);
            }
            st->cv.notify_all();
            // Runs after the lock is released, so the callback may call the recorder's own methods
            // without deadlocking on the mutex. The write is already in the list by then.
            if (st->also) st->also(note);
        },
        DPRAM_NOTIFY);
}

NotifyRecorder::~NotifyRecorder() { host::RemoveNotifyHook(); }

// Returns a copy made under the lock, so the caller can walk it while further notifications
// arrive.
std::vector<NotifyWrite> NotifyRecorder::Writes() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->writes;
}

size_t NotifyRecorder::Count() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->writes.size();
}

size_t NotifyRecorder::CountAt(Window window, uint32_t offset) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return static_cast<size_t>(std::count_if(state_->writes.begin(), state_->writes.end(), [&](const NotifyWrite& w) {
        return w.window == window && w.offset == offset;
    }));
}

void NotifyRecorder::Clear() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->writes.clear();
}

// The count covers everything since construction or the last Clear, not just writes that arrive
// during the wait. If two are already recorded, waiting for 2 returns at once; to wait for a new
// one, clear before triggering it or ask for 3. Returns false if the timeout ends first.
bool NotifyRecorder::WaitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->writes.size() >= n; });
}

}  // namespace modem
