// Layouts of the records that cross the API, checked against the SDK's own
// declarations of them and against the module's headers compiled with the SDK's types.
// Our host declarations (platform/include/ce) assert the same figures, so a record that
// matches here and there matches on both sides of a call.
#include <array>
#include <bit>
#include <cstddef>

#include "dpram/rdo.h"
#include "serial/dmr.h"
#include "sharecode/link.h"
#include "sharecode/radio.h"

// ---- serial records ----
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");
static_assert(offsetof(DCB, BaudRate) == 4 && offsetof(DCB, wReserved) == 12, "DCB head");
static_assert(offsetof(DCB, XonLim) == 14 && offsetof(DCB, XoffLim) == 16, "DCB limits");
static_assert(offsetof(DCB, ByteSize) == 18 && offsetof(DCB, Parity) == 19 && offsetof(DCB, StopBits) == 20,
              "DCB framing");
static_assert(offsetof(DCB, XonChar) == 21 && offsetof(DCB, XoffChar) == 22 && offsetof(DCB, ErrorChar) == 23 &&
                  offsetof(DCB, EofChar) == 24 && offsetof(DCB, EvtChar) == 25,
              "DCB characters");
static_assert(offsetof(DCB, wReserved1) == 26, "DCB tail");

// The flag word is the third DWORD; each flag's bits, low bit first, as the host's
// declarations and the tests that build raw records rely on.
namespace {
struct FlagBits {
    DWORD dwShift;
    DWORD dwWidth;
};

constexpr DWORD DcbFlagWord(const DCB& dcb) {
    const auto b = std::bit_cast<std::array<unsigned char, sizeof(DCB)>>(dcb);
    return (DWORD)b[8] | ((DWORD)b[9] << 8) | ((DWORD)b[10] << 16) | ((DWORD)b[11] << 24);
}

// Sets one flag to all ones in an otherwise zero record and reads back where it landed.
template <typename Set>
constexpr DWORD FlagMask(Set set) {
    DCB dcb{};
    set(dcb);
    return DcbFlagWord(dcb);
}

constexpr DWORD Bits(FlagBits f) { return ((1u << f.dwWidth) - 1u) << f.dwShift; }
}  // namespace

static_assert(FlagMask([](DCB& d) { d.fBinary = 1; }) == Bits({0, 1}), "fBinary");
static_assert(FlagMask([](DCB& d) { d.fParity = 1; }) == Bits({1, 1}), "fParity");
static_assert(FlagMask([](DCB& d) { d.fOutxCtsFlow = 1; }) == Bits({2, 1}), "fOutxCtsFlow");
static_assert(FlagMask([](DCB& d) { d.fOutxDsrFlow = 1; }) == Bits({3, 1}), "fOutxDsrFlow");
static_assert(FlagMask([](DCB& d) { d.fDtrControl = 3; }) == Bits({4, 2}), "fDtrControl");
static_assert(FlagMask([](DCB& d) { d.fDsrSensitivity = 1; }) == Bits({6, 1}), "fDsrSensitivity");
static_assert(FlagMask([](DCB& d) { d.fTXContinueOnXoff = 1; }) == Bits({7, 1}), "fTXContinueOnXoff");
static_assert(FlagMask([](DCB& d) { d.fOutX = 1; }) == Bits({8, 1}), "fOutX");
static_assert(FlagMask([](DCB& d) { d.fInX = 1; }) == Bits({9, 1}), "fInX");
static_assert(FlagMask([](DCB& d) { d.fErrorChar = 1; }) == Bits({10, 1}), "fErrorChar");
static_assert(FlagMask([](DCB& d) { d.fNull = 1; }) == Bits({11, 1}), "fNull");
static_assert(FlagMask([](DCB& d) { d.fRtsControl = 3; }) == Bits({12, 2}), "fRtsControl");
static_assert(FlagMask([](DCB& d) { d.fAbortOnError = 1; }) == Bits({14, 1}), "fAbortOnError");
static_assert(FlagMask([](DCB& d) { d.fDummy2 = 0x1FFFF; }) == Bits({15, 17}), "reserved flag bits");

