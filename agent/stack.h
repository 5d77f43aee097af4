// What a stop shows, read through the runtime's reader functions: the frame
// chain with every slot, the restarts innermost first, and the condition
// record of the error. Call these only while the program thread is parked:
// the chain and the restart stack are the program thread's, without a lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "session.h"

namespace dorv::agent {

// At most this many frames in one answer, and slots in one frame.
inline constexpr int32_t frames_per_answer = 64;
inline constexpr int32_t slots_per_frame = 64;
inline constexpr int32_t restarts_listed = 256;
// An answer stops adding frames past this many bytes (the host reads lines
// of at most 1 MiB from the agent), and texts are cut to text_cap bytes.
inline constexpr size_t answer_budget = 512 * 1024;
inline constexpr size_t text_cap = 512;

// {"count": N, "from": K, "frames": [...], "truncated": B}: frames K ..
// K + count - 1, fewer when the answer would pass its budget.
json::object read_frames(int32_t from, int32_t count);
// frame_count, frames (the first frames_per_answer) and frames_truncated
// into params, as a stop shows them.
void put_frames(json::object& params);
// [{"index": 0, "name": ...}, ...], the most recently established first.
json::array read_restarts();
// The condition record, by its type's name: a bounds error's start, end and
// length, an arithmetic error's kind and operands, else only the name.
json::object describe_condition(std::string_view name, const void* record);
// One slot word by its signature bits: bit i of slotsig marks slot i as a
// float, bit i of refsig as an address (which wins when both are set).
json::object describe_slot(int32_t index, uint64_t word, uint32_t slotsig, uint32_t refsig);
// An address through the allocation registry, in the runtime's own words.
json::object describe_address(uint64_t address);

}  // namespace dorv::agent
