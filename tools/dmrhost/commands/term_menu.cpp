/*
 * Sorts typed keys into data for the port, menu commands and digits of a new speed, and carries
 * the commands out on the serial port. Feed is a state machine over mode_: the menu key arms one
 * command key, Command finds its handler in kItems, and the speed prompt keeps the keys until
 * Enter or a cancel. Handlers that change settings edit a copy of line_ and pass it to Apply,
 * which stores it once the port has accepted it. Start has to succeed first, because it fills
 * line_, dtr_ and rts_, on which the later steps build.
 */
#include "commands/term_menu.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

namespace dmrhost {
namespace {

constexpr auto kBreakHold = std::chrono::milliseconds(250);
constexpr uint8_t kEscape = 0x1B, kCtrlC = 0x03, kBackspace = 0x7F, kCtrlH = 0x08;

std::string OnOff(bool on) { return on ? "on" : "off"; }

std::string ErrorText() { return "(error " + std::to_string(GetLastError()) + ")"; }

// A letter typed with Ctrl or Shift is the same command as the plain letter.
char Plain(uint8_t key) {
    // Ctrl with a letter arrives as 0x01 to 0x1A: Ctrl-D is 0x04, and 'a' + 4 - 1 gives 'd'.
    if (key >= 0x01 && key <= 0x1A) return static_cast<char>('a' + key - 1);
    return static_cast<char>(std::tolower(key));
}

}  // namespace

// One menu entry. The pressed key is handed to act, so a single entry can serve several keys, as
// "5678" does for DataBits.
struct Menu::Item {
    const char* keys;  // the first is the one help shows
    const char* help;
    void (Menu::*act)(char key);
};

const Menu::Item Menu::kItems[] = {
    {"h?", "this help", &Menu::Help},
    {"d", "DTR on/off", &Menu::ToggleDtr},
    {"r", "RTS on/off (not while RTS/CTS flow control drives it)", &Menu::ToggleRts},
    {"b", "send a break (250 ms)", &Menu::SendBreak},
    {"s", "speed: type it, Enter sets it, Esc cancels", &Menu::AskSpeed},
    {"5678", "data bits", &Menu::DataBits},
    {"p", "parity: none, odd, even, mark, space in turn", &Menu::NextParity},
    {"t", "stop bits: 1 or 2", &Menu::NextStopBits},
    {"f", "flow control: off, RTS/CTS, XON/XOFF, both in turn", &Menu::NextFlow},
    {"l", "the line settings and the modem lines (CTS, DSR, RI, DCD)", &Menu::ShowLines},
    {"e", "local echo on/off", &Menu::ToggleEcho},
};

bool Menu::Start(std::string* error) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port_, &dcb)) {
        *error = "GetCommState on DMR1: failed " + ErrorText();
        return false;
    }
    line_.baud = dcb.BaudRate;
    line_.byteSize = dcb.ByteSize;
    line_.parity = dcb.Parity;
    line_.stopBits = dcb.StopBits;
    line_.outX = dcb.fOutX;
    line_.inX = dcb.fInX;
    line_.rtscts = dcb.fOutxCtsFlow;
    // Anything but DISABLE counts as on, handshake included, so the first toggle then drops the
    // line.
    dtr_ = dcb.fDtrControl != DTR_CONTROL_DISABLE;
    rts_ = dcb.fRtsControl != RTS_CONTROL_DISABLE;
    return true;
}

std::string Menu::Settings() const {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port_, &dcb)) return "the port does not tell its settings " + ErrorText();
    return DescribeLine(dcb);
}

Menu::Key Menu::Feed(uint8_t key) {
    switch (mode_) {
        case Mode::kData:
            if (key == kQuitKey) return Key::kQuit;
            if (key != kMenuKey) return Key::kSend;
            mode_ = Mode::kMenu;
            return Key::kTaken;
        case Mode::kMenu:
            // Reset before the command runs, because AskSpeed sets mode_ to kSpeed from inside it
            // and a later reset would undo that.
            mode_ = Mode::kData;
            return Command(key);
        case Mode::kSpeed:
            return SpeedKey(key);
    }
    return Key::kSend;
}

