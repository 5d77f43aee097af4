// What every line from the agent must look like before the host keeps it,
// forwards it or reads a field of it: per notification and per answer to
// each method, the fields with their types, ranges and lengths. A field not
// listed passes as it is; a listed one of the wrong type, out of range or
// too long, or a required one missing, makes the whole message malformed.
// Whatever passes can be read with the accessors the views use (as_string,
// as_int64, as_bool, as_array) on its listed fields without a throw.
#pragma once

#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace dorv::host {

namespace json = boost::json;

// The longest text or string field the host takes from the agent (its own
// texts are cut far shorter: names, results and frame texts to 4 KiB or less).
inline constexpr size_t agent_text_cap = 16 * 1024;
// The most items of any list (watches, groups, frames, slots, versions).
inline constexpr size_t agent_list_cap = 4096;

// Empty when the notification's params have their shape, else where and why
// not ("frames[2].slots: not a list"). A method without a shape is malformed.
std::string notification_fault(std::string_view method, const json::object& params);
// The same for the result of an answer to a request of method.
std::string result_fault(std::string_view method, const json::value& result);
// The same for an answer's error: an object with a whole code and a message.
std::string error_fault(const json::value& error);

}  // namespace dorv::host
