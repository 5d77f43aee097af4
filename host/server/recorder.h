// run --record FILE: a view that takes every event the core takes and
// writes each as one JSON line with t_ms, the milliseconds since the run
// started. The first line is record/start {argv, version}; replay reads
// the file back. A write error (a full disk, a size limit) is said at once
// and ends the record, never the run: a line cut short is taken back where
// the file allows it, so that the record ends with its last whole line,
// and broken() says why for the host's last words.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "server/core.h"

namespace dorv::host {

class Recorder {
  public:
    explicit Recorder(Core& core) : core_(core) {}
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // Opens path (made with mode 0600, emptied), writes the first line and
    // starts taking events; false with *error when path cannot be written.
    bool start(const std::string& path, const std::vector<std::string>& argv, std::string* error);

    // Why the record stopped, or empty while it is whole.
    const std::string& broken() const { return broken_; }
    const std::string& path() const { return path_; }

  private:
    void write(const Note& note);
    void write_line(const std::string& line);

    Core& core_;
    int fd_ = -1;
    int view_ = 0;
    std::string path_;
    uint64_t whole_ = 0;  // bytes of whole lines written
    std::string broken_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace dorv::host
