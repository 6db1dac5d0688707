#include "commands/pty_line.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace dmrhost {
namespace {

struct Speed {
    speed_t code;
    DWORD baud;
};
constexpr Speed kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

DWORD BaudOf(speed_t s) {
    for (const auto& e : kSpeeds)
        if (e.code == s) return e.baud;
    return 0;
}

}  // namespace

LineSettings ViewOf(const termios& t, LineOverrides o) {
    LineSettings v;
    v.baud = BaudOf(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS5:
            v.byteSize = 5;
            break;
        case CS6:
            v.byteSize = 6;
            break;
        case CS7:
            v.byteSize = 7;
            break;
        default:
            v.byteSize = 8;
            break;
    }
    if (t.c_cflag & PARENB) {
        const bool odd = t.c_cflag & PARODD;
        if (t.c_cflag & CMSPAR)
            v.parity = odd ? MARKPARITY : SPACEPARITY;
        else
            v.parity = odd ? ODDPARITY : EVENPARITY;
    }
    if (o.dataBits) v.byteSize = static_cast<BYTE>(o.dataBits);
    if (o.parity >= 0) v.parity = static_cast<BYTE>(o.parity);
    v.stopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    v.outX = t.c_iflag & IXON;
    v.inX = t.c_iflag & IXOFF;
    v.rtscts = t.c_cflag & CRTSCTS;
    v.xon = static_cast<char>(t.c_cc[VSTART]);
    v.xoff = static_cast<char>(t.c_cc[VSTOP]);
    return v;
}

// The slave starts raw: no echo of the modem's bytes back to the modem, no line
// editing, 8 bits clean. Opening and closing it once also leaves the master reporting
// "no client" until a program opens the slave. The settings, EXTPROC with them, stay
// while the master is open, across a client's close and reopen.
bool PreparePty(int master, const char* slave, std::string* error) {
    int on = 1;
    if (ioctl(master, TIOCPKT, &on) != 0) {
        *error = std::string("cannot put the pseudo-terminal in packet mode: ") + std::strerror(errno);
        return false;
    }
    int s = ::open(slave, O_RDWR | O_NOCTTY);
    if (s < 0) {
        *error = std::string("cannot open ") + slave + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_lflag |= EXTPROC;
    cfsetspeed(&t, B115200);
    const bool ok = tcsetattr(s, TCSANOW, &t) == 0;
    if (!ok) *error = std::string("cannot set up ") + slave + ": " + std::strerror(errno);
    ::close(s);
    return ok;
}

void LineFollower::Start() {
    termios t{};
    tcgetattr(master_, &t);  // on a master this reads the slave's settings
    Apply(ViewOf(t, overrides_));
}

void LineFollower::Changed() {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    if (!(t.c_lflag & EXTPROC)) {
        // The kernel sends a notice only while EXTPROC is set before or after a change:
        // a client that cleared it would have its next settings go unseen.
        termios again = t;
        again.c_lflag |= EXTPROC;
        tcsetattr(master_, TCSANOW, &again);
    }
    const LineSettings v = ViewOf(t, overrides_);
    if (!(v == applied_)) Apply(v);
}

// Applies a view to the port and reports the settings the port then holds.
void LineFollower::Apply(const LineSettings& v) {
    applied_ = v;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port_.Handle(), &dcb)) return;
    ApplyLine(v, &dcb);
    const bool ok = SetCommState(port_.Handle(), &dcb);
    const DWORD err = GetLastError();
    DCB now{};
    now.DCBlength = sizeof now;
    GetCommState(port_.Handle(), &now);
    if (ok)
        std::printf("line: %s\n", DescribeLine(now).c_str());
    else
        std::printf("line: refused by DMR1: (error %u); port keeps %s\n", err, DescribeLine(now).c_str());
    std::fflush(stdout);
}

}  // namespace dmrhost
