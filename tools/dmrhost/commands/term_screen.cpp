/*
 * Converts port bytes and echoed keys for a raw terminal and writes them, along with notes and
 * prompts, to their descriptors. The public methods take mu_ and call Put, which records in
 * midLine_ whether the output stopped inside a line, so that Line can break it first.
 */
#include "commands/term_screen.h"

#include <errno.h>
#include <unistd.h>

namespace dmrhost {

void LineEnds::Translate(const char* p, size_t n, std::string* out) {
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '\n' && afterCr_) {
            // Cleared so that one LF is dropped per CR: "a\r\n\n" still shows two line ends.
            afterCr_ = false;
            continue;
        }
        afterCr_ = c == '\r';
        if (afterCr_)
            out->append("\r\n");
        else
            out->push_back(c);
    }
}

void Screen::PortBytes(const char* p, size_t n) {
    std::lock_guard lock(mu_);
    std::string text;
    port_.Translate(p, n, &text);
    Put(dataFd_, text);
}

void Screen::EchoBytes(const char* p, size_t n) {
    std::lock_guard lock(mu_);
    std::string text;
    echo_.Translate(p, n, &text);
    Put(dataFd_, text);
}

void Screen::Line(const std::string& text) {
    std::lock_guard lock(mu_);
    Put(noteFd_, (midLine_ ? "\r\n" : "") + text + "\r\n");
}

void Screen::Prompt(const std::string& text) {
    std::lock_guard lock(mu_);
    Put(noteFd_, text);
}

void Screen::Put(int fd, const std::string& text) {
    if (text.empty()) return;
    for (size_t off = 0; off < text.size();) {
        ssize_t w = ::write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // the terminal is gone: nobody is left to show it to
        off += static_cast<size_t>(w);
    }
    // One flag serves both descriptors, so a note also breaks a line that port data left open.
    midLine_ = text.back() != '\n';
}

}  // namespace dmrhost
