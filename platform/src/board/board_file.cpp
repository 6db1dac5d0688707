/*
 * Makes a board's backing file and writes its header, so that BoardHost can map it and hand its
 * descriptor to a modem. CreateBoardFile claims the path, sizes the file, then maps and fills the
 * header; a path already taken goes to WhatIsThere, which reads that file's header to word the
 * refusal.
 */
#include "board/board_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace host::detail {
namespace {

// What is in the way at `path`, for the message that refuses it.
std::string WhatIsThere(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    region::Header h;
    // A file shorter than a header gives a short read and counts as no board, so h is looked at
    // only when wholly read.
    if (!fd.valid() || pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || h.magic != region::kMagic)
        return "board file '" + path + "' exists and is not a board: choose another --board path";
    const std::string why = CheckHeader(h, ExpectedBoard{});
    if (why.empty())
        return "board file '" + path + "' is in use by dmrhost process " + std::to_string(h.hostPid) +
               ": choose another --board path";
    return "board file '" + path + "' is left from an earlier run (" + why +
           "): remove it or choose another --board path";
}

void FillHeader(region::Header& h, const BoardDescription& b, uint64_t gen) {
    h.magic = region::kMagic;
    h.version = region::kVersion;
    h.headerSize = region::kHeaderSize;
    h.totalSize = region::TotalSize(b.windows.dpramSize, b.windows.ctrlSize);
    h.dpramOffset = region::DpramOffset();
    h.dpramSize = b.windows.dpramSize;
    h.dpramBus = b.windows.dpramBus;
    h.ctrlOffset = region::CtrlOffset(b.windows.dpramSize);
    h.ctrlSize = b.windows.ctrlSize;
    h.ctrlBus = b.windows.ctrlBus;
    h.interruptId = b.interruptId;
    h.notifyAOffset = b.notifyA;
    h.notifyBOffset = b.notifyB;
    h.dpramNotifyOffset = b.dpramNotify;
    // Channels past kMaxChannels are dropped, which keeps the loop below inside the header's fixed
    // array.
    h.channelCount = static_cast<uint32_t>(std::min<size_t>(b.channels.size(), region::kMaxChannels));
    for (uint32_t i = 0; i < h.channelCount; ++i) h.channels[i] = b.channels[i];
    // The modem joins the halves again to check the header: 0x100000002 is stored as low 2, high
    // 1.
    h.boardGenLow = static_cast<uint32_t>(gen);
    h.boardGenHigh = static_cast<uint32_t>(gen >> 32);
    h.hostPid = static_cast<uint32_t>(getpid());
}

}  // namespace

uint64_t NewGeneration() {
    uint64_t g = 0;
    // Either source can yield 0, so the draw repeats until it doesn't.
    while (g == 0) {
        if (getrandom(&g, sizeof g, 0) != static_cast<ssize_t>(sizeof g)) {
            std::random_device rd;
            g = (uint64_t{rd()} << 32) ^ rd();
        }
    }
    return g;
}

Fd CreateBoardFile(const std::string& path, const BoardDescription& board, uint64_t gen, std::string* error) {
    // O_EXCL makes an existing file fail with EEXIST instead of being opened and overwritten.
    Fd fd(path.empty() ? memfd_create("dmrhost-board", MFD_CLOEXEC)
                       : open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        *error = errno == EEXIST
                     ? WhatIsThere(path)
                     : "cannot create the board " + (path.empty() ? std::string("(memfd)") : "file '" + path + "'") +
                           ": " + std::strerror(errno);
        return Fd();
    }
    const uint32_t total = region::TotalSize(board.windows.dpramSize, board.windows.ctrlSize);
    HeaderMap map;
    // Sizing comes first: touching a mapped page beyond the file's end raises SIGBUS. The new
    // bytes read as zero.
    if (ftruncate(fd.get(), total) != 0 || !map.Map(fd.get(), error)) {
        if (error->empty()) *error = std::string("cannot size the board: ") + std::strerror(errno);
        // The exclusive create proves this file is ours to remove; left behind, it would block the
        // next run.
        if (!path.empty()) unlink(path.c_str());
        return Fd();
    }
    // State isn't written here; BoardHost stores Live once its windows and notify hook are set.
    FillHeader(*map.get(), board, gen);
    return fd;
}

}  // namespace host::detail
