// The numbers of a JSON value that a JSON text cannot hold: a parsed line
// can carry them (the parser reads 1e400 as an infinity) and serialize()
// writes them out as words no peer parses. Strings may say what they like.
#pragma once

#include <boost/json.hpp>
#include <cmath>

namespace dorv::fuzz {

inline bool only_json_numbers(const boost::json::value& v) {
    if (v.is_double()) return std::isfinite(v.get_double());
    if (v.is_array()) {
        for (const boost::json::value& e : v.get_array())
            if (!only_json_numbers(e)) return false;
    } else if (v.is_object()) {
        for (const auto& kv : v.get_object())
            if (!only_json_numbers(kv.value())) return false;
    }
    return true;
}

}  // namespace dorv::fuzz
