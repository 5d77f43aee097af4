// A stop as lines of text, for the terminal: the error, the frames with
// their slots (innermost first) and the restarts, numbered as the agent
// numbers them (0 is the innermost); and the watches and leaks at the end.
#pragma once

#include <string>
#include <vector>

#include "protocol/wire.h"

namespace dorv::host {

namespace json = boost::json;

// "BoundsError: index 5 is out of bounds for length 3", or "paused".
std::string stop_title(const json::object& stop);
// "ended on an unhandled error: BoundsError: ...", or "trapped: NoFreeAll".
std::string postmortem_title(const json::object& end);
std::vector<std::string> stack_lines(const json::array& frames);
std::vector<std::string> restart_lines(const json::array& restarts);
// "NAME = TEXT" for each watch.
std::vector<std::string> watch_lines(const json::array& watches);
// What was still held at exit (a Heap of the agent's exited), in the words
// of the runtime's own report: a total, then one line per group; empty when
// nothing was held.
std::vector<std::string> leak_lines(const json::object& leaks);

}  // namespace dorv::host
