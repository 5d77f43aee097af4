// Watches: reading entries into messages, and the methods watch/get and
// watch/reset. Only the runtime's reader functions are called.
//
// A statistics line and a text value look alike to a reader, so the value
// buffer is filled with 0xFF first: the reader ends a statistics line with
// a NUL inside the buffer and copies a text value without one, and the
// byte after the length tells the two apart.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "session.h"

namespace dorv::agent {

namespace {

constexpr size_t value_cap = 196;

// "n=3  min=1  max=4  last=4  mean=2.3333": each field as a number, or null
// for the forms JSON has no number for (inf, nan).
void put_statistics(json::object& entry, std::string_view line) {
    static constexpr std::string_view fields[] = {"n", "min", "max", "last", "mean"};
    std::string text(line);
    const char* p = text.c_str();
    for (std::string_view field : fields) {
        const char* at = strstr(p, (std::string(field) + "=").c_str());
        if (at == nullptr) return;
        at += field.size() + 1;
        char* end = nullptr;
        const double value = strtod(at, &end);
        if (end == at || !std::isfinite(value))
            entry[field] = nullptr;
        else if (value == std::trunc(value) && std::fabs(value) <= 9e15)
            entry[field] = static_cast<int64_t>(value);  // whole numbers as the line shows them
        else
            entry[field] = value;
        p = end;
    }
}

void get(Call& call) {
    json::object result;
    result["watches"] = read_all_watches();
    result["overflowed"] = rd().watch_overflowed() != 0;
    call.result = std::move(result);
}

void reset(Call& call) {
    rd().watch_reset();
    call.result = nullptr;
}

constexpr MethodEntry methods[] = {{"watch/get", get}, {"watch/reset", reset}};

}  // namespace

json::object read_watch(uint32_t index, std::string* raw) {
    char name[32];
    char value[value_cap];
    memset(value, 0xFF, sizeof value);
    uint64_t len = 0;
    const int32_t ok = rd().watch_read(index, name, sizeof name, value, sizeof value, &len);
    json::object entry;
    entry["index"] = index;
    const std::string_view name_text(name, strnlen(name, sizeof name));
    wire::put_text(entry, "name", name_text);
    if (ok == 0) {
        entry["kind"] = "busy";  // being written on every try
        if (raw) raw->clear();
        return entry;
    }
    const std::string_view text(value, len);
    const bool statistics = len < sizeof value && value[len] == '\0';
    entry["kind"] = statistics ? "stats" : "text";
    wire::put_text(entry, "text", text);
    if (statistics) put_statistics(entry, text);
    if (raw) {
        raw->assign(statistics ? "s" : "t");
        raw->append(name_text);
        raw->push_back('\0');
        raw->append(text);
    }
    return entry;
}

json::array read_all_watches() {
    json::array all;
    const int32_t count = rd().watch_count();
    for (int32_t i = 0; i < count; ++i) all.push_back(read_watch(static_cast<uint32_t>(i), nullptr));
    return all;
}

std::span<const MethodEntry> watch_methods() { return methods; }

}  // namespace dorv::agent
