// DMR_IOControl with any code, buffers and lengths, on an owner and on an access-0
// context of "DMR1:", through the device manager as an application calls it.
//
// Each input is a list of control calls. Buffers are exactly as long as the length
// passed with them (or null); lengths run up to 2^32. Promises checked on every call:
// a refusal carries ERROR_INVALID_HANDLE, ERROR_INVALID_ACCESS or ERROR_INVALID_PARAMETER;
// a returned count never exceeds the output length; a context without access is refused
// every code outside the exempt six; the record codes return their record's size.
// A third context, opened once, keeps the port open, so no input pays for a first open.
#include "fuzz/fuzz_support.h"
#include "serial/dmr.h"

namespace {

// The codes in aligned columns.
// clang-format off
const DWORD kCodes[] = {
    IOCTL_SERIAL_SET_BREAK_ON,  IOCTL_SERIAL_SET_BREAK_OFF,  IOCTL_SERIAL_SET_DTR,        IOCTL_SERIAL_CLR_DTR,
    IOCTL_SERIAL_SET_RTS,       IOCTL_SERIAL_CLR_RTS,        IOCTL_SERIAL_SET_XOFF,       IOCTL_SERIAL_SET_XON,
    IOCTL_SERIAL_GET_WAIT_MASK, IOCTL_SERIAL_SET_WAIT_MASK,  IOCTL_SERIAL_WAIT_ON_MASK,   IOCTL_SERIAL_GET_COMMSTATUS,
    IOCTL_SERIAL_GET_MODEMSTATUS, IOCTL_SERIAL_GET_PROPERTIES, IOCTL_SERIAL_SET_TIMEOUTS, IOCTL_SERIAL_GET_TIMEOUTS,
    IOCTL_SERIAL_PURGE,         IOCTL_SERIAL_SET_QUEUE_SIZE, IOCTL_SERIAL_IMMEDIATE_CHAR, IOCTL_SERIAL_GET_DCB,
    IOCTL_SERIAL_SET_DCB,       IOCTL_SERIAL_ENABLE_IR,      IOCTL_SERIAL_DISABLE_IR,     IOCTL_PSL_NOTIFY,
    IOCTL_DMR_POLL,
};
// clang-format on

bool Exempt(DWORD code) {
    return code == IOCTL_SERIAL_GET_WAIT_MASK || code == IOCTL_SERIAL_SET_WAIT_MASK ||
           code == IOCTL_SERIAL_WAIT_ON_MASK || code == IOCTL_SERIAL_GET_MODEMSTATUS ||
           code == IOCTL_SERIAL_GET_PROPERTIES || code == IOCTL_SERIAL_GET_TIMEOUTS;
}

// The size of the record an output code returns, 0 for the others.
DWORD OutputRecord(DWORD code) {
    switch (code) {
        case IOCTL_SERIAL_GET_WAIT_MASK:
        case IOCTL_SERIAL_WAIT_ON_MASK:
        case IOCTL_SERIAL_GET_MODEMSTATUS:
            return 4;
        case IOCTL_SERIAL_GET_COMMSTATUS:
            return sizeof(SERIAL_DEV_STATUS);
        case IOCTL_SERIAL_GET_PROPERTIES:
            return sizeof(COMMPROP);
        case IOCTL_SERIAL_GET_TIMEOUTS:
            return sizeof(COMMTIMEOUTS);
        case IOCTL_SERIAL_GET_DCB:
            return sizeof(DCB);
        default:
            return 0;
    }
}

struct Context {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool owner = false;
    DWORD mask = 0;        // the last wait mask set, as far as the input set it
    bool noticed = false;  // a process-exit notice was taken for it
};

HANDLE g_anchor = INVALID_HANDLE_VALUE;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::Boot(true);
    g_anchor = CreateFileW(u"DMR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FZ_CHECK(g_anchor != INVALID_HANDLE_VALUE, "anchor open failed: %u", GetLastError());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fz::Buffers buffers;
    host::DebugCaptureClear();
    FuzzedDataProvider in(data, size);
    Context ctx[2];
    ctx[0].owner = true;
    ctx[0].h = CreateFileW(u"DMR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ctx[1].h = CreateFileW(u"DMR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FZ_CHECK(ctx[0].h != INVALID_HANDLE_VALUE && ctx[1].h != INVALID_HANDLE_VALUE, "open failed: %u", GetLastError());

    for (int op = 0; op < 48 && in.remaining_bytes() > 0; ++op) {
        Context& c = ctx[in.ConsumeBool() ? 1 : 0];
        const DWORD code = in.ConsumeIntegralInRange<int>(0, 9) < 8
                               ? kCodes[in.ConsumeIntegralInRange<size_t>(0, std::size(kCodes) - 1)]
                               : in.ConsumeIntegral<uint32_t>();
        const uint32_t inLen = fz::PickLength(in), outLen = fz::PickLength(in);
        const bool inNull = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const bool outNull = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        const bool retNull = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        uint8_t* pin = buffers.Get(inLen, inNull, in);
        uint8_t* pout = buffers.Get(outLen, outNull, in);

        if (code == IOCTL_SERIAL_WAIT_ON_MASK) {
            // A wait returns at once only with an event waiting: an end of write raises
            // EV_TXEMPTY for every context that asks for it. Anything else would block.
            if (c.noticed || (c.mask != 0 && (!(c.mask & EV_TXEMPTY) || ctx[0].noticed))) {
                buffers.Release();
                continue;
            }
            if (c.mask != 0) {
                DWORD done = 0;
                FZ_CHECK(WriteFile(ctx[0].h, "", 0, &done, nullptr), "0-byte write failed: %u", GetLastError());
            }
        }

        DWORD ret = 0xA5A5A5A5u;
        SetLastError(0x5EED);
        const BOOL ok = DeviceIoControl(c.h, code, pin, inLen, pout, outLen, retNull ? nullptr : &ret, nullptr);
        const DWORD err = GetLastError();

        if (ok) {
            FZ_CHECK(ret == 0xA5A5A5A5u || ret <= outLen, "code %#x: count %u beyond the output length %u", code, ret,
                     outLen);
            if (OutputRecord(code) != 0 && code != IOCTL_PSL_NOTIFY)
                FZ_CHECK(ret == OutputRecord(code), "code %#x: count %u, want %u", code, ret, OutputRecord(code));
            if (code == IOCTL_SERIAL_SET_WAIT_MASK) std::memcpy(&c.mask, pin, 4);
        } else {
            FZ_CHECK(err == ERROR_INVALID_HANDLE || err == ERROR_INVALID_ACCESS || err == ERROR_INVALID_PARAMETER,
                     "code %#x refused with error %u", code, err);
            if (code != IOCTL_SERIAL_WAIT_ON_MASK && OutputRecord(code) != 0)
                FZ_CHECK(ret == 0xA5A5A5A5u, "code %#x: a refusal touched the count", code);
        }
        if (!c.owner && !Exempt(code) && code != IOCTL_PSL_NOTIFY)
            FZ_CHECK(!ok && err == ERROR_INVALID_ACCESS, "code %#x passed on a context without access", code);
        if (code == IOCTL_PSL_NOTIFY) {
            FZ_CHECK(ok, "the process-exit notice always succeeds");
            DEVICE_PSL_NOTIFY rec{};
            if (pin && inLen >= 8) {
                std::memcpy(&rec, pin, 8);
                if (rec.dwSize == sizeof rec && rec.dwFlags == DLL_PROCESS_EXITING) c.noticed = true;
            }
        }
        buffers.Release();
    }
    FZ_CHECK(CloseHandle(ctx[0].h) && CloseHandle(ctx[1].h), "close failed");
    return 0;
}
