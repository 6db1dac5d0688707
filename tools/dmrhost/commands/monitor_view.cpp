// The live view (ncurses) and the fill bar both monitors draw with.
#include "commands/monitor_view.h"

#include <thread>

#include "core/common_options.h"

#ifdef DMR_HAVE_NCURSES
#include <ncurses.h>
#endif

namespace dmrhost {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Bar(long fill, uint32_t capacity, int width) {
    if (fill < 0) return "[" + std::string(static_cast<size_t>(width), '?') + "]";
    // Rounded up, so a single waiting byte shows: 1 of 1023 at width 16 gives (16 + 1022) / 1023 =
    // 1 mark, and 1023 gives 16. fill must not exceed capacity, or width - n goes negative.
    const int n = capacity ? static_cast<int>((fill * width + capacity - 1) / capacity) : 0;
    return "[" + std::string(static_cast<size_t>(n), '#') + std::string(static_cast<size_t>(width - n), '.') + "]";
}

void LiveView(const std::function<std::vector<std::string>()>& frame, milliseconds interval) {
#ifdef DMR_HAVE_NCURSES
    initscr();
    cbreak();
    noecho();
    // getch then returns at once, which lets the loop below watch the clock.
    nodelay(stdscr, TRUE);
    curs_set(0);
    while (!StopSignalled()) {
        erase();
        int y = 0;
        for (const auto& l : frame()) mvaddnstr(y++, 0, l.c_str(), COLS - 1);
        mvaddstr(y + 1, 0, "q quits");
        refresh();
        const auto next = Clock::now() + interval;
        bool quit = false;
        // Keys are polled about every 20 ms; a stop signal is noticed only between frames.
        while (Clock::now() < next && !quit) {
            int ch = getch();
            if (ch == 'q' || ch == 'Q')
                quit = true;
            else
                std::this_thread::sleep_for(milliseconds(20));
        }
        if (quit) break;
    }
    // Both ways out of the loop pass here to restore the terminal.
    endwin();
#else
    (void)frame;
    (void)interval;
#endif
}

}  // namespace dmrhost
