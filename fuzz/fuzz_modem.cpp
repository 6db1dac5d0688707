// A fuzzed modem: the input writes arbitrary values into every index register (the
// modem's own and, misbehaving, the host's), arbitrary bytes into the rings and the
// fatal-error area, and raises the interrupt, while the host side reads and writes
// "DMR1:" (the dispatch thread, the read and write paths) and a channel of "RDO1:"
// (the transfers), asks for status, purges and dumps.
//
// Promises checked: no call moves more than it was asked; the status word has no bits
// but 2 and 4; and whatever the modem does, the host stores only where the host may:
// the TX rings, the RX tail and TX head registers, the host-ready and notify words,
// and the two notify registers (an access monitor records every store).
#include "dpram/rdo.h"  // g_dwTxHead: the host's TX head, to free the ring
#include "fuzz/fuzz_support.h"
#include "serial/dmr_client.h"
#include "sharecode/link.h"
#include "sharecode/radio.h"

namespace {

HANDLE g_port = INVALID_HANDLE_VALUE;
HANDLE g_chan = INVALID_HANDLE_VALUE;
host::AccessMonitor* g_monitor = nullptr;

bool HostMayStore(const host::Access& a) {
    if (a.window == host::Window::Ctrl) return a.offset == MODEM_NOTIFY_A || a.offset == MODEM_NOTIFY_B;
    if (a.offset == DPRAM_HOST_READY || a.offset == DPRAM_NOTIFY) return true;
    for (const auto& row : g_RdoChannels) {
        if (a.offset >= row.dwTxRing && a.offset + a.width / 8 <= row.dwTxRing + row.dwTxLen) return true;
        if (a.offset == row.dwRxTail || a.offset == row.dwTxHead) return true;
    }
    return false;
}

void BindChannel(DWORD ch) {
    RDO_BIND_INFO bind{};
    bind.dwChannel = ch;
    DWORD ret = 0;
    DeviceIoControl(g_chan, IOCTL_RDO_BIND_CHANNEL, &bind, sizeof bind, nullptr, 0, &ret, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::Boot(true);
    g_port = CreateFileW(u"DMR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    g_chan = CreateFileW(u"RDO1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FZ_CHECK(g_port != INVALID_HANDLE_VALUE && g_chan != INVALID_HANDLE_VALUE, "open failed: %u", GetLastError());
    // Reads return what is there; writes give up after 1 ms without room.
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 1};
    FZ_CHECK(SetCommTimeouts(g_port, &t), "timeouts");
    BindChannel(1);                                                               // the input rebinds it to any channel
    g_monitor = new host::AccessMonitor(host::AccessMonitor::Watch::HostStores);  // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::DebugCaptureClear();
    // Between inputs the modem has taken whatever the host sent: an input starts with
    // room in every transmit ring, not with the full ring or the wild tail an earlier
    // input left behind (every write would then spend its whole budget waiting). The
    // host's own head is the truth here, its register may hold a fuzzed value; only
    // this thread writes, so reading the driver's copy between calls is no race.
    for (size_t ch = 0; ch < RDO_CHANNELS; ++ch)
        host::ModemWrite16(host::Window::Dpram, g_RdoChannels[ch].dwTxTail, static_cast<uint16_t>(g_dwTxHead[ch]));
    FuzzedDataProvider in(data, size);
    uint8_t buf[8192];
    for (int op = 0; op < 32 && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
            case 0: {  // any value into any index register, the host's included
                const uint32_t reg = DPRAM_INDEX_REGS + 2 * in.ConsumeIntegralInRange<uint32_t>(0, 23);
                host::ModemWrite16(host::Window::Dpram, reg, in.ConsumeIntegral<uint16_t>());
                break;
            }
            case 1: {  // a plausible modem: RX head or TX tail within the ring
                const auto& row = g_RdoChannels[in.ConsumeIntegralInRange<int>(0, 5)];
                if (in.ConsumeBool())
                    host::ModemWrite16(host::Window::Dpram, row.dwRxHead,
                                       in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(row.dwRxLen - 1)));
                else
                    host::ModemWrite16(host::Window::Dpram, row.dwTxTail,
                                       in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(row.dwTxLen - 1)));
                break;
            }
            case 2: {  // ring bytes, anywhere in the ring area or the fatal-error area
                const bool fatal = in.ConsumeBool();
                uint32_t off = fatal ? RADIO_FATAL_ERROR_BUF + in.ConsumeIntegralInRange<uint32_t>(0, 0xCFF)
                                     : in.ConsumeIntegralInRange<uint32_t>(0, 0x3C0B);
                for (int k = in.ConsumeIntegralInRange<int>(1, 64); k > 0 && off < 0x10000; --k, ++off)
                    host::ModemWrite8(host::Window::Dpram, off, in.ConsumeIntegral<uint8_t>());
                break;
            }
            case 3:
                host::RaiseInterrupt(LINK_SYSINTR_DMR);
                break;
            case 4: {
                const DWORD want = in.ConsumeIntegralInRange<DWORD>(0, sizeof buf);
                DWORD got = 0xA5A5A5A5u;
                FZ_CHECK(ReadFile(g_port, buf, want, &got, nullptr) && got <= want, "DMR read %u: %u", want, got);
                break;
            }
            case 5: {
                const DWORD n = in.ConsumeIntegralInRange<DWORD>(0, 600);
                std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(n);
                DWORD done = 0xA5A5A5A5u;
                FZ_CHECK(WriteFile(g_port, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                             done <= bytes.size(),
                         "DMR write %zu: %u", bytes.size(), done);
                break;
            }
            case 6:
                BindChannel(in.ConsumeIntegralInRange<DWORD>(1, 6));
                break;
            case 7: {
                const bool read = in.ConsumeBool();
                const DWORD n = in.ConsumeIntegralInRange<DWORD>(0, sizeof buf);
                DWORD done = 0xA5A5A5A5u;
                const BOOL ok =
                    read ? ReadFile(g_chan, buf, n, &done, nullptr) : WriteFile(g_chan, buf, n, &done, nullptr);
                FZ_CHECK(ok && done <= n, "RDO %s %u: %d %u", read ? "read" : "write", n, ok, done);
                break;
            }
            case 8: {
                DWORD status = 0, ret = 0;
                FZ_CHECK(DeviceIoControl(g_chan, IOCTL_RDO_GET_STATUS, nullptr, 0, &status, 4, &ret, nullptr) &&
                             ret == 4 && (status & ~6u) == 0,
                         "status %#x", status);
                break;
            }
            case 9: {
                const DWORD mask = in.ConsumeIntegralInRange<DWORD>(0, 15);
                FZ_CHECK(PurgeComm(g_port, mask), "purge %#x", mask);
                break;
            }
            case 10: {
                // The full dump (270 lines) only now and then.
                static const DWORD kDiag[] = {IOCTL_RDO_DUMP_REGS, IOCTL_RDO_PRINT_STATS, IOCTL_RDO_DUMP_BUFFERS};
                const int pick = in.ConsumeIntegralInRange<int>(0, 31);
                DWORD ret = 0;
                FZ_CHECK(
                    DeviceIoControl(g_chan, kDiag[pick == 0 ? 2 : pick % 2], nullptr, 0, nullptr, 0, &ret, nullptr),
                    "diagnostics");
                break;
            }
            default: {
                SERIAL_DEV_STATUS st{};
                DWORD ret = 0;
                FZ_CHECK(
                    DeviceIoControl(g_port, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st, &ret, nullptr) &&
                        st.ComStat.cbInQue < 0x10000u,
                    "comm status");
                DWORD poll = 0;
                DeviceIoControl(g_port, IOCTL_DMR_POLL, nullptr, 0, nullptr, 0, &poll, nullptr);
                break;
            }
        }
    }
    for (const host::Access& a : g_monitor->Take())
        if (a.side == host::Side::Host && a.store)
            FZ_CHECK(HostMayStore(a), "the host stored %u bits at %s offset %#x", a.width,
                     a.window == host::Window::Ctrl ? "control" : "DPRAM", a.offset);
    return 0;
}
