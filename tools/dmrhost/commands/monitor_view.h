// What both monitors share: the fill bar and the live view that redraws a frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dmrhost {

// "[####....]" for fill bytes of capacity; "[????]" for a fill that cannot be known (< 0).
std::string Bar(long fill, uint32_t capacity, int width);

// Redraws frame() every `interval` until 'q' or a stop signal (needs ncurses; without
// it, this does nothing and the caller offers --once only).
void LiveView(const std::function<std::vector<std::string>()>& frame, std::chrono::milliseconds interval);

}  // namespace dmrhost

namespace dmrhost {

// monitor --attach SOCKET|PATH: the view of another run's board, mapped read-only from
// its file or from the descriptor its host hands out beside its modem socket. `once`
// prints one frame as text.
int RunAttached(const std::string& command, const std::string& path, bool once, std::chrono::milliseconds interval);

}  // namespace dmrhost
