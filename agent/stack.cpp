// The frame chain, the restarts and the condition record, as a stop shows
// them. Slot words are shown by the signature bits the compiler put in the
// frame's descriptor; an address is looked up in the allocation registry and
// described in the runtime's words for a block, and a condition in the words
// of the report it ends in.
#include "stack.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dorv::agent {

namespace {

// Text the program points at, cut to text_cap bytes (a cut is marked by
// the `clipped` flags of the caller, not inside the text).
std::string_view bytes_of(const char* p, int64_t len) {
    // The sign is tested before the cast, since a negative length would become a huge size_t. The
    // view copies nothing, so it is good only while the program's text stays in place.
    if (p == nullptr || len <= 0) return {};
    return std::string_view(p, std::min(static_cast<size_t>(len), text_cap));
}

// NaN has to be taken out before the loop, because it never compares equal to itself and no digit
// count would match. For 0.1 the loop stops at one digit, while 1.0/3 needs 16. Seventeen digits
// are enough for every double, so the last pass always leaves a text that reads back.
std::string number_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char text[40];
    for (int digits = 1; digits <= 17; ++digits) {  // the shortest text that reads back the same
        snprintf(text, sizeof text, "%.*g", digits, x);
        if (strtod(text, nullptr) == x) break;
    }
    return text;
}

std::string ll(int64_t v) { return std::to_string(static_cast<long long>(v)); }

}  // namespace

// The result's state is null, unknown, live or dead. Address 0 is answered without asking the
// registry, and an unknown address gets neither type nor offset, so a reader must look at state
// first.
json::object describe_address(uint64_t address) {
    json::object out{{"address", wire::hex(address)}};
    if (address == 0) {
        out["state"] = "null";
        out["text"] = "null";
        return out;
    }
    const char* type = nullptr;
    int64_t type_len = 0, offset = 0, size = 0, elem_size = 0, noted_at = 0, freed_at = 0;
    if (rd().reg_at(address, &type, &type_len, &offset, &size, &elem_size, &noted_at, &freed_at) ==
        0) {
        out["state"] = "unknown";
        out["text"] = wire::hex(address) + " (no registered block)";
        return out;
    }
    const std::string_view type_name = bytes_of(type, type_len);
    wire::put_text(out, "type", type_name);
    out["offset"] = offset;
    out["size"] = size;
    out["elem_size"] = elem_size;
    // The division rounds down, so an address inside an element gives that element: offset 20 with
    // 8-byte elements is index 2. An element size of 0 gives no index, which also avoids dividing
    // by zero.
    if (elem_size > 0) out["index"] = offset / elem_size;
    out["noted_at"] = noted_at;
    if (freed_at != 0) {
        out["state"] = "dead";
        out["freed_at"] = freed_at;
    } else {
        out["state"] = "live";
    }
    char words[512];
    const int64_t n =
        rd().reg_words(offset, elem_size, type, type_len, freed_at, words, sizeof words);
    // A negative count gives an empty text, and a count past the buffer is held to 511 bytes.
    const std::string text(words,
                           n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof words - 1));
    wire::put_text(out, "text", text);
    return out;
}

json::object describe_slot(int32_t index, uint64_t word, uint32_t slotsig, uint32_t refsig) {
    // The signatures have 32 bits, and shifting by 32 or more is undefined, so the range is tested
    // first. Slots from 32 up have no bit and are shown as integers. With slotsig 6 and refsig 4,
    // slot 0 is an int, slot 1 a float and slot 2 a ref, although both masks have bit 2 set.
    const bool in_sig = index >= 0 && index < 32;
    const bool is_ref = in_sig && ((refsig >> index) & 1u) != 0;
    const bool is_float = in_sig && !is_ref && ((slotsig >> index) & 1u) != 0;
    json::object out{{"index", index}, {"word", wire::hex(word)}};
    if (is_ref) {
        out["kind"] = "ref";
        json::object ref = describe_address(word);
        // The slot repeats the address's text under whichever key it has. This copy must come
        // before ref is moved into the result.
        if (const auto* text = ref.if_contains("text")) out["text"] = *text;
        else out["text_base64"] = ref.at("text_base64");
        out["ref"] = std::move(ref);
    } else if (is_float) {
        double x;
        memcpy(&x, &word, sizeof x);
        out["kind"] = "float";
        // JSON has no NaN or infinity, so the value is null for those and only the text tells them
        // apart.
        out["value"] = std::isfinite(x) ? json::value(x) : json::value(nullptr);
        out["text"] = number_text(x);
    } else {
        const auto v = static_cast<int64_t>(word);
        out["kind"] = "int";
        out["value"] = v;
        out["text"] = ll(v);
    }
    return out;
}

