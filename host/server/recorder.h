// run --record FILE: a view that takes every event the core takes and
// writes each as one JSON line with t_ms, the milliseconds since the run
// started. The first line is record/start {argv, version}; replay reads
// the file back.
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

private:
    void write(const Note& note);

    Core& core_;
    int fd_ = -1;
    int view_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace dorv::host
