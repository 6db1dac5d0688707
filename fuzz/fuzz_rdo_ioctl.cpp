// RDO_IOControl with any code, buffers and lengths, with opens, closes, reads, writes
// and power notifications around it, on up to seven handles of "RDO1:" opened with any
// access; the modem side puts arbitrary bytes into the receive rings now and then.
//
// Promises checked: the eighth open is refused with ERROR_INVALID_HANDLE and the first
// seven never are; each code's result is the one of the code table (codes that act on
// the hardware or reset counters need write access); the status word has no bits but 2
// and 4 and comes with a count of 4; reads and writes move at most what was asked, only
// on a bound channel and with the matching access.
#include "dpram/rdo_client.h"
#include "dpram/rdo_layout.h"
#include "fuzz/fuzz_support.h"
#include "sharecode/radio.h"

namespace {

bool TableSaysTrue(DWORD code) {
    return code == 0x64 || code == 0x65 || (code >= 0x66 && code <= 0x6D) || (code >= 0xC9 && code <= 0xD0) ||
           code == 0x12B || (code >= 0x12D && code <= 0x132);
}

bool NeedsWrite(DWORD code) {
    return code == IOCTL_RDO_START_THREAD || code == IOCTL_RDO_NOTIFY_A || code == IOCTL_RDO_NOTIFY_A2 ||
           code == IOCTL_RDO_NOTIFY_B || code == IOCTL_RDO_RESET_STATS;
}

struct Handle {
    HANDLE h;
    DWORD access;
    DWORD channel;  // as the last accepted bind stored it (low 16 bits)
};

DWORD PickCode(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            return IOCTL_RDO_BIND_CHANNEL;
        case 1:
            return IOCTL_RDO_GET_STATUS;
        case 2: {
            // The dump prints 270 lines; rarer, so the rest gets the executions.
            const DWORD code = in.ConsumeIntegralInRange<uint32_t>(0x60, 0x70);
            return code == IOCTL_RDO_DUMP_BUFFERS && in.ConsumeIntegralInRange<int>(0, 31) != 0 ? 0x6C : code;
        }
        case 3:
            return in.ConsumeIntegralInRange<uint32_t>(0xC6, 0xD3);
        case 4:
            return in.ConsumeIntegralInRange<uint32_t>(0x128, 0x135);
        default:
            return in.ConsumeIntegral<uint32_t>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::Boot(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fz::Buffers buffers;
    static const DWORD kAccess[] = {0, GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    host::DebugCaptureClear();
    FuzzedDataProvider in(data, size);
    std::vector<Handle> open;

    for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
        const int what = in.ConsumeIntegralInRange<int>(0, 9);
        if (what == 0 || open.empty()) {
            const DWORD access = kAccess[in.ConsumeIntegralInRange<int>(0, 3)];
            HANDLE h = CreateFileW(u"RDO1:", access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (open.size() < RDO_MAX_OPENS) {
                FZ_CHECK(h != INVALID_HANDLE_VALUE, "open %zu of 7 refused: %u", open.size() + 1, GetLastError());
                open.push_back({h, access, 0});
            } else {
                FZ_CHECK(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_HANDLE,
                         "an eighth open must be refused with ERROR_INVALID_HANDLE");
            }
            continue;
        }
        Handle& hd = open[in.ConsumeIntegralInRange<size_t>(0, open.size() - 1)];
        if (what == 1) {
            FZ_CHECK(CloseHandle(hd.h), "close failed");
            hd = open.back();
            open.pop_back();
        } else if (what <= 5) {
            const DWORD code = PickCode(in);
            const uint32_t inLen = fz::PickLength(in), outLen = fz::PickLength(in);
            const bool inNull = in.ConsumeIntegralInRange<int>(0, 7) == 0;
            const bool outNull = in.ConsumeIntegralInRange<int>(0, 7) == 0;
            const bool retNull = in.ConsumeIntegralInRange<int>(0, 7) == 0;
            uint8_t* pin = buffers.Get(inLen, inNull, in);
            uint8_t* pout = buffers.Get(outLen, outNull, in);
            if (code == IOCTL_RDO_BIND_CHANNEL && pin && inLen >= 4 && in.ConsumeBool()) {
                const DWORD ch = in.ConsumeIntegralInRange<uint32_t>(0, 7);  // now and then a real channel
                std::memcpy(pin, &ch, 4);
            }
            uint8_t before[4] = {};
            if (pout && outLen >= 4) std::memcpy(before, pout, 4);
            DWORD ret = 0xA5A5A5A5u;
            SetLastError(0x5EED);
            const BOOL ok = DeviceIoControl(hd.h, code, pin, inLen, pout, outLen, retNull ? nullptr : &ret, nullptr);
            const DWORD err = GetLastError();
            const bool buffersFit = code == IOCTL_RDO_BIND_CHANNEL ? (pin && inLen >= 4)
                                    : code == IOCTL_RDO_GET_STATUS ? (pout && outLen >= 4 && !retNull)
                                                                   : true;
            const bool accessFits = !NeedsWrite(code) || (hd.access & GENERIC_WRITE);
            const bool want = TableSaysTrue(code) && buffersFit && accessFits;
            FZ_CHECK(ok == (want ? TRUE : FALSE), "code %#x: result %d, the table says %d", code, ok, want);
            if (!ok && !buffersFit) FZ_CHECK(err == ERROR_INVALID_PARAMETER, "code %#x: error %u", code, err);
            if (!ok && !accessFits) FZ_CHECK(err == ERROR_INVALID_ACCESS, "code %#x: error %u", code, err);
            if (code == IOCTL_RDO_GET_STATUS && ok) {
                DWORD status;
                std::memcpy(&status, pout, 4);
                FZ_CHECK(ret == 4, "status count %u", ret);
                FZ_CHECK((status & ~6u) == 0, "status %#x", status);
                if (hd.channel == 0 || hd.channel > 6) FZ_CHECK(status == 0, "status %#x on an unbound handle", status);
            } else if (code != IOCTL_RDO_GET_STATUS) {
                // Only the status code writes the output buffer or the count.
                FZ_CHECK(ret == 0xA5A5A5A5u, "code %#x touched the count", code);
                if (pout && outLen >= 4) FZ_CHECK(std::memcmp(before, pout, 4) == 0, "code %#x wrote the output", code);
            }
            if (code == IOCTL_RDO_BIND_CHANNEL && ok) {
                DWORD word;
                std::memcpy(&word, pin, 4);
                hd.channel = word & 0xFFFF;
            }
            buffers.Release();
        } else if (what <= 7) {
            const bool read = what == 6;
            const uint32_t count = fz::PickLength(in);
            const bool null = in.ConsumeIntegralInRange<int>(0, 15) == 0;
            uint8_t* buf = buffers.Get(count, null, in);
            DWORD done = 0xA5A5A5A5u;
            SetLastError(0x5EED);
            const BOOL ok =
                read ? ReadFile(hd.h, buf, count, &done, nullptr) : WriteFile(hd.h, buf, count, &done, nullptr);
            const bool bound = hd.channel >= 1 && hd.channel <= 6;
            const bool access = (hd.access & (read ? GENERIC_READ : GENERIC_WRITE)) != 0;
            if (!access || !bound || (buf == nullptr && count != 0)) {
                FZ_CHECK(!ok, "%s on a handle that may not (access %#x, channel %u, buffer %p)",
                         read ? "read" : "write", hd.access, hd.channel, static_cast<void*>(buf));
            } else {
                FZ_CHECK(ok && done <= count, "%s of %u: %d, %u", read ? "read" : "write", count, ok, done);
            }
            buffers.Release();
        } else if (what == 8) {
            // The modem stores bytes into a receive ring and moves its RX head (in range).
            const int ch = in.ConsumeIntegralInRange<int>(1, 6);
            const auto& row = g_RdoChannels[ch - 1];
            const uint16_t head = in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(row.dwRxLen - 1));
            for (int k = in.ConsumeIntegralInRange<int>(0, 32); k > 0; --k)
                host::ModemWrite8(host::Window::Dpram,
                                  row.dwRxRing + in.ConsumeIntegralInRange<uint32_t>(0, row.dwRxLen - 1),
                                  in.ConsumeIntegral<uint8_t>());
            host::ModemWrite16(host::Window::Dpram, row.dwRxHead, head);
            host::ModemWrite16(host::Window::Dpram, row.dwTxTail,
                               in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(row.dwTxLen - 1)));
        } else {
            if (in.ConsumeBool())
                host::PowerDownAll();
            else
                host::PowerUpAll();
        }
    }
    for (const Handle& hd : open) FZ_CHECK(CloseHandle(hd.h), "close failed");
    return 0;
}
