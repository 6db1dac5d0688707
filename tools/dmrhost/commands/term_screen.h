// What an interactive term shows: the port's bytes with each line end as CR LF, the
// keys typed when local echo is on, and term's own notes on lines of their own. The
// reader thread and the key loop both write here, one at a time.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace dmrhost {

// A raw terminal moves down only on LF and back only on CR: a bare CR becomes CR LF,
// so a line does not overwrite the one before, and the LF of a CR LF is dropped, so
// that pair stays one line end. The state carries a CR at the end of one piece over
// to the next.
class LineEnds {
public:
    // Appends the text for a terminal to *out.
    void Translate(const char* p, size_t n, std::string* out);

private:
    bool afterCr_ = false;
};

class Screen {
public:
    // Standard output gets the port's bytes and the echo; notes and prompts go to
    // standard error, as the banner does.
    Screen(int dataFd, int noteFd) : dataFd_(dataFd), noteFd_(noteFd) {}

    void PortBytes(const char* p, size_t n);
    void EchoBytes(const char* p, size_t n);
    // Text on a line of its own.
    void Line(const std::string& text);
    // "--- text" on a line of its own.
    void Note(const std::string& text) { Line("--- " + text); }
    // Text as it is, where the cursor stands (a prompt and what is typed into it).
    void Prompt(const std::string& text);

private:
    void Put(int fd, const std::string& text);  // mu_ held

    const int dataFd_, noteFd_;
    std::mutex mu_;
    LineEnds port_, echo_;  // mu_
    bool midLine_ = false;  // mu_: the last thing written did not end a line
};

}  // namespace dmrhost