Menu::Key Menu::Command(uint8_t key) {
    // Tested on the raw key, since Plain would turn Ctrl-T (0x14) into 't' and step the stop bits.
    if (key == kMenuKey) return Key::kSend;  // the menu key itself, for the far side
    if (key == kQuitKey || Plain(key) == 'q') return Key::kQuit;
    const char c = Plain(key);
    // strchr also matches the terminating NUL, so without the test for 0 a zero byte would run the
    // first entry.
    for (const Item& item : kItems)
        if (c != 0 && std::strchr(item.keys, c) != nullptr) {
            (this->*item.act)(c);
            return Key::kTaken;
        }
    screen_.Note("no menu command on that key; Ctrl-T h lists them");
    return Key::kTaken;
}

void Menu::Help(char) {
    std::string text = "menu: Ctrl-T, then";
    for (const Item& item : kItems) {
        std::string keys(item.keys[0] == 'h' ? "h" : item.keys);
        // Several keys are shown as a range, "5678" as "5..8"; the padding below then brings the
        // help texts to one column.
        if (keys.size() > 1) keys = std::string(1, keys.front()) + ".." + keys.back();
        text += "\r\n    " + keys + std::string(8 - keys.size(), ' ') + item.help;
    }
    text += "\r\n    q       quit (Ctrl-] quits at any time)";
    text += "\r\n    Ctrl-T  send Ctrl-T itself";
    text += "\r\nA letter works with Ctrl or Shift too.";
    screen_.Note(text);
}

bool Menu::Escape(DWORD function, const char* what) {
    if (EscapeCommFunction(port_, function)) return true;
    screen_.Note(std::string("the port refused to ") + what + " " + ErrorText());
    return false;
}

void Menu::ToggleDtr(char) {
    if (!Escape(dtr_ ? CLRDTR : SETDTR, dtr_ ? "drop DTR" : "raise DTR")) return;
    // Flipped after the port agreed, so a refused change is tried again on the next press.
    dtr_ = !dtr_;
    screen_.Note("DTR " + OnOff(dtr_));
}

void Menu::ToggleRts(char) {
    if (line_.rtscts) {
        screen_.Note("RTS/CTS flow control drives RTS; Ctrl-T f turns it off first");
        return;
    }
    if (!Escape(rts_ ? CLRRTS : SETRTS, rts_ ? "drop RTS" : "raise RTS")) return;
    rts_ = !rts_;
    screen_.Note("RTS " + OnOff(rts_));
}

void Menu::SendBreak(char) {
    if (!Escape(SETBREAK, "start a break")) return;
    // This holds up the key loop too: keys typed during the break are read after it.
    std::this_thread::sleep_for(kBreakHold);
    // A break left on would silence the line: say so if it cannot be ended.
    if (!Escape(CLRBREAK, "end the break; the line may still be held in break")) return;
    screen_.Note("break sent (250 ms)");
}

void Menu::AskSpeed(char) {
    mode_ = Mode::kSpeed;
    speed_.clear();
    screen_.Note("speed now " + std::to_string(line_.baud));
    screen_.Prompt("--- new speed (" + std::to_string(kMinBaud) + ".." + std::to_string(kMaxBaud) +
                   ", Enter sets, Esc cancels): ");
}

