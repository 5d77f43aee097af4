// Running a piece of the runtime in a child process and capturing exactly
// what it did: how it ended and the bytes it wrote to stdout and stderr.
// Fatal paths are asserted byte for byte with these, not with death tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dorv::test {

struct Outcome {
    bool exited = false;  // ended by exit/_exit: `status` holds the status
    int status = -1;
    int signal = 0;  // ended by a signal: its number
    std::string out;
    std::string err;
};

// Forks; the child gets pipes for descriptors 1 and 2 and runs body. When
// body returns, the child flushes both streams and calls _exit(0), so no
// at-exit handler runs unless body itself exits normally.
Outcome run_child(const std::function<void()>& body);

// Runs a program with extra environment entries ("NAME=value") and captures it.
Outcome run_process(const std::vector<std::string>& argv,
                    const std::vector<std::string>& extra_env = {});

// Path of a helper program built from tests/programs/NAME.cpp.
std::string test_program(const std::string& name);

}  // namespace dorv::test
