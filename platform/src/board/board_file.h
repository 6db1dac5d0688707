// Creating the board's file: a memfd, or a named file made exclusively, refused with
// the reason when one is already there (a live board of another run, or a stale one).
#pragma once

#include <string>

#include "board/board_wire.h"
#include "host/board_link.h"

namespace host::detail {

// The file, sized and with its header filled in (state Creating); null Fd with *error.
Fd CreateBoardFile(const std::string& path, const BoardDescription& board, uint64_t gen, std::string* error);
// A fresh non-zero generation.
uint64_t NewGeneration();

}  // namespace host::detail