json::object read_frames(int32_t from, int32_t count) {
    const int32_t total = rd().frame_count();
    if (from < 0) from = 0;
    // A negative count asks for the full 64 frames, while a count of 0 gives an empty list.
    if (count < 0 || count > frames_per_answer) count = frames_per_answer;
    json::array frames;
    size_t bytes = 0;
    bool truncated = false;
    Frame* f = rd().frame_at(from);
    for (int32_t k = from; f != nullptr && k < from + count && k < total; ++k, f = f->parent) {
        // The test comes before a frame is built, so the first frame is always included and the
        // list can pass the budget by one frame. Reaching count does not set truncated, only the
        // budget does.
        if (bytes > answer_budget) {
            truncated = true;
            break;
        }
        json::object frame{{"index", k}};
        int64_t len = 0;
        const char* name = rd().frame_name(f, &len);
        wire::put_text(frame, "name", bytes_of(name, len));
        const char* loc = rd().frame_loc(f, &len);
        wire::put_text(frame, "loc", bytes_of(loc, len));
        const int32_t nslots = rd().frame_nslots(f);
        const uint32_t slotsig = rd().frame_slotsig(f), refsig = rd().frame_refsig(f);
        frame["nslots"] = nslots;
        frame["slotsig"] = wire::hex(slotsig);
        frame["refsig"] = wire::hex(refsig);
        json::array slots;
        // nslots keeps the real number when the list is cut: a frame with 70 slots lists 64 and
        // sets slots_clipped.
        for (int32_t i = 0; i < nslots && i < slots_per_frame; ++i)
            slots.push_back(describe_slot(i, rd().frame_slot(f, i), slotsig, refsig));
        frame["slots"] = std::move(slots);
        frame["slots_clipped"] = nslots > slots_per_frame;
        // The size is taken from the serialized text, escapes included, and must be measured
        // before the frame is moved away.
        bytes += json::serialize(frame).size();
        frames.push_back(std::move(frame));
    }
    return {{"count", total},
            {"more_than", total > 100000},
            {"from", from},
            {"frames", std::move(frames)},
            {"truncated", truncated}};
}

void put_frames(json::object& params) {
    json::object frames = read_frames(0, frames_per_answer);
    params["frame_count"] = frames.at("count");
    params["frames"] = std::move(frames.at("frames"));
    params["frames_truncated"] = frames.at("truncated");
}

json::array read_restarts() {
    json::array list;
    const int32_t n = rd().restart_count();
    for (int32_t i = 0; i < n && i < restarts_listed; ++i) {
        int64_t len = 0;
        const char* name = rd().restart_name(i, &len);
        json::object r{{"index", i}};
        wire::put_text(r, "name", bytes_of(name, len));
        list.push_back(std::move(r));
    }
    return list;
}

json::object describe_condition(std::string_view name, const void* record) {
    json::object out;
    wire::put_text(out, "name", name);
    out["record"] = wire::hex(reinterpret_cast<uintptr_t>(record));
    // Without a record there are no fields to copy and no report to word, so the name and the
    // address are the whole answer.
    if (record == nullptr) return out;
    // The name alone decides which struct the bytes are copied into, so it must match the record's
    // real type.
    if (name == "BoundsError") {
        BoundsError e;
        memcpy(&e, record, sizeof e);
        out["kind"] = "bounds";
        out["start"] = e.start;
        out["end"] = e.end;
        out["length"] = e.length;
    } else if (name == "ArithError") {
        ArithError e;
        memcpy(&e, record, sizeof e);
        out["kind"] = "arith";
        out["arith_kind"] = e.kind;
        out["a"] = e.a;
        out["b"] = e.b;
        // Any kind other than 0 to 3 is worded as a cast, so a new kind needs its own case here.
        out["what"] = e.kind == 0   ? "divide by zero"
                      : e.kind == 1 ? "remainder by zero"
                      : e.kind == 2 ? "quotient overflow"
                      : e.kind == 3 ? "remainder overflow"
                                    : "cast out of range";
    } else {
        // Other types have no layout known here, so they return before the runtime is asked for
        // the report's words and carry no kind or text.
        return out;
    }
    // The words of the report this error ends in when nothing takes a restart.
    char words[512];
    const int64_t n = rd().condition_words(name.data(), static_cast<int64_t>(name.size()), record,
                                           words, sizeof words);
    out["text"] = std::string(words, std::min<size_t>(static_cast<size_t>(n), sizeof words - 1));
    return out;
}

}  // namespace dorv::agent
