// The framing of the development sockets, for every reader of them (the
// agent, the host's links, the command-line client and the terminal view):
// bytes go in as they arrive, whole lines come out without their "\n" (and
// a "\r" before it), and a line longer than the cap, whole or not yet, is
// an overflow, after which nothing more comes out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorv::wire {

class LineBuffer {
  public:
    explicit LineBuffer(size_t cap) : cap_(cap) {}

    void append(const char* data, size_t n) { in_.append(data, n); }

    // The next whole line, valid until the next call of next or append;
    // false when none is whole yet, or on an overflow.
    bool next(std::string_view* line) {
        if (over_) return false;
        const size_t nl = in_.find('\n', start_);
        const size_t end = nl == std::string::npos ? in_.size() : nl;
        if (end - start_ > cap_) {
            over_ = true;
            clear();
            return false;
        }
        if (nl == std::string::npos) {
            in_.erase(0, start_);
            start_ = 0;
            return false;
        }
        std::string_view text = std::string_view(in_).substr(start_, nl - start_);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        start_ = nl + 1;
        *line = text;
        return true;
    }

    bool overflowed() const { return over_; }
    void clear() {
        in_.clear();
        start_ = 0;
    }

  private:
    std::string in_;
    size_t start_ = 0;  // where the next line begins
    size_t cap_;
    bool over_ = false;
};

}  // namespace dorv::wire