// Handles one key at the speed prompt. Keys that mean nothing here, and digits after the eighth,
// are swallowed and do not reach the port. Eight digits at most also keep the number within what
// std::stoul can return.
Menu::Key Menu::SpeedKey(uint8_t key) {
    if (key == kQuitKey) return Key::kQuit;
    if (key == kEscape || key == kCtrlC) {
        mode_ = Mode::kData;
        screen_.Prompt("\r\n");
        screen_.Note("speed left at " + std::to_string(line_.baud));
    } else if (key == kBackspace || key == kCtrlH) {
        if (!speed_.empty()) {
            speed_.pop_back();
            // Steps back, blanks the digit and steps back again, as a backspace alone erases
            // nothing.
            screen_.Prompt("\b \b");
        }
    } else if (std::isdigit(key) && speed_.size() < 8) {
        speed_.push_back(static_cast<char>(key));
        screen_.Prompt(std::string(1, static_cast<char>(key)));
    } else if (key == '\r' || key == '\n') {
        // Left before the range check, so a number out of range ends the prompt and has to be
        // started again from the menu.
        mode_ = Mode::kData;
        screen_.Prompt("\r\n");
        // std::stoul throws on an empty string, so Enter with nothing typed counts as 0 and meets
        // the same range check.
        const unsigned long baud = speed_.empty() ? 0 : std::stoul(speed_);
        if (baud < kMinBaud || baud > kMaxBaud) {
            screen_.Note("a speed is a number from " + std::to_string(kMinBaud) + " to " + std::to_string(kMaxBaud) +
                         "; speed left at " + std::to_string(line_.baud));
            return Key::kTaken;
        }
        LineSettings next = line_;
        next.baud = static_cast<DWORD>(baud);
        Apply(next);
    }
    return Key::kTaken;
}

void Menu::DataBits(char key) {
    LineSettings next = line_;
    next.byteSize = static_cast<BYTE>(key - '0');
    Apply(next);
}

void Menu::NextParity(char) {
    LineSettings next = line_;
    // Parity values run from 0 (none) to SPACEPARITY, 4, so after space (4 + 1) % 5 returns to
    // none.
    next.parity = static_cast<BYTE>((line_.parity + 1) % (SPACEPARITY + 1));
    Apply(next);
}

void Menu::NextStopBits(char) {
    LineSettings next = line_;
    // Any setting other than one stop bit, 1.5 included, goes back to one.
    next.stopBits = line_.stopBits == ONESTOPBIT ? TWOSTOPBITS : ONESTOPBIT;
    Apply(next);
}

void Menu::NextFlow(char) {
    // off -> RTS/CTS -> XON/XOFF -> both -> off
    LineSettings next = line_;
    // The two kinds of flow control step like a two-bit counter: RTS/CTS flips each time, and
    // XON/XOFF flips when RTS/CTS was on. XON/XOFF in one direction counts as on, and a step that
    // keeps it turns on both.
    const bool soft = line_.outX || line_.inX;
    next.rtscts = !line_.rtscts;
    next.outX = next.inX = line_.rtscts ? !soft : soft;
    Apply(next);
}

void Menu::ShowLines(char) {
    DWORD lines = 0;
    if (!GetCommModemStatus(port_, &lines)) {
        screen_.Note("the port does not tell its modem lines " + ErrorText());
        return;
    }
    // The settings are read from the port again, while DTR and RTS come from the menu's own
    // record, because GetCommModemStatus reports the input lines.
    screen_.Note(Settings() + "\r\n--- out: DTR " + OnOff(dtr_) + ", RTS " +
                 (line_.rtscts ? std::string("by flow control") : OnOff(rts_)) + "; in: CTS " +
                 OnOff(lines & MS_CTS_ON) + ", DSR " + OnOff(lines & MS_DSR_ON) + ", RI " + OnOff(lines & MS_RING_ON) +
                 ", DCD " + OnOff(lines & MS_RLSD_ON));
}

void Menu::ToggleEcho(char) {
    echo_ = !echo_;
    screen_.Note("local echo " + OnOff(echo_));
}

void Menu::Apply(const LineSettings& next) {
    // Starts from the port's present DCB, so that fields not set below keep their values.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port_, &dcb)) {
        screen_.Note("the port does not tell its settings " + ErrorText() + "; nothing changed");
        return;
    }
    ApplyLine(next, &dcb);
    // The lines stay where the menu put them.
    dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    // Under RTS/CTS the field is left alone here; once that is turned off, the state remembered in
    // rts_ is put back.
    if (!next.rtscts) dcb.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (!SetCommState(port_, &dcb)) {
        // Taken before Settings makes its own port call, which could replace the last error.
        const std::string why = ErrorText();
        screen_.Note("the port refused " + DescribeLine(dcb) + " " + why + "; still " + Settings());
        return;
    }
    line_ = next;
    screen_.Note(Settings());
}

}  // namespace dmrhost
