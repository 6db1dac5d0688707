/*
 * Wraps one handle to "DMR1:" from opening and line setup through reads and writes to closing.
 * Open must succeed before Read or the write methods are used. Both public write methods go
 * through Write, whose loop depends on the write timeout that Open sets.
 */
#include "core/port.h"

#include "core/common_options.h"

namespace dmrhost {

Port::~Port() { Close(); }

bool Port::Open(DWORD baud, DWORD readWaitMs, std::string* error) {
    h_ = CreateFileW(u"DMR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h_ == INVALID_HANDLE_VALUE || h_ == nullptr) {
        // A null handle is turned into INVALID_HANDLE_VALUE, so Close has one value to test.
        h_ = INVALID_HANDLE_VALUE;
        *error = "cannot open DMR1: (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Read first so that the fields not set below keep the driver's values. If this or a later
    // step fails the handle stays open until Close or the destructor.
    if (!GetCommState(h_, &dcb)) {
        *error = "GetCommState on DMR1: failed (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fOutX = dcb.fInX = 0;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(h_, &dcb)) {
        *error = "SetCommState on DMR1: failed (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // Wait up to readWaitMs for a first byte, then return with what is buffered.
    COMMTIMEOUTS t{MAXDWORD, MAXDWORD, readWaitMs, 0, 200};
    if (!SetCommTimeouts(h_, &t)) {
        *error = "SetCommTimeouts on DMR1: failed (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

void Port::Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
}

DWORD Port::Read(void* buf, DWORD size) {
    DWORD got = 0;
    // A failed read and a wait that ran out both return 0.
    if (!ReadFile(h_, buf, size, &got, nullptr)) return 0;
    return got;
}

std::optional<DMR_STATS> PortStats(HANDLE h) {
    DMR_STATS s{};
    DWORD got = 0;
    // A reply of another size is refused, so a partly filled DMR_STATS is not passed on as counts.
    if (!DeviceIoControl(h, IOCTL_DMR_GET_STATS, nullptr, 0, &s, sizeof s, &got, nullptr) || got != sizeof s)
        return std::nullopt;
    return s;
}

bool Port::WriteAll(const void* buf, DWORD size, const std::atomic<bool>& stop) {
    DWORD written = 0;
    return Write(buf, size, stop, false, &written);
}

bool Port::WriteAllUnlessSignalled(const void* buf, DWORD size, const std::atomic<bool>& stop, DWORD* written) {
    return Write(buf, size, stop, true, written);
}

bool Port::Write(const void* buf, DWORD size, const std::atomic<bool>& stop, bool signals, DWORD* written) {
    const auto* p = static_cast<const uint8_t*>(buf);
    *written = 0;
    // Each WriteFile gives up after its write timeout; the loop goes on with the rest,
    // so a stop request is seen within one timeout.
    while (*written != size && !stop.load() && !(signals && StopSignalled())) {
        DWORD done = 0;
        if (!WriteFile(h_, p + *written, size - *written, &done, nullptr)) return false;
        *written += done;
    }
    // True if the last byte went out, even when a stop came with it; false if a stop cut the write
    // short. With 1000 bytes of which the first call takes 600, the next starts at offset 600 with
    // 400 left. Size 0 returns true without a WriteFile.
    return *written == size;
}

}  // namespace dmrhost
