// The program's named cells and globals, the state that survives a reload:
// names/get lists them with their bytes, names/set writes one while the
// program is stopped.
//
//   names/get  {name?}                  names [{index, name, kind, size, hex,
//                                       clipped, i64, f64 (8-byte ones), parked}]
//   names/set  {name, i64 | f64 | hex}  the name as names/get shows it after
//
// A name's storage never moves, but its bytes are the program's, written
// without a guard: they are read whole only while the program thread is
// parked in a stop (parked true); read while it runs they may be caught
// half-written. Writes are made only while it is parked, under the stop's
// lock, so the program's next read sees them whole.
#include <dorv/dev_cells.h>

#include <cmath>
#include <cstring>

#include "break_point.h"
#include "session.h"

namespace dorv::agent {

namespace {

constexpr uint64_t list_hex_cap = 64;      // bytes shown per name in the whole list
constexpr uint64_t single_hex_cap = 4096;  // bytes shown for one name asked for

struct Name {
    int64_t index = -1;
    const char* text = nullptr;
    int32_t kind = 0;
    uint64_t size = 0;
    unsigned char* data = nullptr;
};

Name name_at(int64_t index) {
    Name n;
    n.text = rd().name_at(index, &n.kind, &n.size);
    if (n.text == nullptr) return {};
    n.index = index;
    n.data = static_cast<unsigned char*>(rd().name_data(index));
    return n;
}

Name find(std::string_view wanted) {
    const int64_t used = rd().names_used();
    for (int64_t i = 0; i < used; ++i) {
        Name n = name_at(i);
        if (n.text != nullptr && wanted == n.text) return n;
    }
    return {};
}

json::object describe(const Name& n, uint64_t hex_cap, bool parked) {
    json::object out{{"index", n.index},
                     {"kind", n.kind == DORV_DEV_NAME_CELL ? "cell" : "global"},
                     {"size", n.size},
                     {"parked", parked}};
    wire::put_text(out, "name", n.text);
    const uint64_t shown = std::min(n.size, hex_cap);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex = "0x";
    for (uint64_t i = 0; i < shown && n.data != nullptr; ++i) {
        hex += digits[n.data[i] >> 4];
        hex += digits[n.data[i] & 15];
    }
    out["hex"] = std::move(hex);
    out["clipped"] = shown < n.size;
    if (n.size == 8 && n.data != nullptr) {
        int64_t word;
        double real;
        memcpy(&word, n.data, 8);
        memcpy(&real, n.data, 8);
        out["i64"] = word;
        if (std::isfinite(real)) out["f64"] = real;
        else out["f64_text"] = std::isnan(real) ? "nan" : real > 0 ? "inf" : "-inf";
    }
    return out;
}

void get(Call& call) {
    const auto* one = call.params.if_contains("name");
    if (one != nullptr && !one->is_string())
        return call.fail(wire::invalid_params, "\"name\" must be a text");
    json::array list;
    with_program_parked([&](bool parked) {
        if (one != nullptr) {
            const Name n = find(one->as_string());
            if (n.text != nullptr) list.push_back(describe(n, single_hex_cap, parked));
            return;
        }
        const int64_t used = rd().names_used();
        for (int64_t i = 0; i < used; ++i)
            if (const Name n = name_at(i); n.text != nullptr)
                list.push_back(describe(n, list_hex_cap, parked));
    });
    if (one != nullptr && list.empty())
        return call.fail(wire::invalid_params,
                         "no cell or global is named " + std::string(one->as_string()));
    call.result = json::object{{"names", std::move(list)}};
}

// The bytes a names/set asks for, checked against the name's size.
bool new_bytes(const json::object& params, const Name& n, std::string& bytes, std::string& why) {
    const std::string name(n.text);
    if (const auto* v = params.if_contains("hex")) {
        const std::string_view text =
            v->is_string() ? std::string_view(v->as_string()) : std::string_view();
        if (!text.starts_with("0x") || text.size() != 2 + 2 * n.size ||
            text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string_view::npos) {
            why = name + " is " + std::to_string(n.size) + " bytes: give them as 0x and " +
                  std::to_string(2 * n.size) + " hex digits";
            return false;
        }
        bytes.resize(n.size);
        for (uint64_t i = 0; i < n.size; ++i)
            bytes[i] =
                static_cast<char>(std::stoi(std::string(text.substr(2 + 2 * i, 2)), nullptr, 16));
        return true;
    }
    const auto* i64 = params.if_contains("i64");
    const auto* f64 = params.if_contains("f64");
    if ((i64 == nullptr) == (f64 == nullptr)) {
        why = "names/set takes one of \"i64\", \"f64\" or \"hex\"";
        return false;
    }
    if (n.size != 8) {
        why = name + " is " + std::to_string(n.size) + " bytes, not 8: give its bytes as \"hex\"";
        return false;
    }
    bytes.resize(8);
    if (i64 != nullptr) {
        if (!i64->is_int64()) {
            why = "\"i64\" must be a whole number within 64 bits";
            return false;
        }
        const int64_t word = i64->as_int64();
        memcpy(bytes.data(), &word, 8);
    } else {
        if (!f64->is_number()) {
            why = "\"f64\" must be a number";
            return false;
        }
        const double real = f64->to_number<double>();
        memcpy(bytes.data(), &real, 8);
    }
    return true;
}

void set(Call& call) {
    const auto* name = call.params.if_contains("name");
    if (name == nullptr || !name->is_string())
        return call.fail(wire::invalid_params, "\"name\" must be a text");
    const Name n = find(name->as_string());
    if (n.text == nullptr)
        return call.fail(wire::invalid_params,
                         "no cell or global is named " + std::string(name->as_string()));
    std::string bytes, why;
    if (!new_bytes(call.params, n, bytes, why)) return call.fail(wire::invalid_params, why);
    bool written = false;
    json::object shown;
    with_program_parked([&](bool parked) {
        if (!parked) return;
        memcpy(n.data, bytes.data(), bytes.size());
        written = true;
        shown = describe(n, single_hex_cap, parked);
    });
    if (!written)
        return call.fail(wire::not_stopped, "the program is running: stop or pause it to change " +
                                                std::string(n.text));
    call.result = std::move(shown);
}

constexpr MethodEntry methods[] = {{"names/get", get}, {"names/set", set}};

}  // namespace

std::span<const MethodEntry> name_methods() { return methods; }

}  // namespace dorv::agent
