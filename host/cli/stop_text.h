// A stop as lines of text, for the terminal: the error, the frames with
// their slots (innermost first) and the restarts, numbered as the agent
// numbers them (0 is the innermost).
#pragma once

#include <string>
#include <vector>

#include "protocol/wire.h"

namespace dorv::host {

namespace json = boost::json;

// "BoundsError: index 5 is out of bounds for length 3", or "paused".
std::string stop_title(const json::object& stop);
std::vector<std::string> stack_lines(const json::array& frames);
std::vector<std::string> restart_lines(const json::array& restarts);

}  // namespace dorv::host