static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is 20 bytes");
static_assert(offsetof(COMMTIMEOUTS, ReadTotalTimeoutMultiplier) == 4 &&
                  offsetof(COMMTIMEOUTS, ReadTotalTimeoutConstant) == 8 &&
                  offsetof(COMMTIMEOUTS, WriteTotalTimeoutMultiplier) == 12 &&
                  offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant) == 16,
              "COMMTIMEOUTS layout");

static_assert(sizeof(COMMPROP) == 64, "COMMPROP is 64 bytes");
static_assert(offsetof(COMMPROP, wPacketVersion) == 2 && offsetof(COMMPROP, dwServiceMask) == 4 &&
                  offsetof(COMMPROP, dwMaxTxQueue) == 12 && offsetof(COMMPROP, dwMaxRxQueue) == 16 &&
                  offsetof(COMMPROP, dwMaxBaud) == 20,
              "COMMPROP head");
static_assert(offsetof(COMMPROP, dwProvSubType) == 24 && offsetof(COMMPROP, dwProvCapabilities) == 28 &&
                  offsetof(COMMPROP, dwSettableParams) == 32 && offsetof(COMMPROP, dwSettableBaud) == 36,
              "COMMPROP capabilities");
static_assert(offsetof(COMMPROP, wSettableData) == 40 && offsetof(COMMPROP, wSettableStopParity) == 42,
              "COMMPROP settables");
static_assert(offsetof(COMMPROP, dwCurrentTxQueue) == 44 && offsetof(COMMPROP, dwCurrentRxQueue) == 48 &&
                  offsetof(COMMPROP, dwProvSpec1) == 52 && offsetof(COMMPROP, dwProvSpec2) == 56 &&
                  offsetof(COMMPROP, wcProvChar) == 60 && sizeof(((COMMPROP*)0)->wcProvChar[0]) == 2,
              "COMMPROP tail");

static_assert(sizeof(COMSTAT) == 12, "COMSTAT is 12 bytes");
static_assert(offsetof(COMSTAT, cbInQue) == 4 && offsetof(COMSTAT, cbOutQue) == 8, "COMSTAT layout");

static_assert(sizeof(SERIAL_DEV_STATUS) == 16, "SERIAL_DEV_STATUS is 16 bytes");
static_assert(offsetof(SERIAL_DEV_STATUS, ComStat) == 4, "SERIAL_DEV_STATUS layout");
static_assert(sizeof(SERIAL_QUEUE_SIZES) == 8, "SERIAL_QUEUE_SIZES is 8 bytes");
static_assert(offsetof(SERIAL_QUEUE_SIZES, cbOutQueue) == 4, "SERIAL_QUEUE_SIZES layout");

// ---- the process-exit notice: the module reads its first two words ----
static_assert(offsetof(DEVICE_PSL_NOTIFY, dwSize) == 0 && offsetof(DEVICE_PSL_NOTIFY, dwFlags) == 4,
              "exit notice head");
static_assert(sizeof(void*) != 4 || sizeof(DEVICE_PSL_NOTIFY) == 16, "exit notice is 16 bytes on 32 bits");

// ---- the module's own records between its parts ----
static_assert(sizeof(WCHAR) == 2, "16-bit code units");
static_assert(sizeof(RDO_BIND_INFO) == 48, "bind record is 48 bytes");
static_assert(offsetof(RDO_BIND_INFO, dwParam) == 4 && offsetof(RDO_BIND_INFO, szName) == 8 &&
                  sizeof(((RDO_BIND_INFO*)0)->szName) == 2 * RDO_BIND_NAME_UNITS,
              "bind record layout");
static_assert(offsetof(RDO_OPEN, wChannel) == 0 && offsetof(RDO_OPEN, lChannel) == 0 &&
                  sizeof(((RDO_OPEN*)0)->lChannel) == 4,
              "the channel word leads the open context");
static_assert(sizeof(LINK_FUNCS) == LINK_FUNCS_SLOTS * sizeof(void*), "31 backend slots");

// ---- codes the module and its callers agree on ----
static_assert(IOCTL_SERIAL_SET_BREAK_ON == 0x001B0004 && IOCTL_SERIAL_DISABLE_IR == 0x001B005C, "serial control codes");
static_assert(IOCTL_PSL_NOTIFY == 0x010303FF, "process-exit notice code");
