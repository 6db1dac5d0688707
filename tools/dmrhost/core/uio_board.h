// --uio DEVICE: the session's board is a real card behind a Linux UIO device, with the
// card's firmware as the modem (no simulator, no modem process, no reset of its memory).
#pragma once

#include <memory>
#include <string>

#include "core/command.h"
#include "core/session.h"
#include "host/uio.h"

namespace dmrhost {

// The card's windows mapped and its interrupt taken; null with *error.
std::unique_ptr<host::UioBoard> OpenUioBoard(const SessionConfig& cfg, std::string* error);

}  // namespace dmrhost
