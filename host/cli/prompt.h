// One line from the terminal, read without taking the program's input
// away from it: the host's standard input is the program's too, so the
// line is read byte by byte, only while it is asked for, on a thread of its
// own (nothing is made non-blocking, which would change the program's
// descriptor as well). cancel() stops before the next byte; the line comes
// to the event loop.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace dorv::host {

class Prompt {
  public:
    explicit Prompt(boost::asio::io_context& io) : io_(io) {}
    ~Prompt() { cancel(); }
    // Reads one line from fd 0 and calls got with it (without the newline)
    // on the event loop; eof is true when the input ended first.
    void ask(std::function<void(std::string line, bool eof)> got);
    void cancel();
    bool asking() const { return thread_.joinable(); }

  private:
    boost::asio::io_context& io_;
    std::shared_ptr<std::atomic<bool>> wanted_;
    std::thread thread_;
};

}  // namespace dorv::host
