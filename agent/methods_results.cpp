// Results: the latest complete result, and the method result/get. A reader
// first asks for no bytes at all to learn the number, so that a poll that
// finds nothing new copies nothing.

#include <string>

#include "session.h"

namespace dorv::agent {

namespace {

constexpr size_t result_cap = 4096;

void get(Call& call) {
    json::object out;
    uint64_t number = 0;
    if (!read_result(&out, &number)) {
        out = {{"number", result_number()}, {"text", ""}, {"busy", true}};
    }
    call.result = std::move(out);
}

constexpr MethodEntry methods[] = {{"result/get", get}};

}  // namespace

uint64_t result_number() {
    char none[1];
    uint64_t number = 0, len = 0;
    rd().result_read(none, 0, &number, &len);
    return number;
}

bool read_result(json::object* out, uint64_t* number) {
    std::string text(result_cap, '\0');
    uint64_t len = 0;
    if (rd().result_read(text.data(), text.size(), number, &len) == 0) return false;
    text.resize(len);
    json::object result;
    result["number"] = *number;
    result["len"] = len;
    result["clipped"] = len == result_cap && text.ends_with("...");
    wire::put_text(result, "text", text);
    *out = std::move(result);
    return true;
}

std::span<const MethodEntry> result_methods() { return methods; }

}  // namespace dorv::agent
