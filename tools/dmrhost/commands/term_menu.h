// The interactive term's keys: typed keys go to the port, except the quit key and the
// menu key, after which one more key acts on the port's lines and settings through
// the calls an application makes (EscapeCommFunction, SetCommState,
// GetCommModemStatus).
#pragma once

#include <cstdint>
#include <string>

#include "ce/windows.h"
#include "commands/term_screen.h"
#include "core/line_settings.h"

namespace dmrhost {

constexpr uint8_t kQuitKey = 0x1D;  // Ctrl-]
constexpr uint8_t kMenuKey = 0x14;  // Ctrl-T

class Menu {
public:
    Menu(HANDLE port, Screen& screen) : port_(port), screen_(screen) {}

    // Reads the settings in force; false with *error when the port cannot tell.
    bool Start(std::string* error);

    enum class Key {
        kSend,   // the key goes to the port
        kTaken,  // the menu used it
        kQuit,
    };
    Key Feed(uint8_t key);
    bool LocalEcho() const { return echo_; }
    // The line settings in force, as the port reports them.
    std::string Settings() const;

private:
    struct Item;
    static const Item kItems[];

    Key Command(uint8_t key);
    Key SpeedKey(uint8_t key);

    void Help(char);
    void ToggleDtr(char);
    void ToggleRts(char);
    void SendBreak(char);
    void AskSpeed(char);
    void DataBits(char key);
    void NextParity(char);
    void NextStopBits(char);
    void NextFlow(char);
    void ShowLines(char);
    void ToggleEcho(char);

    // The port takes `next` (keeping DTR and RTS as they are); a refusal leaves the
    // settings as they were and says so.
    void Apply(const LineSettings& next);
    // One EscapeCommFunction; false after saying why it failed.
    bool Escape(DWORD function, const char* what);

    enum class Mode { kData, kMenu, kSpeed };

    const HANDLE port_;
    Screen& screen_;
    Mode mode_ = Mode::kData;
    std::string speed_;  // digits typed at the speed prompt
    LineSettings line_;
    bool dtr_ = true, rts_ = true, echo_ = false;
};

}  // namespace dmrhost
