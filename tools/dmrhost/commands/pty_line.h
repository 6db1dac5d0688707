// dmrhost pty's line settings: the slave's termios as the port's DCB. The master runs
// in packet mode with the slave's EXTPROC set, so every tcsetattr of a client leaves
// a notice (TIOCPKT_IOCTL) in the master's read stream, ahead of the bytes written
// after it; the bridge hands each notice to LineFollower::Changed, so nothing samples.
#pragma once

#include <termios.h>

#include <string>

#include "ce/windows.h"
#include "core/line_settings.h"
#include "core/port.h"

namespace dmrhost {

// What a Linux pty cannot carry (it keeps 8 data bits and no parity): 0 and -1 mean
// "as the slave says".
struct LineOverrides {
    int dataBits = 0;
    int parity = -1;
};

// What of the slave's termios the port cares about.
LineSettings ViewOf(const termios& t, LineOverrides o);

// Makes the slave raw at 115200 with EXTPROC set and the master in packet mode.
bool PreparePty(int master, const char* slave, std::string* error);

// Carries the slave's settings to the port, printing "line: ..." for each change.
class LineFollower {
public:
    LineFollower(int master, Port& port, LineOverrides o) : master_(master), port_(port), overrides_(o) {}
    // The settings the slave has now, applied whatever the port held.
    void Start();
    // A notice came: applies the slave's settings if they differ from the last ones.
    void Changed();

private:
    void Apply(const LineSettings& v);

    const int master_;
    Port& port_;
    const LineOverrides overrides_;
    LineSettings applied_;
};

}  // namespace dmrhost
